// The Ningbo template: packing list (items from row 21, total row 43, columns A-M), invoice
// (20, 41, B-H) and contract (20, 42, A-G). Rows added for long shipments copy the last
// item row of each table.
#include "tools/templates/doc.h"
#include "tools/templates/templates.h"

namespace tarnwick::templates {

namespace {
// Sheet 0: the packing list's date cell H6 is the source that the invoice and contract sheets
// refer to.
void packing_list(Book& book) {
  const gen::SheetFill& f = layout_sheet("ningbo", 0);
  Sheet sh = book.add_sheet(f.name);
  const int L = 13;
  letterhead(sh, 1, 1, L);
  title(sh, 4, 1, L, "PACKING LIST  装箱单");
  field(sh, 6, 1, 2, "发票号 Invoice No.:", 3, 5);
  // The date value spans H–I, so the date is held in H6, the cell the other two sheets copy.
  Style date = value_line().latin().fmt(FMT_DATE);
  field(sh, 6, 6, 7, "日期 Date:", 8, 9, "", &date);
  // The invoice and contract numbers get no default text and no value style. Only the date is
  // linked between the sheets.
  field(sh, 6, 10, 11, "合同号 Contract No.:", 12, L);
  party(sh, 8, 1, 6, "发货人 / 卖方  Shipper / Seller", seller());
  party(sh, 8, 7, L, "收货人 / 买方  Consignee / Buyer", buyer("ningbo"));
  const Style val = value_line();
  field(sh, 14, 1, 2, "运输方式 Transport:", 3, 6, "海运 By Sea", &val);
  field(sh, 14, 7, 8, "贸易方式 Trade Mode:", 9, L, "保税电商 Bonded E-commerce (1210)", &val);
  field(sh, 15, 1, 2, "起运港 Port of Loading:", 3, 6, "香港 Hong Kong", &val);
  field(sh, 15, 7, 8, "目的港 Port of Discharge:", 9, L, "宁波北仑港 Ningbo Beilun", &val);
  field(sh, 16, 1, 2, "船名/航次 Vessel / Voyage:", 3, 6);
  field(sh, 16, 7, 8, "提运单号 B/L No.:", 9, L);
  field(sh, 17, 1, 2, "集装箱号 Container No.:", 3, 6);
  field(sh, 17, 7, 8, "唛头 Shipping Marks:", 9, L, "N/M", &val);
  // Row 19 carries a group heading over the whole table, whose own headings take row 20 above data
  // row 21.
  sh.merge(19, 1, 19, L, "货物明细  PARTICULARS OF GOODS", heading_cell());

  // Column A (marks) is merged over the first two data rows with "N/M". The total row merges C–H,
  // and its label spans two lines.
  build_table(sh, Table{f,
                        {{1, "唛头", "Marks", 9, Kind::Free},
                         {2, "箱数", "Cartons", 8, Kind::Qty},
                         {3, "商品编码", "SKU", 12, Kind::Code},
                         {4, "采购单号", "PO No.", 15, Kind::Orders},
                         {5, "货号", "Item No.", 13, Kind::Code},
                         {6, "条形码", "Barcode", 15, Kind::Code},
                         {7, "品名", "Description of Goods", 28, Kind::Text},
                         {8, "原产国", "Origin", 9, Kind::Short},
                         {9, "数量", "Quantity", 8, Kind::Qty},
                         {10, "规格型号", "Specification", 12, Kind::Short},
                         {11, "净重(千克)", "N.W. (KG)", 10, Kind::Weight},
                         {12, "毛重(千克)", "G.W. (KG)", 10, Kind::Weight},
                         {13, "商品条码", "UPC", 15, Kind::Code}},
                        "合计\nTOTAL", {{3, 8}}, 1, "N/M"});
  // B43 (cartons, used twice), K43 (net weight) and L43 (gross weight) read total row 43. They
  // must follow that row and those columns.
  summary_line(sh, 45, 1, L,
                   "=\"共 \"&TEXT(B43,\"0\")&\" 箱  PACKED IN \"&TEXT(B43,\"0\")&\" CARTONS    "
                   "净重 N.W. \"&TEXT(K43,\"#,##0.000\")&\" KGS    毛重 G.W. \"&TEXT(L43,"
                   "\"#,##0.000\")&\" KGS\"",
                   Style{}.pt(9).b());
  signature(sh, 47, 9, L, "发货人 Shipper", seller());
  sh.page_setup({true, 50, L, 20, 20});
}

void invoice(Book& book) {
  const gen::SheetFill& f = layout_sheet("ningbo", 1);
  Sheet sh = book.add_sheet(f.name);
  // Content starts in column B; column A is a margin of width 2. Every range on this sheet
  // therefore starts at F rather than 1.
  const int F = 2, L = 8;
  sh.width(1, 1, 2);
  letterhead(sh, 1, F, L);
  title(sh, 4, F, L, "COMMERCIAL INVOICE  商业发票");
  field(sh, 5, 2, 3, "发票号 Invoice No.:", 4, 4);
  Style date = value_line().latin().fmt(FMT_DATE_REF);
  field(sh, 5, 5, 6, "日期 Date:", 7, L, "", &date);
  // Follows the packing list's H6 and resolves only while that sheet is named 装箱单.
  sh.formula(5, 7, "=装箱单!H6", date);
  const Style val = value_line();
  field(sh, 6, 2, 3, "合同号 Contract No.:", 4, 4);
  field(sh, 6, 5, 6, "付款方式 Payment:", 7, L, "电汇 T/T", &val);
  party(sh, 8, F, 4, "卖方 Seller", seller());
  party(sh, 8, 5, L, "买方 Buyer", buyer("ningbo"));
  field(sh, 14, 2, 3, "起运港 From:", 4, 4, "香港 Hong Kong", &val);
  field(sh, 14, 5, 6, "目的港 To:", 7, L, "宁波 Ningbo, China", &val);
  field(sh, 15, 2, 3, "运输方式 Shipped by:", 4, 4, "海运 Sea", &val);
  field(sh, 15, 5, 6, "成交方式 Trade Terms:", 7, L, "CIF Ningbo", &val);
  field(sh, 16, 2, 3, "币制 Currency:", 4, 4, "美元 USD", &val);
  field(sh, 16, 5, 6, "唛头 Shipping Marks:", 7, L, "N/M", &val);
  sh.merge(18, F, 18, L, "货物明细  PARTICULARS OF GOODS", heading_cell());

  // Columns are numbered from 2, so data_merge_col 2 merges the marks column B over the first two
  // data rows.
  build_table(sh, Table{f,
                        {{2, "唛头", "Marks & Nos.", 12, Kind::Free},
                         {3, "件数", "Packages", 10, Kind::Free},
                         {4, "品名", "Description of Goods", 34, Kind::Text},
                         {5, "原产国", "Origin", 10, Kind::Short},
                         {6, "数量", "Quantity", 9, Kind::Qty},
                         {7, "单价(美元)", "Unit Price (USD)", 11, Kind::Price},
                         {8, "金额(美元)", "Amount (USD)", 13, Kind::Amount}},
                        "合计\nTOTAL", {{3, 5}}, 2, "N/M"});
  // H41 is the amount column in total row 41.
  summary_line(sh, 43, F, L, "=\"SAY US DOLLARS \"&TEXT(H41,\"#,##0.00\")&\" ONLY.\"",
                   Style{}.latin().pt(9).b());
  paragraph(sh, 45, F, L,
            "兹证明上述货物的原产地及发票内容真实无误。\nWe hereby certify that the origin of the "
            "goods stated above is correct and that this invoice is true and correct.",
            2, 15);
  signature(sh, 48, 5, L, "卖方 The Seller", seller());
  sh.page_setup({false, 51, L, 19, 19});
}

// Sheet 2: columns A–G, and its date also comes from the packing list's H6.
void contract(Book& book) {
  const gen::SheetFill& f = layout_sheet("ningbo", 2);
  Sheet sh = book.add_sheet(f.name);
  const int L = 7;
  title(sh, 1, 1, L, "SALES CONTRACT  销售合同");
  field(sh, 3, 1, 2, "合同号 Contract No.:", 3, 3);
  Style date = value_line().latin().fmt(FMT_DATE_REF);
  field(sh, 3, 4, 5, "签订日期 Date:", 6, L, "", &date);
  sh.formula(3, 6, "=装箱单!H6", date);
  const Style val = value_line();
  field(sh, 4, 1, 2, "签约地点 Signed at:", 3, 3, "宁波 Ningbo", &val);
  party(sh, 6, 1, 3, "卖方 The Seller", seller());
  party(sh, 6, 4, L, "买方 The Buyer", buyer("ningbo"));
  paragraph(sh, 12, 1, L,
            CONTRACT_AGREEMENT,
            2, 15);
  field(sh, 14, 1, 2, "装运港 Port of Loading:", 3, 3, "香港 Hong Kong", &val);
  field(sh, 14, 4, 5, "目的港 Destination:", 6, L, "宁波 Ningbo", &val);
  field(sh, 15, 1, 2, "装运期限 Shipment:", 3, 3, "合同签订后30天内 Within 30 days", &val);
  field(sh, 15, 4, 5, "成交方式 Trade Terms:", 6, L, "CIF Ningbo", &val);
  field(sh, 16, 1, 2, "付款方式 Payment:", 3, 3, "电汇 T/T", &val);
  field(sh, 16, 4, 5, "币制 Currency:", 6, L, "美元 USD", &val);
  // The bank line sits above the item table heading on this sheet.
  paragraph(sh, 17, 1, L, SELLER_BANK, 1, 0, nullptr);
  sh.merge(18, 1, 18, L, "一、商品名称、数量及金额 Commodity, Quantity and Value", label());

  build_table(sh, Table{f,
                        {{1, "唛头", "Marks", 10, Kind::Free},
                         {2, "包装", "Packing", 10, Kind::Free},
                         {3, "品名", "Description of Goods", 34, Kind::Text},
                         {4, "原产国", "Origin", 10, Kind::Short},
                         {5, "数量", "Quantity", 9, Kind::Qty},
                         {6, "单价(美元)", "Unit Price (USD)", 11, Kind::Price},
                         {7, "金额(美元)", "Amount (USD)", 13, Kind::Amount}},
                        "合计\nTOTAL", {{2, 4}}, 1, "N/M"});
  // G42 is the amount column in total row 42.
  summary_line(sh, 44, 1, L, "=\"合同总金额 Contract Value: USD \"&TEXT(G42,\"#,##0.00\")",
                   Style{}.pt(9).b());
  // The signature blocks start one row below the row that contract_clauses returns.
  int r = contract_clauses(sh, 46, 1, L);
  signature(sh, r + 1, 1, 3, "卖方 The Seller", seller());
  signature(sh, r + 1, 4, L, "买方 The Buyer", buyer("ningbo"));
  sh.page_setup({false, r + 5, L, 19, 19});
}
}  // namespace

// The sheets are added in the same order as the layout indices 0–2 that each builder reads.
void write_ningbo(const std::string& path) {
  Book book(path, "发票箱单合同-宁波");
  packing_list(book);
  invoice(book);
  contract(book);
  book.close();
}

}  // namespace tarnwick::templates
