/*
 * Recognises the three kinds of source workbook by their header rows. It also checks that a
 * sheet's columns stand where the fixed layouts expect them, and refuses files that are not .xlsx
 * packages. Header texts are folded to half width, stripped of spaces, '*', brackets and colons,
 * and lower-cased before a layout's names are looked for inside them. When several fields' names
 * match, the longest match in code points decides. detect_source_kind and source_kind_refusal
 * build on looks_like, which asks layout_in_place or headed_record_sheet. check_layout_columns
 * throws a ValueError that names the misplaced column.
 */
#include "generator/source_layouts.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <span>

#include "common/errors.h"
#include "common/path_text.h"
#include "common/utf8.h"
#include "xlsx/cellref.h"

namespace tarnwick::gen {
namespace {

// A row must name at least this many distinct read columns to count as a header row.
constexpr std::size_t kHeaderMatchesNeeded = 3;

// Entries with column 0 are never read. They let field_of_header recognise a header as belonging
// to another field, so check_layout_columns can report a shifted column.
const SourceLayout kMergeLayout{
    MERGE_SOURCE,
    5,
    {{2, "序号", {"序号", "行号", "项号"}},
     {3, "条码", {"条码", "条形码", "barcode", "upc", "ean"}},
     {6, "品名", {"品名", "商品名称", "description"}},
     {11, "原产地", {"原产地", "原产国", "origin"}},
     {17, "数量", {"数量", "qty", "quantity", "件数"}},
     {27, "采购单号", {"采购单号", "采购订单号", "订单号"}},
     {28, "SKU", {"sku"}}},
    {{0, "每箱数量", {"每箱数量", "每箱件数", "箱规", "装箱数"}},
     {0, "箱数", {"箱数", "件箱数"}},
     {0, "单价", {"单价", "价格", "price"}},
     {0, "金额", {"金额", "总价", "amount"}},
     {0, "重量", {"净重", "毛重", "重量", "weight"}}}};

const SourceLayout kRecordLayout{
    RECORD_SOURCE,
    2,
    {{1, "SKU", {"sku", "货号", "商品货号"}},
     {2, "备案货号", {"备案货号", "货号", "sku"}},
     {9, "规格型号", {"规格型号", "规格"}},
     {10, "商品名称", {"商品名称", "品名", "申报品名"}},
     {18, "HS编码", {"hs编码", "hscode", "海关编码", "商品编码", "税则号"}},
     {20, "原产国代码", {"原产国", "原产地", "国别", "country"}}},
    {{0, "备案状态", {"备案状态", "已备案", "是否备案"}},
     {0, "税率", {"税率", "增值税", "消费税"}},
     {0, "单价", {"单价", "价格", "price"}},
     {0, "数量", {"数量", "qty"}},
     {0, "重量", {"净重", "毛重", "weight"}},
     {0, "品牌", {"品牌", "brand"}},
     {0, "英文名称", {"英文", "english"}},
     {0, "条码", {"条码", "条形码", "upc"}},
     {0, "申报要素", {"申报要素"}},
     {0, "成分", {"成分"}}}};

const SourceLayout kPurchaseLayout{
    PURCHASE_SOURCE,
    2,
    {{6, "SKU", {"sku", "货号", "商品编码"}},
     {7, "商品名称", {"商品名称", "品名", "description"}},
     {16, "单价", {"单价", "价格", "采购价", "price"}},
     {27, "单位", {"单位", "unit"}}},
    {{0, "数量", {"数量", "qty", "quantity"}},
     {0, "金额", {"金额", "总价", "amount"}},
     {0, "币制", {"币制", "币种", "currency"}},
     {0, "税率", {"税率"}},
     {0, "采购单号", {"采购单号", "订单号"}}}};

// The longest of the names that the header contains, in code points; 0 for none.
std::size_t longest_match(std::string_view header, const std::vector<std::string_view>& names) {
  // Each name is normalized the same way as the header, so mixed-case or full-width names still
  // match. Lengths count code points, so a two-character Chinese name counts 2, not 6 bytes.
  std::size_t best = 0;
  for (std::string_view name : names) {
    const std::string wanted = normalize_header(std::string(name));
    if (!wanted.empty() && header.find(wanted) != std::string_view::npos) {
      best = std::max(best, utf8::length(wanted));
    }
  }
  return best;
}

}  // namespace

// Full-width forms U+FF01 to U+FF5E move down by 0xFEE0 to ASCII, for example U+FF21 to 'A'.
// U+3000 becomes a plain space, and every other code point is copied byte for byte.
std::string fold_width(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = utf8::next(text, i);
    if (cp >= 0xFF01 && cp <= 0xFF5E) {
      out.push_back(static_cast<char>(cp - 0xFEE0));
    } else if (cp == 0x3000) {
      out.push_back(' ');
    } else {
      out.append(text, start, i - start);
    }
  }
  return out;
}

std::string normalize_header(const CellValue& value) {
  const std::string text = fold_width(as_text(value));
  std::string kept;
  kept.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = utf8::next(text, i);
    // Spaces, '*', '(', ')' and ':' are dropped after width folding, so full-width brackets and
    // colons go too.
    const bool drop = utf8::is_space(cp) || cp == U'*' || cp == U'(' || cp == U')' || cp == U':';
    if (!drop) kept.append(text, start, i - start);
  }
  return utf8::to_lower(kept);
}

bool header_has_name(std::string_view normalized_header, const std::vector<std::string_view>& names) {
  return longest_match(normalized_header, names) > 0;
}

const SourceLayout& merge_layout() { return kMergeLayout; }
const SourceLayout& record_summary_layout() { return kRecordLayout; }
const SourceLayout& purchase_layout() { return kPurchaseLayout; }

// The field whose names give the longest match wins. For the record header "备案货号", the SKU field
// matches "货号" (2), while 备案货号 matches itself (4) and wins. On a tie the first field considered
// stays, and standing_in is considered first, so it wins every tie. Without standing_in, the read
// columns come before the other fields. A header matching no name gives nullptr.
const LayoutColumn* field_of_header(const SourceLayout& layout, std::string_view normalized_header,
                                    const LayoutColumn* standing_in) {
  const LayoutColumn* best = nullptr;
  std::size_t best_length = 0;
  const auto consider = [&](const LayoutColumn& field) {
    const std::size_t length = longest_match(normalized_header, field.names);
    if (length == 0) return;
    if (length > best_length || (length == best_length && &field == standing_in)) {
      best = &field;
      best_length = length;
    }
  };
  if (standing_in != nullptr) consider(*standing_in);
  for (const LayoutColumn& field : layout.columns) consider(field);
  for (const LayoutColumn& field : layout.other_fields) consider(field);
  return best;
}

std::optional<HeaderRow> find_header_row(const SourceLayout& layout,
                                         const std::vector<HeaderRow>& rows_above) {
  for (const HeaderRow& row : rows_above) {
    std::set<int> found;
    for (const std::string& text : row.texts) {
      const std::string header = normalize_header(text);
      if (header.empty()) continue;
      for (const LayoutColumn& column : layout.columns) {
        if (header_has_name(header, column.names)) found.insert(column.column);
      }
    }
    if (found.size() >= kHeaderMatchesNeeded) return row;
  }
  return std::nullopt;
}

void check_layout_columns(const SourceLayout& layout, std::string_view sheet,
                          const HeaderRow& header) {
  for (const LayoutColumn& column : layout.columns) {
    // Columns past the end of the header row are not checked, and neither are headers that match
    // no known name.
    const std::size_t index = static_cast<std::size_t>(column.column - 1);
    if (index >= header.texts.size()) continue;
    const std::string& found = header.texts[index];
    const LayoutColumn* field = field_of_header(layout, normalize_header(found), &column);
    if (field == nullptr || field == &column) continue;
    // Columns that share a name (a SKU column and an item-number column) are not conflicts.
    if (header_has_name(normalize_header(found), column.names) && field->column != 0) continue;
    throw ValueError("「" + std::string(layout.kind.label) + "」工作表「" + std::string(sheet) +
                     "」第 " + std::to_string(header.row) + " 行的 " +
                     xlsx::column_letter(column.column) + " 列表头为「" + utf8::trim(found) +
                     "」，应为「" + std::string(column.field) + "」：列的位置与模板不符（可能插入或删除了列），请按原格式调整后再上传");
  }
}

namespace {

// Header names of an HS-code column, the mark of a record master. "商品编码" is left out: a
// purchase detail may head its SKU column so.
const std::vector<std::string_view> kHsCodeNames = {"hs编码", "hscode", "海关编码", "税则号"};

// The fields a refusal names as missing, per kind.
std::string_view key_fields(const SourceKind& kind) {
  // Any key other than record or purchase gets the merge fields.
  if (kind.key == RECORD_SOURCE.key) return "SKU、HS编码";
  if (kind.key == PURCHASE_SOURCE.key) return "SKU、单价";
  return "数量、SKU";
}

// "合并汇总单" of "1.合并汇总单".
std::string_view plain_name(const SourceKind& kind) {
  // A label without a dot is returned whole.
  const std::size_t dot = kind.label.find('.');
  return dot == std::string_view::npos ? kind.label : kind.label.substr(dot + 1);
}

const SourceLayout* layout_of(std::string_view key) {
  for (const SourceLayout* layout : {&kMergeLayout, &kRecordLayout, &kPurchaseLayout}) {
    if (layout->kind.key == key) return layout;
  }
  return nullptr;
}

// Whether a row above the layout's data holds the names of enough of its read columns in
// those very columns: three, or half of a layout with fewer columns.
bool layout_in_place(const SourceLayout& layout, const SheetHead& sheet) {
  // Needs the lesser of three and half the read columns, rounded up. The merge (7) and record (6)
  // layouts need 3, and purchase (4) needs 2. Only rows above the first data row are looked at.
  // Each name must stand in its own column.
  const std::size_t needed = std::min(kHeaderMatchesNeeded, (layout.columns.size() + 1) / 2);
  for (const HeaderRow& row : sheet.rows) {
    if (row.row >= layout.first_data_row) continue;
    std::size_t in_place = 0;
    for (const LayoutColumn& column : layout.columns) {
      const std::size_t index = static_cast<std::size_t>(column.column - 1);
      if (index < row.texts.size() && header_has_name(normalize_header(row.texts[index]), column.names)) ++in_place;
    }
    if (in_place >= needed) return true;
  }
  return false;
}

// A row naming both a SKU and an HS-code column: a record master that the generic scan reads.
bool headed_record_sheet(const SheetHead& sheet) {
  for (const HeaderRow& row : sheet.rows) {
    bool key = false, hs = false;
    for (const std::string& text : row.texts) {
      const std::string header = normalize_header(text);
      // The key and HS-code names may come from different cells of the same row, but both must be
      // in one row.
      key = key || header_has_name(header, {"sku", "货号"});
      hs = hs || header_has_name(header, kHsCodeNames);
    }
    if (key && hs) return true;
  }
  return false;
}

// A record master is found on any sheet, either the summary sheet with its layout in place or any
// sheet headed with both SKU and HS code. The other kinds are judged by the first sheet alone. A
// workbook without sheets looks like nothing.
bool looks_like(const SourceKind& kind, const std::vector<SheetHead>& sheets) {
  if (sheets.empty()) return false;
  if (kind.key == RECORD_SOURCE.key) {
    return std::any_of(sheets.begin(), sheets.end(), [](const SheetHead& sheet) {
      return (sheet.name == RECORD_SUMMARY_SHEET && layout_in_place(kRecordLayout, sheet)) ||
             headed_record_sheet(sheet);
    });
  }
  return layout_in_place(*layout_of(kind.key), sheets.front());
}

}  // namespace

const SourceKind* detect_source_kind(const std::vector<SheetHead>& sheets) {
  // Kinds are tried as merge, purchase, record, and the first match wins, so a workbook that fits
  // both merge and record is taken as merge.
  for (const SourceKind* kind : {&MERGE_SOURCE, &PURCHASE_SOURCE, &RECORD_SOURCE}) {
    if (looks_like(*kind, sheets)) return kind;
  }
  return nullptr;
}

std::optional<std::string> source_kind_refusal(std::string_view kind_key, std::string_view name,
                                               const std::vector<SheetHead>& sheets) {
  // Gives no refusal for an unknown kind key. It also gives none when the file looks like the
  // claimed kind or like no other kind, and then the normal reading reports its own errors.
  const SourceLayout* layout = layout_of(kind_key);
  if (layout == nullptr) return std::nullopt;
  const SourceKind& kind = layout->kind;
  if (looks_like(kind, sheets)) return std::nullopt;
  // The first other kind that fits, tried in the order merge, purchase, record, is named in the
  // message.
  for (const SourceKind* other : {&MERGE_SOURCE, &PURCHASE_SOURCE, &RECORD_SOURCE}) {
    if (other->key != kind.key && looks_like(*other, sheets)) {
      return "「" + std::string(name) + "」不像" + std::string(plain_name(kind)) + "：没有找到 " +
             std::string(key_fields(kind)) + " 等列；这个文件像是" + std::string(plain_name(*other));
    }
  }
  return std::nullopt;
}

void require_xlsx_package(const std::filesystem::path& path) {
  const std::string name = path_to_utf8(path.filename());
  std::string extension = utf8::to_lower(path_to_utf8(path.extension()));
  bool zip = false;
  // Checks the first four bytes for "PK\3\4", the local-file signature a ZIP package starts with.
  // A file shorter than four bytes is not a package.
  if (std::ifstream in{path, std::ios::binary}) {
    char magic[4] = {};
    in.read(magic, 4);
    zip = in.gcount() == 4 && magic[0] == 'P' && magic[1] == 'K' && magic[2] == 3 && magic[3] == 4;
  } else {
    return;  // a missing file fails with the reader's own message
  }
  // The .xls and .csv extensions are refused even when the bytes form a ZIP package.
  if (!zip || extension == ".xls" || extension == ".csv") {
    throw NotXlsxError(path, "「" + name + "」不是 .xlsx 文件，请用 Excel 另存为 .xlsx 后再上传");
  }
}

// what() carries the user message built from the label and the file name only. The detail is kept
// apart from it.
SourceTooLargeError::SourceTooLargeError(std::filesystem::path path, std::string_view label,
                                         std::string detail)
    : std::runtime_error(source_too_large_message(label, path_to_utf8(path.filename()))),
      path_(std::move(path)),
      label_(label),
      detail_(std::move(detail)) {}

std::string source_too_large_message(std::string_view label, std::string_view name) {
  return std::string(label) + "「" + std::string(name) + "」中的内容展开后过大，无法处理";
}

}  // namespace tarnwick::gen
