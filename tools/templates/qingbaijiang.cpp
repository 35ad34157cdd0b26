// The Qingbaijiang template: product information list (items from row 6, total row 17,
// columns A-R), invoice (13, 26, A-K), packing list (13, 25, A-I) and contract (9, 22, A-G)
// for goods arriving by the China-Europe railway.
#include "tools/templates/doc.h"
#include "tools/templates/templates.h"

namespace tarnwick::templates {

namespace {
const char* const RAIL = "铁路（中欧班列） By Rail (China-Europe Railway Express)";

// Builds layout sheet 0: header fields in rows 2 to 4, the 18-column item table the layout places,
// a summary line two rows under the total and the declarant signature at row 21.
void product_list(Book& book) {
  const gen::SheetFill& f = layout_sheet("qingbaijiang", 0);
  Sheet sh = book.add_sheet(f.name);
  // L is the last column, 18 (R). Every full-width merge and each right-hand value span ends here,
  // so it must stay equal to the number of table columns.
  const int L = 18;
  title(sh, 1, 1, L, "商品信息清单  PRODUCT INFORMATION LIST");
  const Style val = value_line();
  // D2: purchase-order numbers; N2: the date (a cell of its own).
  field(sh, 2, 1, 3, "采购单号 PO No.:", 4, 10, "", &val);
  // The 0, 0 value span gives no value cell here. The next line writes N2 (column 14) on its own
  // so that it can carry the date format.
  field(sh, 2, 11, 13, "日期 Date:", 0, 0);
  sh.blank(2, 14, value_line().latin().fmt(FMT_DATE));
  const Company& b = buyer("qingbaijiang");
  field(sh, 3, 1, 3, "经营单位 Operating Unit:", 4, 10, b.name_zh + "  " + b.name_en, &val);
  field(sh, 3, 11, 13, "贸易方式 Trade Mode:", 14, L, "保税电商 Bonded E-commerce (1210)", &val);
  field(sh, 4, 1, 3, "运输方式 Transport:", 4, 10, RAIL, &val);
  field(sh, 4, 11, 13, "起运地 Place of Loading:", 14, L, "波兰罗兹 Lodz, Poland", &val);

  // The spans {2,7}, {9,13} and {17,18} leave columns 1, 8 and 14 to 16 outside them: No., Qty,
  // Amount, Currency and N.W. The summary line reads Amount and N.W. from the total row.
  build_table(sh, Table{f,
                        {{1, "序号", "No.", 5, Kind::Index},
                         {2, "商品编码", "SKU", 11, Kind::Code},
                         {3, "账册序号", "Record No.", 9, Kind::Free},
                         {4, "中文品名", "Chinese Name", 22, Kind::Text},
                         {5, "英文品名", "English Name", 24, Kind::Text},
                         {6, "条形码", "Barcode", 15, Kind::Code},
                         {7, "HS编码", "HS Code", 11, Kind::Code},
                         {8, "数量", "Qty", 7, Kind::Qty},
                         {9, "品牌", "Brand", 9, Kind::Short},
                         {10, "品牌类型", "Brand Type", 14, Kind::Short},
                         {11, "单位", "Unit", 6, Kind::Short},
                         {12, "规格型号", "Specification", 10, Kind::Short},
                         {13, "单价", "Unit Price", 9, Kind::Price},
                         {14, "总价", "Amount", 11, Kind::Amount},
                         {15, "币制", "Currency", 7, Kind::Short},
                         {16, "净重(千克)", "N.W. (KG)", 9, Kind::Weight},
                         {17, "原产国", "Origin", 9, Kind::Short},
                         {18, "申报要素", "Declaration Elements", 26, Kind::Text}},
                        "合计", {{2, 7}, {9, 13}, {17, 18}}, 3});
  // The formula names the total row literally. N17 is column 14 (Amount) and P17 is column 16
  // (N.W.), so it must be edited if the layout's total row or these columns move. For example, N17
  // = 1234.5 and P17 = 12.3456 print "USD 1,234.50" and "12.346 KG".
  summary_line(sh, 19, 1, L,
                   "=\"合计金额 Sum of Amounts: USD \"&TEXT(N17,\"#,##0.00\")&\"    "
                   "合计净重 Sum of N.W.: \"&TEXT(P17,\"#,##0.000\")&\" KG\"",
                   Style{}.pt(9).b());
  // The signature is for the buyer b, the same company shown as operating unit in row 3. It spans
  // N to R.
  signature(sh, 21, 14, L, "申报单位 Declarant", b);
  // 24 is three rows past the signature row 21. The pair 5, 5 is the heading row just above the
  // first item row 6. The other sheets in this file follow the same pattern.
  sh.page_setup({true, 24, L, 5, 5});
}

// Uses layout sheet 1. It writes the seller letterhead in rows 1 and 2, the two party blocks from
// row 4 and shipment fields in rows 9 to 11, then the 11-column item table and the closing lines.
void invoice(Book& book) {
  const gen::SheetFill& f = layout_sheet("qingbaijiang", 1);
  Sheet sh = book.add_sheet(f.name);
  // L = 11 is column K. The seller block takes A to E and the buyer block F to K.
  const int L = 11;
  const Company& s = seller();
  sh.height(1, 24);
  sh.merge(1, 1, 1, L, s.name_en, Style{}.latin().pt(16).b().center());
  sh.merge(2, 1, 2, L, s.name_zh + "    " + s.address_en + "    " + s.contact,
           Style{}.pt(8).center().with_bottom(LXW_BORDER_MEDIUM));
  title(sh, 3, 1, L, "COMMERCIAL INVOICE  商业发票");
  // The party blocks are given rows 4 to 8, and the fields below start at row 9.
  party(sh, 4, 1, 5, "卖方 Seller", s);
  party(sh, 4, 6, L, "买方 Buyer", buyer("qingbaijiang"));
  const Style val = value_line();
  field(sh, 9, 1, 2, "发票号 Invoice No.:", 3, 5);
  field(sh, 9, 6, 8, "采购单号 PO No.:", 9, L, "", &val);  // I9
  field(sh, 10, 1, 2, "运输方式 Shipped by:", 3, 5, RAIL, &val);
  Style date = value_line().latin().fmt(FMT_DATE);
  // I10 is the date source for the packing list (H9) and the contract (G3). Both copy it through
  // =发票!I10, so moving this field breaks those formulas.
  field(sh, 10, 6, 8, "日期 Date:", 9, L, "", &date);  // I10
  field(sh, 11, 1, 2, "起运地 From:", 3, 5, "波兰罗兹 Lodz, Poland", &val);
  field(sh, 11, 6, 8, "目的地 To:", 9, L, "成都青白江 Chengdu Qingbaijiang, China", &val);

  // The spans leave columns 1, 6 and 9 (No., Quantity, Amount) outside them. "N/M" is passed here
  // and on the Zhengzhou invoice, both of which have a Marks column in column 2.
  build_table(sh, Table{f,
                        {{1, "序号", "No.", 5, Kind::Index},
                         {2, "唛头", "Marks", 9, Kind::Free},
                         {3, "品名", "Description of Goods", 26, Kind::Text},
                         {4, "原产国", "Origin", 9, Kind::Short},
                         {5, "规格型号", "Specification", 12, Kind::Short},
                         {6, "数量", "Quantity", 8, Kind::Qty},
                         {7, "单位", "Unit", 6, Kind::Short},
                         {8, "单价", "Unit Price", 10, Kind::Price},
                         {9, "总价", "Amount", 12, Kind::Amount},
                         {10, "币制", "Currency", 7, Kind::Short},
                         {11, "申报要素", "Declaration Elements", 26, Kind::Text}},
                        "合计", {{2, 5}, {7, 8}, {10, 11}}, 2, "N/M"});
  // I26 is the Amount column (9) on total row 26. For example, 5000 prints "SAY US DOLLARS
  // 5,000.00 ONLY."
  summary_line(sh, 28, 1, L, "=\"SAY US DOLLARS \"&TEXT(I26,\"#,##0.00\")&\" ONLY.\"",
                   Style{}.latin().pt(9).b());
  field(sh, 29, 1, 2, "成交方式 Trade Terms:", 3, 5, "CIF Chengdu", &val);
  field(sh, 29, 6, 8, "付款方式 Payment:", 9, L, "电汇 T/T", &val);
  paragraph(sh, 31, 1, L,
            "兹证明上述货物的原产地及发票内容真实无误。 We hereby certify that the origin of the "
            "goods stated above is correct and that this invoice is true and correct.",
            1, 0);
  signature(sh, 33, 7, L, "卖方 The Seller", s);
  // 36 is three rows past the signature at row 33. The pair 12, 12 is the heading row just above
  // the first item row 13.
  sh.page_setup({true, 36, L, 12, 12});
}

void packing_list(Book& book) {
  const gen::SheetFill& f = layout_sheet("qingbaijiang", 2);
  Sheet sh = book.add_sheet(f.name);
  const int L = 9;
  const Company& s = seller();
  sh.height(1, 24);
  sh.merge(1, 1, 1, L, s.name_en, Style{}.latin().pt(16).b().center());
  sh.merge(2, 1, 2, L, s.name_zh + "    " + s.contact,
           Style{}.pt(8).center().with_bottom(LXW_BORDER_MEDIUM));
  title(sh, 3, 1, L, "PACKING LIST  装箱单");
  party(sh, 4, 1, 4, "发货人 Shipper", s);
  party(sh, 4, 5, L, "收货人 Consignee", buyer("qingbaijiang"));
  const Style val = value_line();
  // No text is given, so the invoice number's value span C9:D9 is left for the export to fill.
  field(sh, 9, 1, 2, "发票号 Invoice No.:", 3, 4);
  // FMT_DATE_REF is used here, as on the contract and the Shanghai sheets, for date cells that
  // take their value from another sheet by formula.
  Style date = value_line().latin().fmt(FMT_DATE_REF);
  field(sh, 9, 5, 7, "日期 Date:", 8, L, "", &date);
  // This is written after field, so the formula lands in H9, the first cell of the value span
  // H9:I9 that field has just set up with an empty string.
  sh.formula(9, 8, "=发票!I10", date);
  field(sh, 10, 1, 2, "运输方式 Shipped by:", 3, 4, "铁路 By Rail", &val);
  field(sh, 10, 5, 7, "采购单号 PO No.:", 8, L, "", &val);  // H10
  field(sh, 11, 1, 2, "唛头 Shipping Marks:", 3, 4, "N/M", &val);
  field(sh, 11, 5, 7, "包装种类 Packing:", 8, L, "纸箱 Cartons", &val);

  // The single span {2,5} leaves columns 1 and 6 to 9 outside it: No., Quantity, Unit and both
  // weights.
  build_table(sh, Table{f,
                        {{1, "序号", "No.", 5, Kind::Index},
                         {2, "箱号", "Carton No.", 10, Kind::Free},
                         {3, "品名", "Description of Goods", 28, Kind::Text},
                         {4, "原产国", "Origin", 10, Kind::Short},
                         {5, "规格型号", "Specification", 12, Kind::Short},
                         {6, "数量", "Quantity", 8, Kind::Qty},
                         {7, "单位", "Unit", 6, Kind::Short},
                         {8, "净重(千克)", "N.W. (KG)", 11, Kind::Weight},
                         {9, "毛重(千克)", "G.W. (KG)", 11, Kind::Weight}},
                        "合计", {{2, 5}}, 2});
  // F25, H25 and I25 are Quantity, N.W. and G.W. (columns 6, 8 and 9) on total row 25. For
  // example, 120 pieces and 33.5 kg print "120 PCS" and "33.500 KGS".
  summary_line(sh, 27, 1, L,
                   "=\"合计 IN ALL: \"&TEXT(F25,\"#,##0\")&\" PCS    净重 N.W. \"&TEXT(H25,"
                   "\"#,##0.000\")&\" KGS    毛重 G.W. \"&TEXT(I25,\"#,##0.000\")&\" KGS\"",
                   Style{}.pt(9).b());
  signature(sh, 29, 6, L, "发货人 Shipper", s);
  // 32 is three rows past the signature at row 29. The pair 12, 12 is the heading row above the
  // first item row 13.
  sh.page_setup({false, 32, L, 12, 12});
}

void contract(Book& book) {
  const gen::SheetFill& f = layout_sheet("qingbaijiang", 3);
  Sheet sh = book.add_sheet(f.name);
  // L = 7 is column G. Party lines use A to D, and the contract fields use the label span E to F
  // and the value cell G.
  const int L = 7;
  const Company& s = seller();
  const Company& b = buyer("qingbaijiang");
  title(sh, 1, 1, L, "SALES CONTRACT  销售合同");
  const Style line = Style{}.pt(9);
  sh.merge(2, 1, 2, 4, "卖方 The Seller: " + s.name_zh + "  " + s.name_en, line.b());
  // The 0, 0 span again leaves no value cell. The next line writes G2 blank in the value-line
  // style for the purchase-order numbers.
  field(sh, 2, 5, 6, "合同号 Contract No.:", 0, 0);
  sh.blank(2, 7, value_line());  // G2: purchase-order numbers
  sh.merge(3, 1, 3, 4, "地址 Address: " + s.address_en, line);
  Style date = value_line().latin().fmt(FMT_DATE_REF);
  field(sh, 3, 5, 6, "签订日期 Date:", 0, 0);
  // G3 copies the invoice date from I10, the same source the packing list uses.
  sh.formula(3, 7, "=发票!I10", date);
  sh.merge(4, 1, 4, 4, "买方 The Buyer: " + b.name_zh + "  " + b.name_en, line.b());
  // The value G4 uses the plain 9-point line style of the party lines rather than value_line.
  field(sh, 4, 5, 6, "签约地点 Signed at:", 7, 7, "成都 Chengdu", &line);
  sh.merge(5, 1, 5, 4, "地址 Address: " + b.address_zh, line);
  sh.merge(5, 5, 5, L, b.registration, line);
  // The bank paragraph and the agreement sentence fill rows 6 and 7, just above the heading row 8
  // of the table.
  paragraph(sh, 6, 1, L, SELLER_BANK, 1, 0, nullptr);
  paragraph(sh, 7, 1, L,
            "兹经买卖双方同意按下列条款成交：The Buyer agrees to buy and the Seller agrees to "
            "sell the under-mentioned commodities according to the terms stipulated below:",
            1, 26);

  // The span {2,4} leaves No., Quantity, Unit Price and Amount (columns 1 and 5 to 7) outside it.
  // Unlike the other sheets here, nothing follows the total label.
  build_table(sh, Table{f,
                        {{1, "序号", "No.", 6, Kind::Index},
                         {2, "品名", "Description of Goods", 32, Kind::Text},
                         {3, "品牌", "Brand", 12, Kind::Short},
                         {4, "规格型号", "Specification", 14, Kind::Short},
                         {5, "数量", "Quantity", 9, Kind::Qty},
                         {6, "单价(美元)", "Unit Price (USD)", 11, Kind::Price},
                         {7, "金额(美元)", "Amount (USD)", 16, Kind::Amount}},
                        "合计", {{2, 4}}});
  // G22 is the Amount column (7) on total row 22.
  summary_line(sh, 23, 1, L, "=\"SAY US DOLLARS \"&TEXT(G22,\"#,##0.00\")&\" ONLY.\"",
                   Style{}.latin().pt(9).b());
  // contract_clauses starts at row 25 and returns a row r. The signatures go one row below r and
  // the print range ends at r + 5, so both follow the length of the clauses.
  int r = contract_clauses(sh, 25, 1, L);
  // The seller signs in A to C and the buyer in D to G, on the same row.
  signature(sh, r + 1, 1, 3, "卖方 The Seller", s);
  signature(sh, r + 1, 4, L, "买方 The Buyer", b);
  sh.page_setup({false, r + 5, L, 8, 8});
}
}  // namespace

// Adds the sheets in the order of their layout indices 0 to 3. The packing list and the contract
// refer to the sheet named 发票 by text. close comes last, after every sheet has been written.
void write_qingbaijiang(const std::string& path) {
  Book book(path, "报关资料-青白江");
  product_list(book);
  invoice(book);
  packing_list(book);
  contract(book);
  book.close();
}

}  // namespace tarnwick::templates
