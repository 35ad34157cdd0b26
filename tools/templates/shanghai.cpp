// The Shanghai base template: packing list, invoice and contract with item rows 24 to 79 and
// the TOTAL row at 80 on every sheet.
#include "tools/templates/doc.h"
#include "tools/templates/templates.h"

namespace tarnwick::templates {

namespace {
// Layout sheet 0 also supplies HEAD and TOTAL, which place the captions, summaries and print rows
// on the invoice and contract as well.
const gen::SheetFill& packing_layout() { return layout_sheet("shanghai", 0); }
// Column headings above the first item row; the row above them carries the group captions.
const int HEAD = packing_layout().first_data_row - 1;
// TOTAL is 80 with this layout. The summary formulas name row 80 literally (I80, J80, K80, H80)
// while their own rows follow TOTAL, so the two agree only while the layout's total row is 80.
const int TOTAL = packing_layout().template_total_row;

// Row 22: the marks column's Chinese caption over A, the goods caption over the rest.
void group_captions(Sheet& sh, int last_col) {
  // HEAD − 1 is row 22 when items start at 24. A22 gets the Chinese marks caption because the
  // first column headings on the packing list and in goods_table have empty Chinese text.
  sh.height(HEAD - 1, 18);
  sh.text(HEAD - 1, 1, "唛头", heading_cell());
  sh.merge(HEAD - 1, 2, HEAD - 1, last_col, "货物明细  PARTICULARS OF GOODS", heading_cell());
}

void packing_list(Book& book) {
  const gen::SheetFill& f = packing_layout();
  Sheet sh = book.add_sheet(f.name);
  const Company& s = seller();
  const int L = 14;  // A..N
  sh.height(1, 26);
  sh.merge(1, 1, 1, L, s.name_en, Style{}.latin().pt(16).b().center());
  sh.merge(2, 1, 2, L, s.name_zh + "    " + s.address_en + "    " + s.contact,
           Style{}.pt(8).center().with_bottom(LXW_BORDER_MEDIUM));
  title(sh, 3, 1, L, "PACKING LIST  装箱单");

  field(sh, 4, 1, 2, "发票号 Invoice No.:", 3, 5);
  // F4: the purchase-order header line, filled per export.
  sh.merge(4, 6, 4, L, "BIP采购单号：", Style{}.pt(10).b());
  // The date label sits alone in A5 with its value merged over B5:C5. The invoice and contract
  // read B5 through =装箱单!B5, so it must stay in that cell.
  sh.text(5, 1, "日期 Date:", label());
  Style date = value_line().latin().fmt(FMT_DATE).with_left(0);
  sh.merge(5, 2, 5, 3, "", date);  // B5: the export date
  field(sh, 5, 4, 5, "合同号 Contract No.:", 6, 8);
  field(sh, 5, 9, 10, "运单号 Waybill No.:", 11, L);

  // Seller spans A to G and buyer H to N from row 7. The shipment fields resume at row 13.
  party(sh, 7, 1, 7, "发货人 / 卖方  Shipper / Seller", s);
  party(sh, 7, 8, L, "收货人 / 买方  Consignee / Buyer", buyer("shanghai"));

  const Style val = value_line();
  field(sh, 13, 1, 3, "运输方式 Means of Transport:", 4, 7, "海运 By Sea", &val);
  field(sh, 13, 8, 10, "贸易方式 Trade Mode:", 11, L, "保税电商 Bonded E-commerce (1210)", &val);
  field(sh, 14, 1, 3, "起运港 Port of Loading:", 4, 7, "香港 Hong Kong", &val);
  field(sh, 14, 8, 10, "目的港 Port of Discharge:", 11, L, "上海洋山港 Shanghai Yangshan", &val);
  field(sh, 15, 1, 3, "船名/航次 Vessel / Voyage:", 4, 7);
  field(sh, 15, 8, 10, "提运单号 B/L No.:", 11, L);
  field(sh, 16, 1, 3, "集装箱号 Container No.:", 4, 7);
  field(sh, 16, 8, 10, "封志号 Seal No.:", 11, L);
  field(sh, 17, 1, 3, "成交方式 Trade Terms:", 4, 7, "CIF Shanghai", &val);
  field(sh, 17, 8, 10, "包装种类 Type of Packing:", 11, L, "纸箱 Cartons", &val);
  // A18: the origin line, filled per export.
  sh.height(18, 20);
  // The invoice copies this cell through =装箱单!A18, so the origin text written here per export
  // appears there as well.
  sh.merge(18, 1, 18, L, "货物原产地  ", Style{}.pt(10).b().with_bottom(LXW_BORDER_HAIR));
  sh.merge(20, 1, 20, L, "唛头 Shipping Marks: N/M", small());

  // G.W. (column 11) is computed per item row from N.W., for example J24 = 1.234 gives
  // ROUND(1.2957, 3) = 1.296, and an empty J leaves it empty. The spans {2,8} and {12,14} leave
  // columns 1 and 9 to 11 outside them.
  Table t{f,
          {{1, "", "MARKS NO.", 9, Kind::Index},
           {2, "货号", "Item No.", 12, Kind::Code},
           {3, "商品编码", "SKU", 12, Kind::Code},
           {4, "条形码", "Barcode", 15, Kind::Code},
           {5, "品名", "Description of Goods", 28, Kind::Text},
           {6, "HS编码", "HS Code", 11, Kind::Code},
           {7, "原产地", "Origin", 8, Kind::Short},
           {8, "规格型号", "Specification", 12, Kind::Short},
           {9, "数量", "Quantity", 8, Kind::Qty},
           {10, "净重(千克)", "N.W. (KG)", 10, Kind::Weight},
           {11, "毛重(千克)", "G.W. (KG)", 10, Kind::Weight,
            "=IF(J{r}=\"\",\"\",ROUND(J{r}*1.05,3))"},
           {12, "采购单号", "PO No.", 16, Kind::Orders},
           {13, "备注", "Remarks", 16, Kind::Text},
           {14, "备案原产国", "Filed Origin", 9, Kind::Short}},
          "TOTAL  合计", {{2, 8}, {12, 14}}};
  build_table(sh, t);
  // Writes the caption row 22 above the headings across all 14 columns.
  group_captions(sh, 14);

  // I80 is joined without TEXT, so the quantity prints as stored. J80 and K80 are rounded to three
  // decimals, for example 12.3456 prints as 12.346.
  summary_line(sh, TOTAL + 2, 1, L,
                   "=\"共计 IN ALL: \"&I80&\" PCS    净重 N.W.: \"&TEXT(J80,"
                   "\"#,##0.000\")&\" KGS    毛重 G.W.: \"&TEXT(K80,\"#,##0.000\")&\" KGS\"",
                   Style{}.pt(9).b());
  paragraph(sh, TOTAL + 3, 1, L,
            "毛重按净重另加5%包装重量估算，以实际过磅为准。 Gross weight estimated as net weight "
            "plus 5% packing; actual weighing prevails.", 1, 0, nullptr);
  signature(sh, TOTAL + 5, 9, L, "发货人 Shipper", s);

  // The pair is rows 22 and 23 (captions and headings). The range ends at TOTAL + 8, three rows
  // past the signature.
  sh.page_setup({true, TOTAL + 8, L, HEAD - 1, HEAD});
}

// Invoice and contract share the item table: B/C the SKU, D description, E quantity, F unit,
// G unit price, H amount.
Table goods_table(const gen::SheetFill& f) {
  // Each caller passes its own layout entry, so the sheet name and rows come from f while the
  // columns are shared. The spans {2,4} and {6,7} leave Marks, Quantity and Amount (columns 1, 5
  // and 8) outside them.
  return Table{f,
               {{1, "", "Marks & Nos.", 11, Kind::Free},
                {2, "货号", "Item No.", 12, Kind::Code},
                {3, "商品编码", "SKU", 12, Kind::Code},
                {4, "品名", "Description of Goods", 34, Kind::Text},
                {5, "数量", "Quantity", 9, Kind::Qty},
                {6, "单位", "Unit", 7, Kind::Short},
                {7, "单价(美元)", "Unit Price (USD)", 11, Kind::Price},
                {8, "金额(美元)", "Amount (USD)", 13, Kind::Amount}},
               "TOTAL  合计", {{2, 4}, {6, 7}}};
}

void invoice(Book& book) {
  const gen::SheetFill& f = layout_sheet("shanghai", 1);
  Sheet sh = book.add_sheet(f.name);
  const int L = 8;
  letterhead(sh, 1, 1, L);
  // The title is at row 4, below the letterhead that starts at row 1.
  title(sh, 4, 1, L, "COMMERCIAL INVOICE  商业发票");
  field(sh, 5, 1, 2, "发票号 Invoice No.:", 3, 4);
  Style date = value_line().latin().fmt(FMT_DATE_REF);
  field(sh, 5, 5, 6, "日期 Date:", 7, L, "", &date);
  // Written after field so that G5, the first cell of the value span, shows the packing list's
  // date from B5.
  sh.formula(5, 7, "=装箱单!B5", date);
  // A6:D6 shows the packing list's F4 purchase-order line through a formula. The last argument is
  // the same text that F4 is written with.
  sh.merge_formula(6, 1, 6, 4, "=装箱单!F4", Style{}.pt(9).b().fmt(FMT_TEXT_REF),
                   "BIP采购单号：");
  field(sh, 6, 5, 6, "合同号 Contract No.:", 7, L);

  party(sh, 8, 1, 4, "卖方 Seller", seller());
  party(sh, 8, 5, L, "买方 Buyer", buyer("shanghai"));

  const Style val = value_line();
  field(sh, 14, 1, 2, "起运港 From:", 3, 4, "香港 Hong Kong", &val);
  field(sh, 14, 5, 6, "目的港 To:", 7, L, "上海 Shanghai, China", &val);
  field(sh, 15, 1, 2, "运输方式 Shipped by:", 3, 4, "海运 Sea", &val);
  field(sh, 15, 5, 6, "成交方式 Trade Terms:", 7, L, "CIF Shanghai", &val);
  field(sh, 16, 1, 2, "付款方式 Payment:", 3, 4, "电汇 T/T", &val);
  field(sh, 16, 5, 6, "币制 Currency:", 7, L, "美元 USD", &val);
  sh.merge_formula(18, 1, 18, L, "=装箱单!A18", Style{}.pt(9).b().fmt(FMT_TEXT_REF),
                   "货物原产地  ");
  sh.merge(20, 1, 20, L, "唛头 Shipping Marks: N/M", small());

  build_table(sh, goods_table(f));
  group_captions(sh, 8);
  // H80 is the Amount column (8) on the total row. The line goes at row 82.
  summary_line(sh, TOTAL + 2, 1, L,
                   "=\"SAY US DOLLARS \"&TEXT(H80,\"#,##0.00\")&\" ONLY.\"",
                   Style{}.latin().pt(9).b());
  paragraph(sh, TOTAL + 4, 1, L,
            "兹证明上述货物的原产地及发票内容真实无误。\nWe hereby certify that the origin of the "
            "goods stated above is correct and that this invoice is true and correct.",
            2, 15);
  signature(sh, TOTAL + 7, 5, L, "卖方 The Seller", seller());

  sh.page_setup({false, TOTAL + 10, L, HEAD - 1, HEAD});
}

// Uses layout sheet 2. It writes the party blocks, the agreement paragraph and the shipment terms,
// then the shared goods table, with the clauses starting at TOTAL + 4.
void contract(Book& book) {
  const gen::SheetFill& f = layout_sheet("shanghai", 2);
  Sheet sh = book.add_sheet(f.name);
  const int L = 8;
  title(sh, 1, 1, L, "SALES CONTRACT  销售合同");
  field(sh, 3, 1, 2, "合同号 Contract No.:", 3, 4);
  Style date = value_line().latin().fmt(FMT_DATE_REF);
  field(sh, 3, 5, 6, "签订日期 Date:", 7, L, "", &date);
  sh.formula(3, 7, "=装箱单!B5", date);
  sh.merge_formula(4, 1, 4, 4, "=装箱单!F4", Style{}.pt(9).b().fmt(FMT_TEXT_REF),
                   "BIP采购单号：");
  const Style val = value_line();
  field(sh, 4, 5, 6, "签约地点 Signed at:", 7, L, "上海 Shanghai", &val);

  party(sh, 6, 1, 4, "卖方 The Seller", seller());
  party(sh, 6, 5, L, "买方 The Buyer", buyer("shanghai"));

  paragraph(sh, 12, 1, L,
            CONTRACT_AGREEMENT,
            2, 15);
  field(sh, 15, 1, 2, "起运港 Port of Loading:", 3, 4, "香港 Hong Kong", &val);
  field(sh, 15, 5, 6, "目的港 Destination:", 7, L, "上海 Shanghai", &val);
  field(sh, 16, 1, 2, "装运期限 Shipment:", 3, 4, "合同签订后30天内 Within 30 days", &val);
  field(sh, 16, 5, 6, "成交方式 Trade Terms:", 7, L, "CIF Shanghai", &val);
  field(sh, 17, 1, 2, "付款方式 Payment:", 3, 4, "电汇 T/T", &val);
  field(sh, 17, 5, 6, "币制 Currency:", 7, L, "美元 USD", &val);
  paragraph(sh, 18, 1, L, SELLER_BANK, 1, 0, nullptr);
  // Row 20 heads the goods section; group_captions fills row 22 and the table headings sit at row
  // 23.
  sh.merge(20, 1, 20, L, "一、商品名称、数量及金额 Commodity, Quantity and Value", label());

  build_table(sh, goods_table(f));
  group_captions(sh, 8);
  summary_line(sh, TOTAL + 2, 1, L,
                   "=\"合同总金额 Contract Value: USD \"&TEXT(H80,\"#,##0.00\")",
                   Style{}.pt(9).b());
  // The clauses start at row 84. The returned r places both signatures one row lower and ends the
  // print range at r + 5.
  int r = contract_clauses(sh, TOTAL + 4, 1, L);
  signature(sh, r + 1, 1, 4, "卖方 The Seller", seller());
  signature(sh, r + 1, 5, L, "买方 The Buyer", buyer("shanghai"));

  sh.page_setup({false, r + 5, L, HEAD - 1, HEAD});
}
}  // namespace

// The packing list comes first. The invoice and contract read its B5, F4 and A18 by the sheet name
// 装箱单.
void write_shanghai(const std::string& path) {
  Book book(path, "发票箱单合同-上海");
  packing_list(book);
  invoice(book);
  contract(book);
  book.close();
}

}  // namespace tarnwick::templates
