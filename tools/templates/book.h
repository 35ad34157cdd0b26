#pragma once
// A thin layer over libxlsxwriter for authoring the template workbooks: value-like cell
// styles with a format cache, 1-based row/column addressing, and deterministic output.
#include <xlsxwriter.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::templates {

// Font for Chinese text (carries its own Latin glyphs) and for Latin-only cells.
inline constexpr const char* CJK_FONT = "SimSun";
inline constexpr const char* LATIN_FONT = "Arial";

// Number formats used across the documents.
inline constexpr const char* FMT_TEXT = "@";
inline constexpr const char* FMT_INDEX = "0";
// Quantities show their fraction when they have one (103.5, 104).
inline constexpr const char* FMT_QTY = "General";
inline constexpr const char* FMT_PRICE = "0.00";
inline constexpr const char* FMT_AMOUNT = "#,##0.00";
inline constexpr const char* FMT_WEIGHT = "0.000";
inline constexpr const char* FMT_DATE = "yyyy-mm-dd";
// A date that shows nothing while its source cell is still empty (the reference yields 0).
inline constexpr const char* FMT_DATE_REF = "yyyy-mm-dd;;;@";
// Text that shows nothing while its source cell is still empty.
inline constexpr const char* FMT_TEXT_REF = ";;;@";

struct Style {
  std::string font = CJK_FONT;
  double size = 10;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool wrap = false;
  bool shrink = false;
  uint8_t halign = LXW_ALIGN_LEFT;
  uint8_t valign = LXW_ALIGN_VERTICAL_CENTER;
  uint8_t top = 0, bottom = 0, left = 0, right = 0;
  uint32_t fill = 0;   // RGB; 0 means no fill
  uint32_t color = 0;  // RGB font colour; 0 means automatic
  std::string num_format;

  Style latin() const { Style s = *this; s.font = LATIN_FONT; return s; }
  Style cjk() const { Style s = *this; s.font = CJK_FONT; return s; }
  Style pt(double v) const { Style s = *this; s.size = v; return s; }
  Style b() const { Style s = *this; s.bold = true; return s; }
  Style i() const { Style s = *this; s.italic = true; return s; }
  Style u() const { Style s = *this; s.underline = true; return s; }
  Style wrapped() const { Style s = *this; s.wrap = true; return s; }
  Style shrunk() const { Style s = *this; s.shrink = true; return s; }
  Style center() const { Style s = *this; s.halign = LXW_ALIGN_CENTER; return s; }
  Style right_aligned() const { Style s = *this; s.halign = LXW_ALIGN_RIGHT; return s; }
  Style top_aligned() const { Style s = *this; s.valign = LXW_ALIGN_VERTICAL_TOP; return s; }
  Style box(uint8_t style = LXW_BORDER_THIN) const {
    Style s = *this; s.top = s.bottom = s.left = s.right = style; return s;
  }
  Style with_top(uint8_t v) const { Style s = *this; s.top = v; return s; }
  Style with_bottom(uint8_t v) const { Style s = *this; s.bottom = v; return s; }
  Style with_left(uint8_t v) const { Style s = *this; s.left = v; return s; }
  Style with_right(uint8_t v) const { Style s = *this; s.right = v; return s; }
  Style filled(uint32_t rgb) const { Style s = *this; s.fill = rgb; return s; }
  Style colored(uint32_t rgb) const { Style s = *this; s.color = rgb; return s; }
  Style fmt(std::string_view f) const { Style s = *this; s.num_format = f; return s; }

  std::string key() const;
};

class Book;

// One worksheet; rows and columns are 1-based (column A is 1).
class Sheet {
 public:
  Sheet(Book& book, lxw_worksheet* ws) : book_(&book), ws_(ws) {}

  void text(int row, int col, std::string_view value, const Style& style);
  void number(int row, int col, double value, const Style& style);
  // A formula; `text_result` is the cached result of a formula that yields text (shown by
  // readers that do not recalculate), else the cached result is the number 0.
  void formula(int row, int col, const std::string& formula, const Style& style,
               const std::optional<std::string>& text_result = std::nullopt);
  void blank(int row, int col, const Style& style);
  // Styles every cell of the rectangle (no values).
  void fill_blank(int r1, int c1, int r2, int c2, const Style& style);
  void merge(int r1, int c1, int r2, int c2, std::string_view value, const Style& style);
  void merge_formula(int r1, int c1, int r2, int c2, const std::string& formula,
                     const Style& style,
                     const std::optional<std::string>& text_result = std::nullopt);
  void width(int c1, int c2, double width);
  void height(int row, double height);

  struct Page {
    bool landscape = false;
    int last_row = 1, last_col = 1;          // print area from A1
    int repeat_first = 0, repeat_last = 0;   // rows repeated on every page (0 = none)
  };
  void page_setup(const Page& page);

  lxw_worksheet* raw() { return ws_; }

 private:
  Book* book_;
  lxw_worksheet* ws_;
};

class Book {
 public:
  // Opens a workbook for writing at path; the document properties carry a fixed time so
  // that the same program always writes the same bytes.
  Book(const std::string& path, const std::string& title);
  ~Book();
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  Sheet add_sheet(const std::string& name);
  lxw_format* format(const Style& style);
  // Writes the file; throws std::runtime_error on failure.
  void close();

 private:
  lxw_workbook* wb_;
  std::map<std::string, lxw_format*> formats_;
  std::string path_;
  bool closed_ = false;
};

// Throws std::runtime_error naming what failed when a libxlsxwriter call did not succeed.
void check(lxw_error err, std::string_view what);

}  // namespace tarnwick::templates
