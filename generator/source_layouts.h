#pragma once
// The source workbooks' fixed layouts with the header names of each column, and header
// recognition: one normalisation and one match, shared by the column check before a fixed
// layout is read, the generic record scan, and a check of which kind a workbook is.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/cell_value.h"

namespace tarnwick::gen {

// The three sources: kind key (the warning's "source") and the label users know them by.
struct SourceKind {
  std::string_view key;
  std::string_view label;
};
inline constexpr SourceKind MERGE_SOURCE{"merge", "1.合并汇总单"};
inline constexpr SourceKind RECORD_SOURCE{"record", "2.备案总表"};
inline constexpr SourceKind PURCHASE_SOURCE{"purchase", "3.采购订单明细"};

// The record master's sheet of the fixed layout; without it the record master is scanned.
inline constexpr std::string_view RECORD_SUMMARY_SHEET = "备案汇总";

// Header text for comparison: white space, "*", brackets and colons removed, full-width
// forms folded to half-width, lower-cased.
std::string normalize_header(const CellValue& value);
// Full-width ASCII forms (U+FF01-U+FF5E) and the ideographic space folded to ASCII.
std::string fold_width(std::string_view text);
// Whether a normalised header contains one of the names (each normalised the same way).
bool header_has_name(std::string_view normalized_header, const std::vector<std::string_view>& names);

// One column a fixed layout reads, with the header names that may stand above it.
struct LayoutColumn {
  int column = 0;
  std::string_view field;  // the field's name in messages ("数量")
  std::vector<std::string_view> names;
};

// A fixed layout: the columns read, where the data starts, and the names of fields the layout
// does not read but that a shifted or different sheet may put in a read column.
struct SourceLayout {
  SourceKind kind;
  int first_data_row = 0;
  std::vector<LayoutColumn> columns;
  std::vector<LayoutColumn> other_fields;  // column 0: not read
};

const SourceLayout& merge_layout();
const SourceLayout& record_summary_layout();
const SourceLayout& purchase_layout();

// The field whose name a header carries, among the layout's columns and other fields: the one
// with the longest matching name ("每箱数量" is the per-carton count, not the quantity); ties
// go to the column the header stands in. nullptr when no name matches.
const LayoutColumn* field_of_header(const SourceLayout& layout, std::string_view normalized_header,
                                    const LayoutColumn* standing_in = nullptr);

// The header row among rows above the data: the first row in which at least three of the
// layout's read columns find their names (in any column). `rows` are the rows above the
// data, each as (row number, texts by column from column 1).
struct HeaderRow {
  int row = 0;
  std::vector<std::string> texts;  // as_text of the cells, from column 1
};
std::optional<HeaderRow> find_header_row(const SourceLayout& layout,
                                         const std::vector<HeaderRow>& rows_above);

// Refuses a layout whose read column is headed by another field's name: ValueError naming the
// file label, sheet, column letter, header found and header expected.
void check_layout_columns(const SourceLayout& layout, std::string_view sheet,
                          const HeaderRow& header);

// The first rows of one sheet of a workbook (rows 1 to SOURCE_HEAD_ROWS, every column), for
// judging which source the workbook is.
inline constexpr int SOURCE_HEAD_ROWS = 8;
struct SheetHead {
  std::string name;
  std::vector<HeaderRow> rows;
};

// The source kind whose headers a workbook's first rows show where that kind's reader takes
// them (the merge summary and the purchase detail in their fixed columns of the first sheet,
// the record master in its summary sheet or as a headed sheet with SKU and HS code columns);
// nullptr when none does.
const SourceKind* detect_source_kind(const std::vector<SheetHead>& sheets);

// Why a workbook offered as the source `kind_key` is refused, or nullopt when it may be that
// source. Conservative: refused only when another source's headers stand where that source's
// reader takes them and this kind's do not; a workbook without recognisable headers is left to
// the readers, which read it by position and warn. `name` is the file name the message shows:
// 「purchase.xlsx」不像合并汇总单：没有找到 数量、SKU 等列；这个文件像是采购订单明细.
std::optional<std::string> source_kind_refusal(std::string_view kind_key, std::string_view name,
                                               const std::vector<SheetHead>& sheets);

// A source that is not an .xlsx package. Not a value error: a caller that knows the file by
// another name (the host's decrypted copy of an upload) names it with path().
class NotXlsxError : public std::runtime_error {
 public:
  NotXlsxError(std::filesystem::path path, const std::string& message)
      : std::runtime_error(message), path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A source whose package inflates beyond the reader's bounds (a part, or its shared strings,
// far larger than the file). Not a value error, for the same reason as NotXlsxError; label()
// is the source's label, detail() the reader's technical text.
class SourceTooLargeError : public std::runtime_error {
 public:
  SourceTooLargeError(std::filesystem::path path, std::string_view label, std::string detail);
  const std::filesystem::path& path() const { return path_; }
  const std::string& label() const { return label_; }
  const std::string& detail() const { return detail_; }

 private:
  std::filesystem::path path_;
  std::string label_, detail_;
};

// "<label>「<name>」中的内容展开后过大，无法处理"
std::string source_too_large_message(std::string_view label, std::string_view name);

// Refuses (NotXlsxError) a file that is not an .xlsx package (an .xls or .csv file, or anything that is not
// a zip archive): "「name」不是 .xlsx 文件，请用 Excel 另存为 .xlsx 后再上传".
void require_xlsx_package(const std::filesystem::path& path);

}  // namespace tarnwick::gen
