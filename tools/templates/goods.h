#pragma once
// The made-up goods of the sample source workbooks; the Shanghai remark map names some of
// their SKUs.
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::templates {

struct Shipment {
  std::string order_no;
  int qty;
};

struct Good {
  std::string sku;
  std::string barcode12;    // EAN-13 without its check digit
  std::string name;         // Chinese description
  std::string english;
  std::string brand;
  std::string country;      // Chinese country name
  std::string country_code; // customs country code
  std::string spec;
  std::string hs_code;
  std::string item_no;      // filing item number
  std::string unit;
  std::optional<double> price;  // USD; none = not yet priced
  double net_kg;            // per unit
  std::vector<Shipment> lines;
};

const std::vector<Good>& sample_goods();
// The 13-digit barcode with its check digit.
std::string ean13(const std::string& first12);

}  // namespace tarnwick::templates
