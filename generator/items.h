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
#include "generator/results.h"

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
  std::size_t invalid_text = 0;  // invalid UTF-8 bytes of the sources, replaced by U+FFFD
  std::vector<Warning> warnings;  // what the readers skipped or repaired, and gaps in the data
};

// SKUs joined for a message: the first ten and the count of all when there are more.
std::string sku_list(const std::vector<std::string>& skus);

// Joins the three sources; purchase may be absent (every price then missing).
// Throws ValueError "合并单未读到有效明细行：..." (with the sheet, rows and columns read and the
// likely cause) when the merge summary has no valid row.
PreparedItems prepare_items(const std::filesystem::path& merge_path,
                            const std::filesystem::path& record_path,
                            const std::optional<std::filesystem::path>& purchase_path);

// What a column of an item row holds. The derived fields (origin, weights, currency, the brand
// type and barcode defaults, price) apply the fallbacks of the populations; Index stands for
// the running number of the item, which the caller supplies.
enum class Field {
  Index,
  Sku,
  Upc,  // the barcode, "无条码" when there is none
  Qty,
  OrderNo,
  MergeDescription,
  MergeOrigin,
  Description,
  HsCode,
  Spec,
  RecordOrigin,
  Origin,  // the filed origin, else the merge summary's
  Unit,
  Brand,
  BrandType,
  EnglishName,
  ItemNo,
  Declaration,
  Composition,
  RecordNetWeight,
  RecordGrossWeight,
  KgFactor,
  UnitWeight,
  NetWeight,    // unit weight x quantity
  GrossWeight,  // filed gross weight x quantity
  Currency,
  Price,  // blank text when missing
  PriceMissing,
};

// The field's name in layout listings ("sku", "net_weight").
std::string_view field_name(Field field);

// The value of a field as it goes into a cell: text, number or Empty.
// Throws ValueError "index field must be passed explicitly" for Field::Index.
CellValue item_value(const PreparedItem& item, Field field);

CellValue normalize_decimal(const CellValue& value);
std::string unit_from_spec(const CellValue& spec);
CellValue kg_factor_from_spec(const CellValue& spec);
CellValue item_unit_weight(const PreparedItem& item);
CellValue item_total_weight(const PreparedItem& item);
CellValue item_total_gross_weight(const PreparedItem& item);

}  // namespace tarnwick::gen
