/*
 * Turns the generator's result records into JSON and reads them back. A few helpers fetch one
 * member of an object and check its type, throwing ValueError that names the key on the first
 * mismatch, so every reader stops at the first bad key. Warnings::add turns 1-based numbers into
 * optional row and column fields. Each to_json writes its keys in a fixed order. The matching
 * from_json reads them back, and the PopulateResult reader uses that order to find the total-row
 * keys, which have no fixed names.
 */
#include "generator/results.h"

#include "common/errors.h"
#include "xlsx/cellref.h"

namespace tarnwick::gen {
namespace {

// Throws both for a value that is not an object and for an absent key, so a caller can take the
// returned reference without further checks.
const Json& member(const Json& json, std::string_view key) {
  if (!json.is_object()) throw ValueError("expected an object with \"" + std::string(key) + "\"");
  const auto found = json.find(key);
  if (found == json.end()) throw ValueError("missing \"" + std::string(key) + "\"");
  return *found;
}

std::string text_member(const Json& json, std::string_view key) {
  const Json& value = member(json, key);
  if (!value.is_string()) throw ValueError("\"" + std::string(key) + "\" is not text");
  return value.get<std::string>();
}

std::int64_t integer_member(const Json& json, std::string_view key) {
  const Json& value = member(json, key);
  if (!value.is_number_integer()) throw ValueError("\"" + std::string(key) + "\" is not an integer");
  return value.get<std::int64_t>();
}

// A null member gives nullopt, and any other value must be an integer. An absent key still throws,
// because member is asked first.
std::optional<std::int64_t> optional_integer(const Json& json, std::string_view key) {
  if (member(json, key).is_null()) return std::nullopt;
  return integer_member(json, key);
}

std::vector<std::string> texts_member(const Json& json, std::string_view key) {
  const Json& value = member(json, key);
  if (!value.is_array()) throw ValueError("\"" + std::string(key) + "\" is not a list");
  std::vector<std::string> texts;
  for (const Json& item : value) {
    if (!item.is_string()) throw ValueError("\"" + std::string(key) + "\" holds a non-text entry");
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

// After whole_to_int, an int64 is written as a JSON integer and a double as a JSON number. Any
// other cell value, such as text or an empty cell, becomes null.
Json number_json(const CellValue& value) {
  const CellValue n = whole_to_int(value);
  if (is_int(n)) return std::get<std::int64_t>(n);
  if (is_double(n)) return std::get<double>(n);
  return nullptr;
}

// Keeps the kind that number_json wrote: a JSON integer comes back as int64 and any other number
// as double, so an integer total does not return as 3.0.
CellValue number_from(const Json& json, std::string_view key) {
  const Json& value = member(json, key);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number()) return value.get<double>();
  throw ValueError("\"" + std::string(key) + "\" is not a number");
}

Json texts_json(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const std::string& text : texts) list.push_back(text);
  return list;
}

// The key that ends the run of total-row keys when a PopulateResult is read back. It is shared so
// that the writer and the reader cannot drift apart.
constexpr std::string_view kMissingRecordKey = "missingRecordSkus";

}  // namespace

// A row or column of 0 or less leaves the optional empty, so to_json writes null for it. A
// positive column is stored as letters, for example 28 as "AB".
void Warnings::add(std::string_view source, std::string_view sheet, int row, int column,
                   std::string message) {
  Warning warning;
  warning.source = source;
  warning.sheet = sheet;
  if (row > 0) warning.row = row;
  if (column > 0) warning.column = xlsx::column_letter(column);
  warning.message = std::move(message);
  list_.push_back(std::move(warning));
}

void Warnings::add_output(std::string_view sheet, int row, int column, std::string message) {
  add(OUTPUT_WARNING_SOURCE, sheet, row, column, std::move(message));
}

Json to_json(const Warning& warning) {
  Json json = Json::object();
  json["source"] = warning.source;
  json["sheet"] = warning.sheet;
  json["row"] = warning.row ? Json(*warning.row) : Json();
  json["column"] = warning.column ? Json(*warning.column) : Json();
  json["message"] = warning.message;
  return json;
}

Json to_json(const SheetSummary& summary) {
  Json json = Json::object();
  json["dataRows"] = summary.data_rows;
  json["totalRow"] = summary.total_row ? Json(*summary.total_row) : Json();
  json["totalQty"] = number_json(summary.total_qty);
  // No total value (a sheet without prices) is written as null, not as 0. The reader keeps that
  // difference.
  json["totalValue"] = summary.total_value ? number_json(*summary.total_value) : Json();
  return json;
}

Json to_json(const ValidationSummary& summary) {
  Json sheets = Json::object();
  for (const auto& [name, sheet] : summary.sheets) sheets[name] = to_json(sheet);
  Json warnings = Json::array();
  for (const Warning& warning : summary.warnings) warnings.push_back(to_json(warning));
  Json json = Json::object();
  json["sheets"] = std::move(sheets);
  json["formulaErrors"] = texts_json(summary.formula_errors);
  json["missingPriceSkus"] = texts_json(summary.missing_price_skus);
  // Derived from the list on every write and never read back.
  json["missingPriceCount"] = summary.missing_price_skus.size();
  json["warnings"] = std::move(warnings);
  return json;
}

Json to_json(const PopulateResult& result) {
  Json json = Json::object();
  json["items"] = result.items;
  json["outputName"] = result.output_name;
  // Each sheet's total row becomes a top-level key named by its result key. The keys come in
  // region order and sit between "outputName" and "missingRecordSkus", which is where the reader
  // looks for them.
  for (const auto& [key, row] : result.total_rows) json[key] = row;
  json[kMissingRecordKey] = texts_json(result.missing_record_skus);
  json["missingPriceSkus"] = texts_json(result.missing_price_skus);
  // Only a run that met invalid UTF-8 in its sources says how much was replaced.
  if (result.invalid_text_replaced > 0) json["invalidTextReplaced"] = result.invalid_text_replaced;
  // Left out entirely when empty, so older readers and stored results without the key look the
  // same.
  if (!result.missing_price_items.empty()) {
    Json items = Json::array();
    for (const MissingPriceItem& item : result.missing_price_items) {
      Json entry = Json::object();
      entry["sku"] = item.sku;
      entry["name"] = item.name;
      entry["orderNo"] = item.order_no;
      items.push_back(std::move(entry));
    }
    json["missingPriceItems"] = std::move(items);
  }
  return json;
}

Json to_json(const TemplatePayload& payload) {
  Json json = Json::object();
  json["id"] = payload.id;
  json["label"] = payload.label;
  json["title"] = payload.title;
  json["population"] = payload.population;
  return json;
}

Json to_json(const GenerationResult& result) {
  Json json = Json::object();
  json["ok"] = result.ok;
  json["outputPath"] = result.output_path;
  json["outputName"] = result.output_name;
  json["template"] = to_json(result.template_payload);
  json["populate"] = to_json(result.populate);
  json["validation"] = to_json(result.validation);
  return json;
}

void from_json(const Json& json, Warning& out) {
  out.source = text_member(json, "source");
  out.sheet = text_member(json, "sheet");
  const std::optional<std::int64_t> row = optional_integer(json, "row");
  // The stored integer is narrowed to int, the type the struct holds.
  out.row = row ? std::optional<int>(static_cast<int>(*row)) : std::nullopt;
  // Null means no column. Any other value must be text, or text_member throws.
  out.column = member(json, "column").is_null() ? std::nullopt
                                                : std::optional<std::string>(text_member(json, "column"));
  out.message = text_member(json, "message");
}

void from_json(const Json& json, SheetSummary& out) {
  out.data_rows = integer_member(json, "dataRows");
  const std::optional<std::int64_t> total_row = optional_integer(json, "totalRow");
  out.total_row = total_row ? std::optional<int>(static_cast<int>(*total_row)) : std::nullopt;
  out.total_qty = number_from(json, "totalQty");
  out.total_value = member(json, "totalValue").is_null()
                        ? std::nullopt
                        : std::optional<CellValue>(number_from(json, "totalValue"));
}

void from_json(const Json& json, ValidationSummary& out) {
  // Reset first, so sheets and warnings left in `out` by an earlier use are not added to.
  out = ValidationSummary{};
  const Json& sheets = member(json, "sheets");
  if (!sheets.is_object()) throw ValueError("\"sheets\" is not an object");
  // Sheets come back in the object's iteration order. Each one is read through Json::get, which
  // reaches the SheetSummary from_json.
  for (const auto& [name, sheet] : sheets.items()) {
    out.sheets.emplace_back(name, sheet.get<SheetSummary>());
  }
  out.formula_errors = texts_member(json, "formulaErrors");
  out.missing_price_skus = texts_member(json, "missingPriceSkus");
  // Results stored before warnings existed have none.
  if (json.contains("warnings")) {
    const Json& warnings = member(json, "warnings");
    if (!warnings.is_array()) throw ValueError("\"warnings\" is not a list");
    for (const Json& warning : warnings) out.warnings.push_back(warning.get<Warning>());
  }
}

void from_json(const Json& json, PopulateResult& out) {
  // Reset, so total_rows and the lists start empty before anything is appended.
  out = PopulateResult{};
  out.items = static_cast<std::size_t>(integer_member(json, "items"));
  out.output_name = text_member(json, "outputName");
  // The total-row keys stand between "outputName" and "missingRecordSkus".
  bool in_rows = false;
  // Every key after "outputName" and before "missingRecordSkus" becomes a total row and must hold
  // an integer. For keys items, outputName, a, b, missingRecordSkus, the rows are a and b. The
  // break comes first and in_rows is set last, so neither bounding key is taken. The rows come
  // back only if the object iterates its keys in the order to_json wrote them.
  for (const auto& [key, value] : json.items()) {
    if (key == kMissingRecordKey) break;
    if (in_rows) out.total_rows.emplace_back(key, static_cast<int>(integer_member(json, key)));
    if (key == "outputName") in_rows = true;
  }
  out.missing_record_skus = texts_member(json, kMissingRecordKey);
  out.missing_price_skus = texts_member(json, "missingPriceSkus");
  // An absent key keeps the reset value 0, matching the writer, which leaves the key out at 0.
  if (json.contains("invalidTextReplaced")) {
    out.invalid_text_replaced = static_cast<std::size_t>(integer_member(json, "invalidTextReplaced"));
  }
  // Unlike the other keys, an absent list, or a value that is not a list, is skipped rather than
  // refused. Each entry present must still hold the three text members.
  if (const auto items = json.find("missingPriceItems"); items != json.end() && items->is_array()) {
    for (const Json& entry : *items) {
      out.missing_price_items.push_back({text_member(entry, "sku"), text_member(entry, "name"),
                                         text_member(entry, "orderNo")});
    }
  }
}

void from_json(const Json& json, TemplatePayload& out) {
  out.id = text_member(json, "id");
  out.label = text_member(json, "label");
  out.title = text_member(json, "title");
  out.population = text_member(json, "population");
}

void from_json(const Json& json, GenerationResult& out) {
  // "ok" must be a JSON boolean; 0 or "true" is refused.
  const Json& ok = member(json, "ok");
  if (!ok.is_boolean()) throw ValueError("\"ok\" is not a boolean");
  out.ok = ok.get<bool>();
  out.output_path = text_member(json, "outputPath");
  out.output_name = text_member(json, "outputName");
  // The nested records are read through Json::get, which reaches the from_json overloads above, so
  // an error deep inside still throws ValueError.
  out.template_payload = member(json, "template").get<TemplatePayload>();
  out.populate = member(json, "populate").get<PopulateResult>();
  out.validation = member(json, "validation").get<ValidationSummary>();
}

}  // namespace tarnwick::gen
