/*
 * Provides the shared pieces of template worksheets: fixed party data, a set of Style builders,
 * and layout helpers that write through Sheet. build_table checks the table's columns against the
 * region's gen::SheetFill layout. It then writes headings in the row above first_data_row, formula
 * or blank data rows up to the row before template_total_row, and a total row with SUM formulas
 * over the sum columns. summary_line caches a result computed by evaluating its formula with every
 * reference at zero. The helpers take 1-based row and column ranges and merge cells when a range
 * spans more than one.
 */
#include "tools/templates/doc.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace tarnwick::templates {

namespace {
constexpr uint32_t HEADING_FILL = 0xDCE6F1;
constexpr uint32_t TOTAL_FILL = 0xF2F2F2;
// "1,000,000,000.00" in a bold 9 pt total cell.
constexpr double MIN_AMOUNT_WIDTH = 16;

// The search resumes after the inserted text, so a replacement that contains from is not expanded
// again. For example, "{r}" with "12" turns "=C{r}*D{r}" into "=C12*D12".
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// Bijective base 26. For 28: rem 1 gives B and col becomes 1; then rem 0 gives A; reversed, the
// result is AB. Zero or negative input gives an empty string.
std::string col_letter(int col) {
  std::string out;
  while (col > 0) {
    int rem = (col - 1) % 26;
    out.push_back(static_cast<char>('A' + rem));
    col = (col - 1) / 26;
  }
  return std::string(out.rbegin(), out.rend());
}
}  // namespace

const char* const CONTRACT_AGREEMENT =
    "兹经买卖双方同意按下列条款成交：\nThe Buyer agrees to buy and the Seller agrees to "
    "sell the under-mentioned commodities according to the terms and conditions "
    "stipulated below:";

const char* const SELLER_BANK =
    "开户行 Bank: Kowloon Commerce Bank Limited, Hong Kong    账号 A/C No.: 012-345678-901"
    "    SWIFT: KCBLHKHH";

// A function-local static, built on first call, so returned references stay valid for the whole
// program.
const Company& seller() {
  static const Company c{
      "HARBOURVIEW GLOBAL SUPPLY LIMITED",
      "港景环球供应有限公司",
      "Unit 1708, 17/F, Harbour Crest Centre, 28 Canton Road, Tsim Sha Tsui, Kowloon, Hong Kong",
      "香港九龙尖沙咀广东道28号港峰中心17楼1708室",
      "Tel: +852 2735 6180    Fax: +852 2735 6181    E-mail: docs@harbourview-supply.hk",
      "商业登记号 BR No.: 71845236-000-06-26-3"};
  return c;
}

// Unknown port keys throw instead of returning a default party.
const Company& buyer(const std::string& port) {
  static const std::map<std::string, Company> buyers{
      {"shanghai",
       {"SHANGHAI SENTAO CROSS-BORDER TRADE CO., LTD.", "上海森涛跨境贸易有限公司",
        "Room 312, 3/F, No. 211 Fute North Road, China (Shanghai) Pilot Free Trade Zone, "
        "Shanghai 200131, China",
        "中国（上海）自由贸易试验区富特北路211号3层312室", "Tel: +86 21 5868 3120",
        "统一社会信用代码 USCC: 91310115MA1K4B7X2Q"}},
      {"ningbo",
       {"NINGBO MEISHAN HUIZHOU IMPORT & EXPORT CO., LTD.", "宁波梅山保税港区汇舟进出口有限公司",
        "Room 401, Building 1, No. 88 Qixing Road, Meishan Bonded Port Area, Beilun District, "
        "Ningbo, Zhejiang 315832, China",
        "浙江省宁波市北仑区梅山七星路88号1幢401室", "Tel: +86 574 8692 4415",
        "统一社会信用代码 USCC: 91330206MA2H6C3N5R"}},
      {"zhengzhou",
       {"ZHENGZHOU HEYUAN SUPPLY CHAIN MANAGEMENT CO., LTD.", "郑州禾源供应链管理有限公司",
        "Room 705, 7/F, Bonded Tower, No. 16 Zongbao Road, Xinzheng Comprehensive Bonded Zone, "
        "Zhengzhou Airport Economy Zone, Henan 451162, China",
        "河南省郑州航空港经济综合实验区综保路16号综保大厦7层705室", "Tel: +86 371 6051 2276",
        "统一社会信用代码 USCC: 91410100MA46D2K81W"}},
      {"qingbaijiang",
       {"CHENGDU RAILPORT CROSS-BORDER TRADE CO., LTD.", "成都铁港跨境贸易有限公司",
        "Building 3, Zone B, Chengdu International Railway Port Comprehensive Bonded Zone, "
        "No. 1509 Xiangdao Avenue, Qingbaijiang District, Chengdu, Sichuan 610300, China",
        "四川省成都市青白江区香岛大道1509号成都国际铁路港综合保税区B区3栋",
        "Tel: +86 28 8396 7742", "统一社会信用代码 USCC: 91510113MA6CJ4F90T"}},
      {"huangpu",
       {"GUANGZHOU YUETONG SUPPLY CHAIN CO., LTD.", "广州粤通供应链有限公司",
        "Room 218, 2/F, Service Centre, Huangpu Comprehensive Bonded Zone, No. 531 Gangqian Road, "
        "Huangpu District, Guangzhou, Guangdong 510700, China",
        "广东省广州市黄埔区港前路531号黄埔综合保税区服务中心2楼218室", "Tel: +86 20 8226 5190",
        "统一社会信用代码 USCC: 91440112MA5D8R2L6K"}},
  };
  auto it = buyers.find(port);
  if (it == buyers.end()) throw std::runtime_error("no buyer for " + port);
  return it->second;
}

Style body() { return Style{}; }
Style small() { return Style{}.pt(9); }
Style heading_cell() {
  return Style{}.pt(9).b().center().wrapped().box().filled(HEADING_FILL);
}
Style label() { return Style{}.pt(9).b(); }
// A hairline bottom border gives the value a line to sit on.
Style value_line() { return Style{}.pt(9).with_bottom(LXW_BORDER_HAIR); }

// Every kind shares thin side borders and hairline top and bottom borders, so rows are separated
// lightly. The kind then picks font, alignment and number format. The final return is reached only
// for a value outside the listed kinds.
Style data_style(Kind kind) {
  Style s = Style{}.pt(9).with_left(LXW_BORDER_THIN).with_right(LXW_BORDER_THIN)
                .with_top(LXW_BORDER_HAIR).with_bottom(LXW_BORDER_HAIR);
  switch (kind) {
    case Kind::Index: return s.latin().center().fmt(FMT_INDEX);
    case Kind::Code: return s.latin().center().shrunk().fmt(FMT_TEXT);
    case Kind::Orders: return s.latin().center().wrapped().fmt(FMT_TEXT);
    case Kind::Text: return s.wrapped();
    case Kind::Short: return s.center().wrapped();
    case Kind::Qty: return s.latin().right_aligned().fmt(FMT_QTY);
    case Kind::Price: return s.latin().right_aligned().fmt(FMT_PRICE);
    case Kind::Amount: return s.latin().right_aligned().fmt(FMT_AMOUNT);
    case Kind::Weight: return s.latin().right_aligned().fmt(FMT_WEIGHT);
    case Kind::Free: return s.center();
  }
  return s;
}

// Medium top and bottom borders frame the total row, and wrapping is turned off. Kinds whose data
// format is text or index drop it, so total cells of those columns use General.
Style total_style(Kind kind) {
  Style s = data_style(kind).b().filled(TOTAL_FILL).with_top(LXW_BORDER_MEDIUM)
                .with_bottom(LXW_BORDER_MEDIUM).with_left(LXW_BORDER_THIN)
                .with_right(LXW_BORDER_THIN);
  s.wrap = false;
  if (kind == Kind::Code || kind == Kind::Orders || kind == Kind::Text || kind == Kind::Short ||
      kind == Kind::Index)
    s.num_format.clear();
  return s;
}

const gen::SheetFill& layout_sheet(std::string_view population, std::size_t index) {
  // at throws std::out_of_range when index is past the layout's sheets.
  return gen::region_layout(population).sheets.at(index);
}

// Precondition: columns is non-empty. The first and last entries give the column span of the total
// row, so columns are expected in ascending order.
void build_table(Sheet& sh, const Table& t) {
  if (t.columns.empty()) throw std::runtime_error("table without columns");
  const gen::SheetFill& layout = t.layout;
  const int first_col = t.columns.front().col;
  const int last_col = t.columns.back().col;
  std::map<int, const Column*> by_col;
  for (const Column& c : t.columns) {
    by_col[c.col] = &c;
    // Amount columns are widened to at least MIN_AMOUNT_WIDTH; narrower requested widths are
    // raised to it.
    sh.width(c.col, c.col, c.kind == Kind::Amount ? std::max(c.width, MIN_AMOUNT_WIDTH) : c.width);
  }
  // Every column the population writes or sums has a heading.
  std::vector<int> used = layout.sum_columns;
  used.push_back(layout.label_column);
  for (const auto& [column, field] : layout.mapping) used.push_back(column);
  if (layout.amount) used.push_back(layout.amount->column);
  for (int column : used) {
    if (by_col.count(column) == 0) {
      throw std::runtime_error(layout.name + ": column " + std::to_string(column) +
                               " of the item table has no heading");
    }
  }
  // Headings sit directly above the data; e.g. first_data_row 12 puts them in row 11.
  const int heading_row = layout.first_data_row - 1;
  const int first_data_row = layout.first_data_row;

  // Headings.
  sh.height(heading_row, 38);
  for (const Column& c : t.columns) {
    // Both languages give Chinese, a line break, then English; when one is empty, the other is
    // used alone.
    std::string text = c.zh.empty() ? c.en : c.en.empty() ? c.zh : c.zh + "\n" + c.en;
    sh.text(heading_row, c.col, text, heading_cell().with_bottom(LXW_BORDER_MEDIUM));
  }

  // Data rows.
  const int last_data_row = layout.template_total_row - 1;
  for (int r = first_data_row; r <= last_data_row; ++r) {
    const bool last = r == last_data_row;
    for (const Column& c : t.columns) {
      Style s = data_style(c.kind);
      if (last) s = s.with_bottom(LXW_BORDER_THIN);
      if (!c.row_formula.empty()) {
        // "{r}" in the row formula becomes the row number, and the cached result is empty text.
        sh.formula(r, c.col, replace_all(c.row_formula, "{r}", std::to_string(r)), s, "");
      } else {
        sh.blank(r, c.col, s);
      }
    }
  }
  // A non-zero data_merge_col merges the first two data rows of that column. by_col.at throws if
  // that column has no heading.
  if (t.data_merge_col) {
    const Column* c = by_col.at(t.data_merge_col);
    sh.merge(first_data_row, c->col, first_data_row + 1, c->col, t.data_merge_text,
             data_style(c->kind));
  }

  // Total row: label, template sums over the whole data area, merged fillers between them.
  const int tr = layout.template_total_row;
  sh.height(tr, 22);
  std::map<int, bool> merged;
  // Merge ranges are inclusive and recorded, so the per-column loop below leaves those cells
  // alone.
  for (auto [a, b] : t.total_merges) {
    for (int c = a; c <= b; ++c) merged[c] = true;
    sh.merge(tr, a, tr, b, "", total_style(Kind::Free));
  }
  for (int c = first_col; c <= last_col; ++c) {
    if (merged.count(c)) continue;
    // Columns inside the span with no Column entry get the Free style.
    const Column* col = by_col.count(c) ? by_col.at(c) : nullptr;
    Kind kind = col ? col->kind : Kind::Free;
    if (c == layout.label_column) {
      sh.text(tr, c, t.label_text, total_style(Kind::Text).center().wrapped());
    } else if (std::find(layout.sum_columns.begin(), layout.sum_columns.end(), c) !=
               layout.sum_columns.end()) {
      std::string L = col_letter(c);
      // Column 5 with data rows 12 to 39 gives =SUM(E12:E39). An Index column's sum takes the Qty
      // style, so it shows as a right-aligned General number.
      sh.formula(tr, c,
                 "=SUM(" + L + std::to_string(first_data_row) + ":" + L +
                     std::to_string(last_data_row) + ")",
                 total_style(kind == Kind::Index ? Kind::Qty : kind));
    } else {
      sh.blank(tr, c, total_style(kind));
    }
  }
}

// Uses three rows starting at row: name, Chinese name with address, and contact details above a
// medium rule.
void letterhead(Sheet& sh, int row, int c1, int c2) {
  const Company& s = seller();
  sh.height(row, 26);
  sh.merge(row, c1, row, c2, s.name_en, Style{}.latin().pt(16).b().center());
  sh.merge(row + 1, c1, row + 1, c2, s.name_zh + "    " + s.address_en,
           Style{}.pt(9).center());
  sh.merge(row + 2, c1, row + 2, c2, s.contact,
           Style{}.latin().pt(9).center().with_bottom(LXW_BORDER_MEDIUM));
}

void title(Sheet& sh, int row, int c1, int c2, const std::string& text) {
  sh.height(row, 30);
  sh.merge(row, c1, row, c2, text, Style{}.pt(16).b().center());
}

// v1 <= 0 writes only the label. Without value_style, the value gets the hairline underline of
// value_line().
void field(Sheet& sh, int row, int c1, int c2, const std::string& text, int v1, int v2,
           const std::string& value, const Style* value_style) {
  if (c2 > c1) sh.merge(row, c1, row, c2, text, label());
  else sh.text(row, c1, text, label());
  if (v1 <= 0) return;
  Style vs = value_style ? *value_style : value_line();
  if (v2 > v1) sh.merge(row, v1, row, v2, value, vs);
  else sh.text(row, v1, value, vs);
}

// Uses five rows, row to row+4: caption, names, two-line address, contact and registration.
void party(Sheet& sh, int row, int c1, int c2, const std::string& caption, const Company& co) {
  sh.merge(row, c1, row, c2, caption, label().filled(HEADING_FILL).box(LXW_BORDER_HAIR));
  const Style line = Style{}.pt(9);
  sh.height(row + 1, 24);
  sh.merge(row + 1, c1, row + 1, c2, co.name_zh + "  " + co.name_en,
           line.b().wrapped().top_aligned());
  sh.height(row + 2, 38);
  sh.merge(row + 2, c1, row + 2, c2, co.address_zh + "\n" + co.address_en,
           line.wrapped().top_aligned());
  sh.merge(row + 3, c1, row + 3, c2, co.contact, line.latin());
  sh.merge(row + 4, c1, row + 4, c2, co.registration, line);
}

// Uses four rows; row+2 is left empty with a bottom border as the signing line.
void signature(Sheet& sh, int row, int c1, int c2, const std::string& role, const Company& co) {
  sh.merge(row, c1, row, c2, role, label());
  sh.height(row + 1, 24);
  sh.merge(row + 1, c1, row + 1, c2, "For and on behalf of " + co.name_en,
           Style{}.latin().pt(9).i().wrapped().top_aligned());
  sh.height(row + 2, 36);
  sh.merge(row + 2, c1, row + 2, c2, "", Style{}.with_bottom(LXW_BORDER_THIN));
  sh.merge(row + 3, c1, row + 3, c2, "授权签字（盖章） Authorized Signature & Company Stamp",
           Style{}.pt(8).center());
}

// When height is positive, every row in the block gets that height. A single cell is written
// without merging.
void paragraph(Sheet& sh, int row, int c1, int c2, const std::string& text, int rows,
               double height, const Style* style) {
  Style s = style ? *style : Style{}.pt(9).wrapped().top_aligned();
  if (height > 0)
    for (int r = row; r < row + rows; ++r) sh.height(r, height);
  if (c2 > c1 || rows > 1) sh.merge(row, c1, row + rows - 1, c2, text, s);
  else sh.text(row, c1, text, s);
}

namespace {
// Evaluates `="literal"&TEXT(ref,"fmt")&ref&...` with every referenced cell at zero (a bare
// reference reads as its number in General format, fractions included).
std::string zero_totals_result(const std::string& f) {
  // Example: ="Total: "&TEXT(A1,"0.00")&" pcs" gives "Total: 0.00 pcs". The quoted parts are
  // copied with doubled quotes made single. TEXT gives 0 plus one zero per format digit after the
  // dot, so "#,##0" gives 0. A bare reference gives 0, and any other character throws.
  std::string out;
  size_t i = 1;  // after '='
  while (i < f.size()) {
    if (f[i] == '"') {
      for (++i; i < f.size(); ++i) {
        if (f[i] == '"') {
          if (i + 1 < f.size() && f[i + 1] == '"') { out += '"'; ++i; continue; }
          ++i;
          break;
        }
        out += f[i];
      }
    } else if (f.compare(i, 5, "TEXT(") == 0) {
      size_t q1 = f.find('"', i), q2 = f.find('"', q1 + 1), close = f.find(')', q2);
      std::string fmt = f.substr(q1 + 1, q2 - q1 - 1);
      size_t dot = fmt.find('.');
      out += "0";
      if (dot != std::string::npos) out += "." + std::string(fmt.size() - dot - 1, '0');
      i = close + 1;
    } else if (f[i] >= 'A' && f[i] <= 'Z') {
      while (i < f.size() && ((f[i] >= 'A' && f[i] <= 'Z') || (f[i] >= '0' && f[i] <= '9'))) ++i;
      out += "0";
    } else if (f[i] == '&' || f[i] == ' ') {
      ++i;
    } else {
      throw std::runtime_error("summary line formula not understood: " + f);
    }
  }
  return out;
}
}  // namespace

void summary_line(Sheet& sh, int row, int c1, int c2, const std::string& formula,
                  const Style& style) {
  // The cached text lets readers that do not recalculate show the line as it reads with empty
  // totals.
  sh.merge_formula(row, c1, row, c2, formula, style, zero_totals_result(formula));
}

int contract_clauses(Sheet& sh, int row, int c1, int c2) {
  const char* clauses[] = {
      "二、包装 Packing：出口标准纸箱，适合长途运输。 Export standard cartons suitable for "
      "long-distance transport.",
      "三、保险 Insurance：由卖方按发票金额的110%投保一切险。 To be covered by the Seller for "
      "110% of the invoice value against All Risks.",
      "四、检验 Inspection：以中国海关的查验结果为最终依据。 The inspection by China Customs "
      "shall be final.",
      "五、不可抗力 Force Majeure：因不可抗力造成延误或不能交货，卖方不负责任。 The Seller is not "
      "liable for delay or non-delivery caused by force majeure.",
      "六、仲裁 Arbitration：争议提交香港国际仲裁中心仲裁，裁决为终局。 Disputes shall be "
      "submitted to the Hong Kong International Arbitration Centre; the award is final.",
  };
  // Each clause takes one row 27 high; the return value is the first row after the last clause.
  for (const char* c : clauses) paragraph(sh, row++, c1, c2, c, 1, 27);
  return row;
}

}  // namespace tarnwick::templates
