// Worksheet parts: a row/cell index over the sheet's DOM, cell values, styles, merged ranges
// and row insertion.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "common/errors.h"
#include "xlsx/formula_shift.h"
#include "xlsx/workbook_impl.h"
#include "xlsx/xml_part.h"

namespace tarnwick::xlsx {

using detail::RowEntry;

namespace {

const char* const kWorksheetOrder[] = {
    "sheetPr",         "dimension",       "sheetViews",     "sheetFormatPr",
    "cols",            "sheetData",       "sheetCalcPr",    "sheetProtection",
    "protectedRanges", "scenarios",       "autoFilter",     "sortState",
    "dataConsolidate", "customSheetViews", "mergeCells",    "phoneticPr",
    "conditionalFormatting", "dataValidations", "hyperlinks", "printOptions",
    "pageMargins",     "pageSetup",       "headerFooter",   "rowBreaks",
    "colBreaks",       "customProperties", "cellWatches",   "ignoredErrors",
    "smartTags",       "drawing",         "legacyDrawing",  "legacyDrawingHF",
    "drawingHF",       "picture",         "oleObjects",     "controls",
    "webPublishItems", "tableParts",      "extLst"};

bool truthy(pugi::xml_attribute a) {
  std::string_view v = a.value();
  return v == "1" || v == "true";
}

std::uint32_t u32_attr(pugi::xml_attribute a) {
  std::uint32_t v = 0;
  std::string_view s = a.value();
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Concatenated text of a string item (<si> or <is>): its <t> and the <t> of its runs;
// phonetic runs are not part of the value.
std::string item_text(pugi::xml_node item, const std::string& p) {
  std::string out;
  std::string t = p + "t", r = p + "r";
  for (pugi::xml_node n = item.first_child(); n; n = n.next_sibling()) {
    if (t == n.name()) out += n.text().get();
    else if (r == n.name()) out += n.child(t.c_str()).text().get();
  }
  return detail::decode_ooxml_text(out);
}

CellValue parse_number(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  if (v.empty()) return Empty{};
  bool integral = v.size() <= 18;
  for (std::size_t i = 0; i < v.size() && integral; ++i) {
    char c = v[i];
    if (!(std::isdigit(static_cast<unsigned char>(c)) || (i == 0 && c == '-' && v.size() > 1))) {
      integral = false;
    }
  }
  if (integral) {
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && ptr == v.data() + v.size()) return n;
  }
  double d = 0;
  const char* begin = v.data();
  if (!v.empty() && v.front() == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, v.data() + v.size(), d);
  if (ec == std::errc() && ptr == v.data() + v.size()) return d;
  return std::string(v);
}

// "2024-03-05T10:20:30" (t="d" cells).
std::optional<DateTime> parse_iso_datetime(std::string_view s) {
  DateTime dt;
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return ec == std::errc() && p == s.data() + pos + len;
  };
  if (!num(0, 4, dt.year) || s.size() < 10 || s[4] != '-' || !num(5, 2, dt.month) ||
      s[7] != '-' || !num(8, 2, dt.day)) {
    return std::nullopt;
  }
  if (s.size() >= 19 && s[10] == 'T') {
    if (!num(11, 2, dt.hour) || !num(14, 2, dt.minute) || !num(17, 2, dt.second)) {
      return std::nullopt;
    }
  }
  return dt;
}

std::string number_text(double d) {
  if (!std::isfinite(d)) throw ValueError("cannot store a non-finite number in a cell");
  return format_double_shortest(d);
}

void strip_value(pugi::xml_node c, const std::string& p) {
  for (const char* name : {"f", "v", "is"}) {
    std::string full = p + name;
    while (c.remove_child(full.c_str())) {
    }
  }
  for (const char* a : {"t", "cm", "vm"}) c.remove_attribute(a);
}

bool needs_preserve(std::string_view s) {
  if (s.empty()) return false;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  return ws(s.front()) || ws(s.back()) || s.find('\n') != std::string_view::npos;
}

// Parses "N" of a row's r attribute.
int parse_row_number(std::string_view s) {
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n < 1 || n > kMaxRows) return 0;
  return n;
}

}  // namespace

// ---- loading ------------------------------------------------------------------------------

void Worksheet::Impl::load(OpenMode mode) {
  root = doc->document_element();
  p = detail::prefix_of(root);
  sheet_data = root.child(el("sheetData").c_str());

  for (pugi::xml_node col : detail::children_named(root.child(el("cols").c_str()), el("col"))) {
    std::uint32_t style = u32_attr(col.attribute("style"));
    if (style == 0) continue;
    detail::ColumnStyle cs;
    cs.first = static_cast<int>(u32_attr(col.attribute("min")));
    cs.last = static_cast<int>(u32_attr(col.attribute("max")));
    cs.style = style;
    column_styles.push_back(cs);
  }
  for (pugi::xml_node m :
       detail::children_named(root.child(el("mergeCells").c_str()), el("mergeCell"))) {
    try {
      merges.push_back(parse_range(m.attribute("ref").value()));
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error("Bad merged range in " + part + ": " + e.what());
    }
  }
  if (!sheet_data) return;

  struct SharedMaster {
    int row, column;
    std::string text;
  };
  struct SharedUse {
    pugi::xml_node f;
    int row, column;
    std::string si;
  };
  std::map<std::string, SharedMaster> masters;
  std::vector<SharedUse> uses;

  const std::string row_name = el("row"), cell_name = el("c"), f_name = el("f");
  int prev_row = 0;
  bool rows_sorted = true;
  for (pugi::xml_node rn = sheet_data.child(row_name.c_str()); rn;
       rn = rn.next_sibling(row_name.c_str())) {
    int r;
    if (pugi::xml_attribute ra = rn.attribute("r")) {
      r = parse_row_number(ra.value());
      if (r == 0) {
        throw std::runtime_error("Bad row number \"" + std::string(ra.value()) + "\" in " + part);
      }
    } else {
      r = prev_row + 1;
      if (r > kMaxRows) throw std::runtime_error("Too many rows in " + part);
      rn.append_attribute("r").set_value(r);
    }
    if (rows.count(r)) {
      throw std::runtime_error("Row " + std::to_string(r) + " appears twice in " + part);
    }
    if (r < prev_row) rows_sorted = false;
    prev_row = r;
    RowEntry entry{rn, {}};
    int prev_col = 0;
    bool cells_sorted = true;
    for (pugi::xml_node c = rn.child(cell_name.c_str()); c;
         c = c.next_sibling(cell_name.c_str())) {
      int col;
      if (pugi::xml_attribute ca = c.attribute("r")) {
        CellRef ref;
        try {
          ref = parse_cell_ref(ca.value());
        } catch (const std::invalid_argument&) {
          throw std::runtime_error("Bad cell reference \"" + std::string(ca.value()) + "\" in " +
                                   part);
        }
        if (ref.row != r) {
          throw std::runtime_error("Cell " + std::string(ca.value()) + " lies outside its row " +
                                   std::to_string(r) + " in " + part);
        }
        col = ref.column;
      } else {
        col = prev_col + 1;
        if (col > kMaxColumns) throw std::runtime_error("Too many cells in a row of " + part);
        c.append_attribute("r").set_value(cell_ref(r, col).c_str());
      }
      if (entry.cells.count(col)) {
        throw std::runtime_error("Cell " + cell_ref(r, col) + " appears twice in " + part);
      }
      if (col < prev_col) cells_sorted = false;
      prev_col = col;
      entry.cells.emplace(col, c);
      if (mode == OpenMode::Edit) {
        pugi::xml_node f = c.child(f_name.c_str());
        if (f && std::string_view(f.attribute("t").value()) == "shared") {
          std::string si = f.attribute("si").value();
          std::string text = f.text().get();
          if (!text.empty() && f.attribute("ref")) {
            masters[si] = {r, col, text};
            f.remove_attribute("t");
            f.remove_attribute("ref");
            f.remove_attribute("si");
          } else {
            uses.push_back({f, r, col, si});
          }
        }
      }
    }
    if (!cells_sorted) {
      for (auto& [col, c] : entry.cells) rn.append_move(c);
    }
    rows.emplace(r, std::move(entry));
  }
  if (!rows_sorted) {
    for (auto& [r, e] : rows) sheet_data.append_move(e.node);
  }
  // Shared formulas become one formula per cell, so that every cell can be edited and
  // shifted on its own.
  for (SharedUse& u : uses) {
    auto it = masters.find(u.si);
    if (it == masters.end()) continue;
    std::string text = formula::shift_relative(it->second.text, u.row - it->second.row,
                                               u.column - it->second.column);
    u.f.remove_attribute("t");
    u.f.remove_attribute("ref");
    u.f.remove_attribute("si");
    u.f.text().set(text.c_str());
  }
}

// ---- lookup helpers -----------------------------------------------------------------------

pugi::xml_node Worksheet::Impl::find_cell(int row, int column) const {
  auto it = rows.find(row);
  if (it == rows.end()) return {};
  auto c = it->second.cells.find(column);
  return c == it->second.cells.end() ? pugi::xml_node() : c->second;
}

void Worksheet::Impl::check_cell(int row, int column) const {
  if (row < 1 || row > kMaxRows || column < 1 || column > kMaxColumns) {
    throw std::out_of_range("Cell position out of range in sheet '" + name + "': row " +
                            std::to_string(row) + ", column " + std::to_string(column));
  }
}

RowEntry& Worksheet::Impl::ensure_row(int row) {
  auto it = rows.find(row);
  if (it != rows.end()) return it->second;
  if (!sheet_data) {
    if (detail::local_name(root) != "worksheet") {
      throw std::runtime_error("Sheet '" + name + "' holds no cells (not a worksheet)");
    }
    sheet_data = detail::insert_in_order(root, p, "sheetData", kWorksheetOrder,
                                         std::size(kWorksheetOrder));
  }
  auto next = rows.upper_bound(row);
  std::string row_name = el("row");
  pugi::xml_node node = next != rows.end()
                            ? sheet_data.insert_child_before(row_name.c_str(), next->second.node)
                            : sheet_data.append_child(row_name.c_str());
  node.append_attribute("r").set_value(row);
  dirty = true;
  return rows.emplace_hint(next, row, RowEntry{node, {}})->second;
}

pugi::xml_node Worksheet::Impl::ensure_cell(int row, int column) {
  check_cell(row, column);
  RowEntry& entry = ensure_row(row);
  auto it = entry.cells.find(column);
  if (it != entry.cells.end()) return it->second;
  auto next = entry.cells.upper_bound(column);
  std::string cell_name = el("c");
  pugi::xml_node c;
  if (next != entry.cells.end()) {
    c = entry.node.insert_child_before(cell_name.c_str(), next->second);
  } else if (pugi::xml_node ext = entry.node.child(el("extLst").c_str())) {
    c = entry.node.insert_child_before(cell_name.c_str(), ext);
  } else {
    c = entry.node.append_child(cell_name.c_str());
  }
  c.append_attribute("r").set_value(cell_ref(row, column).c_str());
  if (std::uint32_t s = default_style(row, column)) c.append_attribute("s").set_value(s);
  entry.cells.emplace_hint(next, column, c);
  dirty = true;
  return c;
}

std::uint32_t Worksheet::Impl::default_style(int row, int column) const {
  auto it = rows.find(row);
  if (it != rows.end() && truthy(it->second.node.attribute("customFormat"))) {
    return u32_attr(it->second.node.attribute("s"));
  }
  for (const auto& cs : column_styles) {
    if (column >= cs.first && column <= cs.last) return cs.style;
  }
  return 0;
}

std::uint32_t Worksheet::Impl::style_of(int row, int column) const {
  pugi::xml_node c = find_cell(row, column);
  return c ? u32_attr(c.attribute("s")) : default_style(row, column);
}

void Worksheet::Impl::apply_style(int row, int column, std::uint32_t xf) {
  pugi::xml_node c = ensure_cell(row, column);
  if (xf == 0) {
    c.remove_attribute("s");
  } else {
    pugi::xml_attribute s = c.attribute("s");
    if (!s) s = c.append_attribute("s");
    s.set_value(xf);
  }
  dirty = true;
}

const CellRange* Worksheet::Impl::covering_merge(int row, int column) const {
  for (const CellRange& m : merges) {
    if (m.contains(row, column) && !(row == m.first_row && column == m.first_column)) return &m;
  }
  return nullptr;
}

// ---- Worksheet: reading -------------------------------------------------------------------

Worksheet::Worksheet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Worksheet::~Worksheet() = default;
Worksheet::Worksheet(Worksheet&&) noexcept = default;

const std::string& Worksheet::name() const { return impl_->name; }

int Worksheet::max_row() const {
  for (auto it = impl_->rows.rbegin(); it != impl_->rows.rend(); ++it) {
    if (!it->second.cells.empty()) return it->first;
  }
  return 0;
}

int Worksheet::max_column() const {
  int m = 0;
  for (const auto& [r, e] : impl_->rows) {
    if (!e.cells.empty()) m = std::max(m, e.cells.rbegin()->first);
  }
  return m;
}

CellValue Worksheet::value(int row, int column) const {
  pugi::xml_node c = impl_->find_cell(row, column);
  if (!c) return Empty{};
  const std::string& p = impl_->p;
  std::string_view t = c.attribute("t").value();
  if (impl_->book->mode == OpenMode::Edit) {
    pugi::xml_node f = c.child(impl_->el("f").c_str());
    if (f && (*f.text().get() != '\0' || std::string_view(f.attribute("t").value()) == "array")) {
      return "=" + std::string(f.text().get());
    }
  }
  if (t == "inlineStr") return item_text(c.child(impl_->el("is").c_str()), p);
  pugi::xml_node v = c.child(impl_->el("v").c_str());
  if (!v) return Empty{};
  std::string_view text = v.text().get();
  if (t == "s") {
    std::size_t index = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
    const auto& sst = impl_->book->shared_strings;
    if (ec != std::errc() || index >= sst.size()) {
      throw std::runtime_error("Bad shared string index \"" + std::string(text) + "\" in cell " +
                               cell_ref(row, column) + " of " + impl_->part);
    }
    return sst[index];
  }
  if (t == "str" || t == "e") return detail::decode_ooxml_text(text);
  if (t == "b") return text == "1" || text == "true";
  if (t == "d") {
    if (auto dt = parse_iso_datetime(text)) return *dt;
    return std::string(text);
  }
  CellValue n = parse_number(text);
  if (is_number(n) && impl_->book->styles->is_date(u32_attr(c.attribute("s")))) {
    return DateTime::from_serial(number_of(n), impl_->book->date1904);
  }
  return n;
}

// ---- Worksheet: writing -------------------------------------------------------------------

void Worksheet::set_value(int row, int column, const CellValue& value) {
  write_value(row, column, value, true);
}

void Worksheet::set_text(int row, int column, const std::string& text) {
  write_value(row, column, CellValue{text}, false);
}

bool Worksheet::has_formula(int row, int column) const {
  pugi::xml_node c = impl_->find_cell(row, column);
  return c && c.child(impl_->el("f").c_str());
}

void Worksheet::write_value(int row, int column, const CellValue& value, bool text_formulas) {
  impl_->check_cell(row, column);
  if (const CellRange* m = impl_->covering_merge(row, column)) {
    throw CoveredCellError("Cannot write cell " + cell_ref(row, column) + " of sheet '" +
                           impl_->name + "': it is covered by the merged range " +
                           range_ref(*m));
  }
  if (is_empty(value) || (is_text(value) && text_of(value).empty())) {
    clear_value(row, column);
    return;
  }
  pugi::xml_node c = impl_->ensure_cell(row, column);
  const std::string& p = impl_->p;
  strip_value(c, p);
  impl_->dirty = true;
  auto set_v = [&](const std::string& text) {
    c.append_child((p + "v").c_str()).text().set(text.c_str());
  };
  if (is_text(value)) {
    const std::string& s = text_of(value);
    if (text_formulas && s.size() > 1 && s.front() == '=') {
      c.append_child((p + "f").c_str()).text().set(s.c_str() + 1);
      return;
    }
    c.append_attribute("t").set_value("inlineStr");
    pugi::xml_node t = c.append_child((p + "is").c_str()).append_child((p + "t").c_str());
    std::string encoded = detail::encode_ooxml_text(s);
    if (needs_preserve(encoded)) t.append_attribute("xml:space").set_value("preserve");
    t.text().set(encoded.c_str());
  } else if (is_int(value)) {
    set_v(std::to_string(std::get<std::int64_t>(value)));
  } else if (is_double(value)) {
    set_v(number_text(std::get<double>(value)));
  } else if (is_bool(value)) {
    c.append_attribute("t").set_value("b");
    set_v(std::get<bool>(value) ? "1" : "0");
  } else if (is_datetime(value)) {
    set_v(number_text(std::get<DateTime>(value).to_serial(impl_->book->date1904)));
    if (!impl_->book->styles->is_date(impl_->style_of(row, column))) {
      set_number_format(row, column, "yyyy-mm-dd");
    }
  }
}

void Worksheet::clear_value(int row, int column) {
  auto rit = impl_->rows.find(row);
  if (rit == impl_->rows.end()) return;
  auto cit = rit->second.cells.find(column);
  if (cit == rit->second.cells.end()) return;
  pugi::xml_node c = cit->second;
  strip_value(c, impl_->p);
  impl_->dirty = true;
  // A cell left with nothing but its position is dropped.
  bool bare = !c.first_child();
  for (pugi::xml_attribute a : c.attributes()) {
    std::string_view n = a.name();
    if (n != "r" && !(n == "s" && u32_attr(a) == 0)) bare = false;
  }
  if (bare) {
    rit->second.node.remove_child(c);
    rit->second.cells.erase(cit);
  }
}

// ---- Worksheet: styles --------------------------------------------------------------------

bool Worksheet::has_own_style(int row, int column) const {
  pugi::xml_node c = impl_->find_cell(row, column);
  return c && u32_attr(c.attribute("s")) != 0;
}

std::uint32_t Worksheet::style_index(int row, int column) const {
  return impl_->style_of(row, column);
}

void Worksheet::set_style_index(int row, int column, std::uint32_t xf) {
  if (xf >= impl_->book->styles->xf_count()) {
    throw std::out_of_range("Style index " + std::to_string(xf) + " does not exist");
  }
  impl_->apply_style(row, column, xf);
}

std::string Worksheet::number_format(int row, int column) const {
  return impl_->book->styles->format_code(impl_->style_of(row, column));
}

void Worksheet::set_number_format(int row, int column, std::string_view format_code) {
  impl_->check_cell(row, column);
  auto& styles = *impl_->book->styles;
  impl_->apply_style(row, column,
                     styles.with_number_format(impl_->style_of(row, column), format_code));
}

void Worksheet::set_solid_fill(int row, int column, std::string_view argb) {
  impl_->check_cell(row, column);
  auto& styles = *impl_->book->styles;
  impl_->apply_style(row, column, styles.with_solid_fill(impl_->style_of(row, column), argb));
}

void Worksheet::copy_format(int source_row, int source_column, int target_row,
                            int target_column) {
  impl_->check_cell(target_row, target_column);
  auto& styles = *impl_->book->styles;
  std::uint32_t xf = styles.with_format_of(impl_->style_of(target_row, target_column),
                                           impl_->style_of(source_row, source_column));
  if (xf != impl_->style_of(target_row, target_column) ||
      !impl_->find_cell(target_row, target_column)) {
    impl_->apply_style(target_row, target_column, xf);
  }
}

std::uint32_t Worksheet::font_id(int row, int column) const {
  return impl_->book->styles->font_id(impl_->style_of(row, column));
}
std::uint32_t Worksheet::fill_id(int row, int column) const {
  return impl_->book->styles->fill_id(impl_->style_of(row, column));
}
std::uint32_t Worksheet::border_id(int row, int column) const {
  return impl_->book->styles->border_id(impl_->style_of(row, column));
}
std::optional<std::string> Worksheet::fill_argb(int row, int column) const {
  return impl_->book->styles->fill_argb(impl_->style_of(row, column));
}

std::optional<double> Worksheet::row_height(int row) const {
  auto it = impl_->rows.find(row);
  if (it == impl_->rows.end()) return std::nullopt;
  pugi::xml_attribute ht = it->second.node.attribute("ht");
  if (!ht) return std::nullopt;
  return ht.as_double();
}

void Worksheet::set_row_height(int row, std::optional<double> height) {
  impl_->check_cell(row, 1);
  if (!height) {
    auto it = impl_->rows.find(row);
    if (it == impl_->rows.end()) return;
    it->second.node.remove_attribute("ht");
    it->second.node.remove_attribute("customHeight");
    impl_->dirty = true;
    return;
  }
  pugi::xml_node node = impl_->ensure_row(row).node;
  pugi::xml_attribute ht = node.attribute("ht");
  if (!ht) ht = node.append_attribute("ht");
  ht.set_value(number_text(*height).c_str());
  pugi::xml_attribute custom = node.attribute("customHeight");
  if (!custom) custom = node.append_attribute("customHeight");
  custom.set_value("1");
  impl_->dirty = true;
}

std::optional<double> Worksheet::column_width(int column) const {
  const std::string col = impl_->el("col");
  for (pugi::xml_node c : impl_->root.child(impl_->el("cols").c_str()).children(col.c_str())) {
    if (c.attribute("min").as_int() <= column && column <= c.attribute("max").as_int()) {
      if (pugi::xml_attribute width = c.attribute("width")) return width.as_double();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void Worksheet::set_row_hidden(int row, bool hidden) {
  impl_->check_cell(row, 1);
  if (!hidden) {
    auto it = impl_->rows.find(row);
    if (it == impl_->rows.end()) return;
    it->second.node.remove_attribute("hidden");
    impl_->dirty = true;
    return;
  }
  pugi::xml_node node = impl_->ensure_row(row).node;
  pugi::xml_attribute attribute = node.attribute("hidden");
  if (!attribute) attribute = node.append_attribute("hidden");
  attribute.set_value("1");
  impl_->dirty = true;
}

// ---- Worksheet: merged ranges -------------------------------------------------------------

std::vector<CellRange> Worksheet::merged_ranges() const { return impl_->merges; }

bool Worksheet::is_covered(int row, int column) const {
  return impl_->covering_merge(row, column) != nullptr;
}

void Worksheet::unmerge(const CellRange& range) {
  auto& merges = impl_->merges;
  auto it = std::find(merges.begin(), merges.end(), range);
  if (it == merges.end()) {
    throw std::invalid_argument("Cell range " + range_ref(range) + " is not merged in sheet '" +
                                impl_->name + "'");
  }
  merges.erase(it);
  // The covered cells become ordinary empty cells. As in a spreadsheet application they keep
  // their formatting (the borders of a merged block stay drawn); only stray values go.
  std::vector<std::pair<int, int>> covered;
  for (auto rit = impl_->rows.lower_bound(range.first_row);
       rit != impl_->rows.end() && rit->first <= range.last_row; ++rit) {
    auto& cells = rit->second.cells;
    for (auto cit = cells.lower_bound(range.first_column);
         cit != cells.end() && cit->first <= range.last_column; ++cit) {
      if (rit->first == range.first_row && cit->first == range.first_column) continue;
      covered.emplace_back(rit->first, cit->first);
    }
  }
  for (const auto& [row, column] : covered) clear_value(row, column);
  impl_->merges_dirty = impl_->dirty = true;
}

void Worksheet::merge(const CellRange& range) {
  impl_->check_cell(range.first_row, range.first_column);
  impl_->check_cell(range.last_row, range.last_column);
  if (range.first_row > range.last_row || range.first_column > range.last_column) {
    throw std::invalid_argument("Bad merged range " + std::to_string(range.first_row) + ":" +
                                std::to_string(range.last_row));
  }
  if (range.first_row == range.last_row && range.first_column == range.last_column) return;
  for (const CellRange& m : impl_->merges) {
    bool overlap = m.first_row <= range.last_row && m.last_row >= range.first_row &&
                   m.first_column <= range.last_column && m.last_column >= range.first_column;
    if (overlap) {
      throw std::invalid_argument("Cannot merge " + range_ref(range) + " in sheet '" +
                                  impl_->name + "': it overlaps the merged range " +
                                  range_ref(m));
    }
  }
  // Only the anchor keeps a value.
  for (auto rit = impl_->rows.lower_bound(range.first_row);
       rit != impl_->rows.end() && rit->first <= range.last_row; ++rit) {
    std::vector<int> columns;
    for (auto cit = rit->second.cells.lower_bound(range.first_column);
         cit != rit->second.cells.end() && cit->first <= range.last_column; ++cit) {
      if (!(rit->first == range.first_row && cit->first == range.first_column)) {
        columns.push_back(cit->first);
      }
    }
    for (int col : columns) clear_value(rit->first, col);
  }
  impl_->merges.push_back(range);
  impl_->merges_dirty = impl_->dirty = true;
}

// ---- row insertion ------------------------------------------------------------------------

void Worksheet::Impl::move_rows(int row, int count) {
  auto first = rows.lower_bound(row);
  std::vector<std::pair<int, RowEntry>> moved;
  moved.reserve(static_cast<std::size_t>(std::distance(first, rows.end())));
  for (auto it = first; it != rows.end(); ++it) moved.emplace_back(it->first, std::move(it->second));
  rows.erase(first, rows.end());
  for (auto& [r, entry] : moved) {
    int nr = r + count;
    entry.node.attribute("r").set_value(nr);
    for (auto& [col, c] : entry.cells) c.attribute("r").set_value(cell_ref(nr, col).c_str());
    rows.emplace_hint(rows.end(), nr, std::move(entry));
  }
  dirty = true;
}

void Worksheet::Impl::shift_references(const std::string& target, bool on_sheet, int row,
                                       int count) {
  auto shift_text = [&](pugi::xml_node n) {
    std::string_view text = n.text().get();
    if (text.empty() || (!on_sheet && text.find('!') == std::string_view::npos)) return;
    std::string shifted = formula::shift_rows(text, target, on_sheet, row, count);
    if (shifted != text) {
      n.text().set(shifted.c_str());
      dirty = true;
    }
  };
  // Returns false when every range of the attribute fell off the sheet.
  auto shift_ref_attr = [&](pugi::xml_attribute a) {
    if (!a) return true;
    std::string shifted;
    try {
      shifted = formula::shift_sqref(a.value(), row, count);
    } catch (const std::invalid_argument&) {
      return true;  // a range we cannot read is left as it is
    }
    if (shifted != a.value()) {
      a.set_value(shifted.c_str());
      dirty = true;
    }
    return !shifted.empty();
  };

  const std::string f_name = el("f");
  for (auto& [r, entry] : rows) {
    for (auto& [col, c] : entry.cells) {
      pugi::xml_node f = c.child(f_name.c_str());
      if (!f) continue;
      shift_text(f);
      if (on_sheet) shift_ref_attr(f.attribute("ref"));
    }
  }

  std::vector<pugi::xml_node> doomed;
  for (pugi::xml_node cf : detail::children_named(root, el("conditionalFormatting"))) {
    if (on_sheet && !shift_ref_attr(cf.attribute("sqref"))) doomed.push_back(cf);
    for (pugi::xml_node rule : detail::children_named(cf, el("cfRule"))) {
      for (pugi::xml_node f : detail::children_named(rule, el("formula"))) shift_text(f);
    }
  }
  if (pugi::xml_node dvs = root.child(el("dataValidations").c_str())) {
    bool removed = false;
    for (pugi::xml_node dv : detail::children_named(dvs, el("dataValidation"))) {
      if (on_sheet && !shift_ref_attr(dv.attribute("sqref"))) {
        doomed.push_back(dv);
        removed = true;
      }
      shift_text(dv.child(el("formula1").c_str()));
      shift_text(dv.child(el("formula2").c_str()));
    }
    if (removed) {
      std::size_t left = 0;
      for (pugi::xml_node dv : detail::children_named(dvs, el("dataValidation"))) {
        if (std::find(doomed.begin(), doomed.end(), dv) == doomed.end()) ++left;
      }
      if (left == 0) doomed.push_back(dvs);
      else dvs.attribute("count").set_value(left);
    }
  }
  // Formulas and ranges of extensions (x14 conditional formatting and data validation).
  if (pugi::xml_node ext = root.child(el("extLst").c_str())) {
    detail::for_each_element(ext, [&](pugi::xml_node n) {
      std::string_view local = detail::local_name(n);
      if (local == "f") {
        shift_text(n);
      } else if (local == "sqref" && on_sheet) {
        std::string_view text = n.text().get();
        std::string shifted;
        try {
          shifted = formula::shift_sqref(text, row, count);
        } catch (const std::invalid_argument&) {
          return;
        }
        if (shifted != text) {
          n.text().set(shifted.c_str());
          dirty = true;
        }
      }
    });
  }

  // Links to places in the workbook ("'Data'!A10", or "A10" on the same sheet).
  if (pugi::xml_node links = root.child(el("hyperlinks").c_str())) {
    for (pugi::xml_node h : detail::children_named(links, el("hyperlink"))) {
      pugi::xml_attribute location = h.attribute("location");
      if (!location) continue;
      std::string_view text = location.value();
      std::string shifted = formula::shift_rows(text, target, on_sheet, row, count);
      if (shifted != text && shifted.find("#REF!") == std::string::npos) {
        location.set_value(shifted.c_str());
        dirty = true;
      }
    }
  }

  if (on_sheet) {
    if (pugi::xml_node links = root.child(el("hyperlinks").c_str())) {
      for (pugi::xml_node h : detail::children_named(links, el("hyperlink"))) {
        if (!shift_ref_attr(h.attribute("ref"))) doomed.push_back(h);
      }
    }
    shift_ref_attr(root.child(el("autoFilter").c_str()).attribute("ref"));
    for (pugi::xml_node brk :
         detail::children_named(root.child(el("rowBreaks").c_str()), el("brk"))) {
      int id = brk.attribute("id").as_int();
      if (id >= row) {
        brk.attribute("id").set_value(std::min(id + count, kMaxRows));
        dirty = true;
      }
    }
    std::vector<CellRange> kept;
    for (const CellRange& m : merges) {
      std::string shifted = formula::shift_sqref(range_ref(m), row, count);
      if (!shifted.empty()) kept.push_back(parse_range(shifted));
    }
    if (kept != merges) {
      merges = std::move(kept);
      merges_dirty = dirty = true;
    }
  }
  for (pugi::xml_node n : doomed) {
    n.parent().remove_child(n);
    dirty = true;
  }
}

namespace {

// Shifts 0-based row numbers at or below the inserted row (1-based `row`).
int shifted_row0(int row0, int row, int count) { return row0 + 1 >= row ? row0 + count : row0; }

// VML note shapes: <x:Row>n</x:Row> and the rows (third and seventh numbers) of
// <x:Anchor>c, dx, r, dy, c, dx, r, dy</x:Anchor>. VML from older writers is not always
// well-formed XML, so it is edited as text.
std::string shift_vml(const std::string& text, int row, int count) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t tag = text.find("<x:", i);
    if (tag == std::string::npos) break;
    std::size_t close = text.find('>', tag);
    if (close == std::string::npos) break;
    std::string_view name(text.data() + tag + 3, close - tag - 3);
    out.append(text, i, close + 1 - i);
    i = close + 1;
    if (name != "Row" && name != "Anchor") continue;
    std::size_t end = text.find('<', i);
    if (end == std::string::npos) break;
    std::string body = text.substr(i, end - i);
    if (name == "Row") {
      int n = 0;
      auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), n);
      if (ec == std::errc() && p == body.data() + body.size()) {
        body = std::to_string(shifted_row0(n, row, count));
      }
    } else {
      std::vector<std::string> fields;
      std::size_t start = 0;
      while (true) {
        std::size_t comma = body.find(',', start);
        fields.push_back(body.substr(start, comma == std::string::npos ? std::string::npos
                                                                         : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      if (fields.size() == 8) {
        for (std::size_t k : {2u, 6u}) {
          std::string_view f = fields[k];
          std::size_t lead = f.find_first_not_of(' ');
          int n = 0;
          if (lead == std::string_view::npos) continue;
          auto [p, ec] = std::from_chars(f.data() + lead, f.data() + f.size(), n);
          if (ec == std::errc()) {
            fields[k] = std::string(f.substr(0, lead)) +
                        std::to_string(shifted_row0(n, row, count)) +
                        std::string(f.substr(p - f.data()));
          }
        }
        body.clear();
        for (std::size_t k = 0; k < fields.size(); ++k) body += (k ? "," : "") + fields[k];
      }
    }
    out += body;
    i = end;
  }
  out.append(text, i, std::string::npos);
  return out;
}

}  // namespace

void Worksheet::Impl::move_anchored_parts(int row, int count) {
  auto& edited = book->edited_parts;
  for (const std::string& part : drawing_parts) {
    auto doc = detail::parse_xml(part, book->part_text(part));
    bool changed = false;
    detail::for_each_element(doc->document_element(), [&](pugi::xml_node n) {
      std::string_view local = detail::local_name(n);
      if (local != "from" && local != "to") return;
      for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (detail::local_name(c) != "row") continue;
        int r0 = c.text().as_int(-1);
        if (r0 < 0) continue;
        int moved = std::min(shifted_row0(r0, row, count), kMaxRows - 1);
        if (moved != r0) {
          c.text().set(moved);
          changed = true;
        }
      }
    });
    if (changed) edited[part] = detail::serialize_xml(*doc);
  }
  for (const std::string& part : comment_parts) {
    auto doc = detail::parse_xml(part, book->part_text(part));
    bool changed = false;
    detail::for_each_element(doc->document_element(), [&](pugi::xml_node n) {
      if (detail::local_name(n) != "comment") return;
      pugi::xml_attribute ref = n.attribute("ref");
      try {
        CellRef cell = parse_cell_ref(ref.value());
        if (cell.row >= row && cell.row + count <= kMaxRows) {
          ref.set_value(cell_ref(cell.row + count, cell.column).c_str());
          changed = true;
        }
      } catch (const std::invalid_argument&) {
      }
    });
    if (changed) edited[part] = detail::serialize_xml(*doc);
  }
  // A table's range grows when rows go inside it, as its header must stay on its cells.
  for (const std::string& part : table_parts) {
    auto doc = detail::parse_xml(part, book->part_text(part));
    bool changed = false;
    auto shift = [&](pugi::xml_attribute ref) {
      if (!ref) return;
      try {
        std::string shifted = formula::shift_sqref(ref.value(), row, count);
        if (!shifted.empty() && shifted != ref.value()) {
          ref.set_value(shifted.c_str());
          changed = true;
        }
      } catch (const std::invalid_argument&) {
      }
    };
    pugi::xml_node table = doc->document_element();
    shift(table.attribute("ref"));
    detail::for_each_element(table, [&](pugi::xml_node n) {
      std::string_view local = detail::local_name(n);
      if (local == "autoFilter" || local == "sortState" || local == "sortCondition") {
        shift(n.attribute("ref"));
      }
    });
    if (changed) edited[part] = detail::serialize_xml(*doc);
  }
  for (const std::string& part : vml_parts) {
    std::string text = book->part_text(part);
    std::string shifted = shift_vml(text, row, count);
    if (shifted != text) edited[part] = std::move(shifted);
  }
}

void Worksheet::insert_rows(int row, int count) {
  impl_->check_cell(row, 1);
  if (count < 0) throw std::invalid_argument("Row count must not be negative");
  if (count == 0) return;
  if (count > kMaxRows - row + 1) {
    throw std::out_of_range("Cannot insert " + std::to_string(count) + " rows at row " +
                            std::to_string(row) + " in sheet '" + impl_->name +
                            "': the sheet ends at row " + std::to_string(kMaxRows));
  }
  auto& rows = impl_->rows;
  if (!rows.empty() && rows.rbegin()->first >= row &&
      rows.rbegin()->first > kMaxRows - count) {
    throw std::out_of_range("Cannot insert " + std::to_string(count) + " rows in sheet '" +
                            impl_->name + "': rows would move beyond row " +
                            std::to_string(kMaxRows));
  }
  impl_->move_anchored_parts(row, count);
  impl_->move_rows(row, count);
  for (auto& sheet : impl_->book->sheets) {
    sheet->impl_->shift_references(impl_->name, sheet.get() == this, row, count);
  }
  Workbook::Impl& book = *impl_->book;
  for (const std::string& part : book.chart_parts) {
    auto doc = detail::parse_xml(part, book.part_text(part));
    bool changed = false;
    detail::for_each_element(doc->document_element(), [&](pugi::xml_node n) {
      if (detail::local_name(n) != "f") return;
      std::string_view text = n.text().get();
      std::string shifted = formula::shift_rows(text, impl_->name, false, row, count);
      if (shifted != text) {
        n.text().set(shifted.c_str());
        changed = true;
      }
    });
    if (changed) book.edited_parts[part] = detail::serialize_xml(*doc);
  }
  pugi::xml_node names =
      book.workbook_doc->document_element().child((book.wp + "definedNames").c_str());
  for (pugi::xml_node dn : detail::children_named(names, book.wp + "definedName")) {
    std::string_view text = dn.text().get();
    std::string shifted = formula::shift_rows(text, impl_->name, false, row, count);
    if (shifted != text) {
      dn.text().set(shifted.c_str());
      book.workbook_dirty = true;
    }
  }
}

// ---- saving -------------------------------------------------------------------------------

void Worksheet::Impl::prepare_save() {
  if (detail::local_name(root) != "worksheet") return;
  int min_row = 0, max_row = 0, min_col = 0, max_col = 0;
  for (auto& [r, entry] : rows) {
    entry.node.remove_attribute("spans");
    if (entry.cells.empty()) continue;
    if (min_row == 0) min_row = r;
    max_row = r;
    int first = entry.cells.begin()->first, last = entry.cells.rbegin()->first;
    min_col = min_col == 0 ? first : std::min(min_col, first);
    max_col = std::max(max_col, last);
  }
  std::string ref = min_row == 0 ? "A1" : range_ref({min_row, min_col, max_row, max_col});
  pugi::xml_node dim = root.child(el("dimension").c_str());
  if (!dim) {
    dim = detail::insert_in_order(root, p, "dimension", kWorksheetOrder,
                                  std::size(kWorksheetOrder));
  }
  if (!dim.attribute("ref")) dim.append_attribute("ref");
  dim.attribute("ref").set_value(ref.c_str());

  if (merges_dirty) {
    while (root.remove_child(el("mergeCells").c_str())) {
    }
    if (!merges.empty()) {
      pugi::xml_node mc = detail::insert_in_order(root, p, "mergeCells", kWorksheetOrder,
                                                  std::size(kWorksheetOrder));
      mc.append_attribute("count").set_value(merges.size());
      for (const CellRange& m : merges) {
        mc.append_child(el("mergeCell").c_str())
            .append_attribute("ref")
            .set_value(range_ref(m).c_str());
      }
    }
    merges_dirty = false;
  }
}

}  // namespace tarnwick::xlsx
