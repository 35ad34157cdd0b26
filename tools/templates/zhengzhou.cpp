// The Zhengzhou template: one invoice sheet with items from row 10, the total row at 24 and
// columns A-M; G1 and G2 carry the contract number and date lines.
#include "tools/templates/doc.h"
#include "tools/templates/templates.h"

namespace tarnwick::templates {

// Writes a single sheet from layout entry 0 and closes the book itself once that sheet is
// complete.
void write_zhengzhou(const std::string& path) {
  Book book(path, "发票-郑州");
  const gen::SheetFill& f = layout_sheet("zhengzhou", 0);
  Sheet sh = book.add_sheet(f.name);
  const int L = 13;
  const Company& s = seller();
  sh.height(1, 24);
  sh.merge(1, 1, 1, 6, s.name_en, Style{}.latin().pt(14).b());
  sh.merge(1, 7, 1, L, "Contract No.：", Style{}.latin().pt(10).b());  // G1, filled per export
  sh.height(2, 24);
  // Name, address and contact share A2:F2 on two lines, which needs the wrapped style and the row
  // height of 24 set above.
  sh.merge(2, 1, 2, 6, s.name_zh + "  " + s.address_en + "\n" + s.contact,
           Style{}.pt(8).wrapped());
  sh.merge(2, 7, 2, L, "Date: ", Style{}.latin().pt(10).b());  // G2, filled per export
  sh.height(3, 30);
  sh.merge(3, 1, 3, L, "COMMERCIAL INVOICE  商业发票",
           Style{}.pt(16).b().center().with_top(LXW_BORDER_MEDIUM));
  party(sh, 4, 1, 6, "卖方 Seller", s);
  party(sh, 4, 7, L, "买方 Buyer", buyer("zhengzhou"));

  // The spans leave columns 1, 6 to 8 and 11 outside them: No., Quantity, Unit Price, Amount and
  // N.W.
  build_table(sh, Table{f,
                        {{1, "序号", "No.", 6, Kind::Index},
                         {2, "唛头", "Marks", 8, Kind::Free},
                         {3, "商品编码", "SKU", 12, Kind::Code},
                         {4, "条形码", "Barcode", 15, Kind::Code},
                         {5, "品名", "Description of Goods", 30, Kind::Text},
                         {6, "数量", "Quantity", 8, Kind::Qty},
                         {7, "单价(美元)", "Unit Price (USD)", 11, Kind::Price},
                         {8, "金额(美元)", "Amount (USD)", 13, Kind::Amount},
                         {9, "原产国", "Origin", 9, Kind::Short},
                         {10, "单位", "Unit", 7, Kind::Short},
                         {11, "净重(千克)", "N.W. (KG)", 10, Kind::Weight},
                         {12, "采购单号", "PO No.", 16, Kind::Orders},
                         {13, "单位净重(千克)", "Unit N.W. (KG)", 11, Kind::Weight}},
                        "合计", {{2, 5}, {9, 10}, {12, 13}}, 2, "N/M"});

  // H24 is the Amount column (8) on total row 24. For example, 980.5 prints "SAY US DOLLARS 980.50
  // ONLY."
  summary_line(sh, 26, 1, L, "=\"SAY US DOLLARS \"&TEXT(H24,\"#,##0.00\")&\" ONLY.\"",
                   Style{}.latin().pt(9).b());
  const Style val = value_line();
  // Shipment fields fill rows 28 to 31 below the summary. The labels span A to C and F to H.
  field(sh, 28, 1, 3, "运输方式 Shipped by:", 4, 5, "空运 By Air", &val);
  field(sh, 28, 6, 8, "贸易方式 Trade Mode:", 9, L, "保税电商 Bonded E-commerce (1210)", &val);
  field(sh, 29, 1, 3, "起运地 From:", 4, 5, "香港国际机场 Hong Kong International Airport", &val);
  field(sh, 29, 6, 8, "目的地 To:", 9, L, "郑州新郑国际机场 Zhengzhou Xinzheng Int'l Airport",
        &val);
  field(sh, 30, 1, 3, "成交方式 Trade Terms:", 4, 5, "CIP Zhengzhou", &val);
  field(sh, 30, 6, 8, "付款方式 Payment:", 9, L, "电汇 T/T", &val);
  field(sh, 31, 1, 3, "总运单号 MAWB No.:", 4, 5);
  field(sh, 31, 6, 8, "唛头 Shipping Marks:", 9, L, "N/M", &val);
  paragraph(sh, 33, 1, L,
            "兹证明上述货物的原产地及发票内容真实无误。 We hereby certify that the origin of the "
            "goods stated above is correct and that this invoice is true and correct.",
            1, 0);
  signature(sh, 35, 9, L, "卖方 The Seller", s);
  // 38 is three rows past the signature at row 35. The pair 9, 9 is the heading row above the
  // first item row 10.
  sh.page_setup({true, 38, L, 9, 9});
  book.close();
}

}  // namespace tarnwick::templates
