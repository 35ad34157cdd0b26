// The Huangpu template: contract (items from row 19, total row 53, columns A-J), combined
// invoice and packing list (15, 44, A-N), packing detail (11, 37, A-J) and the split-order
// detail (6, 34, A-I). G3 and G4 of the contract carry the order numbers and the date, and the
// other sheets refer to them.
#include "tools/templates/doc.h"
#include "tools/templates/templates.h"

namespace tarnwick::templates {

namespace {

// Its G3 (contract number) and G4 (date) are the cells the other three sheets copy by formula, so
// moving these fields breaks those references.
void contract(Book& book) {
  // Sheet 0 of the Huangpu layout supplies the sheet name and the rows the item table is built on.
  // The fixed row numbers in this function must agree with it.
  const gen::SheetFill& f = layout_sheet("huangpu", 0);
  Sheet sh = book.add_sheet(f.name);
  const int L = 10;
  const Company& s = seller();
  const Company& b = buyer("huangpu");
  title(sh, 1, 1, L, "SALES CONTRACT  销售合同");
  // The seller's two names fill rows 3–5 over columns A–D, beside the three fields in columns E–J.
  sh.merge(3, 1, 5, 4, s.name_en + "\n" + s.name_zh,
           Style{}.latin().pt(11).b().wrapped().top_aligned());
  const Style val = value_line();
  // The value part of this field starts in column 7, so the contract number lands in G3.
  field(sh, 3, 5, 6, "合同号 Contract No.:", 7, L, "", &val);  // G3
  Style date = value_line().latin().fmt(FMT_DATE);
  field(sh, 4, 5, 6, "签订日期 Date:", 7, L, "", &date);  // G4
  field(sh, 5, 5, 6, "签约地点 Signed at:", 7, L, "广州黄埔 Huangpu, Guangzhou", &val);
  party(sh, 7, 1, 4, "卖方 The Seller", s);
  party(sh, 7, 5, L, "买方 The Buyer", b);
  // Two rows of height 15 (rows 13 and 14), ahead of the terms fields at row 15.
  paragraph(sh, 13, 1, L,
            CONTRACT_AGREEMENT,
            2, 15);
  field(sh, 15, 1, 2, "装运港 Port of Loading:", 3, 4, "香港 Hong Kong", &val);
  field(sh, 15, 5, 6, "目的港 Destination:", 7, L, "广州黄埔 Huangpu, Guangzhou", &val);
  field(sh, 16, 1, 2, "成交方式 Trade Terms:", 3, 4, "CIF Huangpu", &val);
  field(sh, 16, 5, 6, "付款方式 Payment:", 7, L, "电汇 T/T", &val);
  sh.merge(17, 1, 17, L, "一、商品名称、数量及金额 Commodity, Quantity and Value", label());

  // Headings go into row 18, directly above data row 19. The total row merges C–D and H–J and
  // leaves columns E–G separate.
  build_table(sh, Table{f,
                        {{1, "序号", "No.", 5, Kind::Index},
                         {2, "商品编码", "SKU", 11, Kind::Code},
                         {3, "品名", "Description of Goods", 28, Kind::Text},
                         {4, "货号", "Item No.", 13, Kind::Code},
                         {5, "数量", "Quantity", 8, Kind::Qty},
                         {6, "单价(美元)", "Unit Price (USD)", 10, Kind::Price},
                         {7, "金额(美元)", "Amount (USD)", 12, Kind::Amount},
                         {8, "单位", "Unit", 6, Kind::Short},
                         {9, "原产国", "Origin", 9, Kind::Short},
                         {10, "采购单号", "PO No.", 16, Kind::Orders}},
                        "合计", {{3, 4}, {8, 10}}});
  // G53 is the amount column in total row 53. If the layout's total row or the amount column
  // moves, this literal reference has to move with it.
  summary_line(sh, 55, 1, L, "=\"合同总金额 Contract Value: USD \"&TEXT(G53,\"#,##0.00\")",
                   Style{}.pt(9).b());
  paragraph(sh, 56, 1, L, SELLER_BANK, 1, 0, nullptr);
  // contract_clauses returns the row after its last clause, so the signature blocks begin one row
  // further down.
  int r = contract_clauses(sh, 57, 1, L);
  signature(sh, r + 1, 1, 4, "卖方 The Seller", s);
  signature(sh, r + 1, 5, L, "买方 The Buyer", b);
  sh.page_setup({false, r + 5, L, 18, 18});
}

// Sheet 1: the date and the contract number are formulas that read the contract sheet.
void invoice_packing(Book& book) {
  const gen::SheetFill& f = layout_sheet("huangpu", 1);
  Sheet sh = book.add_sheet(f.name);
  const int L = 14;
  letterhead(sh, 1, 1, L);
  title(sh, 4, 1, L, "COMMERCIAL INVOICE & PACKING LIST  发票及装箱单");
  field(sh, 5, 1, 2, "发票号 Invoice No.:", 3, 4);
  Style date = value_line().latin().fmt(FMT_DATE_REF);
  field(sh, 5, 5, 6, "日期 Date:", 7, 8, "", &date);
  // The formula goes into the top-left cell of the date value merge (G5). It resolves only while
  // the contract sheet is named 合同.
  sh.formula(5, 7, "=合同!G4", date);
  Style ref = value_line().fmt(FMT_TEXT_REF);
  field(sh, 5, 9, 10, "合同号 Contract No.:", 11, L, "", &ref);
  sh.formula(5, 11, "=合同!G3", ref, "");
  party(sh, 7, 1, 5, "卖方 / 发货人  Seller / Shipper", seller());
  party(sh, 7, 6, L, "买方 / 收货人  Buyer / Consignee", buyer("huangpu"));
  const Style val = value_line();
  field(sh, 12, 1, 2, "起运港 From:", 3, 4, "香港 Hong Kong", &val);
  field(sh, 12, 5, 6, "目的港 To:", 7, 8, "广州黄埔 Huangpu", &val);
  field(sh, 12, 9, 10, "运输方式 Shipped by:", 11, L, "水路（驳船） By Barge", &val);
  field(sh, 13, 1, 2, "成交方式 Trade Terms:", 3, 4, "CIF Huangpu", &val);
  field(sh, 13, 5, 6, "币制 Currency:", 7, 8, "美元 USD", &val);
  field(sh, 13, 9, 10, "唛头 Shipping Marks:", 11, L, "N/M", &val);

  // Fourteen columns, with headings in row 14 above data row 15. The total row merges C–F and M–N.
  build_table(sh, Table{f,
                        {{1, "序号", "No.", 5, Kind::Index},
                         {2, "商品编码", "SKU", 11, Kind::Code},
                         {3, "品名", "Description of Goods", 26, Kind::Text},
                         {4, "规格型号", "Specification", 12, Kind::Short},
                         {5, "货号", "Item No.", 13, Kind::Code},
                         {6, "单位", "Unit", 6, Kind::Short},
                         {7, "数量", "Quantity", 8, Kind::Qty},
                         {8, "单价(美元)", "Unit Price (USD)", 10, Kind::Price},
                         {9, "金额(美元)", "Amount (USD)", 12, Kind::Amount},
                         {10, "单位净重(千克)", "Unit N.W. (KG)", 10, Kind::Weight},
                         {11, "净重(千克)", "N.W. (KG)", 10, Kind::Weight},
                         {12, "毛重(千克)", "G.W. (KG)", 10, Kind::Weight},
                         {13, "条形码", "Barcode", 15, Kind::Code},
                         {14, "原产国", "Origin", 9, Kind::Short}},
                        "合计", {{3, 6}, {13, 14}}});
  // I44 (amount) here, and G44 (quantity), K44 (net weight) and L44 (gross weight) on the next
  // line, are literal references into total row 44. Each must match a column of the table above.
  summary_line(sh, 46, 1, L, "=\"SAY US DOLLARS \"&TEXT(I44,\"#,##0.00\")&\" ONLY.\"",
                   Style{}.latin().pt(9).b());
  summary_line(sh, 47, 1, L,
                   "=\"合计 IN ALL: \"&TEXT(G44,\"#,##0\")&\" PCS    净重 N.W. \"&TEXT(K44,"
                   "\"#,##0.000\")&\" KGS    毛重 G.W. \"&TEXT(L44,\"#,##0.000\")&\" KGS\"",
                   Style{}.pt(9).b());
  signature(sh, 49, 10, L, "卖方 The Seller", seller());
  sh.page_setup({true, 52, L, 14, 14});
}

// Sheet 2: the carton-number column A is the table's merged data block.
void packing_detail(Book& book) {
  const gen::SheetFill& f = layout_sheet("huangpu", 2);
  Sheet sh = book.add_sheet(f.name);
  const int L = 10;
  const Company& s = seller();
  const Company& b = buyer("huangpu");
  title(sh, 1, 1, L, "PACKING DETAIL  装箱明细");
  const Style val = value_line();
  field(sh, 3, 1, 2, "发货人 Shipper:", 3, L, s.name_zh + "  " + s.name_en, &val);
  field(sh, 4, 1, 2, "收货人 Consignee:", 3, L, b.name_zh + "  " + b.name_en, &val);
  Style ref = value_line().fmt(FMT_TEXT_REF);
  field(sh, 5, 1, 2, "合同号 Contract No.:", 3, 5, "", &ref);
  sh.formula(5, 3, "=合同!G3", ref, "");
  Style date = value_line().latin().fmt(FMT_DATE_REF);
  field(sh, 5, 6, 7, "日期 Date:", 8, L, "", &date);
  sh.formula(5, 8, "=合同!G4", date);
  field(sh, 6, 1, 2, "运输方式 Shipped by:", 3, 5, "水路（驳船） By Barge", &val);
  field(sh, 6, 6, 7, "唛头 Shipping Marks:", 8, L, "N/M", &val);
  paragraph(sh, 8, 1, L,
            "箱号按实际装箱顺序填写，外箱尺寸以厘米计。 Carton numbers in packing order; carton "
            "dimensions in centimetres.",
            1, 0);
  // Row 9 groups the item headings: A–G for the goods and H–J for the carton size. These spans
  // must match the table columns, whose own headings take row 10 above data row 11.
  sh.merge(9, 1, 9, 7, "货物明细  PARTICULARS OF GOODS", heading_cell());
  sh.merge(9, 8, 9, 10, "外箱尺寸 Carton Size (CM)", heading_cell());

  // The trailing 1 makes column A the merged block over the first two data rows, left without
  // text.
  build_table(sh, Table{f,
                        {{1, "箱号", "Carton No.", 10, Kind::Free},
                         {2, "品名", "Description of Goods", 30, Kind::Text},
                         {3, "货号", "Item No.", 14, Kind::Code},
                         {4, "数量", "Quantity", 9, Kind::Qty},
                         {5, "箱数", "Cartons", 8, Kind::Qty},
                         {6, "净重(千克)", "N.W. (KG)", 10, Kind::Weight},
                         {7, "毛重(千克)", "G.W. (KG)", 10, Kind::Weight},
                         {8, "长", "L", 7, Kind::Qty},
                         {9, "宽", "W", 7, Kind::Qty},
                         {10, "高", "H", 7, Kind::Qty}},
                        "合计", {{2, 3}, {8, 10}}, 1});
  // D37, F37 and G37 are the quantity, net weight and gross weight columns of total row 37.
  summary_line(sh, 39, 1, L,
                   "=\"合计 IN ALL: \"&TEXT(D37,\"#,##0\")&\" PCS    净重 N.W. \"&TEXT(F37,"
                   "\"#,##0.000\")&\" KGS    毛重 G.W. \"&TEXT(G37,\"#,##0.000\")&\" KGS\"",
                   Style{}.pt(9).b());
  signature(sh, 41, 6, L, "发货人 Shipper", s);
  sh.page_setup({false, 44, L, 9, 10});
}

void split_detail(Book& book) {
  const gen::SheetFill& f = layout_sheet("huangpu", 3);
  Sheet sh = book.add_sheet(f.name);
  const int L = 9;
  title(sh, 1, 1, L, "分单明细表  SPLIT ORDER DETAIL");
  sh.merge(2, 1, 2, L,
           "一票货物含1个以上采购单号时必须填写本表。 To be completed when the shipment covers "
           "more than one purchase order.",
           Style{}.pt(9).i().center());
  Style ref = value_line().fmt(FMT_TEXT_REF);
  // The label takes only column A and the value B–D, so the contract-number formula goes into B3.
  field(sh, 3, 1, 1, "合同号 Contract No.:", 2, 4, "", &ref);
  sh.formula(3, 2, "=合同!G3", ref, "");
  Style date = value_line().latin().fmt(FMT_DATE_REF);
  field(sh, 3, 5, 6, "日期 Date:", 7, L, "", &date);
  sh.formula(3, 7, "=合同!G4", date);
  const Company& b = buyer("huangpu");
  const Style val = value_line();
  field(sh, 4, 1, 1, "收货人 Consignee:", 2, L, b.name_zh + "  " + b.name_en, &val);

  build_table(sh, Table{f,
                        {{1, "采购单号", "PO No.", 16, Kind::Orders},
                         {2, "品名", "Description of Goods", 28, Kind::Text},
                         {3, "商品编码", "SKU", 11, Kind::Code},
                         {4, "货号", "Item No.", 13, Kind::Code},
                         {5, "数量", "Quantity", 8, Kind::Qty},
                         {6, "单价(美元)", "Unit Price (USD)", 10, Kind::Price},
                         {7, "金额(美元)", "Amount (USD)", 12, Kind::Amount},
                         {8, "单位净重(千克)", "Unit N.W. (KG)", 11, Kind::Weight},
                         {9, "毛重(千克)", "G.W. (KG)", 10, Kind::Weight}},
                        "合计", {{2, 4}}});
  // G34 is the amount column of total row 34.
  summary_line(sh, 36, 1, L, "=\"分单金额合计 Sum of Orders: USD \"&TEXT(G34,\"#,##0.00\")",
                   Style{}.pt(9).b());
  signature(sh, 38, 6, L, "卖方 The Seller", seller());
  sh.page_setup({false, 41, L, 5, 5});
}
}  // namespace

// The sheets are added in the same order as the layout indices 0–3 that each builder reads.
void write_huangpu(const std::string& path) {
  Book book(path, "发票箱单合同-黄埔");
  contract(book);
  invoice_packing(book);
  packing_detail(book);
  split_detail(book);
  book.close();
}

}  // namespace tarnwick::templates
