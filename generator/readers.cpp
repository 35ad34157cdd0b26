/*
 * Reads the three source workbooks of an export: the merge summary that lists items and
 * quantities, the record master that supplies declaration data per SKU, and the purchase order
 * that supplies prices. Each public load_ function wraps its reader in within_bounds, so a package
 * that expands too far becomes a SourceTooLargeError naming the source. Rows are streamed through
 * StreamReader::for_each_row with callbacks whose false return stops the sheet, and valid_text
 * wraps every callback so invalid UTF-8 is replaced and counted. Problems found in rows become
 * warnings in SourceFindings, kept next to the data instead of stopping the read.
 */
#include "generator/readers.h"

#include <algorithm>
#include <cstdlib>

#include "common/errors.h"
#include "common/integer.h"
#include "common/utf8.h"
#include "xlsx/cellref.h"
#include "xlsx/reader.h"

namespace tarnwick::gen {
namespace {

// Runs the reader of one source: a package that inflates beyond the reader's bounds refuses the
// file by its label and name.
template <class Read>
auto within_bounds(const SourceKind& kind, const std::filesystem::path& path, Read read) -> decltype(read()) {
  // Only the expansion-limit error is translated; any other exception from the reader passes
  // through unchanged.
  try {
    return read();
  } catch (const xlsx::ExpansionLimitError& e) {
    throw SourceTooLargeError(path, kind.label, e.what());
  }
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Splits "a&b&c" and tells whether `order` is one of its non-empty pieces.
bool has_order_piece(std::string_view joined, std::string_view order) {
  // The loop runs while start is at most the size, so the piece after a trailing '&' is visited
  // too, and empty pieces never match. For "A&&B" the pieces are "A", "" and "B", so "B" is found
  // and "" is not.
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = joined.find('&', start);
    if (end == std::string_view::npos) end = joined.size();
    std::string_view piece = joined.substr(start, end - start);
    if (!piece.empty() && piece == order) return true;
    start = end + 1;
  }
  return false;
}

// The callback sees rows whose texts are valid UTF-8; `replaced` counts the bytes replaced.
xlsx::RowCallback valid_text(std::size_t& replaced, const xlsx::RowCallback& callback) {
  // The counter is captured by reference and must outlive the returned callback, while the
  // callback itself is copied in. A row whose texts are all valid is passed through as it is;
  // otherwise a copy is repaired, leaving the reader's row untouched. The wrapped callback's
  // result is returned, so its stop-or-continue decision is kept.
  return [&replaced, callback](const xlsx::Row& row) {
    const auto invalid = [](const CellValue& v) { return is_text(v) && !utf8::is_valid(text_of(v)); };
    const bool far_invalid =
        std::any_of(row.far.begin(), row.far.end(), [&](const auto& cell) { return invalid(cell.second); });
    if (!far_invalid && std::none_of(row.values.begin(), row.values.end(), invalid)) return callback(row);
    xlsx::Row copy = row;
    for (CellValue& v : copy.values) {
      if (invalid(v)) v = utf8::make_valid(text_of(v), replaced);
    }
    for (auto& cell : copy.far) {
      if (invalid(cell.second)) cell.second = utf8::make_valid(text_of(cell.second), replaced);
    }
    return callback(copy);
  };
}

// Whether the row's cell in `column` is a formula whose result the file does not hold.
bool holds_uncached_formula(const xlsx::Row& row, int column) {
  return std::find(row.uncached_formulas.begin(), row.uncached_formulas.end(), column) != row.uncached_formulas.end();
}

// Every cell of a row at its column's position (column 1 first), sparse ones included.
std::vector<CellValue> row_cells(const xlsx::Row& row) {
  // values holds the cells from column 1 on, and far holds sparser (column, value) pairs. Each far
  // value is placed at index column - 1 after padding with empty cells. With three values and a
  // far entry (7, x), the vector is padded to six and x lands at index 6. The placement relies on
  // far entries coming in ascending column order beyond the dense cells.
  std::vector<CellValue> cells = row.values;
  for (const auto& [column, value] : row.far) {
    cells.resize(static_cast<std::size_t>(column - 1));
    cells.push_back(value);
  }
  return cells;
}

using ColumnSpans = std::vector<std::pair<int, int>>;

// The rows above `first_data_row` of a sheet, every column, as text; `hidden`, when given,
// receives the sheet's hidden columns.
std::vector<HeaderRow> rows_above(const xlsx::StreamReader& reader, std::size_t sheet,
                                  int first_data_row, SourceFindings& found,
                                  const std::function<void(const xlsx::Row&)>& also = {},
                                  ColumnSpans* hidden = nullptr) {
  std::vector<HeaderRow> rows;
  xlsx::ReadOptions options;
  options.hidden_columns = hidden;
  // Streaming stops at the first row numbered first_data_row or more, since returning false ends
  // for_each_row. Each earlier row is kept with every cell turned to text and is also handed to
  // also when given. The hidden-column spans are filled through the read options pointer, so they
  // are ready once this returns.
  reader.for_each_row(sheet, valid_text(found.invalid_text, [&](const xlsx::Row& row) {
                        if (row.number >= first_data_row) return false;
                        HeaderRow header{row.number, {}};
                        for (const CellValue& cell : row_cells(row)) header.texts.push_back(as_text(cell));
                        rows.push_back(std::move(header));
                        if (also) also(row);
                        return true;
                      }),
                      options);
  return rows;
}

std::string cell_name(int row, int column) { return xlsx::cell_ref(row, column); }

// Finds the layout's header row among the rows above the data: a read column headed by
// another field's name refuses the file; no header row at all reads on with a warning.
std::optional<HeaderRow> check_header(const SourceLayout& layout, std::string_view sheet,
                                      const std::vector<HeaderRow>& above, SourceFindings& found) {
  // A found header row is passed to check_layout_columns, which may throw to refuse the file. When
  // no header is found, the warning carries row 0 and column 0 because it names no cell. The
  // nullopt return then tells the caller to read by fixed positions without header-driven extras.
  std::optional<HeaderRow> header = find_header_row(layout, above);
  if (header) {
    check_layout_columns(layout, sheet, *header);
    return header;
  }
  found.warnings.add(layout.kind.key, sheet, 0, 0,
        "「" + std::string(layout.kind.label) + "」工作表「" + std::string(sheet) + "」第 1 至 " +
            std::to_string(layout.first_data_row - 1) +
            " 行中未找到表头行，无法核对各列内容，已按固定列位置读取，请核对结果");
  return std::nullopt;
}

// The generic scan looks for its header only in rows 1 to 8 of each sheet.
constexpr int kGenericHeaderRows = 8;

// The columns a reader takes from a fixed-layout sheet, from the layout's table (each number
// written once): the read options list them and every row access goes through the same table.
// `Name` is an enum whose enumerators count from 0 up to Count, in the layout's column order.
template <class Name>
class SourceColumns {
 public:
  // The table size comes from the enum's Count enumerator, so adding an enumerator before Count
  // grows the table and needs one more column number.
  static constexpr std::size_t kCount = static_cast<std::size_t>(Name::Count);

  // Usable in constant expressions, so fixed tables such as the country columns are built at
  // compile time. The array must have exactly kCount entries.
  constexpr explicit SourceColumns(const int (&numbers)[kCount]) {
    for (std::size_t i = 0; i < kCount; ++i) numbers_[i] = numbers[i];
  }
  // Takes the numbers in order from the layout's columns. layout.columns.at throws
  // std::out_of_range if the layout lists fewer columns than the enum.
  explicit SourceColumns(const SourceLayout& layout) {
    for (std::size_t i = 0; i < kCount; ++i) numbers_[i] = layout.columns.at(i).column;
  }
  // Combines the extra columns with the table's, then sorts and removes duplicates, so a column
  // named twice is requested once. Extras {1, 2, 3, 4} with table columns {2, 3, 17} give {1, 2,
  // 3, 4, 17}.
  xlsx::ReadOptions options(int first_row, std::vector<int> extra = {}) const {
    xlsx::ReadOptions options;
    options.first_row = first_row;
    options.columns = std::move(extra);
    options.columns.insert(options.columns.end(), numbers_, numbers_ + kCount);
    std::sort(options.columns.begin(), options.columns.end());
    options.columns.erase(std::unique(options.columns.begin(), options.columns.end()),
                          options.columns.end());
    return options;
  }
  int number(Name name) const { return numbers_[static_cast<std::size_t>(name)]; }
  const CellValue& at(const xlsx::Row& row, Name name) const { return row.at(number(name)); }
  std::string text(const xlsx::Row& row, Name name) const { return as_text(at(row, name)); }

 private:
  int numbers_[kCount] = {};
};

// Merge summary, in the layout's column order.
enum class MergeColumn { Line, Barcode, Description, Origin, Qty, OrderNo, Sku, Count };
// Columns searched for a total row's word.
constexpr int kTotalMarkerColumns = 4;

// Country codes of the record master: code -> country name, from row 2.
enum class CountryColumn { Code, Name, Count };
// Code in column B and name in column C; reading starts at row 2 through options(2).
constexpr SourceColumns<CountryColumn> kCountryColumns({2, 3});

// The record master's summary sheet; a SKU is looked up in Sku, then ItemNo.
enum class RecordColumn { Sku, ItemNo, Spec, Description, HsCode, CountryCode, Count };

// Purchase-order detail.
enum class PurchaseColumn { Sku, Description, Price, Unit, Count };

// An HS code passes only when it is exactly this many ASCII digits.
constexpr std::size_t kHsCodeDigits = 10;

// What brings the results of formulas that a program wrote without calculating them.
constexpr std::string_view kResaveHint = "请在 Excel 中打开并保存后再上传";

}  // namespace

const std::vector<GenericField>& GENERIC_RECORD_FIELDS() {
  static const std::vector<GenericField> fields = {
      {&RecordEntry::description,
       {"商品中文名称", "商品名称中文", "中文翻译名", "申报品名", "商品名称", "商品上架品名"}},
      {&RecordEntry::english_name, {"商品英文名称", "英文原名", "英文商品名称"}},
      {&RecordEntry::hs_code, {"hs编码", "进口税税则号", "hscode", "海关编码", "商品编码", "税则号"}},
      {&RecordEntry::spec, {"规格型号", "规格"}},
      {&RecordEntry::origin_name, {"海关原产国", "原产国", "原产地"}},
      {&RecordEntry::unit, {"常用单位", "申报单位", "销售单位", "合同单位", "最小销售单位", "计量单位"}},
      {&RecordEntry::brand, {"中文品牌", "产品品牌", "品牌"}},
      {&RecordEntry::item_no, {"备案货号", "货号", "商品货号", "备案商品编号"}},
      {&RecordEntry::upc, {"商品条形码", "商品条码", "upc"}},
      {&RecordEntry::net_weight, {"净重千克", "净重kg", "净重"}},
      {&RecordEntry::gross_weight, {"毛重kg", "毛重"}},
      {&RecordEntry::declaration, {"海关申报要素", "申报要素", "备注海关申报要素"}},
      {&RecordEntry::composition, {"成分含量", "主要成分", "成分"}},
  };
  return fields;
}

const std::vector<std::string_view>& GENERIC_RECORD_KEYS() {
  static const std::vector<std::string_view> keys = {
      "sku", "电商sku", "商品货号sku", "商品货号", "货号", "备案货号", "商品条形码", "商品条码", "upc"};
  return keys;
}

// Reads the scan limit from the environment, using the default when the variable is unset. The
// text is trimmed and a leading '-' is taken off before parsing. A plus sign is accepted only when
// there is no '-', and at most 19 digits are allowed, so "-+5" or any text that is not a whole
// number throws ValueError naming the raw value.
std::uint64_t generic_record_scan_max_bytes() {
  const char* raw = std::getenv(std::string(GENERIC_RECORD_SCAN_MAX_BYTES_ENV).c_str());
  if (raw == nullptr) return DEFAULT_GENERIC_RECORD_SCAN_MAX_BYTES;
  const std::string text = utf8::trim(raw);
  const bool negative = text.starts_with('-');
  const auto value = parse_integer<std::uint64_t>(std::string_view(text).substr(negative ? 1 : 0),
                                                  {.plus = !negative, .max_digits = 19});
  if (!value) {
    throw ValueError(std::string(GENERIC_RECORD_SCAN_MAX_BYTES_ENV) +
                     " must be a whole number of bytes: " + raw);
  }
  // A negative limit makes every file large.
  return negative ? 0 : *value;
}

// Keeps the text after the first full-width colon, then after the first ASCII colon of what
// remains. It then cuts at the earliest full-width or ASCII semicolon or comma and trims. "Origin:
// Japan; tax" becomes "Japan". A missing separator leaves find at npos, which min ignores.
std::string clean_origin(const CellValue& value) {
  std::string text = as_text(value);
  if (auto pos = text.find("："); pos != std::string::npos) {
    text = text.substr(pos + std::string_view("：").size());
  }
  if (auto pos = text.find(':'); pos != std::string::npos) text = text.substr(pos + 1);
  std::size_t cut = text.size();
  for (std::string_view sep : {std::string_view("；"), std::string_view(";"),
                               std::string_view("，"), std::string_view(",")}) {
    cut = std::min(cut, text.find(sep));
  }
  return utf8::trim(std::string_view(text).substr(0, cut));
}


namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The number at the start of `text` ("200" of "200件", "96" of "96 PCS"), and the rest.
std::optional<std::pair<CellValue, std::string_view>> leading_number(std::string_view text) {
  // Takes an optional sign, then at least one digit. A point joins only when a digit follows, so
  // "3." reads 3 with "." left over, and "-" alone gives nullopt. as_number has the last word on
  // the digits taken.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < text.size() && is_ascii_digit(text[i])) ++i;
  if (i == digits) return std::nullopt;
  if (i + 1 < text.size() && text[i] == '.' && is_ascii_digit(text[i + 1])) {
    ++i;
    while (i < text.size() && is_ascii_digit(text[i])) ++i;
  }
  const CellValue number = as_number(std::string(text.substr(0, i)));
  if (!is_number(number)) return std::nullopt;
  return std::make_pair(number, text.substr(i));
}

// A unit word after a quantity: letters or CJK characters, no digits.
bool is_unit_word(std::string_view text) {
  // The trimmed text must be non-empty, and each code point must be an ASCII letter or lie in
  // U+3400 to U+9FFF. So "PCS" and "件" pass, while "pcs." and "2箱" do not.
  const std::string word = utf8::trim(text);
  if (word.empty()) return false;
  std::size_t i = 0;
  while (i < word.size()) {
    const char32_t cp = utf8::next(word, i);
    const bool letter = (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z');
    const bool cjk = cp >= 0x3400 && cp <= 0x9FFF;
    if (!letter && !cjk) return false;
  }
  return true;
}

// Drops currency marks (ASCII letters in any case) from the start or the end of a price text.
std::string strip_marks(std::string text, bool at_end, bool& changed) {
  static const std::string_view leading[] = {"US$", "USD", "RMB", "CNY", "¥", "￥", "$"};
  static const std::string_view trailing[] = {"元", "USD", "RMB", "CNY", "¥", "￥", "$"};
  // Marks are removed one at a time, trimming before each pass, until none matches, so stacked
  // marks come off too: "USD $12" loses "USD", then "$", leaving "12". Each removal sets changed,
  // which tells read_price the text was repaired.
  for (bool again = true; again;) {
    again = false;
    text = utf8::trim(text);
    for (std::string_view mark : at_end ? trailing : leading) {
      if (text.size() < mark.size()) continue;
      const std::size_t at = at_end ? text.size() - mark.size() : 0;
      if (utf8::iequals_ascii(std::string_view(text).substr(at, mark.size()), mark)) {
        text.erase(at, mark.size());
        changed = again = true;
        break;
      }
    }
  }
  return text;
}

// Whether every comma is a thousands separator: exactly three digits after it, then the end,
// a point or another comma.
bool commas_group_thousands(std::string_view text) {
  // Only the digits right after each comma are checked. "1,234.50" and "12,345,678" pass, "1,23"
  // and "1,2345" fail, and text without a comma passes.
  for (std::size_t at = text.find(','); at != std::string_view::npos; at = text.find(',', at + 1)) {
    std::size_t digits = 0;
    while (at + 1 + digits < text.size() && is_ascii_digit(text[at + 1 + digits])) ++digits;
    const std::size_t next = at + 1 + digits;
    if (digits != 3 || (next < text.size() && text[next] != '.' && text[next] != ',')) return false;
  }
  return true;
}

std::string number_text(const CellValue& value) { return as_text(value); }

}  // namespace

// A number, an empty cell or a non-text cell is returned as read with repaired false, so only text
// gets repair attempts. Text is width-folded, trimmed and parsed whole first; failing that, a
// leading number is taken when the rest is a unit word. "96 PCS" gives 96 marked repaired, while
// "96 PCS 2" leaves number empty because the rest holds a digit.
LenientNumber read_quantity(const CellValue& value) {
  LenientNumber out;
  const CellValue plain = as_number(value);
  if (is_number(plain) || is_empty(plain) || !is_text(value)) {
    if (is_number(plain)) out.number = plain;
    return out;
  }
  const std::string folded = utf8::trim(fold_width(text_of(value)));
  const CellValue number = as_number(folded);
  if (is_number(number)) {
    out.number = number;
    out.repaired = true;
    return out;
  }
  if (auto lead = leading_number(folded); lead && is_unit_word(lead->second)) {
    out.number = lead->first;
    out.repaired = true;
  }
  return out;
}

// Checks run in order. A numeric cell is the price. An empty cell or blank text gives neither
// price nor problem. Any other non-text cell, a dash or misplaced commas give a problem and no
// price. Other text is width-folded, then stripped of leading and then trailing currency marks, so
// "US$ 1,200.00" becomes "1,200.00", which passes the comma check before as_number. repaired is
// set when folding or stripping changed the text.
PriceRead read_price(const CellValue& value) {
  PriceRead out;
  if (is_number(value)) {
    out.price = value;
    return out;
  }
  if (is_empty(value)) return out;
  if (!is_text(value)) {
    out.problem = "不是数字";
    return out;
  }
  const std::string original = utf8::trim(text_of(value));
  if (original.empty()) return out;
  // A lone dash in any of these forms is reported as a problem rather than parsed as a number.
  if (original == "-" || original == "－" || original == "—" || original == "--") {
    out.problem = "为「-」";
    return out;
  }
  bool changed = false;
  std::string text = utf8::trim(fold_width(original));
  changed = text != original;
  text = strip_marks(strip_marks(text, false, changed), true, changed);
  if (!commas_group_thousands(text)) {
    out.problem = "中的逗号不是千位分隔符，无法确定金额";
    return out;
  }
  const CellValue number = as_number(text);
  if (!is_number(number)) {
    out.problem = "不是数字";
    return out;
  }
  out.price = number;
  out.repaired = changed;
  return out;
}

namespace {

struct MergeSkip {
  int row = 0;
  std::string reason;
};

// Whether the first cells of a row name it a total row (合计, 总计 or 小计).
bool is_total_row(const xlsx::Row& row) {
  // Only columns 1 to 4 are searched, which is why the merge reader requests those columns besides
  // its own.
  for (int column = 1; column <= kTotalMarkerColumns; ++column) {
    const std::string text = as_text(row.at(column));
    if (contains(text, "合计") || contains(text, "总计") || contains(text, "小计")) return true;
  }
  return false;
}

}  // namespace

// Reads the first sheet only. Rows above the data are scanned for the header and for misplaced
// items. Data rows then run from first_data_row: total rows are noted, rows lacking a usable line
// number, SKU, barcode or numeric quantity are skipped with a warning, and the rest are merged by
// SKU. After the stream, the first total found is compared with the summed quantities, and an
// empty result gets a message naming the likeliest cause.
static MergeRead read_merge_items(const std::filesystem::path& merge_path) {
  require_xlsx_package(merge_path);
  xlsx::StreamReader reader(merge_path);
  const SourceLayout& layout = merge_layout();
  const SourceColumns<MergeColumn> c(layout);
  // A workbook without sheets yields an empty name, which then appears in messages and warnings.
  const std::string sheet = reader.sheet_names().empty() ? std::string() : reader.sheet_names().front();
  const std::string label = std::string(layout.kind.label);
  const std::string where = "「" + label + "」工作表「" + sheet + "」";
  const std::string_view kind = layout.kind.key;
  MergeRead out;
  SourceFindings& found = out.found;
  Warnings& warn = found.warnings;

  // Rows above the data: the header row, and rows that look like items but are never read.
  const std::vector<HeaderRow> above = rows_above(reader, 0, layout.first_data_row, found, [&](const xlsx::Row& row) {
    const std::string barcode = c.text(row, MergeColumn::Barcode);
    const CellValue qty = as_number(c.at(row, MergeColumn::Qty));
    if (!barcode.empty() && is_number(qty)) {
      warn.add(kind, sheet, row.number, 0,
               where + "第 " + std::to_string(row.number) + " 行在数据起始行（第 " +
                   std::to_string(layout.first_data_row) + " 行）之上，像是一行明细（条码 " + barcode +
                   "，数量 " + number_text(qty) + "），未读入：请把明细放在第 " +
                   std::to_string(layout.first_data_row) + " 行及以下");
    }
  });
  check_header(layout, sheet, above, found);

  std::map<std::string, std::size_t> index_of;
  std::optional<std::pair<int, CellValue>> total;  // the first total row with a quantity
  int last_row = 0;
  std::size_t skipped_uncached = 0, skipped = 0;
  // Each skip counts toward skipped, which decides the cause given when nothing is read.
  const auto skip = [&](const xlsx::Row& row, int column, const std::string& reason) {
    ++skipped;
    warn.add(kind, sheet, row.number, column,
             where + "第 " + std::to_string(row.number) + " 行" + reason + "，该行未计入报关明细");
  };
  // A needed cell that is a formula whose result the file does not hold (a program that does
  // not calculate wrote it): its own reason, since only a resave in Excel brings the value.
  const auto uncached = [&](const xlsx::Row& row, MergeColumn column) {
    return holds_uncached_formula(row, c.number(column));
  };
  const auto skip_uncached = [&](const xlsx::Row& row, MergeColumn column, std::string_view what,
                                 const std::string& sku) {
    ++skipped_uncached;
    ++skipped;
    const int number = c.number(column);
    warn.add(kind, sheet, row.number, number,
             where + "第 " + std::to_string(row.number) + " 行的" + std::string(what) + "（单元格 " +
                 cell_name(row.number, number) + "）是没有计算结果的公式" +
                 (sku.empty() ? "" : "（SKU " + sku + "）") + "，该行未计入报关明细；" + std::string(kResaveHint));
  };
  std::vector<int> extra;
  for (int column = 1; column <= kTotalMarkerColumns; ++column) extra.push_back(column);
  // Columns 1 to 4 are added to the requested ones so is_total_row can see its marker words.
  xlsx::ReadOptions options = c.options(layout.first_data_row, extra);
  options.code_columns = {c.number(MergeColumn::Barcode), c.number(MergeColumn::OrderNo),
                          c.number(MergeColumn::Sku)};
  reader.for_each_row(
      std::size_t{0},
      valid_text(found.invalid_text, [&](const xlsx::Row& row) {
        last_row = row.number;
        const std::string line = c.text(row, MergeColumn::Line);
        std::string barcode = c.text(row, MergeColumn::Barcode);
        std::string sku = c.text(row, MergeColumn::Sku);
        const CellValue& qty_cell = c.at(row, MergeColumn::Qty);
        // Total rows are recognized before any item check, so they never become items or count as
        // skipped, and reading goes on past them.
        if (contains(line, "合计") || is_total_row(row)) {
          const CellValue qty = read_quantity(qty_cell).number;
          if (!total && is_number(qty)) total.emplace(row.number, qty);
          return true;
        }
        const bool holds_item = !sku.empty() || !barcode.empty() || is_present(qty_cell);
        // A line-number formula alone (rows prepared below the data) holds no item.
        const bool formulas_only = uncached(row, MergeColumn::Sku) || uncached(row, MergeColumn::Barcode) ||
                                   uncached(row, MergeColumn::Qty);
        // A line number that is an uncached formula skips the row only when the row holds an item
        // or other uncached formulas. A row holding just such a formula falls through to the next
        // check and is passed over silently.
        if (line.empty() && uncached(row, MergeColumn::Line) && (holds_item || formulas_only)) {
          skip_uncached(row, MergeColumn::Line, "序号", sku);
          return true;
        }
        // Rows without a line number, or marked as remarks, are passed over silently unless they
        // carry a SKU or barcode.
        if (line.empty() || contains(line, "备注")) {
          if (holds_item && (!sku.empty() || !barcode.empty())) {
            skip(row, c.number(MergeColumn::Line),
                 line.empty() ? "有 SKU 或条码，但 B 列没有序号" : "B 列为备注行（「" + line + "」），但有 SKU 或条码");
          }
          return true;
        }
        const LenientNumber qty = read_quantity(qty_cell);
        // SKU, barcode and quantity are checked in that order, and the first one missing is the
        // only reason given for the row.
        if (sku.empty()) {
          if (uncached(row, MergeColumn::Sku)) skip_uncached(row, MergeColumn::Sku, "SKU", sku);
          else skip(row, c.number(MergeColumn::Sku), "AB 列没有 SKU");
          return true;
        }
        if (barcode.empty()) {
          if (uncached(row, MergeColumn::Barcode)) skip_uncached(row, MergeColumn::Barcode, "条码", sku);
          else skip(row, c.number(MergeColumn::Barcode), "C 列没有条码（SKU " + sku + "）");
          return true;
        }
        if (!is_number(qty.number)) {
          if (uncached(row, MergeColumn::Qty)) {
            skip_uncached(row, MergeColumn::Qty, "数量", sku);
          } else {
            skip(row, c.number(MergeColumn::Qty),
                 is_present(qty_cell) ? "Q 列数量「" + as_text(qty_cell) + "」不是数字（SKU " + sku + "）"
                                      : "Q 列数量为空（SKU " + sku + "）");
          }
          return true;
        }
        if (qty.repaired) {
          warn.add(kind, sheet, row.number, c.number(MergeColumn::Qty),
                   where + "单元格 " + cell_name(row.number, c.number(MergeColumn::Qty)) + " 的数量「" +
                       as_text(qty_cell) + "」带单位或全角数字，已按 " + number_text(qty.number) + " 读入");
        }
        // A zero or negative quantity is still kept and added; it is only flagged.
        if (number_of(qty.number) <= 0) {
          warn.add(kind, sheet, row.number, c.number(MergeColumn::Qty),
                   where + "单元格 " + cell_name(row.number, c.number(MergeColumn::Qty)) + " 的数量为 " +
                       number_text(qty.number) + "（SKU " + sku + "），请核对");
        }
        std::string order_no = c.text(row, MergeColumn::OrderNo);
        // The first row of a SKU fixes its barcode, description and origin. Later rows only add to
        // the quantity and append order numbers not yet listed. Rows for SKU X with quantity 2 /
        // order A, 3 / B and 1 / A give quantity 6 and order "A&B".
        auto [it, inserted] = index_of.try_emplace(sku, out.items.size());
        if (inserted) {
          MergeItem item;
          item.sku = sku;
          item.upc = std::move(barcode);
          item.qty = add_numbers(std::int64_t{0}, qty.number);
          item.order_no = std::move(order_no);
          item.merge_description = c.text(row, MergeColumn::Description);
          item.merge_origin = clean_origin(c.at(row, MergeColumn::Origin));
          out.items.push_back(std::move(item));
          return true;
        }
        MergeItem& item = out.items[it->second];
        item.qty = add_numbers(item.qty, qty.number);
        if (!order_no.empty() && !has_order_piece(item.order_no, order_no)) {
          item.order_no = item.order_no.empty() ? order_no : item.order_no + "&" + order_no;
        }
        return true;
      }),
      options);

  // The check runs only when a total row with a number was found and some item was read. The sum
  // is passed through whole_to_int before comparing, and a mismatch is warned at the total row's
  // quantity cell.
  if (total && !out.items.empty()) {
    CellValue declared = std::int64_t{0};
    for (const MergeItem& item : out.items) declared = add_numbers(declared, item.qty);
    if (number_of(whole_to_int(declared)) != number_of(total->second)) {
      warn.add(kind, sheet, total->first, c.number(MergeColumn::Qty),
               where + "第 " + std::to_string(total->first) + " 行合计数量为 " + number_text(total->second) +
                   "，读入的明细数量合计为 " + number_text(whole_to_int(declared)) + "，两者不一致，请核对");
    }
  }
  // The cause is chosen in order: nothing at or below the data row, then uncached formulas, then
  // other skipped rows. Failing all three, it points to missing line numbers or only total and
  // remark rows.
  if (out.items.empty()) {
    std::string cause;
    if (last_row < layout.first_data_row) {
      cause = "第 " + std::to_string(layout.first_data_row) + " 行及以下没有内容（明细应从第 " +
              std::to_string(layout.first_data_row) + " 行开始，且位于第一个工作表）";
    } else if (skipped_uncached > 0) {
      cause = "所需单元格是没有计算结果的公式，" + std::string(kResaveHint);
    } else if (skipped > 0) {
      cause = "各行缺少序号、条码、SKU 或数字数量，详见警告";
    } else {
      cause = "B 列序号为空或各行均为合计、备注行，列的位置可能与模板不符";
    }
    // The range end uses max so a sheet ending above the data row still prints a range from
    // first_data_row to first_data_row.
    out.nothing_read_message = "合并单未读到有效明细行：已读取" + where + "第 " +
                               std::to_string(layout.first_data_row) + " 至 " +
                               std::to_string(std::max(last_row, layout.first_data_row)) +
                               " 行的 B 列序号、C 列条码、Q 列数量、AB 列 SKU；可能原因：" + cause;
  }
  return out;
}

namespace {

// An absent country sheet gives an empty map. Only rows with both code and name filled are kept,
// and a repeated code keeps the later row's name.
std::map<std::string, std::string> read_country_map(const xlsx::StreamReader& reader,
                                                    SourceFindings& found) {
  std::map<std::string, std::string> map;
  if (!reader.has_sheet(COUNTRY_CODE_SHEET)) return map;
  const auto& c = kCountryColumns;
  reader.for_each_row(
      COUNTRY_CODE_SHEET,
      valid_text(found.invalid_text, [&](const xlsx::Row& row) {
        std::string code = c.text(row, CountryColumn::Code);
        std::string name = c.text(row, CountryColumn::Name);
        if (!code.empty() && !name.empty()) map[std::move(code)] = std::move(name);
        return true;
      }),
      c.options(2));
  return map;
}

}  // namespace

namespace {

// Returns the sheet count when the name is absent. read_fixed_layout is reached only after
// has_sheet has found its sheet.
std::size_t sheet_index(const xlsx::StreamReader& reader, std::string_view name) {
  const auto& names = reader.sheet_names();
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// A weight header that names grams ("净重(g)", "净重（克）"): its values are converted to
// kilograms.
bool names_grams(std::string_view normalized) {
  // A kilogram word wins over everything else; otherwise "克" anywhere or a final 'g' means grams.
  // So "净重kg" is kilograms and "净重g" is grams.
  const bool kilo = contains(normalized, "kg") || contains(normalized, "千克") || contains(normalized, "公斤");
  if (kilo) return false;
  return contains(normalized, "克") || (!normalized.empty() && normalized.back() == 'g');
}

// Text that is not a number is kept unchanged; "1500" becomes the text of 1.5.
std::string grams_to_kilograms(const std::string& text) {
  const CellValue number = as_number(text);
  if (!is_number(number)) return text;
  return as_text(whole_to_int(number_of(number) / 1000.0));
}

// One field column of a headed sheet: where it is and whether it holds grams.
struct FieldColumn {
  // Pointer to the RecordEntry member this column fills, so one loop can fill every field.
  std::string RecordEntry::*field;
  // Empty when no header matches the field, in which case the field reads as an empty string.
  std::optional<std::size_t> index;  // 0-based
  bool grams = false;
};

// A header row of the record master: where it stands and which of its columns are hidden.
struct HeadedSheet {
  std::string_view sheet;
  int row = 0;
  std::vector<std::string> texts;  // by column, from column 1
  ColumnSpans hidden;
};

// The column of each generic field in a header row, `excluded` columns (0-based) aside. When
// a hidden column and a visible one both match a field (an old column kept out of sight), the
// visible one is read and the hidden one is named in a warning.
std::vector<FieldColumn> field_columns(const HeadedSheet& headed, SourceFindings& found,
                                       const std::vector<std::size_t>& excluded = {}) {
  // Excluded columns are blanked before matching so they can never be chosen. Hidden columns are
  // then blanked in the visible copy. Each field is matched in visible columns first and falls
  // back to hidden ones only when no visible column matches; such a fallback is read without a
  // warning.
  std::vector<std::string> usable = headed.texts;
  for (std::size_t i : excluded) {
    if (i < usable.size()) usable[i].clear();
  }
  std::vector<std::string> visible = usable;
  std::vector<std::size_t> hidden;
  for (std::size_t i = 0; i < visible.size(); ++i) {
    if (!visible[i].empty() && xlsx::in_spans(headed.hidden, static_cast<int>(i) + 1)) {
      visible[i].clear();
      hidden.push_back(i);
    }
  }
  const auto header_at = [&](std::size_t i) {
    return xlsx::column_letter(static_cast<int>(i) + 1) + " 列「" + headed.texts[i] + "」";
  };
  std::vector<FieldColumn> columns;
  for (const GenericField& field : GENERIC_RECORD_FIELDS()) {
    std::optional<std::size_t> index = first_matching_index(visible, field.names);
    const auto hidden_match = std::find_if(hidden.begin(), hidden.end(), [&](std::size_t i) {
      return header_has_name(normalize_header(usable[i]), field.names);
    });
    if (!index) {
      index = first_matching_index(usable, field.names);
    } else if (hidden_match != hidden.end()) {
      found.warnings.add(RECORD_SOURCE.key, headed.sheet, headed.row, static_cast<int>(*index) + 1,
                         "「" + std::string(RECORD_SOURCE.label) + "」工作表「" + std::string(headed.sheet) +
                             "」第 " + std::to_string(headed.row) + " 行的 " + header_at(*hidden_match) +
                             "已隐藏，与 " + header_at(*index) + "对应同一项，已读取未隐藏的 " +
                             xlsx::column_letter(static_cast<int>(*index) + 1) + " 列，请核对");
    }
    FieldColumn column{field.field, index};
    // Only the two weight fields are checked for a grams header; the flag makes read_field divide
    // the value by 1000.
    if (column.index && (field.field == &RecordEntry::net_weight || field.field == &RecordEntry::gross_weight)) {
      column.grams = names_grams(normalize_header(usable[*column.index]));
    }
    columns.push_back(column);
  }
  return columns;
}

void read_field(RecordEntry& entry, const FieldColumn& column, const xlsx::Row& row) {
  std::string value = value_at(row, column.index);
  if (column.grams) value = grams_to_kilograms(value);
  entry.*column.field = std::move(value);
}

// A filed HS code that is not ten digits is named with its cell.
void check_hs_code(const RecordEntry& entry, const std::string& sku, std::string_view sheet, int row,
                   int column, SourceFindings& found) {
  // An empty code passes silently. "1234.56.78" or a nine-digit code produces a warning at the
  // code's cell, and the code is still used as read.
  if (entry.hs_code.empty()) return;
  const bool ten_digits = entry.hs_code.size() == kHsCodeDigits &&
                          std::all_of(entry.hs_code.begin(), entry.hs_code.end(), is_ascii_digit);
  if (ten_digits) return;
  found.warnings.add(RECORD_SOURCE.key, sheet, row, column,
                     "「" + std::string(RECORD_SOURCE.label) + "」工作表「" + std::string(sheet) + "」单元格 " +
                         cell_name(row, column) + " 的 HS 编码「" + entry.hs_code + "」（SKU " + sku +
                         "）不是 10 位数字，请核对");
}

// An empty SKU set returns before the sheet is read. Columns fixed by the layout supply
// description, HS code, spec, item number and origin, with the origin mapped through the country
// sheet. When a header row is found, the other generic fields come from columns of the same sheet
// headed with generic names. Reading stops as soon as every wanted SKU has been found.
SourceRead<RecordLookup> read_fixed_layout(const xlsx::StreamReader& reader,
                                           const std::set<std::string>& target_skus) {
  SourceRead<RecordLookup> out;
  std::set<std::string> wanted = target_skus;
  if (wanted.empty()) return out;
  const SourceLayout& layout = record_summary_layout();
  const SourceColumns<RecordColumn> c(layout);
  const std::string sheet(RECORD_SUMMARY_SHEET);
  const std::map<std::string, std::string> countries = read_country_map(reader, out.found);

  // The header row is checked; the fields the fixed columns leave empty come from columns of
  // the same sheet headed with the generic scan's names.
  ColumnSpans hidden;
  const std::vector<HeaderRow> above =
      rows_above(reader, sheet_index(reader, sheet), layout.first_data_row, out.found, {}, &hidden);
  const std::optional<HeaderRow> header = check_header(layout, sheet, above, out.found);
  std::vector<FieldColumn> extras;
  std::vector<int> extra_numbers;
  if (header) {
    std::vector<std::size_t> fixed;
    // The layout's own columns are excluded so a generic name cannot claim a fixed column.
    for (const LayoutColumn& column : layout.columns) fixed.push_back(static_cast<std::size_t>(column.column - 1));
    const HeadedSheet headed{sheet, header->row, header->texts, hidden};
    for (const FieldColumn& column : field_columns(headed, out.found, fixed)) {
      // These five fields already come from fixed columns, so only the remaining fields are taken
      // as extras.
      const bool left_empty = column.field != &RecordEntry::description && column.field != &RecordEntry::hs_code &&
                              column.field != &RecordEntry::spec && column.field != &RecordEntry::origin_name &&
                              column.field != &RecordEntry::item_no;
      if (left_empty && column.index) {
        extras.push_back(column);
        extra_numbers.push_back(static_cast<int>(*column.index) + 1);
      }
    }
  }
  xlsx::ReadOptions options = c.options(layout.first_data_row, extra_numbers);
  options.code_columns = {c.number(RecordColumn::Sku), c.number(RecordColumn::ItemNo),
                          c.number(RecordColumn::HsCode)};
  // A UPC column found by its header joins the fixed code columns in the read options.
  for (const FieldColumn& column : extras) {
    if (column.field == &RecordEntry::upc) options.code_columns.push_back(static_cast<int>(*column.index) + 1);
  }
  reader.for_each_row(
      sheet,
      valid_text(out.found.invalid_text, [&](const xlsx::Row& row) {
        std::string sku;
        // The SKU column is tried before the item-number column, and the row is read under
        // whichever cell holds a still-wanted SKU.
        for (RecordColumn column : {RecordColumn::Sku, RecordColumn::ItemNo}) {
          std::string candidate = c.text(row, column);
          if (!candidate.empty() && wanted.count(candidate)) {
            sku = std::move(candidate);
            break;
          }
        }
        if (sku.empty()) return true;
        RecordEntry entry;
        entry.description = c.text(row, RecordColumn::Description);
        entry.hs_code = c.text(row, RecordColumn::HsCode);
        entry.spec = c.text(row, RecordColumn::Spec);
        entry.item_no = c.text(row, RecordColumn::ItemNo);
        const std::string code = c.text(row, RecordColumn::CountryCode);
        if (!code.empty()) {
          auto found = countries.find(code);
          // A code missing from the country sheet is kept as the origin text itself.
          entry.origin_name = found == countries.end() ? code : found->second;
        }
        for (const FieldColumn& column : extras) read_field(entry, column, row);
        check_hs_code(entry, sku, sheet, row.number, c.number(RecordColumn::HsCode), out.found);
        // Erasing makes the first matching row for each SKU the one kept. Returning false once the
        // set is empty ends the stream early.
        wanted.erase(sku);
        out.data.emplace(std::move(sku), std::move(entry));
        return !wanted.empty();
      }),
      options);
  return out;
}

}  // namespace

// The name list's order wins over column order: every column is tried for the first name before
// the second name is looked at. Matching is by substring of normalized texts, and empty headers
// never match. With names {"sku", "id"} and headers "id", "sku no", index 1 is returned.
std::optional<std::size_t> first_matching_index(const std::vector<std::string>& headers,
                                                const std::vector<std::string_view>& names) {
  std::vector<std::string> normalized;
  normalized.reserve(headers.size());
  for (const std::string& h : headers) normalized.push_back(normalize_header(h));
  for (std::string_view name : names) {
    const std::string wanted = normalize_header(std::string(name));
    for (std::size_t i = 0; i < normalized.size(); ++i) {
      if (!normalized[i].empty() && contains(normalized[i], wanted)) return i;
    }
  }
  return std::nullopt;
}

std::string value_at(const xlsx::Row& row, std::optional<std::size_t> index) {
  if (!index) return "";
  return as_text(row.at(static_cast<int>(*index) + 1));
}

// Scans sheets in order until every wanted SKU is found. A sheet with no header naming a SKU or
// item number in its first eight rows is skipped entirely rather than read by position. In each
// row, every column whose header names a key is tried in column order, and only the first key that
// is still wanted is used.
SourceRead<RecordLookup> build_generic_record_lookup(const xlsx::StreamReader& workbook,
                                                     const std::set<std::string>& target_skus) {
  SourceRead<RecordLookup> out;
  std::set<std::string> wanted = target_skus;
  const std::vector<std::string>& names = workbook.sheet_names();

  for (std::size_t sheet = 0; sheet < names.size() && !wanted.empty(); ++sheet) {
    // Header row: the first of the first eight rows naming a SKU or item-number column.
    int header_row = 0;
    std::vector<std::string> headers;
    ColumnSpans hidden;
    xlsx::ReadOptions header_options;
    header_options.hidden_columns = &hidden;
    workbook.for_each_row(
        sheet,
        valid_text(out.found.invalid_text, [&](const xlsx::Row& row) {
          // Returning false at row 9 or at the header row ends this first pass; the second pass
          // starts just below the header.
          if (row.number > kGenericHeaderRows) return false;
          const std::vector<CellValue> cells = row_cells(row);
          for (const CellValue& cell : cells) {
            if (header_has_name(normalize_header(cell), {"sku", "货号"})) {
              header_row = row.number;
              for (const CellValue& h : cells) headers.push_back(as_text(h));
              return false;
            }
          }
          return true;
        }),
        header_options);
    if (header_row == 0) continue;

    std::vector<std::size_t> key_columns;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (header_has_name(normalize_header(headers[i]), GENERIC_RECORD_KEYS())) key_columns.push_back(i);
    }
    const std::vector<FieldColumn> columns =
        field_columns(HeadedSheet{names[sheet], header_row, headers, std::move(hidden)}, out.found);
    xlsx::ReadOptions options;
    options.first_row = header_row + 1;
    for (std::size_t c : key_columns) {
      options.columns.push_back(static_cast<int>(c) + 1);
      options.code_columns.push_back(static_cast<int>(c) + 1);
    }
    std::optional<std::size_t> hs_index;
    for (const FieldColumn& column : columns) {
      if (!column.index) continue;
      options.columns.push_back(static_cast<int>(*column.index) + 1);
      if (column.field == &RecordEntry::hs_code) hs_index = column.index;
      if (column.field == &RecordEntry::hs_code || column.field == &RecordEntry::upc ||
          column.field == &RecordEntry::item_no) {
        options.code_columns.push_back(static_cast<int>(*column.index) + 1);
      }
    }
    std::sort(options.columns.begin(), options.columns.end());
    options.columns.erase(std::unique(options.columns.begin(), options.columns.end()),
                          options.columns.end());

    workbook.for_each_row(
        sheet,
        valid_text(out.found.invalid_text, [&](const xlsx::Row& row) {
          for (std::size_t c : key_columns) {
            std::string key = value_at(row, c);
            if (key.empty() || !wanted.count(key)) continue;
            RecordEntry entry;
            for (const FieldColumn& column : columns) read_field(entry, column, row);
            // "#N/A" and "null" in the origin column are treated as no origin.
            if (entry.origin_name == "#N/A" || entry.origin_name == "null") {
              entry.origin_name.clear();
            }
            if (hs_index) {
              check_hs_code(entry, key, names[sheet], row.number, static_cast<int>(*hs_index) + 1, out.found);
            }
            wanted.erase(key);
            out.data.emplace(std::move(key), std::move(entry));
            break;  // one row serves one SKU
          }
          return !wanted.empty();
        }),
        options);
  }
  return out;
}

// Reads from bytes in memory the sheet names and first SOURCE_HEAD_ROWS rows of at most `sheets`
// sheets. Every cell is turned to text with invalid UTF-8 replaced, and the replacement count is
// discarded.
std::vector<SheetHead> workbook_heads(std::string_view bytes, const std::string& name, std::size_t sheets) {
  const xlsx::StreamReader reader(xlsx::Package::over_bytes(bytes, name));
  std::vector<SheetHead> heads;
  const std::vector<std::string>& names = reader.sheet_names();
  for (std::size_t sheet = 0; sheet < names.size() && sheet < sheets; ++sheet) {
    SheetHead head{names[sheet], {}};
    for (const xlsx::Row& row : reader.first_rows(sheet, SOURCE_HEAD_ROWS)) {
      HeaderRow texts{row.number, {}};
      std::size_t replaced = 0;
      for (const CellValue& cell : row_cells(row)) texts.texts.push_back(utf8::make_valid(as_text(cell), replaced));
      head.rows.push_back(std::move(texts));
    }
    heads.push_back(std::move(head));
  }
  return heads;
}

// The limit is read before anything else, so a bad setting throws first. A file whose size cannot
// be read counts as small. A large file is first checked for the summary sheet by sheet names
// alone and gets an empty result without it. Only small files lacking that sheet go through the
// generic scan of every sheet.
static SourceRead<RecordLookup> read_record_lookup(const std::filesystem::path& record_path,
                                                   const std::set<std::string>& target_skus) {
  const std::uint64_t limit = generic_record_scan_max_bytes();
  require_xlsx_package(record_path);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(record_path, ec);
  const bool large = !ec && size > limit;
  if (large) {
    const std::vector<std::string> names = xlsx::fast_xlsx_sheet_names(record_path);
    if (std::find(names.begin(), names.end(), RECORD_SUMMARY_SHEET) == names.end()) return {};
  }
  xlsx::StreamReader reader(record_path);
  if (!reader.has_sheet(RECORD_SUMMARY_SHEET)) {
    if (large) return {};
    return build_generic_record_lookup(reader, target_skus);
  }
  return read_fixed_layout(reader, target_skus);
}

namespace {

// The text is width-folded, trimmed and upper-cased before comparison, so "usd " counts as
// dollars.
bool is_us_dollar(const std::string& currency) {
  const std::string folded = utf8::upper_ascii(utf8::trim(fold_width(currency)));
  return folded == "USD" || folded == "US$" || folded == "美元" || folded == "502";
}

}  // namespace

// A missing or empty path gives an empty result. The order-number and currency columns are found
// by header names only when a header row was found, and are then read besides the fixed columns.
static SourceRead<PurchaseLookup> read_purchase_lookup(const std::optional<std::filesystem::path>& purchase_path) {
  SourceRead<PurchaseLookup> out;
  if (!purchase_path || purchase_path->empty()) return out;
  require_xlsx_package(*purchase_path);
  xlsx::StreamReader reader(*purchase_path);
  const SourceLayout& layout = purchase_layout();
  const SourceColumns<PurchaseColumn> c(layout);
  const std::string sheet = reader.sheet_names().empty() ? std::string() : reader.sheet_names().front();
  const std::string where = "「" + std::string(layout.kind.label) + "」工作表「" + sheet + "」";
  const std::string_view kind = layout.kind.key;
  Warnings& warn = out.found.warnings;

  const std::vector<HeaderRow> above = rows_above(reader, 0, layout.first_data_row, out.found);
  const std::optional<HeaderRow> header = check_header(layout, sheet, above, out.found);
  std::optional<std::size_t> order_index, currency_index;
  if (header) {
    order_index = first_matching_index(header->texts, {"采购单号", "采购订单号", "订单号", "单号"});
    currency_index = first_matching_index(header->texts, {"币制", "币种", "currency"});
  }
  std::vector<int> extra;
  if (order_index) extra.push_back(static_cast<int>(*order_index) + 1);
  if (currency_index) extra.push_back(static_cast<int>(*currency_index) + 1);
  xlsx::ReadOptions options = c.options(layout.first_data_row, extra);
  options.code_columns = {c.number(PurchaseColumn::Sku)};
  if (order_index) options.code_columns.push_back(static_cast<int>(*order_index) + 1);

  // Records where the price kept so far came from, so a later differing price can name both rows.
  struct PriceSeen {
    int row = 0;
    std::string order;
  };
  std::map<std::string, PriceSeen> price_rows;
  std::vector<std::pair<int, std::string>> currencies;  // row, value
  const int price_column = c.number(PurchaseColumn::Price);
  reader.for_each_row(
      std::size_t{0},
      valid_text(out.found.invalid_text, [&](const xlsx::Row& row) {
        std::string sku = c.text(row, PurchaseColumn::Sku);
        if (sku.empty()) return true;
        const std::string cell = cell_name(row.number, price_column);
        const CellValue& price_cell = c.at(row, PurchaseColumn::Price);
        const PriceRead price = read_price(price_cell);
        // An uncached formula's warning takes the place of the problem or repair warning, but the
        // sign check below still runs on whatever read_price gave.
        if (holds_uncached_formula(row, price_column)) {
          warn.add(kind, sheet, row.number, price_column,
                   where + "单元格 " + cell + " 的单价是没有计算结果的公式（SKU " + sku + "），按缺少单价处理；" +
                       std::string(kResaveHint));
        } else if (!price.problem.empty()) {
          warn.add(kind, sheet, row.number, price_column,
                   where + "单元格 " + cell + " 的单价「" + as_text(price_cell) + "」" + price.problem +
                       "（SKU " + sku + "），按缺少单价处理");
        } else if (price.repaired) {
          warn.add(kind, sheet, row.number, price_column,
                   where + "单元格 " + cell + " 的单价「" + as_text(price_cell) + "」带货币符号或全角字符，已按 " +
                       number_text(price.price) + " 读入");
        }
        if (is_number(price.price) && number_of(price.price) <= 0) {
          warn.add(kind, sheet, row.number, price_column,
                   where + "单元格 " + cell + " 的单价为 " + number_text(price.price) + "（SKU " + sku + "），请核对");
        }
        if (currency_index) {
          const std::string currency = value_at(row, currency_index);
          if (!currency.empty()) currencies.emplace_back(row.number, currency);
        }
        const std::string order = value_at(row, order_index);
        // operator[] creates the entry for a new SKU. Description and unit are overwritten by
        // every later row, even one without a price.
        PurchaseEntry& entry = out.data[sku];
        entry.description = c.text(row, PurchaseColumn::Description);
        entry.unit = c.text(row, PurchaseColumn::Unit);
        if (!is_number(price.price)) return true;  // a blank never hides a price of another row
        // A later differing price replaces the earlier one, with a warning naming both rows: row 5
        // at 2.5 followed by row 9 at 3 keeps 3.
        if (is_number(entry.price) && number_of(entry.price) != number_of(price.price)) {
          const PriceSeen& earlier = price_rows[sku];
          const auto named = [](int r, const std::string& o) {
            return "第 " + std::to_string(r) + " 行" + (o.empty() ? "" : "（订单 " + o + "）");
          };
          warn.add(kind, sheet, row.number, price_column,
                   where + "SKU " + sku + " 的单价不一致：" + named(earlier.row, earlier.order) + "为 " +
                       number_text(entry.price) + "，" + named(row.number, order) + "为 " +
                       number_text(price.price) + "，已取后者 " + number_text(price.price));
        }
        entry.price = price.price;
        price_rows[sku] = PriceSeen{row.number, order};
        return true;
      }),
      options);

  // Distinct spellings are counted after trimming and upper-casing, so "USD" next to "US$" warns
  // even though both are dollars. The warning points at the first non-dollar row, or else the
  // first currency row. currencies is non-empty only when currency_index is set, so the index is
  // always present when the warning is built.
  std::set<std::string> distinct;
  for (const auto& [row, currency] : currencies) distinct.insert(utf8::upper_ascii(utf8::trim(currency)));
  const auto foreign = std::find_if(currencies.begin(), currencies.end(),
                                    [](const auto& entry) { return !is_us_dollar(entry.second); });
  if (foreign != currencies.end() || distinct.size() > 1) {
    const auto& [row, currency] = foreign != currencies.end() ? *foreign : currencies.front();
    const int column = static_cast<int>(*currency_index) + 1;
    warn.add(kind, sheet, row, column,
             where + "币制列（" + xlsx::column_letter(column) + " 列）有「" + currency + "」" +
                 (distinct.size() > 1 ? "，且各行币制不一致" : "") +
                 "；导出的发票和合同按美元（USD）填写，请核对单价的币制");
  }
  return out;
}

MergeRead load_merge_items(const std::filesystem::path& merge_path) {
  return within_bounds(MERGE_SOURCE, merge_path, [&] { return read_merge_items(merge_path); });
}

// Reads only the country sheet; its findings, including any invalid-text count, are discarded.
std::map<std::string, std::string> load_country_map(const std::filesystem::path& record_path) {
  return within_bounds(RECORD_SOURCE, record_path, [&] {
    xlsx::StreamReader reader(record_path);
    SourceFindings found;
    return read_country_map(reader, found);
  });
}

SourceRead<RecordLookup> load_record_lookup(const std::filesystem::path& record_path,
                                            const std::set<std::string>& target_skus) {
  return within_bounds(RECORD_SOURCE, record_path,
                       [&] { return read_record_lookup(record_path, target_skus); });
}

SourceRead<PurchaseLookup> load_purchase_lookup(const std::optional<std::filesystem::path>& purchase_path) {
  // A missing path returns before within_bounds; an empty path is handled inside the reader.
  if (!purchase_path) return {};
  return within_bounds(PURCHASE_SOURCE, *purchase_path,
                       [&] { return read_purchase_lookup(purchase_path); });
}

}  // namespace tarnwick::gen
