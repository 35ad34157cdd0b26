#pragma once
// A small template-like workbook written with libxlsxwriter for the editable-workbook tests:
// merges, row heights, styles, formulas across sheets, defined names, print area and titles,
// conditional formatting, data validations, a hyperlink, a comment and an image.
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tarnwick::xlsx::testing {

// Layout of sheet "Data Sheet" (1-based rows):
//   1  A1:D1 merged title                         G1 image
//   2  Item | Qty | Price | Amount (bold)         A2 comment
//   3-6 items P1..P4: qty, price (0.00), amount =B*C    E4:E6 merged, F3 and F6 hyperlinks
//   4  height 30; 6 height 25
//   7  TOTAL | =SUM(B3:B6) | | =SUM(D3:D6)
//   8  F8 comment "Below"                       H9 image
//   9-10 A9:B10 merged "Note"
// CF on D3:D6 (=$D3>100), DV integer on B3:B6, DV list on A3:A6 (=Lists!$A$1:$A$3).
// Print area A1:D7, print titles row 2, name Totals = 'Data Sheet'!$D$7.
// Sheet "Summary": A1 ='Data Sheet'!D7, A2 =SUM('Data Sheet'!B3:B6), A3 ='Data Sheet'!B2,
//   A4 =Lists!A3, A5 ="Data Sheet!D7" (text in quotes).
// Sheet "Lists": A1..A3 x, y, z.
inline void write_rich_workbook(const std::filesystem::path& path) {
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D, 0xB4, 0x00,
      0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  std::filesystem::path png = path;
  png += ".png";
  {
    std::ofstream out(png, std::ios::binary);
    out.write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  }

  lxw_workbook* wb = workbook_new(path.string().c_str());
  if (!wb) throw std::runtime_error("cannot create " + path.string());
  lxw_worksheet* data = workbook_add_worksheet(wb, "Data Sheet");
  lxw_worksheet* summary = workbook_add_worksheet(wb, "Summary");
  lxw_worksheet* lists = workbook_add_worksheet(wb, "Lists");

  lxw_format* bold = workbook_add_format(wb);
  format_set_bold(bold);
  lxw_format* price = workbook_add_format(wb);
  format_set_num_format(price, "0.00");
  format_set_border(price, LXW_BORDER_THIN);
  lxw_format* red = workbook_add_format(wb);
  format_set_font_color(red, LXW_COLOR_RED);
  lxw_format* yellow = workbook_add_format(wb);
  format_set_bg_color(yellow, LXW_COLOR_YELLOW);

  worksheet_merge_range(data, 0, 0, 0, 3, "Title", bold);
  const char* headers[] = {"Item", "Qty", "Price", "Amount"};
  for (int c = 0; c < 4; ++c) worksheet_write_string(data, 1, c, headers[c], bold);
  for (int i = 0; i < 4; ++i) {
    int r = 2 + i;
    std::string item = "P" + std::to_string(i + 1);
    std::string row = std::to_string(r + 1);
    worksheet_write_string(data, r, 0, item.c_str(), nullptr);
    worksheet_write_number(data, r, 1, 10 * (i + 1), nullptr);
    worksheet_write_number(data, r, 2, 1.5 + i, price);
    worksheet_write_formula(data, r, 3, ("=B" + row + "*C" + row).c_str(), yellow);
  }
  worksheet_set_row(data, 3, 30, nullptr);
  worksheet_set_row(data, 5, 25, nullptr);
  worksheet_merge_range(data, 3, 4, 5, 4, "Side", nullptr);
  worksheet_write_string(data, 6, 0, "TOTAL", bold);
  worksheet_write_formula(data, 6, 1, "=SUM(B3:B6)", nullptr);
  worksheet_write_formula(data, 6, 3, "=SUM(D3:D6)", nullptr);
  worksheet_merge_range(data, 8, 0, 9, 1, "Note", nullptr);
  worksheet_write_url(data, 2, 5, "https://example.com/a", nullptr);
  worksheet_write_url(data, 5, 5, "https://example.com/b", nullptr);
  worksheet_write_comment(data, 1, 0, "Header note");
  worksheet_insert_image(data, 0, 6, png.string().c_str());
  worksheet_write_comment(data, 7, 5, "Below");
  worksheet_insert_image(data, 8, 7, png.string().c_str());

  lxw_conditional_format cf = {};
  cf.type = LXW_CONDITIONAL_TYPE_FORMULA;
  cf.value_string = const_cast<char*>("=$D3>100");
  cf.format = red;
  worksheet_conditional_format_range(data, 2, 3, 5, 3, &cf);

  lxw_data_validation qty = {};
  qty.validate = LXW_VALIDATION_TYPE_INTEGER;
  qty.criteria = LXW_VALIDATION_CRITERIA_BETWEEN;
  qty.minimum_number = 0;
  qty.maximum_number = 1000;
  worksheet_data_validation_range(data, 2, 1, 5, 1, &qty);
  lxw_data_validation item = {};
  item.validate = LXW_VALIDATION_TYPE_LIST_FORMULA;
  item.value_formula = const_cast<char*>("=Lists!$A$1:$A$3");
  worksheet_data_validation_range(data, 2, 0, 5, 0, &item);

  worksheet_print_area(data, 0, 0, 6, 3);
  worksheet_repeat_rows(data, 1, 1);
  workbook_define_name(wb, "Totals", "='Data Sheet'!$D$7");

  worksheet_write_formula(summary, 0, 0, "='Data Sheet'!D7", nullptr);
  worksheet_write_formula(summary, 1, 0, "=SUM('Data Sheet'!B3:B6)", nullptr);
  worksheet_write_formula(summary, 2, 0, "='Data Sheet'!B2", nullptr);
  worksheet_write_formula(summary, 3, 0, "=Lists!A3", nullptr);
  worksheet_write_formula(summary, 4, 0, "=\"Data Sheet!D7\"", nullptr);

  worksheet_write_string(lists, 0, 0, "x", nullptr);
  worksheet_write_string(lists, 1, 0, "y", nullptr);
  worksheet_write_string(lists, 2, 0, "z", nullptr);

  lxw_error err = workbook_close(wb);
  std::filesystem::remove(png);
  if (err != LXW_NO_ERROR) {
    throw std::runtime_error(std::string("libxlsxwriter: ") + lxw_strerror(err));
  }
}

}  // namespace tarnwick::xlsx::testing
