#include "generator/items.h"

#include <cmath>

#include "common/errors.h"
#include "common/utf8.h"
#include "generator/readers.h"

namespace tarnwick::gen {
namespace {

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
  if (j == start) return false;
  if (j + 1 < s.size() && s[j] == '.' && is_digit(s[j + 1])) {
    ++j;
    while (j < s.size() && is_digit(s[j])) ++j;
  }
  amount = *parse_decimal(s.substr(start, j - start));
  i = j;
  return true;
}

void skip_space(std::string_view s, std::size_t& i) {
  while (i < s.size()) {
    std::size_t next = i;
    if (!utf8::is_space(utf8::next(s, next))) return;
    i = next;
  }
}

}  // namespace

CellValue normalize_decimal(const CellValue& value) { return number_or_empty(value); }

std::string unit_from_spec(const CellValue& spec) {
  const std::string text = as_text(spec);
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) return "";
  return utf8::trim(std::string_view(text).substr(slash + 1));
}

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
    if (unit_len == 0) {
      ++i;  // the next start position, as a left-to-right pattern search would try
      continue;
    }
    j += unit_len;
    double multiplier = 1.0;
    std::size_t k = j;
    skip_space(s, k);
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
    i = j;
  }
  if (total == 0.0) return Empty{};
  return total;
}

CellValue item_unit_weight(const PreparedItem& item) {
  if (is_number(item.kg_factor) && number_of(item.kg_factor) != 0.0) return item.kg_factor;
  return item.record_net_weight;
}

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
  std::vector<MergeItem> merge_items = load_merge_items(merge_path);
  if (merge_items.empty()) throw ValueError("合并单未读到有效明细行");
  std::set<std::string> skus;
  for (const MergeItem& item : merge_items) skus.insert(item.sku);
  PreparedItems result;
  result.records = load_record_lookup(record_path, skus);
  const PurchaseLookup purchases = load_purchase_lookup(purchase_path);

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
    static_cast<MergeItem&>(item) = std::move(merge);
    item.description =
        first_non_empty({&record.description, &item.merge_description, &purchase.description});
    item.hs_code = record.hs_code;
    item.spec = record.spec;
    item.record_origin = record.origin_name;
    const std::string spec_unit = unit_from_spec(item.spec);
    item.unit = first_non_empty({&spec_unit, &record.unit, &purchase.unit});
    item.brand = record.brand;
    item.brand_type = "";
    item.english_name = record.english_name;
    item.item_no = record.item_no.empty() ? item.sku : record.item_no;
    item.declaration = record.declaration;
    item.composition = record.composition;
    item.record_net_weight = normalize_decimal(record.net_weight);
    item.record_gross_weight = normalize_decimal(record.gross_weight);
    item.kg_factor = kg_factor_from_spec(item.spec);
    const bool price_absent =
        !has_purchase || is_empty(purchase.price) ||
        (is_text(purchase.price) && text_of(purchase.price).empty());
    item.price = price_absent ? CellValue{} : purchase.price;
    item.price_missing = price_absent;
    result.items.push_back(std::move(item));
  }
  return result;
}

CellValue item_value(const PreparedItem& item, std::string_view field) {
  if (field == "index") throw ValueError("index field must be passed explicitly");
  if (field == "origin") return first_non_empty({&item.record_origin, &item.merge_origin});
  if (field == "item_no") return first_non_empty({&item.item_no, &item.sku});
  if (field == "unit_weight") return item_unit_weight(item);
  if (field == "net_weight") return item_total_weight(item);
  if (field == "gross_weight") return item_total_gross_weight(item);
  if (field == "currency") return std::string("美元");
  if (field == "brand_type") {
    return item.brand_type.empty() ? std::string("境外品牌（其他）") : item.brand_type;
  }
  if (field == "upc") return item.upc.empty() ? std::string("无条码") : item.upc;
  if (field == "price") return item.price_missing ? CellValue{std::string()} : item.price;

  CellValue value;
  if (field == "sku") value = item.sku;
  else if (field == "qty") value = item.qty;
  else if (field == "order_no") value = item.order_no;
  else if (field == "merge_description") value = item.merge_description;
  else if (field == "merge_origin") value = item.merge_origin;
  else if (field == "description") value = item.description;
  else if (field == "hs_code") value = item.hs_code;
  else if (field == "spec") value = item.spec;
  else if (field == "record_origin") value = item.record_origin;
  else if (field == "unit") value = item.unit;
  else if (field == "brand") value = item.brand;
  else if (field == "english_name") value = item.english_name;
  else if (field == "declaration") value = item.declaration;
  else if (field == "composition") value = item.composition;
  else if (field == "record_net_weight") value = item.record_net_weight;
  else if (field == "record_gross_weight") value = item.record_gross_weight;
  else if (field == "kg_factor") value = item.kg_factor;
  else if (field == "price_missing") value = item.price_missing;
  if (!is_present(value)) return std::string();
  return value;
}

}  // namespace tarnwick::gen
