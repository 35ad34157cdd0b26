// Sample source workbooks for trying the generator: a merge summary, a record master and a
// purchase-order detail describing one shipment of made-up goods.
#include "tools/templates/book.h"
#include "tools/templates/goods.h"
#include "tools/templates/templates.h"

#include <cmath>
#include <cstdio>
#include <map>

namespace tarnwick::templates {

namespace {
// Heading style shared by all three sample workbooks; headings() applies it to each heading name
// that is not empty.
const Style HEAD = Style{}.pt(10).b().center().box().filled(0xD9E1F2).wrapped();
const Style CELL = Style{}.pt(10);
const Style TEXT = Style{}.pt(10).fmt(FMT_TEXT);
const Style NUM = Style{}.pt(10).latin();

// Writes names[i] into column i + 1 of the row. An empty name leaves its column without a heading,
// which is how the gaps in the heading lists stay blank, such as columns 18–25 of the merge
// summary.
void headings(Sheet& sh, int row, const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty()) sh.text(row, static_cast<int>(i) + 1, names[i], HEAD);
  }
}

// Scales by 100, rounds half away from zero, then scales back, so 15.1204 becomes 15.12. Used for
// weights and amounts.
double round2(double v) { return std::round(v * 100) / 100; }
}  // namespace

// Writes one line per shipment line, grouped by purchase order, with headings in row 4, lines from
// row 5 and a quantity total directly under the last line.
void write_example_merge(const std::string& path) {
  Book book(path, "合并汇总单");
  Sheet sh = book.add_sheet("合并汇总单");
  sh.width(1, 28, 10);
  sh.width(3, 3, 16);
  sh.width(6, 6, 32);
  sh.width(11, 11, 20);
  sh.width(27, 28, 16);
  sh.merge(1, 1, 1, 12, "合并汇总单  HK → 上海洋山  报关批次 HGS-SH-20261201",
           Style{}.pt(14).b());
  sh.text(2, 1, "发货人：港景环球供应有限公司    收货人：上海森涛跨境贸易有限公司", CELL);
  sh.text(3, 1, "制表：单证部    复核：报关组", CELL);
  headings(sh, 4,
           {"序号", "行号", "条形码", "品牌", "规格型号", "商品名称", "单位", "箱数",
            "毛重(KG)", "净重(KG)", "原产地/备注", "仓库", "库位", "批次号", "生产日期",
            "有效期至", "数量", "", "", "", "", "", "", "", "", "供应商", "采购单号", "SKU"});
  int row = 5, line = 0;
  long total = 0;
  // Lines are listed by purchase order, as the warehouse exports them.
  std::map<std::string, std::vector<std::pair<const Good*, int>>> by_order;
  for (const Good& g : sample_goods())
    for (const Shipment& s : g.lines) by_order[s.order_no].push_back({&g, s.qty});
  // std::map keeps its keys sorted, so the groups come out in ascending order-number order. Within
  // a group, lines keep the order of sample_goods.
  for (const auto& [order, lines] : by_order) {
    for (const auto& [g, qty] : lines) {
      // line runs across all groups, so rows are numbered 1..n without restarting. The same number
      // also drives the index columns and the slot and batch codes.
      ++line;
      sh.number(row, 1, line, NUM);
      sh.number(row, 2, line, NUM);
      sh.text(row, 3, ean13(g->barcode12), TEXT);
      sh.text(row, 4, g->brand, CELL);
      sh.text(row, 5, g->spec, CELL);
      sh.text(row, 6, g->name, CELL);
      sh.text(row, 7, g->unit, CELL);
      // Cartons assume twelve units each, rounded up: 120 units give 10 cartons, and 36 units give
      // 3.
      sh.number(row, 8, std::ceil(qty / 12.0), NUM);
      // Gross weight is net weight plus five per cent. For example 0.12 kg × 120 = 14.4 kg net,
      // which gives 15.12 kg gross.
      sh.number(row, 9, round2(g->net_kg * qty * 1.05), NUM);
      sh.number(row, 10, round2(g->net_kg * qty), NUM);
      sh.text(row, 11, "原产国：" + g->country + "；正常品", CELL);
      sh.text(row, 12, "香港葵涌仓", CELL);
      char slot[32], batch[32];
      std::snprintf(slot, sizeof slot, "K%d-0%d", 10 + line, line % 4 + 1);
      std::snprintf(batch, sizeof batch, "B2611%d", 20 + line);
      sh.text(row, 13, slot, CELL);
      sh.text(row, 14, batch, TEXT);
      sh.number(row, 17, qty, NUM);
      sh.text(row, 26, "HARBOURVIEW GLOBAL SUPPLY LIMITED", CELL);
      sh.text(row, 27, order, TEXT);
      sh.text(row, 28, g->sku, TEXT);
      total += qty;
      ++row;
    }
  }
  // Only the quantity column is totalled; the row is the first one after the last line.
  sh.text(row, 2, "合计", Style{}.pt(10).b());
  sh.number(row, 17, static_cast<double>(total), NUM.b());
  book.close();
}

// Writes one filing row per sample good, numbered by seq from 1. An extra filed row and a
// country-code sheet follow.
void write_example_record(const std::string& path) {
  Book book(path, "备案总表");
  Sheet sh = book.add_sheet("备案汇总");
  sh.width(1, 20, 12);
  sh.width(3, 3, 16);
  sh.width(5, 5, 34);
  sh.width(10, 11, 30);
  headings(sh, 1,
           {"SKU", "备案货号", "商品条码", "品牌", "英文名称", "计量单位", "法定计量单位",
            "第二计量单位", "规格型号", "商品名称", "申报要素", "净重(KG)", "毛重(KG)",
            "账册编号", "备案序号", "备案日期", "状态", "HS编码", "增值税率", "原产国代码"});
  int row = 2, seq = 0;
  for (const Good& g : sample_goods()) {
    ++seq;
    sh.text(row, 1, g.sku, TEXT);
    sh.text(row, 2, g.item_no, TEXT);
    sh.text(row, 3, ean13(g.barcode12), TEXT);
    sh.text(row, 4, g.brand, CELL);
    sh.text(row, 5, g.english, CELL);
    sh.text(row, 6, g.unit, CELL);
    sh.text(row, 7, "千克", CELL);
    sh.text(row, 8, g.unit, CELL);
    sh.text(row, 9, g.spec, CELL);
    sh.text(row, 10, g.name, CELL);
    sh.text(row, 11, "品牌：" + g.brand + "|规格：" + g.spec, CELL);
    sh.number(row, 12, g.net_kg, NUM);
    // Gross weight here is net weight plus eight per cent: 0.12 kg × 1.08 = 0.1296, which rounds
    // to 0.13.
    sh.number(row, 13, round2(g.net_kg * 1.08), NUM);
    sh.text(row, 14, "T2201W000123", TEXT);
    sh.number(row, 15, seq, NUM);
    sh.text(row, 16, "2026-03-18", TEXT);
    sh.text(row, 17, "已备案", CELL);
    sh.text(row, 18, g.hs_code, TEXT);
    sh.text(row, 19, "13%", CELL);
    sh.text(row, 20, g.country_code, TEXT);
    ++row;
  }
  // A filed SKU that is not in this shipment.
  sh.text(row, 1, "GB900044", TEXT);
  // Only these columns are filled for this row; the others stay empty.
  sh.text(row, 2, "HB2026-9044", TEXT);
  sh.text(row, 9, "500g/袋", CELL);
  sh.text(row, 10, "英伦燕麦片 500g", CELL);
  sh.text(row, 17, "已备案", CELL);
  sh.text(row, 18, "1104120000", TEXT);
  sh.text(row, 20, "303", TEXT);

  Sheet cc = book.add_sheet("国家代码");
  cc.width(2, 4, 14);
  headings(cc, 1, {"序号", "代码", "中文名称", "英文名称"});
  // Each entry holds a code, a Chinese name and an English name. The loop writes the entries from
  // row 2, with r - 1 as a running index starting at 1.
  const char* countries[][3] = {
      {"116", "日本", "Japan"},          {"133", "韩国", "Korea"},
      {"142", "中国", "China"},          {"303", "英国", "United Kingdom"},
      {"304", "德国", "Germany"},        {"305", "法国", "France"},
      {"307", "意大利", "Italy"},        {"501", "加拿大", "Canada"},
      {"502", "美国", "United States"},  {"601", "澳大利亚", "Australia"},
      {"609", "新西兰", "New Zealand"},
  };
  int r = 2;
  for (auto& c : countries) {
    cc.number(r, 1, r - 1, NUM);
    cc.text(r, 2, c[0], TEXT);
    cc.text(r, 3, c[1], CELL);
    cc.text(r, 4, c[2], CELL);
    ++r;
  }
  book.close();
}

// Writes one row per shipment line in sample_goods order, without grouping by order number.
void write_example_purchase(const std::string& path) {
  Book book(path, "采购订单明细");
  Sheet sh = book.add_sheet("采购订单明细");
  sh.width(1, 27, 11);
  sh.width(1, 1, 16);
  sh.width(7, 7, 32);
  headings(sh, 1,
           {"采购单号", "供应商", "下单日期", "仓库", "行号", "SKU", "商品名称", "规格",
            "品牌", "条形码", "采购员", "币制", "", "交货日期", "备注", "单价", "数量", "金额",
            "", "", "", "", "", "", "", "", "单位"});
  int row = 2, line = 0;
  for (const Good& g : sample_goods()) {
    for (const Shipment& s : g.lines) {
      ++line;
      sh.text(row, 1, s.order_no, TEXT);
      sh.text(row, 2, "HARBOURVIEW GLOBAL SUPPLY LIMITED", CELL);
      // The day of the order date is the last two characters of the order number, so an order
      // number ending in 01 gives day 01. Order numbers need at least two characters here.
      sh.text(row, 3, "2026-11-" + std::string(s.order_no.substr(s.order_no.size() - 2)),
              TEXT);
      sh.text(row, 4, "香港葵涌仓", CELL);
      sh.number(row, 5, line, NUM);
      sh.text(row, 6, g.sku, TEXT);
      sh.text(row, 7, g.name, CELL);
      sh.text(row, 8, g.spec, CELL);
      sh.text(row, 9, g.brand, CELL);
      sh.text(row, 10, ean13(g.barcode12), TEXT);
      sh.text(row, 11, "陈采购", CELL);
      sh.text(row, 12, "USD", CELL);
      sh.text(row, 14, "2026-12-05", TEXT);
      // An unpriced good leaves the price and amount cells empty and puts a note in column 15
      // instead; the quantity is written either way. Amount example: 2.35 × 120 = 282.00.
      if (g.price) {
        sh.number(row, 16, *g.price, NUM.fmt(FMT_PRICE));
        sh.number(row, 18, round2(*g.price * s.qty), NUM.fmt(FMT_AMOUNT));
      } else {
        sh.text(row, 15, "待供应商报价", CELL);
      }
      sh.number(row, 17, s.qty, NUM);
      sh.text(row, 27, g.unit, CELL);
      ++row;
    }
  }
  book.close();
}

}  // namespace tarnwick::templates
