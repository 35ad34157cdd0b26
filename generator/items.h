#pragma once
// Source records and prepared items: what the three source readers produce and what every
// population writes.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/cell_value.h"

namespace tarnwick::gen {

// One SKU of the merge summary.
struct MergeItem {
  std::string sku;
  std::string upc;
  CellValue qty = std::int64_t{0};  // integer or double
  std::string order_no;
  std::string merge_description;
  std::string merge_origin;
};

// Customs filing data of one SKU (all text, possibly empty).
struct RecordEntry {
  std::string description, english_name, hs_code, spec, origin_name, unit, brand, item_no, upc,
      net_weight, gross_weight, declaration, composition;
};

struct PurchaseEntry {
  std::string description;
  CellValue price;  // as_number of the price cell: number, Empty, or the value unchanged
  std::string unit;
};

using RecordLookup = std::map<std::string, RecordEntry>;
using PurchaseLookup = std::map<std::string, PurchaseEntry>;

// A merge item joined with its record and purchase data.
struct PreparedItem : MergeItem {
  std::string description, hs_code, spec, record_origin, unit, brand, brand_type, english_name,
      item_no, declaration, composition;
  CellValue record_net_weight;    // number or Empty
  CellValue record_gross_weight;  // number or Empty
  CellValue kg_factor;            // number or Empty
  CellValue price;                // number, text or Empty
  bool price_missing = true;
};

struct PreparedItems {
  std::vector<PreparedItem> items;
  RecordLookup records;
};

// Joins the three sources; purchase may be absent (every price then missing).
// Throws ValueError "合并单未读到有效明细行" when the merge summary has no valid row.
PreparedItems prepare_items(const std::filesystem::path& merge_path,
                            const std::filesystem::path& record_path,
                            const std::optional<std::filesystem::path>& purchase_path);

// The value of a field as it goes into a cell: text, number or Empty.
// Throws ValueError "index field must be passed explicitly" for "index".
CellValue item_value(const PreparedItem& item, std::string_view field);

CellValue normalize_decimal(const CellValue& value);
std::string unit_from_spec(const CellValue& spec);
CellValue kg_factor_from_spec(const CellValue& spec);
CellValue item_unit_weight(const PreparedItem& item);
CellValue item_total_weight(const PreparedItem& item);
CellValue item_total_gross_weight(const PreparedItem& item);

}  // namespace tarnwick::gen
