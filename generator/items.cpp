/*
 * Joins the merge summary with the filing records and the purchase prices into prepared items,
 * then gives per-field cell values to the populations. prepare_items reads the merge source first
 * and throws ValueError when it yields no row. It then reads the filing records for the merge SKUs
 * and the purchase lookup, gathering every reader's findings in one SourceFindings. Each merge
 * item is moved into a PreparedItem and filled by fallbacks across the three sources. Weights come
 * from gram or millilitre amounts in the spec before the filed net weight. item_value is the read
 * side: it applies display defaults and derived totals, so every population fills its cells the
 * same way.
 */
#include "generator/items.h"

#include <cmath>

#include "common/errors.h"
#include "common/utf8.h"
#include "generator/readers.h"

namespace tarnwick::gen {
namespace {

// Returns the first candidate that holds text, or a reference to a function-local static empty
// string when all are empty. Every pointer must be non-null. Callers copy the result at once, as
// with the local spec_unit in prepare_items.
const std::string& first_non_empty(std::initializer_list<const std::string*> candidates) {
  static const std::string empty;
  for (const std::string* c : candidates) {
    if (!c->empty()) return *c;
  }
  return empty;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads digits with an optional fraction ("12", "1.5") at s[i]; advances i past it.
bool read_amount(std::string_view s, std::size_t& i, double& amount) {
  const std::size_t start = i;
  std::size_t j = i;
  while (j < s.size() && is_digit(s[j])) ++j;
  // No leading digit means no amount: i and amount are left untouched.
  if (j == start) return false;
  // A fraction is taken only when a digit follows the dot, so "12." reads as 12 and leaves the dot
  // for the caller, while "1.5" is read whole.
  if (j + 1 < s.size() && s[j] == '.' && is_digit(s[j + 1])) {
    ++j;
    while (j < s.size() && is_digit(s[j])) ++j;
  }
  amount = *parse_decimal(s.substr(start, j - start));
  i = j;
  return true;
}

// Decodes one code point at a time with utf8::next, so i only lands on code-point boundaries. It
// stops before the first non-space.
void skip_space(std::string_view s, std::size_t& i) {
  while (i < s.size()) {
    std::size_t next = i;
    if (!utf8::is_space(utf8::next(s, next))) return;
    i = next;
  }
}

// Filed items without an HS code, and items without a weight: the declaration and the printed
// weight totals are incomplete.
void warn_data_gaps(const PreparedItems& prepared, Warnings& warnings) {
  // An item is listed as lacking an HS code only when it has a filing record; items with no record
  // are not reported here. Each of the three lists yields at most one warning.
  std::vector<std::string> no_hs, no_net, no_gross;
  for (const PreparedItem& item : prepared.items) {
    if (prepared.records.count(item.sku) && item.hs_code.empty()) no_hs.push_back(item.sku);
    // Net weight is judged on item_unit_weight, so a spec amount counts even when the filed net
    // weight is blank.
    if (!is_number(item_unit_weight(item))) no_net.push_back(item.sku);
    if (!is_number(item.record_gross_weight)) no_gross.push_back(item.sku);
  }
  const std::string label = "「" + std::string(RECORD_SOURCE.label) + "」";
  if (!no_hs.empty()) {
    warnings.add(RECORD_SOURCE.key, "", 0, 0,
                 label + "中 SKU " + sku_list(no_hs) + " 有备案记录但没有 HS 编码，导出的报关资料缺少 HS 编码，请核对");
  }
  if (!no_net.empty()) {
    warnings.add(RECORD_SOURCE.key, "", 0, 0,
                 label + "中 SKU " + sku_list(no_net) + " 没有净重（规格中也没有克或毫升数），导出的净重合计不完整");
  }
  if (!no_gross.empty()) {
    warnings.add(RECORD_SOURCE.key, "", 0, 0,
                 label + "中 SKU " + sku_list(no_gross) + " 没有毛重，导出的毛重合计不完整");
  }
}

}  // namespace

// With 12 SKUs the text is the first ten joined by "、" followed by " 等 12 个". Ten or fewer give
// just the joined SKUs, and an empty list gives empty text.
std::string sku_list(const std::vector<std::string>& skus) {
  constexpr std::size_t kShown = 10;
  std::string text;
  for (std::size_t i = 0; i < skus.size() && i < kShown; ++i) text += (i ? "、" : "") + skus[i];
  if (skus.size() > kShown) text += " 等 " + std::to_string(skus.size()) + " 个";
  return text;
}

CellValue normalize_decimal(const CellValue& value) { return number_or_empty(value); }

// The unit is what follows the last slash, trimmed: "500ml/瓶" gives "瓶" and "1/2/箱" gives "箱". A
// spec without a slash gives empty text.
std::string unit_from_spec(const CellValue& spec) {
  const std::string text = as_text(spec);
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) return "";
  return utf8::trim(std::string_view(text).substr(slash + 1));
}

// Sums every gram or millilitre amount in the spec as kilograms, counting a millilitre as a gram.
// For "250g*2", 250 is multiplied by 2 and adds 0.5; "100ml + 50ml" adds 0.1 and 0.05 for 0.15. A
// total of zero comes back as Empty, so item_unit_weight falls back to the filed net weight.
CellValue kg_factor_from_spec(const CellValue& spec) {
  const std::string text = as_text(spec);
  const std::string_view s = text;
  double total = 0.0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_digit(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    double amount = 0;
    read_amount(s, j, amount);
    skip_space(s, j);
    std::size_t unit_len = 0;
    for (std::string_view unit : {"ml", "mL", "ML", "g", "G"}) {
      if (s.substr(j, unit.size()) == unit) {
        unit_len = unit.size();
        break;
      }
    }
    // Without a unit the scan moves on one byte, so the remaining digits of the same number are
    // tried again. In "12 x 30g", both 12 and 2 fail, and only 30g adds 0.03.
    if (unit_len == 0) {
      ++i;  // the next start position, as a left-to-right pattern search would try
      continue;
    }
    j += unit_len;
    double multiplier = 1.0;
    std::size_t k = j;
    skip_space(s, k);
    // A multiplier counts only when a number follows the star. For "250g*", the multiplier stays 1
    // and j stays right after the unit, so the star is then scanned as ordinary text.
    if (k < s.size() && s[k] == '*') {
      ++k;
      skip_space(s, k);
      double factor = 0;
      if (read_amount(s, k, factor)) {
        multiplier = factor;
        j = k;
      }
    }
    total += amount * multiplier / 1000.0;
    // Resuming after the unit or multiplier keeps those digits from being read a second time.
    i = j;
  }
  if (total == 0.0) return Empty{};
  return total;
}

// The spec-derived factor wins when it is a nonzero number. Otherwise the filed net weight is
// returned as it is, a number or Empty.
CellValue item_unit_weight(const PreparedItem& item) {
  if (is_number(item.kg_factor) && number_of(item.kg_factor) != 0.0) return item.kg_factor;
  return item.record_net_weight;
}

// Both the unit weight and the quantity must be numbers, else the cell stays Empty. For example,
// 0.5 kg times 4 gives 2.0 before whole_to_int.
CellValue item_total_weight(const PreparedItem& item) {
  const CellValue unit = item_unit_weight(item);
  if (!is_number(unit) || !is_number(item.qty)) return Empty{};
  return whole_to_int(multiply_numbers(unit, item.qty));
}

CellValue item_total_gross_weight(const PreparedItem& item) {
  if (!is_number(item.record_gross_weight) || !is_number(item.qty)) return Empty{};
  return whole_to_int(multiply_numbers(item.record_gross_weight, item.qty));
}

PreparedItems prepare_items(const std::filesystem::path& merge_path,
                            const std::filesystem::path& record_path,
                            const std::optional<std::filesystem::path>& purchase_path) {
  MergeRead merge_read = load_merge_items(merge_path);
  // The merge summary is checked first, so the record and purchase sources are not read when it
  // has no valid row.
  if (merge_read.items.empty()) throw ValueError(merge_read.nothing_read_message);
  std::vector<MergeItem>& merge_items = merge_read.items;
  SourceFindings found = std::move(merge_read.found);
  std::set<std::string> skus;
  // Duplicate SKUs collapse in this set handed to the record reader, but each merge row still
  // becomes its own item below.
  for (const MergeItem& item : merge_items) skus.insert(item.sku);
  PreparedItems result;
  SourceRead<RecordLookup> record_read = load_record_lookup(record_path, skus);
  found.merge(record_read.found);
  result.records = std::move(record_read.data);
  SourceRead<PurchaseLookup> purchase_read = load_purchase_lookup(purchase_path);
  found.merge(purchase_read.found);
  const PurchaseLookup& purchases = purchase_read.data;

  // Empty entries are used when a SKU has no record or purchase row, so every looked-up field
  // below reads as empty text.
  static const RecordEntry no_record;
  static const PurchaseEntry no_purchase;
  result.items.reserve(merge_items.size());
  for (MergeItem& merge : merge_items) {
    auto record_it = result.records.find(merge.sku);
    const RecordEntry& record = record_it == result.records.end() ? no_record : record_it->second;
    auto purchase_it = purchases.find(merge.sku);
    const bool has_purchase = purchase_it != purchases.end();
    const PurchaseEntry& purchase = has_purchase ? purchase_it->second : no_purchase;

    PreparedItem item;
    // Moves the merge fields into the item's base part; merge_items is not read again after this
    // loop.
    static_cast<MergeItem&>(item) = std::move(merge);
    item.description =
        first_non_empty({&record.description, &item.merge_description, &purchase.description});
    item.hs_code = record.hs_code;
    item.spec = record.spec;
    item.record_origin = record.origin_name;
    const std::string spec_unit = unit_from_spec(item.spec);
    // Unit order is the part of the spec after its last slash, then the filed unit, then the
    // purchase unit.
    item.unit = first_non_empty({&spec_unit, &record.unit, &purchase.unit});
    item.brand = record.brand;
    // Left empty so item_value supplies the default brand type.
    item.brand_type = "";
    item.english_name = record.english_name;
    item.item_no = record.item_no.empty() ? item.sku : record.item_no;
    item.declaration = record.declaration;
    item.composition = record.composition;
    item.record_net_weight = normalize_decimal(record.net_weight);
    item.record_gross_weight = normalize_decimal(record.gross_weight);
    item.kg_factor = kg_factor_from_spec(item.spec);
    // A price is missing when there is no purchase row, an Empty price, or empty text. Any other
    // value, including non-numeric text, is kept as the price.
    const bool price_absent =
        !has_purchase || is_empty(purchase.price) ||
        (is_text(purchase.price) && text_of(purchase.price).empty());
    item.price = price_absent ? CellValue{} : purchase.price;
    item.price_missing = price_absent;
    result.items.push_back(std::move(item));
  }
  // Gap warnings must be added before take() moves the collected warnings out, or they would not
  // reach the result.
  warn_data_gaps(result, found.warnings);
  result.invalid_text = found.invalid_text;
  result.warnings = found.warnings.take();
  return result;
}

// Any value outside the enumerators falls through to empty text.
std::string_view field_name(Field field) {
  switch (field) {
    case Field::Index: return "index";
    case Field::Sku: return "sku";
    case Field::Upc: return "upc";
    case Field::Qty: return "qty";
    case Field::OrderNo: return "order_no";
    case Field::MergeDescription: return "merge_description";
    case Field::MergeOrigin: return "merge_origin";
    case Field::Description: return "description";
    case Field::HsCode: return "hs_code";
    case Field::Spec: return "spec";
    case Field::RecordOrigin: return "record_origin";
    case Field::Origin: return "origin";
    case Field::Unit: return "unit";
    case Field::Brand: return "brand";
    case Field::BrandType: return "brand_type";
    case Field::EnglishName: return "english_name";
    case Field::ItemNo: return "item_no";
    case Field::Declaration: return "declaration";
    case Field::Composition: return "composition";
    case Field::RecordNetWeight: return "record_net_weight";
    case Field::RecordGrossWeight: return "record_gross_weight";
    case Field::KgFactor: return "kg_factor";
    case Field::UnitWeight: return "unit_weight";
    case Field::NetWeight: return "net_weight";
    case Field::GrossWeight: return "gross_weight";
    case Field::Currency: return "currency";
    case Field::Price: return "price";
    case Field::PriceMissing: return "price_missing";
  }
  return "";
}

CellValue item_value(const PreparedItem& item, Field field) {
  // Plain members read as blank text when they hold nothing.
  const auto plain = [](const CellValue& value) {
    return is_present(value) ? value : CellValue{std::string()};
  };
  // Derived and defaulted fields come first, and the rest copy a member as it is. Missing weights
  // from UnitWeight, NetWeight and GrossWeight stay Empty, while the quantity, filed weights, kg
  // factor and price_missing turn an absent value into blank text.
  switch (field) {
    case Field::Index: throw ValueError("index field must be passed explicitly");
    case Field::Origin: return first_non_empty({&item.record_origin, &item.merge_origin});
    case Field::ItemNo: return first_non_empty({&item.item_no, &item.sku});
    case Field::UnitWeight: return item_unit_weight(item);
    case Field::NetWeight: return item_total_weight(item);
    case Field::GrossWeight: return item_total_gross_weight(item);
    case Field::Currency: return std::string("美元");
    case Field::BrandType:
      return item.brand_type.empty() ? std::string("境外品牌（其他）") : item.brand_type;
    case Field::Upc: return item.upc.empty() ? std::string("无条码") : item.upc;
    // A missing price becomes blank text, not Empty.
    case Field::Price: return item.price_missing ? CellValue{std::string()} : item.price;
    case Field::Sku: return item.sku;
    case Field::Qty: return plain(item.qty);
    case Field::OrderNo: return item.order_no;
    case Field::MergeDescription: return item.merge_description;
    case Field::MergeOrigin: return item.merge_origin;
    case Field::Description: return item.description;
    case Field::HsCode: return item.hs_code;
    case Field::Spec: return item.spec;
    case Field::RecordOrigin: return item.record_origin;
    case Field::Unit: return item.unit;
    case Field::Brand: return item.brand;
    case Field::EnglishName: return item.english_name;
    case Field::Declaration: return item.declaration;
    case Field::Composition: return item.composition;
    case Field::RecordNetWeight: return plain(item.record_net_weight);
    case Field::RecordGrossWeight: return plain(item.record_gross_weight);
    case Field::KgFactor: return plain(item.kg_factor);
    case Field::PriceMissing: return plain(item.price_missing);
  }
  // Reached only for a value outside the enumerators.
  throw ValueError("unknown item field");
}

}  // namespace tarnwick::gen
