/*
 * Implements the template-writing layer over libxlsxwriter. Book owns the lxw_workbook from
 * construction until close() or destruction, and hands out Sheet handles that point back to it.
 * Every Sheet write resolves its Style through Book::format, which caches one lxw_format per
 * distinct Style::key, so equal styles share a format. Sheet methods convert 1-based coordinates
 * with R and C and pass each libxlsxwriter result through check, so a failing call throws
 * std::runtime_error. Sheets must be written before close(), because workbook_close writes and
 * frees the workbook.
 */
#include "tools/templates/book.h"

#include <cstdio>
#include <stdexcept>

namespace tarnwick::templates {

namespace {
// 2026-12-01 00:00:00 UTC: the fixed creation time of every authored workbook.
constexpr time_t FIXED_CREATED = 1796083200;

// Converts 1-based addresses to libxlsxwriter's 0-based ones: row 1 becomes 0, and column 3 (C)
// becomes 2.
lxw_row_t R(int row) { return static_cast<lxw_row_t>(row - 1); }
lxw_col_t C(int col) { return static_cast<lxw_col_t>(col - 1); }
}  // namespace

void check(lxw_error err, std::string_view what) {
  if (err != LXW_NO_ERROR) {
    throw std::runtime_error(std::string(what) + ": " + lxw_strerror(err));
  }
}

// Every field goes into the key, so two Styles share a cached format only when all fields match.
// The five booleans print as adjacent 0/1 digits, and fill and colour print as six hex digits
// (0xF2F2F2 gives f2f2f2). num_format is appended after the buffer, so its length is not limited
// by the 256 bytes.
std::string Style::key() const {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s|%g|%d%d%d%d%d|%u|%u|%u%u%u%u|%06x|%06x|", font.c_str(), size,
                bold, italic, underline, wrap, shrink, halign, valign, top, bottom, left, right,
                static_cast<unsigned>(fill), static_cast<unsigned>(color));
  return buf + num_format;
}

Book::Book(const std::string& path, const std::string& title) : path_(path) {
  wb_ = workbook_new(path.c_str());
  if (!wb_) throw std::runtime_error("cannot create workbook " + path);
  lxw_doc_properties props{};
  // const_cast is needed because lxw_doc_properties holds non-const char pointers. title must stay
  // alive until workbook_set_properties returns.
  props.title = const_cast<char*>(title.c_str());
  props.author = const_cast<char*>("Tarnwick");
  props.company = const_cast<char*>("Tarnwick");
  props.created = FIXED_CREATED;
  check(workbook_set_properties(wb_, &props), "document properties");
}

// Releases the workbook when close() was never reached, e.g. after an exception while authoring.
// Its error code is dropped here, since a destructor cannot throw it.
Book::~Book() {
  if (!closed_ && wb_) workbook_close(wb_);
}

void Book::close() {
  // closed_ is set before check, so a close that fails and throws is not followed by a second
  // workbook_close in the destructor.
  closed_ = true;
  check(workbook_close(wb_), "writing " + path_);
}

Sheet Book::add_sheet(const std::string& name) {
  lxw_worksheet* ws = workbook_add_worksheet(wb_, name.c_str());
  if (!ws) throw std::runtime_error("cannot add sheet " + name);
  return Sheet(*this, ws);
}

// Returns the cached format for an equal style, otherwise creates one owned by the workbook, so
// repeated cells do not add a format each.
lxw_format* Book::format(const Style& s) {
  std::string k = s.key();
  if (auto it = formats_.find(k); it != formats_.end()) return it->second;
  lxw_format* f = workbook_add_format(wb_);
  format_set_font_name(f, s.font.c_str());
  // The CJK font also gets its charset and family set.
  if (s.font == CJK_FONT) {
    format_set_font_charset(f, 134);  // GB2312
    format_set_font_family(f, 3);
  }
  format_set_font_size(f, s.size);
  if (s.bold) format_set_bold(f);
  if (s.italic) format_set_italic(f);
  if (s.underline) format_set_underline(f, LXW_UNDERLINE_SINGLE);
  if (s.wrap) format_set_text_wrap(f);
  if (s.shrink) format_set_shrink(f);
  // format_set_align is called once for the horizontal value and once for the vertical, because
  // libxlsxwriter keeps them as separate properties.
  format_set_align(f, s.halign);
  format_set_align(f, s.valign);
  if (s.top) format_set_top(f, s.top);
  if (s.bottom) format_set_bottom(f, s.bottom);
  if (s.left) format_set_left(f, s.left);
  if (s.right) format_set_right(f, s.right);
  if (s.fill) {
    // The solid pattern makes the fill colour the visible cell background.
    format_set_pattern(f, LXW_PATTERN_SOLID);
    format_set_bg_color(f, s.fill);
  }
  if (s.color) format_set_font_color(f, s.color);
  if (!s.num_format.empty()) format_set_num_format(f, s.num_format.c_str());
  formats_.emplace(k, f);
  return f;
}

void Sheet::text(int row, int col, std::string_view value, const Style& style) {
  // Copied into a std::string because libxlsxwriter needs a NUL-terminated string and a
  // string_view need not end in one.
  std::string v(value);
  check(worksheet_write_string(ws_, R(row), C(col), v.c_str(), book_->format(style)),
        "write text");
}

void Sheet::number(int row, int col, double value, const Style& style) {
  check(worksheet_write_number(ws_, R(row), C(col), value, book_->format(style)),
        "write number");
}

void Sheet::formula(int row, int col, const std::string& f, const Style& style,
                    const std::optional<std::string>& text_result) {
  lxw_format* fmt = book_->format(style);
  // With text_result, the formula caches that string; otherwise worksheet_write_formula caches the
  // number 0.
  lxw_error err = text_result ? worksheet_write_formula_str(ws_, R(row), C(col), f.c_str(), fmt,
                                                            text_result->c_str())
                              : worksheet_write_formula(ws_, R(row), C(col), f.c_str(), fmt);
  check(err, "write formula " + f);
}

void Sheet::blank(int row, int col, const Style& style) {
  check(worksheet_write_blank(ws_, R(row), C(col), book_->format(style)), "write blank");
}

// Both corners are inclusive: (1,1)-(2,3) styles six cells.
void Sheet::fill_blank(int r1, int c1, int r2, int c2, const Style& style) {
  for (int r = r1; r <= r2; ++r)
    for (int c = c1; c <= c2; ++c) blank(r, c, style);
}

void Sheet::merge(int r1, int c1, int r2, int c2, std::string_view value, const Style& style) {
  std::string v(value);
  check(worksheet_merge_range(ws_, R(r1), C(c1), R(r2), C(c2), v.c_str(), book_->format(style)),
        "merge");
}

void Sheet::merge_formula(int r1, int c1, int r2, int c2, const std::string& f,
                          const Style& style, const std::optional<std::string>& text_result) {
  // worksheet_merge_range writes its value into the top-left cell. The merge therefore comes
  // first, and the formula then overwrites that cell; the reverse order would lose the formula.
  merge(r1, c1, r2, c2, "", style);
  formula(r1, c1, f, style, text_result);
}

void Sheet::width(int c1, int c2, double w) {
  check(worksheet_set_column(ws_, C(c1), C(c2), w, nullptr), "column width");
}

void Sheet::height(int row, double h) {
  check(worksheet_set_row(ws_, R(row), h, nullptr), "row height");
}

void Sheet::page_setup(const Page& p) {
  worksheet_set_paper(ws_, 9);  // A4
  if (p.landscape) worksheet_set_landscape(ws_);
  else worksheet_set_portrait(ws_);
  worksheet_set_margins(ws_, 0.4, 0.4, 0.5, 0.6);
  worksheet_center_horizontally(ws_);
  // One page wide and any number of pages tall.
  worksheet_fit_to_pages(ws_, 1, 0);
  check(worksheet_print_area(ws_, 0, 0, R(p.last_row), C(p.last_col)), "print area");
  // Repeated rows are set only when repeat_first is positive, so the default Page repeats nothing.
  if (p.repeat_first > 0) {
    check(worksheet_repeat_rows(ws_, R(p.repeat_first), R(p.repeat_last)), "repeat rows");
  }
  // Centre section in 8 pt, showing the page number and page count.
  check(worksheet_set_footer(ws_, "&C&8Page &P of &N"), "footer");
}

}  // namespace tarnwick::templates
