#pragma once
// The generator's result records: what a population returns, what the validation summary
// finds and what generate_from_files hands to its callers. Plain structs; each has one
// to_json/from_json pair that writes and reads the keys in their fixed order.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cell_value.h"
#include "common/json_text.h"

namespace tarnwick::gen {

// Something a clerk must look at: a source row that was skipped or read with a repair, a
// figure that disagrees, an output formula that could not be evaluated. JSON keys "source",
// "sheet", "row", "column", "message" in this order.
struct Warning {
  std::string source;  // "merge", "record", "purchase" or "output"
  std::string sheet;
  std::optional<int> row;             // 1-based
  std::optional<std::string> column;  // column letters
  std::string message;                // a Chinese sentence naming file, sheet, cell and action

  bool operator==(const Warning&) const = default;
};

inline constexpr std::string_view OUTPUT_WARNING_SOURCE = "output";

// Collects warnings in the order in which they are found.
class Warnings {
 public:
  void add(Warning warning) { list_.push_back(std::move(warning)); }
  // A warning on a cell (column 1-based, 0 for none) or a row (row 0 for none).
  void add(std::string_view source, std::string_view sheet, int row, int column,
           std::string message);
  // A formula of the output that could not be evaluated, named by its sheet and cell
  // (column letters and row).
  void add_output(std::string_view sheet, int row, int column, std::string message);
  void append(const std::vector<Warning>& more) { list_.insert(list_.end(), more.begin(), more.end()); }
  const std::vector<Warning>& list() const { return list_; }
  std::vector<Warning> take() { return std::move(list_); }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<Warning> list_;
};

// The figures of one summarised sheet.
struct SheetSummary {
  std::int64_t data_rows = 0;
  std::optional<int> total_row;
  CellValue total_qty = std::int64_t{0};  // a number
  std::optional<CellValue> total_value;   // a number, or none for a sheet without prices
};

struct ValidationSummary {
  std::vector<std::pair<std::string, SheetSummary>> sheets;  // in scan order
  std::vector<std::string> formula_errors;                   // "{sheet}!{cell}:{text}"
  std::vector<std::string> missing_price_skus;               // set by the pipeline
  std::vector<Warning> warnings;
};

// "items", "outputName", one total-row key per sheet in the region's sheet order,
// "missingRecordSkus", "missingPriceSkus", then "invalidTextReplaced" when invalid UTF-8 of the
// sources was replaced.
struct MissingPriceItem {
  std::string sku, name, order_no;
};

struct PopulateResult {
  std::size_t items = 0;
  std::string output_name;
  std::vector<std::pair<std::string, int>> total_rows;
  std::vector<std::string> missing_record_skus;
  std::vector<std::string> missing_price_skus;
  std::size_t invalid_text_replaced = 0;  // written only when not zero
  // The items without a price with their product name and order number, so that a clerk can
  // find them; "missingPriceItems" [{"sku", "name", "orderNo"}], written only when not empty.
  std::vector<MissingPriceItem> missing_price_items;
  // Not part of the record's JSON: the pipeline moves them into the validation summary.
  std::vector<Warning> warnings;
};

// The public form of a resolved template.
struct TemplatePayload {
  std::string id;
  std::string label;
  std::string title;
  std::string population;
};

struct GenerationResult {
  bool ok = true;
  std::string output_path;
  std::string output_name;
  TemplatePayload template_payload;
  PopulateResult populate;
  ValidationSummary validation;
};

Json to_json(const Warning& warning);
Json to_json(const SheetSummary& summary);
Json to_json(const ValidationSummary& summary);
Json to_json(const PopulateResult& result);
Json to_json(const TemplatePayload& payload);
Json to_json(const GenerationResult& result);

// Read back what to_json wrote (also reached by Json::get<T>()); a missing or mistyped key
// throws ValueError.
void from_json(const Json& json, Warning& out);
void from_json(const Json& json, SheetSummary& out);
void from_json(const Json& json, ValidationSummary& out);
void from_json(const Json& json, PopulateResult& out);
void from_json(const Json& json, TemplatePayload& out);
void from_json(const Json& json, GenerationResult& out);

}  // namespace tarnwick::gen
