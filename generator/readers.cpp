#include "generator/readers.h"

#include <algorithm>
#include <cstdlib>

#include "common/errors.h"
#include "common/integer.h"
#include "common/utf8.h"
#include "xlsx/reader.h"

namespace tarnwick::gen {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Splits "a&b&c" and tells whether `order` is one of its non-empty pieces.
bool has_order_piece(std::string_view joined, std::string_view order) {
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

thread_local std::size_t t_invalid_text = 0;

// The callback sees rows whose texts are valid UTF-8.
xlsx::RowCallback valid_text(const xlsx::RowCallback& callback) {
  return [callback](const xlsx::Row& row) {
    const auto invalid = [](const CellValue& v) { return is_text(v) && !utf8::is_valid(text_of(v)); };
    const bool far_invalid =
        std::any_of(row.far.begin(), row.far.end(), [&](const auto& cell) { return invalid(cell.second); });
    if (!far_invalid && std::none_of(row.values.begin(), row.values.end(), invalid)) return callback(row);
    xlsx::Row copy = row;
    for (CellValue& v : copy.values) {
      if (invalid(v)) v = utf8::make_valid(text_of(v), t_invalid_text);
    }
    for (auto& cell : copy.far) {
      if (invalid(cell.second)) cell.second = utf8::make_valid(text_of(cell.second), t_invalid_text);
    }
    return callback(copy);
  };
}

constexpr int kRecordSummaryFirstRow = 2;
constexpr int kGenericHeaderRows = 8;

// The columns a reader takes from a fixed-layout sheet, each number written once: the read
// options list them and every row access goes through the same table. `Name` is an enum
// whose enumerators count from 0 up to Count.
template <class Name>
class SourceColumns {
 public:
  static constexpr std::size_t kCount = static_cast<std::size_t>(Name::Count);

  constexpr explicit SourceColumns(const int (&numbers)[kCount]) {
    for (std::size_t i = 0; i < kCount; ++i) numbers_[i] = numbers[i];
  }
  xlsx::ReadOptions options(int first_row) const {
    xlsx::ReadOptions options;
    options.first_row = first_row;
    options.columns.assign(numbers_, numbers_ + kCount);
    std::sort(options.columns.begin(), options.columns.end());
    options.columns.erase(std::unique(options.columns.begin(), options.columns.end()),
                          options.columns.end());
    return options;
  }
  const CellValue& at(const xlsx::Row& row, Name name) const {
    return row.at(numbers_[static_cast<std::size_t>(name)]);
  }
  std::string text(const xlsx::Row& row, Name name) const { return as_text(at(row, name)); }

 private:
  int numbers_[kCount] = {};
};

// Merge summary, from row 5.
enum class MergeColumn { Line, Barcode, Description, Origin, Qty, OrderNo, Sku, Count };
constexpr SourceColumns<MergeColumn> kMergeColumns({2, 3, 6, 11, 17, 27, 28});
constexpr int kMergeFirstRow = 5;

// Country codes of the record master: code -> country name, from row 2.
enum class CountryColumn { Code, Name, Count };
constexpr SourceColumns<CountryColumn> kCountryColumns({2, 3});

// The record master's summary sheet, from row 2; a SKU is looked up in Sku, then ItemNo.
enum class RecordColumn { Sku, ItemNo, Spec, Description, HsCode, CountryCode, Count };
constexpr SourceColumns<RecordColumn> kRecordColumns({1, 2, 9, 10, 18, 20});

// Purchase-order detail, from row 2.
enum class PurchaseColumn { Sku, Description, Price, Unit, Count };
constexpr SourceColumns<PurchaseColumn> kPurchaseColumns({6, 7, 16, 27});
constexpr int kPurchaseFirstRow = 2;

}  // namespace

const std::vector<GenericField>& GENERIC_RECORD_FIELDS() {
  static const std::vector<GenericField> fields = {
      {&RecordEntry::description,
       {"商品中文名称", "商品名称中文", "中文翻译名", "申报品名", "商品名称", "商品上架品名"}},
      {&RecordEntry::english_name, {"商品英文名称", "英文原名", "英文商品名称"}},
      {&RecordEntry::hs_code, {"hs编码", "进口税税则号"}},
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

void reset_invalid_text_count() { t_invalid_text = 0; }
std::size_t invalid_text_count() { return t_invalid_text; }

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

std::vector<MergeItem> load_merge_items(const std::filesystem::path& merge_path) {
  xlsx::StreamReader reader(merge_path);
  std::vector<MergeItem> items;
  std::map<std::string, std::size_t> index_of;
  const auto& c = kMergeColumns;
  reader.for_each_row(
      std::size_t{0},
      valid_text([&](const xlsx::Row& row) {
        const std::string line = c.text(row, MergeColumn::Line);
        if (line.empty() || contains(line, "合计") || contains(line, "备注")) return true;
        std::string barcode = c.text(row, MergeColumn::Barcode);
        CellValue qty = as_number(c.at(row, MergeColumn::Qty));
        std::string order_no = c.text(row, MergeColumn::OrderNo);
        std::string sku = c.text(row, MergeColumn::Sku);
        if (sku.empty() || barcode.empty() || !is_number(qty)) return true;
        auto [it, inserted] = index_of.try_emplace(sku, items.size());
        if (inserted) {
          MergeItem item;
          item.sku = sku;
          item.upc = std::move(barcode);
          item.qty = add_numbers(std::int64_t{0}, qty);
          item.order_no = std::move(order_no);
          item.merge_description = c.text(row, MergeColumn::Description);
          item.merge_origin = clean_origin(c.at(row, MergeColumn::Origin));
          items.push_back(std::move(item));
          return true;
        }
        MergeItem& item = items[it->second];
        item.qty = add_numbers(item.qty, qty);
        if (!order_no.empty() && !has_order_piece(item.order_no, order_no)) {
          item.order_no = item.order_no.empty() ? order_no : item.order_no + "&" + order_no;
        }
        return true;
      }),
      c.options(kMergeFirstRow));
  return items;
}

namespace {

std::map<std::string, std::string> read_country_map(const xlsx::StreamReader& reader) {
  std::map<std::string, std::string> map;
  if (!reader.has_sheet(COUNTRY_CODE_SHEET)) return map;
  const auto& c = kCountryColumns;
  reader.for_each_row(
      COUNTRY_CODE_SHEET,
      valid_text([&](const xlsx::Row& row) {
        std::string code = c.text(row, CountryColumn::Code);
        std::string name = c.text(row, CountryColumn::Name);
        if (!code.empty() && !name.empty()) map[std::move(code)] = std::move(name);
        return true;
      }),
      c.options(2));
  return map;
}

}  // namespace

std::map<std::string, std::string> load_country_map(const std::filesystem::path& record_path) {
  xlsx::StreamReader reader(record_path);
  return read_country_map(reader);
}

namespace {

RecordLookup read_fixed_layout(const xlsx::StreamReader& reader,
                               const std::set<std::string>& target_skus) {
  RecordLookup lookup;
  std::set<std::string> wanted = target_skus;
  if (wanted.empty()) return lookup;
  const std::map<std::string, std::string> countries = read_country_map(reader);
  const auto& c = kRecordColumns;
  reader.for_each_row(
      RECORD_SUMMARY_SHEET,
      valid_text([&](const xlsx::Row& row) {
        std::string sku;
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
          entry.origin_name = found == countries.end() ? code : found->second;
        }
        wanted.erase(sku);
        lookup.emplace(std::move(sku), std::move(entry));
        return !wanted.empty();
      }),
      c.options(kRecordSummaryFirstRow));
  return lookup;
}


}  // namespace

std::string normalize_header(const CellValue& value) {
  const std::string text = as_text(value);
  std::string kept;
  kept.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = utf8::next(text, i);
    const bool drop = utf8::is_space(cp) || cp == U'*' || cp == U'（' || cp == U'）' ||
                      cp == U'(' || cp == U')' || cp == U'：' || cp == U':';
    if (!drop) kept.append(text, start, i - start);
  }
  return utf8::to_lower(kept);
}

std::optional<std::size_t> first_matching_index(const std::vector<std::string>& headers,
                                                const std::vector<std::string_view>& names) {
  std::vector<std::string> normalized;
  normalized.reserve(headers.size());
  for (const std::string& h : headers) normalized.push_back(normalize_header(h));
  for (std::string_view name : names) {
    const std::string wanted = normalize_header(std::string(name));
    for (std::size_t i = 0; i < normalized.size(); ++i) {
      if (contains(normalized[i], wanted)) return i;
    }
  }
  return std::nullopt;
}

std::string value_at(const xlsx::Row& row, std::optional<std::size_t> index) {
  if (!index) return "";
  return as_text(row.at(static_cast<int>(*index) + 1));
}

RecordLookup build_generic_record_lookup(const xlsx::StreamReader& workbook,
                                         const std::set<std::string>& target_skus) {
  RecordLookup lookup;
  std::set<std::string> wanted = target_skus;
  const std::vector<std::string>& names = workbook.sheet_names();
  std::vector<std::string> key_names;
  for (std::string_view key : GENERIC_RECORD_KEYS()) key_names.push_back(normalize_header(std::string(key)));

  for (std::size_t sheet = 0; sheet < names.size() && !wanted.empty(); ++sheet) {
    // Header row: the first of the first eight rows naming a SKU or item-number column.
    int header_row = 0;
    std::vector<std::string> headers;
    xlsx::ReadOptions head_options;
    workbook.for_each_row(
        sheet,
        valid_text([&](const xlsx::Row& row) {
          if (row.number > kGenericHeaderRows) return false;
          // Every header of the row at its column's position, sparse ones included.
          std::vector<CellValue> cells = row.values;
          for (const auto& [column, value] : row.far) {
            cells.resize(static_cast<std::size_t>(column - 1));
            cells.push_back(value);
          }
          for (const CellValue& cell : cells) {
            const std::string norm = normalize_header(cell);
            if (contains(norm, "sku") || contains(norm, "货号")) {
              header_row = row.number;
              for (const CellValue& h : cells) headers.push_back(as_text(h));
              return false;
            }
          }
          return true;
        }),
        head_options);
    if (header_row == 0) continue;

    std::vector<std::size_t> key_columns;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      const std::string norm = normalize_header(headers[i]);
      for (const std::string& key : key_names) {
        if (contains(norm, key)) {
          key_columns.push_back(i);
          break;
        }
      }
    }
    std::vector<std::pair<std::string RecordEntry::*, std::optional<std::size_t>>> field_columns;
    xlsx::ReadOptions options;
    options.first_row = header_row + 1;
    for (std::size_t c : key_columns) options.columns.push_back(static_cast<int>(c) + 1);
    for (const GenericField& field : GENERIC_RECORD_FIELDS()) {
      auto index = first_matching_index(headers, field.names);
      field_columns.emplace_back(field.field, index);
      if (index) options.columns.push_back(static_cast<int>(*index) + 1);
    }
    std::sort(options.columns.begin(), options.columns.end());
    options.columns.erase(std::unique(options.columns.begin(), options.columns.end()),
                          options.columns.end());

    workbook.for_each_row(
        sheet,
        valid_text([&](const xlsx::Row& row) {
          for (std::size_t c : key_columns) {
            std::string key = value_at(row, c);
            if (key.empty() || !wanted.count(key)) continue;
            RecordEntry entry;
            for (const auto& [field, index] : field_columns) {
              entry.*field = value_at(row, index);
            }
            if (entry.origin_name == "#N/A" || entry.origin_name == "null") {
              entry.origin_name.clear();
            }
            wanted.erase(key);
            lookup.emplace(std::move(key), std::move(entry));
            break;  // one row serves one SKU
          }
          return !wanted.empty();
        }),
        options);
  }
  return lookup;
}

RecordLookup load_record_lookup(const std::filesystem::path& record_path,
                                const std::set<std::string>& target_skus) {
  const std::uint64_t limit = generic_record_scan_max_bytes();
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

PurchaseLookup load_purchase_lookup(const std::optional<std::filesystem::path>& purchase_path) {
  PurchaseLookup lookup;
  if (!purchase_path || purchase_path->empty()) return lookup;
  xlsx::StreamReader reader(*purchase_path);
  const auto& c = kPurchaseColumns;
  reader.for_each_row(
      std::size_t{0},
      valid_text([&](const xlsx::Row& row) {
        std::string sku = c.text(row, PurchaseColumn::Sku);
        if (sku.empty()) return true;
        PurchaseEntry entry;
        entry.description = c.text(row, PurchaseColumn::Description);
        entry.price = as_number(c.at(row, PurchaseColumn::Price));
        entry.unit = c.text(row, PurchaseColumn::Unit);
        lookup[std::move(sku)] = std::move(entry);
        return true;
      }),
      c.options(kPurchaseFirstRow));
  return lookup;
}

}  // namespace tarnwick::gen
