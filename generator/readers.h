#pragma once
// Readers of the three source workbooks: merge summary, record master (fixed layout or generic
// header scan) and purchase-order detail. All read stored values by streaming rows.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cell_value.h"
#include "generator/items.h"
#include "generator/results.h"
#include "generator/source_layouts.h"

namespace tarnwick::xlsx {
class StreamReader;
struct Row;
}  // namespace tarnwick::xlsx

namespace tarnwick::gen {

inline constexpr std::string_view COUNTRY_CODE_SHEET = "国家代码";
inline constexpr std::string_view GENERIC_RECORD_SCAN_MAX_BYTES_ENV =
    "CUSTOMS_GENERIC_RECORD_SCAN_MAX_BYTES";
inline constexpr std::uint64_t DEFAULT_GENERIC_RECORD_SCAN_MAX_BYTES = 80000000;

// Header names that locate each record field in the generic scan, in order of preference.
struct GenericField {
  std::string RecordEntry::*field;
  std::vector<std::string_view> names;
};
const std::vector<GenericField>& GENERIC_RECORD_FIELDS();
// Header names of the columns that may hold a SKU in the generic scan.
const std::vector<std::string_view>& GENERIC_RECORD_KEYS();

// The first rows (SOURCE_HEAD_ROWS) of each of the first `sheets` sheets of an .xlsx workbook
// held in memory, for a look at which source it is. Only the parts those rows need are
// inflated. Throws xlsx::PackageError for a package that cannot be read.
inline constexpr std::size_t MAX_HEAD_SHEETS = 32;
std::vector<SheetHead> workbook_heads(std::string_view bytes, const std::string& name,
                                      std::size_t sheets = MAX_HEAD_SHEETS);

// The scan limit from the environment, read on every call; throws ValueError when the
// variable is set but is not a whole number.
std::uint64_t generic_record_scan_max_bytes();

// What a reader found besides its data: the invalid UTF-8 bytes it replaced with U+FFFD (texts
// read from the sources are always valid UTF-8) and the warnings on rows it skipped or
// repaired.
struct SourceFindings {
  std::size_t invalid_text = 0;
  Warnings warnings;
  void merge(const SourceFindings& other) {
    invalid_text += other.invalid_text;
    warnings.append(other.warnings.list());
  }
};

template <class T>
struct SourceRead {
  T data;
  SourceFindings found;
};

struct MergeRead {
  std::vector<MergeItem> items;
  SourceFindings found;
  // The error when no item was read: the sheet, rows and columns looked at, the likely cause.
  std::string nothing_read_message;
};

// A quantity cell as a number: numbers as they are; text read by as_number, else after folding
// full-width digits and dropping a unit suffix ("200件", "96 PCS"). `repaired` tells that the
// text needed that. Empty when it holds no number.
struct LenientNumber {
  CellValue number;
  bool repaired = false;
};
LenientNumber read_quantity(const CellValue& value);

// A price cell: a number, or Empty when missing. Currency marks and full-width digits around a
// number are dropped (repaired); "6,90", "-" and any other text are missing with a reason.
struct PriceRead {
  CellValue price;
  bool repaired = false;
  std::string problem;  // why a non-blank cell gives no price; empty otherwise
};
PriceRead read_price(const CellValue& value);

// The country part of an origin text such as "原产国：日本；备注".
std::string clean_origin(const CellValue& value);

MergeRead load_merge_items(const std::filesystem::path& merge_path);

SourceRead<RecordLookup> load_record_lookup(const std::filesystem::path& record_path,
                                            const std::set<std::string>& target_skus);

std::map<std::string, std::string> load_country_map(const std::filesystem::path& record_path);

SourceRead<RecordLookup> build_generic_record_lookup(const xlsx::StreamReader& workbook,
                                                     const std::set<std::string>& target_skus);

// Index into headers (0-based) of the first header containing the first name that matches.
std::optional<std::size_t> first_matching_index(const std::vector<std::string>& headers,
                                                const std::vector<std::string_view>& names);
// as_text of the row's cell at a 0-based column index; "" for no index or beyond the row.
std::string value_at(const xlsx::Row& row, std::optional<std::size_t> index);

SourceRead<PurchaseLookup> load_purchase_lookup(const std::optional<std::filesystem::path>& purchase_path);

}  // namespace tarnwick::gen
