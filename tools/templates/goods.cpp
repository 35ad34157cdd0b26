/*
 * Computes EAN-13 check digits and holds the fixed list of sample goods that the example workbooks
 * are written from. Each good stores its barcode without the check digit, and writers pass it
 * through ean13 when they put it in a sheet. Each good also lists the purchase orders it ships
 * under, with a quantity for each one.
 */
#include "tools/templates/goods.h"

#include <stdexcept>

namespace tarnwick::templates {

// The twelve digits are weighted 1, 3, 1, 3… from the left, and the check digit is whatever brings
// the sum up to a multiple of ten. For 490123410023 the sum is 63, so the digit is 7 and the
// result is 4901234100237. A sum that is already a multiple of ten gives 0 through the final % 10.
// Only the length is checked, so characters other than digits are not rejected.
std::string ean13(const std::string& d) {
  if (d.size() != 12) throw std::runtime_error("barcode needs 12 digits: " + d);
  int sum = 0;
  for (size_t i = 0; i < 12; ++i) sum += (d[i] - '0') * (i % 2 ? 3 : 1);
  return d + static_cast<char>('0' + (10 - sum % 10) % 10);
}

// The list is built once, on the first call, as a function-local static and returned by reference,
// so every caller sees the same vector. Since C++11 that initialisation is thread-safe. Some goods
// ship under two purchase orders, and one good has no price.
const std::vector<Good>& sample_goods() {
  static const std::vector<Good> goods{
      {"JP100231", "490123410023", "樱花屋牛奶巧克力 120g", "Sakuraya Milk Chocolate 120g",
       "樱花屋", "日本", "116", "120g/盒", "1806320000", "HB2026-0231", "盒", 2.35, 0.12,
       {{"PO20261201001", 120}, {"PO20261201002", 60}}},
      {"JP100452", "490765432109", "柔肌日用卫生巾 25cm 20片", "Roujii Day Sanitary Pads 25cm 20pcs",
       "柔肌", "日本", "116", "20片/包", "9619001000", "HB2026-0452", "包", 1.80, 0.16,
       {{"PO20261201001", 200}}},
      {"KR200118", "880123450011", "雪岭紫吕洗发水 550ml", "Seolryeong Purple Shampoo 550ml",
       "雪岭", "韩国", "133", "550ml/瓶", "3305100000", "HB2026-1118", "瓶", 6.90, 0.58,
       {{"PO20261201001", 96}}},
      {"AU300087", "930060123456", "南岬钙+维生素D片 150片", "Southcape Calcium + Vitamin D 150 Tablets",
       "南岬", "澳大利亚", "601", "150片/瓶", "2106909090", "HB2026-3087", "瓶", 8.50, 0.31,
       {{"PO20261201002", 60}}},
      {"NZ400016", "942101234567", "牧原婴儿配方奶粉1段 900g", "Muyuan Infant Formula Stage 1 900g",
       "牧原", "新西兰", "609", "900g/罐", "1901101000", "HB2026-4016", "罐", 21.40, 0.90,
       {{"PO20261201002", 48}}},
      {"DE500342", "400638133393", "碧泉玻尿酸精华安瓶 7ml*7支", "Bisquelle Hyaluronic Ampoules 7ml x 7",
       "碧泉", "德国", "304", "7ml*7/盒", "3304990099", "HB2026-5342", "盒", std::nullopt, 0.06,
       {{"PO20261201003", 36}}},
      {"US600075", "007431234567", "北湖深海鱼油软胶囊 1000mg 120粒", "Northlake Fish Oil 1000mg 120 Softgels",
       "北湖", "美国", "502", "120粒/瓶", "2106909090", "HB2026-6075", "瓶", 9.75, 0.21,
       {{"PO20261201003", 72}}},
      {"FR700019", "376012345601", "山谷果园草莓果酱 250g*6", "Vallee Verger Strawberry Jam 250g x 6",
       "山谷果园", "法国", "305", "250g*6/盒", "2007999000", "HB2026-7019", "盒", 12.60, 1.50,
       {{"PO20261201003", 24}}},
      {"CA800031", "006263930512", "枫林纯枫糖浆 250ml", "Maplewood Pure Maple Syrup 250ml",
       "枫林", "加拿大", "501", "250ml/瓶", "1702200000", "HB2026-8031", "瓶", 7.20, 0.33,
       {{"PO20261201002", 40}}},
  };
  return goods;
}

}  // namespace tarnwick::templates
