// Worksheet parts: a row/cell index over the sheet's DOM, cell values, styles, merged ranges
// and row insertion.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "common/errors.h"
#include "common/path_text.h"
#include "xlsx/cell_decoder.h"
#include "xlsx/formula_shift.h"
#include "xlsx/workbook_impl.h"
#include "xlsx/xml_part.h"

namespace tarnwick::xlsx {

using detail::RowEntry;

namespace {

// The order in which a worksheet's child elements must appear. It is passed with its size to
// detail::insert_in_order whenever sheetData, dimension or mergeCells has to be created, so the
// new element lands among existing siblings in that order.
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

// Only "1" and "true" count as set. Any other text, including the empty value of an absent
// attribute, reads as false.
bool truthy(pugi::xml_attribute a) {
  std::string_view v = a.value();
  return v == "1" || v == "true";
}

// std::from_chars leaves v untouched when no digits parse, so junk or a missing attribute yields
// 0. Trailing text is ignored, so "12x" gives 12. A leading minus fails for an unsigned type, so
// "-1" also gives 0.
std::uint32_t u32_attr(pugi::xml_attribute a) {
  std::uint32_t v = 0;
  std::string_view s = a.value();
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}


// NaN and infinities have no number text a cell can hold, so they are rejected before formatting.
// Every finite value goes to format_double_shortest.
std::string number_text(double d) {
  if (!std::isfinite(d)) throw ValueError("cannot store a non-finite number in a cell");
  return format_double_shortest(d);
}

// Removes every prefixed f, v and is child, looping because a child may occur more than once. It
// also removes the type, cm and vm attributes, so the cell keeps only its position, style and
// other attributes before a new value is written or the value is cleared.
void strip_value(pugi::xml_node c, const std::string& p) {
  for (const char* name : {"f", "v", "is"}) {
    std::string full = p + name;
    while (c.remove_child(full.c_str())) {
    }
  }
  for (const char* a : {"t", "cm", "vm"}) c.remove_attribute(a);
}

// Text needs xml:space="preserve" when it starts or ends with whitespace or holds a newline. " a"
// and "a\nb" qualify, "a b" does not, and empty text never does.
bool needs_preserve(std::string_view s) {
  if (s.empty()) return false;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  return ws(s.front()) || ws(s.back()) || s.find('\n') != std::string_view::npos;
}

// Parses "N" of a row's r attribute.
int parse_row_number(std::string_view s) {
  // The whole text must parse and fall within 1..kMaxRows. Otherwise 0 is returned as the failure
  // mark, since 0 is never a valid row: "12a", "0" and "-3" all give 0.
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n < 1 || n > kMaxRows) return 0;
  return n;
}

}  // namespace

// ---- loading ------------------------------------------------------------------------------

void Worksheet::Impl::load(OpenMode mode) {
  // If the root has no element children, p stays as the root's own prefix.
  root = doc->document_element();
  // Children carry the prefix of the first of them: some writers prefix the root element
  // alone.
  p = detail::prefix_of(root);
  for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) {
      p = detail::prefix_of(child);
      break;
    }
  }
  // sheet_data stays a null node when the part has no sheetData. ensure_row creates it later, and
  // only for a worksheet root.
  sheet_data = root.child(el("sheetData").c_str());

  // Only col ranges with a nonzero style are kept. default_style searches them in file order, so
  // when two ranges overlap the first one listed wins.
  for (pugi::xml_node col : detail::children_named(root.child(el("cols").c_str()), el("col"))) {
    std::uint32_t style = u32_attr(col.attribute("style"));
    if (style == 0) continue;
    detail::ColumnStyle cs;
    cs.first = static_cast<int>(u32_attr(col.attribute("min")));
    cs.last = static_cast<int>(u32_attr(col.attribute("max")));
    cs.style = style;
    column_styles.push_back(cs);
  }
  // A malformed mergeCell ref stops loading with a PackageError that carries the element's offset
  // in the part.
  for (pugi::xml_node m :
       detail::children_named(root.child(el("mergeCells").c_str()), el("mergeCell"))) {
    try {
      merges.push_back(parse_range(m.attribute("ref").value()));
    } catch (const std::invalid_argument& e) {
      throw error_at(m, std::string("bad merged range: ") + e.what());
    }
  }
  // With no sheetData there are no rows or cells to index, so rows stays empty.
  if (!sheet_data) return;

  // A shared formula's master holds the text and its own position, keyed by si. Uses are only
  // recorded here and resolved after every row is read, so a use that appears before its master in
  // the file still finds it.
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
  // prev_row numbers rows that lack an r attribute, and rows_sorted records whether the file's row
  // order must be rebuilt.
  int prev_row = 0;
  bool rows_sorted = true;
  // next_row is taken before the body runs because a repeated row's node is removed at the end of
  // its iteration, which would end the sibling walk early.
  for (pugi::xml_node rn = sheet_data.child(row_name.c_str()), next_row; rn; rn = next_row) {
    next_row = rn.next_sibling(row_name.c_str());
    int r;
    if (pugi::xml_attribute ra = rn.attribute("r")) {
      r = parse_row_number(ra.value());
      if (r == 0) throw error_at(rn, "invalid row number \"" + std::string(ra.value()) + "\"");
    } else {
      // A row without r follows the previous one, e.g. after row 7 it becomes row 8. The number is
      // written back so later lookups and saving see an explicit r.
      r = prev_row + 1;
      if (r > kMaxRows) throw error_at(rn, "row number beyond the sheet's last row");
      rn.append_attribute("r").set_value(r);
    }
    // One out-of-order row is enough to re-append every row in map order after the loop.
    if (r < prev_row) rows_sorted = false;
    prev_row = r;
    // A row written twice is one row: its cells join the first, a later cell replacing an
    // earlier one of the same column.
    auto found = rows.find(r);
    bool repeated = found != rows.end();
    // For a repeated row the entry keeps the first row's node, and the later node's cells are
    // indexed into it.
    RowEntry& entry = repeated ? found->second : rows.emplace(r, RowEntry{rn, {}}).first->second;
    int prev_col = 0;
    // A repeated row starts unsorted. This forces the re-append at the end of the row, which moves
    // its cells into the first row's node before the duplicate node is removed.
    bool cells_sorted = !repeated;
    for (pugi::xml_node c = rn.child(cell_name.c_str()), next_cell; c; c = next_cell) {
      // next_cell is fetched first because the cell may later be moved by append_move.
      next_cell = c.next_sibling(cell_name.c_str());
      int col;
      if (pugi::xml_attribute ca = c.attribute("r")) {
        CellRef ref;
        try {
          ref = parse_cell_ref(ca.value());
        } catch (const std::invalid_argument& e) {
          throw error_at(c, e.what());
        }
        col = ref.column;
        // A reference naming another row is taken as a cell of the row that holds it.
        if (ref.row != r) ca.set_value(cell_ref(r, col).c_str());
      } else {
        // A cell without r takes the column after the previous cell, so after C5 it becomes D5,
        // and its reference is written back.
        col = prev_col + 1;
        if (col > kMaxColumns) throw error_at(c, "cell beyond the sheet's last column");
        c.append_attribute("r").set_value(cell_ref(r, col).c_str());
      }
      // The earlier cell of the same column is deleted from the DOM and from the index. The later
      // one takes its place, and the row is re-sorted.
      if (auto same = entry.cells.find(col); same != entry.cells.end()) {
        same->second.parent().remove_child(same->second);
        entry.cells.erase(same);
        cells_sorted = false;
      }
      if (col < prev_col) cells_sorted = false;
      prev_col = col;
      entry.cells.emplace(col, c);
      // Shared formulas are expanded only when editing. In other modes the f elements stay as
      // written, and value() never reads them.
      if (mode == OpenMode::Edit) {
        pugi::xml_node f = c.child(f_name.c_str());
        if (f && std::string_view(f.attribute("t").value()) == "shared") {
          std::string si = f.attribute("si").value();
          std::string text = f.text().get();
          // A master is recognised by non-empty text plus a ref attribute and becomes an ordinary
          // formula. If two masters share an si, the later one wins. Every other shared f,
          // including one without an si, is queued as a use.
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
    // Appending every indexed cell in column order moves each one, existing children included, so
    // the row ends up with its cells in ascending column order.
    if (!cells_sorted) {
      for (auto& [col, c] : entry.cells) entry.node.append_move(c);
    }
    // By now its cells have been moved into the first row's node, so only the emptied duplicate is
    // removed.
    if (repeated) sheet_data.remove_child(rn);
  }
  // append_move on nodes that are already children puts them in ascending row order, matching the
  // map.
  if (!rows_sorted) {
    for (auto& [r, e] : rows) sheet_data.append_move(e.node);
  }
  // Shared formulas become one formula per cell, so that every cell can be edited and
  // shifted on its own.
  for (SharedUse& u : uses) {
    // A use whose si has no master keeps its shared attributes and text unchanged.
    auto it = masters.find(u.si);
    if (it == masters.end()) continue;
    // The offsets are the use's position minus the master's: a master at row 2, column 2 and a use
    // at row 4, column 2 give a row offset of 2 and a column offset of 0.
    std::string text = formula::shift_relative(it->second.text, u.row - it->second.row,
                                               u.column - it->second.column);
    u.f.remove_attribute("t");
    u.f.remove_attribute("ref");
    u.f.remove_attribute("si");
    u.f.text().set(text.c_str());
  }
}

// ---- lookup helpers -----------------------------------------------------------------------

PackageError Worksheet::Impl::error_at(pugi::xml_node node, const std::string& reason) const {
  // offset_debug returns a negative value when pugixml has no offset for the node, and the error
  // then carries no offset.
  std::ptrdiff_t offset = node.offset_debug();
  return PackageError(path_to_utf8(book->package->path()), part,
                      offset >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(offset))
                                  : std::nullopt,
                      reason);
}

// A lookup only: it returns a null node when the row or cell is not indexed and never creates
// either.
pugi::xml_node Worksheet::Impl::find_cell(int row, int column) const {
  auto it = rows.find(row);
  if (it == rows.end()) return {};
  auto c = it->second.cells.find(column);
  return c == it->second.cells.end() ? pugi::xml_node() : c->second;
}

// Positions are 1-based. Row 0 or column kMaxColumns + 1 throws std::out_of_range naming the
// sheet.
void Worksheet::Impl::check_cell(int row, int column) const {
  if (row < 1 || row > kMaxRows || column < 1 || column > kMaxColumns) {
    throw std::out_of_range("Cell position out of range in sheet '" + name + "': row " +
                            std::to_string(row) + ", column " + std::to_string(column));
  }
}

// Existing rows are returned as they are. A new row is created in the DOM in row order, so DOM
// order keeps matching the map.
RowEntry& Worksheet::Impl::ensure_row(int row) {
  auto it = rows.find(row);
  if (it != rows.end()) return it->second;
  if (!sheet_data) {
    if (detail::local_name(root) != "worksheet") {
      throw error_at(root, "sheet '" + name + "' holds no cells (not a worksheet)");
    }
    // A sheet without sheetData gets one, but only when its root is a worksheet; any other root
    // throws.
    sheet_data = detail::insert_in_order(root, p, "sheetData", kWorksheetOrder,
                                         std::size(kWorksheetOrder));
  }
  // The new row goes before the first higher-numbered row. With rows 2 and 5 present,
  // ensure_row(3) inserts before row 5, and ensure_row(9) appends.
  auto next = rows.upper_bound(row);
  std::string row_name = el("row");
  pugi::xml_node node = next != rows.end()
                            ? sheet_data.insert_child_before(row_name.c_str(), next->second.node)
                            : sheet_data.append_child(row_name.c_str());
  node.append_attribute("r").set_value(row);
  dirty = true;
  // next is also the correct position hint for the map, since the new key sorts just before it.
  return rows.emplace_hint(next, row, RowEntry{node, {}})->second;
}

// Like ensure_row, this keeps cells in column order in both the index and the DOM, and it checks
// the position first.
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
  // A new cell takes the style it would have shown while absent, the row's or column's default, so
  // creating it does not change its look.
  if (std::uint32_t s = default_style(row, column)) c.append_attribute("s").set_value(s);
  entry.cells.emplace_hint(next, column, c);
  dirty = true;
  return c;
}

// A row style applies only when the row's customFormat is true, and it beats any column style.
// Otherwise the first column range containing the column applies, and 0 is the fallback.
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

// An existing cell's own s wins even when it is missing. A cell without s reads as style 0 despite
// any row or column default, and the defaults apply only to cells that are absent.
std::uint32_t Worksheet::Impl::style_of(int row, int column) const {
  pugi::xml_node c = find_cell(row, column);
  return c ? u32_attr(c.attribute("s")) : default_style(row, column);
}

// Style 0 is stored as no s attribute at all. The cell is created if needed, and any default style
// ensure_cell gave it is overwritten here.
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

// The anchor, the top-left cell, is never covered. Every other cell inside a merge is, and the
// first matching merge is returned.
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

// Returns the highest row that has at least one cell. Rows carrying only attributes such as a
// height are skipped, and 0 means the sheet has no cells.
int Worksheet::max_row() const {
  for (auto it = impl_->rows.rbegin(); it != impl_->rows.rend(); ++it) {
    if (!it->second.cells.empty()) return it->first;
  }
  return 0;
}

// Scans all rows, since the widest row may be anywhere. Each row's last map key is its highest
// column.
int Worksheet::max_column() const {
  int m = 0;
  for (const auto& [r, e] : impl_->rows) {
    if (!e.cells.empty()) m = std::max(m, e.cells.rbegin()->first);
  }
  return m;
}

// Visits only indexed cells, by ascending row and then ascending column.
void Worksheet::for_each_cell(const std::function<void(int row, int column)>& fn) const {
  for (const auto& [r, entry] : impl_->rows) {
    for (const auto& [c, node] : entry.cells) fn(r, c);
  }
}

// Any cell with an f child is reported, even when the formula text is empty. The text is given
// without a leading "=".
void Worksheet::for_each_formula(
    const std::function<void(int row, int column, std::string_view formula)>& fn) const {
  const std::string f_name = impl_->el("f");
  for (const auto& [r, entry] : impl_->rows) {
    for (const auto& [c, node] : entry.cells) {
      if (pugi::xml_node f = node.child(f_name.c_str())) fn(r, c, f.text().get());
    }
  }
}

// lower_bound on rows and columns skips straight to the range, so only existing cells inside it
// are visited, in order.
void Worksheet::for_each_cell_in(const CellRange& range,
                                 const std::function<void(int row, int column)>& fn) const {
  for (auto r = impl_->rows.lower_bound(range.first_row);
       r != impl_->rows.end() && r->first <= range.last_row; ++r) {
    const auto& cells = r->second.cells;
    for (auto c = cells.lower_bound(range.first_column);
         c != cells.end() && c->first <= range.last_column; ++c) {
      fn(r->first, c->first);
    }
  }
}

// The cell type must mark an error. In Edit mode value() returns a formula cell as "=..." text,
// and such a cell is not reported as an error even when its cached result is one.
bool Worksheet::is_error(int row, int column) const {
  pugi::xml_node c = impl_->find_cell(row, column);
  if (!c || detail::cell_kind(c.attribute("t").value()) != detail::CellKind::Error) return false;
  CellValue v = value(row, column);
  return is_text(v) && !(impl_->book->mode == OpenMode::Edit && text_of(v).starts_with("="));
}

// In Edit mode a formula takes precedence over any cached result. An f with empty text counts only
// when it is an array formula, and then value() returns just "=".
CellValue Worksheet::value(int row, int column) const {
  pugi::xml_node c = impl_->find_cell(row, column);
  if (!c) return Empty{};
  if (impl_->book->mode == OpenMode::Edit) {
    pugi::xml_node f = c.child(impl_->el("f").c_str());
    if (f && (*f.text().get() != '\0' || std::string_view(f.attribute("t").value()) == "array")) {
      return "=" + std::string(f.text().get());
    }
  }
  detail::CellKind kind = detail::cell_kind(c.attribute("t").value());
  pugi::xml_node v = c.child(impl_->el("v").c_str());
  if (kind == detail::CellKind::InlineString) {
    // The value is the <is> text, whatever a <v> beside it holds.
    if (pugi::xml_node is = c.child(impl_->el("is").c_str())) return detail::string_item_text(is);
  }
  // An inline-string cell without is falls through to its v like any other cell.
  if (!v) return Empty{};
  std::string_view text = v.text().get();
  // The v text is an index into the workbook's shared strings. A malformed index throws a
  // PackageError, an absent index (nullopt) reads as empty, and an index past the table's end
  // throws.
  if (kind == detail::CellKind::SharedString) {
    const auto& sst = impl_->book->shared_strings;
    std::optional<std::size_t> index;
    try {
      index = detail::shared_string_index(text);
    } catch (const std::invalid_argument& e) {
      throw impl_->error_at(v, e.what());
    }
    if (!index) return Empty{};
    if (*index >= sst.size()) {
      throw impl_->error_at(v, "shared string index " + std::to_string(*index) + " out of range");
    }
    return sst[*index];
  }
  // The date check uses the cell's own s attribute, so a date shows only when the cell itself
  // carries a date style.
  bool date_style = impl_->book->styles->is_date(u32_attr(c.attribute("s")));
  return detail::decode_cell(kind, text, date_style, impl_->book->date1904);
}

// ---- Worksheet: writing -------------------------------------------------------------------

void Worksheet::set_value(int row, int column, const CellValue& value) {
  // Text starting with "=" becomes a formula here, while set_text stores the same text literally.
  write_value(row, column, value, true);
}

void Worksheet::set_text(int row, int column, const std::string& text) {
  write_value(row, column, CellValue{text}, false);
}

bool Worksheet::has_formula(int row, int column) const {
  pugi::xml_node c = impl_->find_cell(row, column);
  return c && c.child(impl_->el("f").c_str());
}

// Writing goes in a fixed order: bounds, covered-by-merge, clearing on an empty value, then
// replacing the cell's old content.
void Worksheet::write_value(int row, int column, const CellValue& value, bool text_formulas) {
  impl_->check_cell(row, column);
  if (const CellRange* m = impl_->covering_merge(row, column)) {
    throw CoveredCellError("Cannot write cell " + cell_ref(row, column) + " of sheet '" +
                           impl_->name + "': it is covered by the merged range " +
                           range_ref(*m));
  }
  // Both an Empty value and an empty string remove the value rather than storing one.
  if (is_empty(value) || (is_text(value) && text_of(value).empty())) {
    clear_value(row, column);
    return;
  }
  pugi::xml_node c = impl_->ensure_cell(row, column);
  const std::string& p = impl_->p;
  // strip_value drops any old formula and its cached result, so a newly written formula has no
  // result until set_formula_result supplies one.
  strip_value(c, p);
  impl_->dirty = true;
  auto set_v = [&](const std::string& text) {
    c.append_child((p + "v").c_str()).text().set(text.c_str());
  };
  if (is_text(value)) {
    const std::string& s = text_of(value);
    // A lone "=" is longer than nothing but not longer than 1, so it is stored as text, not as an
    // empty formula.
    if (text_formulas && s.size() > 1 && s.front() == '=') {
      c.append_child((p + "f").c_str()).text().set(s.c_str() + 1);
      return;
    }
    // Text is written as an inline string, so the shared string table is left untouched.
    c.append_attribute("t").set_value("inlineStr");
    pugi::xml_node t = c.append_child((p + "is").c_str()).append_child((p + "t").c_str());
    std::string encoded = detail::encode_ooxml_text(s);
    // The check runs on the encoded text, which is what the t element will hold.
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
    // Dates are stored as serial numbers in the workbook's date system. If the cell's effective
    // style does not already show dates, a yyyy-mm-dd number format is applied so the number still
    // displays as a date.
    set_v(number_text(std::get<DateTime>(value).to_serial(impl_->book->date1904)));
    if (!impl_->book->styles->is_date(impl_->style_of(row, column))) {
      set_number_format(row, column, "yyyy-mm-dd");
    }
  }
}

// Never creates a row or cell: clearing an absent cell does nothing.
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

// Only cells that hold an f element take a result. Any other cell is left untouched without an
// error.
void Worksheet::set_formula_result(int row, int column, const CellValue& value, bool error) {
  pugi::xml_node c = impl_->find_cell(row, column);
  const std::string& p = impl_->p;
  pugi::xml_node f = c ? c.child((p + "f").c_str()) : pugi::xml_node();
  if (!f) return;
  // The old cached result and its type go first. An Empty value then leaves the formula with no
  // cached result at all.
  for (const char* name : {"v", "is"}) {
    std::string full = p + name;
    while (c.remove_child(full.c_str())) {
    }
  }
  c.remove_attribute("t");
  impl_->dirty = true;
  if (is_empty(value)) return;
  // v is placed right after f, so the formula precedes its result.
  pugi::xml_node v = c.insert_child_after((p + "v").c_str(), f);
  auto set_type = [&](const char* t) {
    // The type attribute goes right after the reference and style, where writers put it.
    pugi::xml_attribute after = c.attribute("s") ? c.attribute("s") : c.attribute("r");
    pugi::xml_attribute a =
        after ? c.insert_attribute_after("t", after) : c.prepend_attribute("t");
    a.set_value(t);
  };
  // An error result is stored as the error's text with type "e".
  if (error) {
    set_type("e");
    v.text().set(as_text(value).c_str());
  } else if (is_text(value)) {
    set_type("str");
    v.text().set(detail::encode_ooxml_text(text_of(value)).c_str());
  } else if (is_bool(value)) {
    set_type("b");
    v.text().set(std::get<bool>(value) ? "1" : "0");
  } else if (is_int(value)) {
    v.text().set(std::to_string(std::get<std::int64_t>(value)).c_str());
  } else if (is_double(value)) {
    v.text().set(number_text(std::get<double>(value)).c_str());
  } else if (is_datetime(value)) {
    v.text().set(number_text(std::get<DateTime>(value).to_serial(impl_->book->date1904)).c_str());
  }
}

// ---- Worksheet: styles --------------------------------------------------------------------

bool Worksheet::has_own_style(int row, int column) const {
  // Only the cell's own nonzero s counts. A style inherited from a row or column default does not.
  pugi::xml_node c = impl_->find_cell(row, column);
  return c && u32_attr(c.attribute("s")) != 0;
}

std::uint32_t Worksheet::style_index(int row, int column) const {
  return impl_->style_of(row, column);
}

void Worksheet::set_style_index(int row, int column, std::uint32_t xf) {
  // Indices are checked against the stylesheet's xf count, so valid values are 0 to xf_count() -
  // 1.
  if (xf >= impl_->book->styles->xf_count()) {
    throw std::out_of_range("Style index " + std::to_string(xf) + " does not exist");
  }
  impl_->apply_style(row, column, xf);
}

std::string Worksheet::number_format(int row, int column) const {
  return impl_->book->styles->format_code(impl_->style_of(row, column));
}

// The new format is layered onto the cell's current effective style. The styles object returns the
// xf index of that combination, and it is then applied.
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

// The target's style is combined with the source's formatting.
void Worksheet::copy_format(int source_row, int source_column, int target_row,
                            int target_column) {
  impl_->check_cell(target_row, target_column);
  auto& styles = *impl_->book->styles;
  std::uint32_t xf = styles.with_format_of(impl_->style_of(target_row, target_column),
                                           impl_->style_of(source_row, source_column));
  // When the combined xf equals the target's effective style, nothing changes unless the target
  // cell is absent. In that case the cell is still created, which fixes the inherited style onto
  // it.
  if (xf != impl_->style_of(target_row, target_column) ||
      !impl_->find_cell(target_row, target_column)) {
    impl_->apply_style(target_row, target_column, xf);
  }
}

// font_id, fill_id, border_id and fill_argb all read from the effective style, so they also work
// for absent cells through row and column defaults.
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

// A row that is absent, or one without ht, has no explicit height.
std::optional<double> Worksheet::row_height(int row) const {
  auto it = impl_->rows.find(row);
  if (it == impl_->rows.end()) return std::nullopt;
  pugi::xml_attribute ht = it->second.node.attribute("ht");
  if (!ht) return std::nullopt;
  return ht.as_double();
}

// nullopt removes the height and its customHeight flag, and never creates a row just to do so. A
// non-finite height is rejected by number_text after the row has been ensured.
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
  // customHeight="1" is set alongside ht so the stored height is treated as deliberate.
  ht.set_value(number_text(*height).c_str());
  pugi::xml_attribute custom = node.attribute("customHeight");
  if (!custom) custom = node.append_attribute("customHeight");
  custom.set_value("1");
  impl_->dirty = true;
}

// The first col range covering the column decides. If that range has no width, the result is
// nullopt even when a later range also covers the column.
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

// Unhiding an absent row does nothing. Hiding ensures the row exists and sets hidden="1".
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

// The range must equal a stored merge exactly. A range that merely overlaps or lies inside one
// throws.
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
  // merges_dirty makes prepare_save rewrite the mergeCells element.
  impl_->merges_dirty = impl_->dirty = true;
}

// Both corners are bounds-checked, and an inverted range is rejected.
void Worksheet::merge(const CellRange& range) {
  impl_->check_cell(range.first_row, range.first_column);
  impl_->check_cell(range.last_row, range.last_column);
  if (range.first_row > range.last_row || range.first_column > range.last_column) {
    throw std::invalid_argument("Bad merged range " + std::to_string(range.first_row) + ":" +
                                std::to_string(range.last_row));
  }
  // A one-cell range is not stored as a merge.
  if (range.first_row == range.last_row && range.first_column == range.last_column) return;
  // Any overlap with an existing merge, even a single shared cell, rejects the whole request.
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
    // Columns are gathered per row before clearing, since clear_value may erase entries from the
    // cell map being walked. Cleared cells keep their styles.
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
  // Every row from row upward is moved count rows down. Example: inserting 2 rows at row 3 turns
  // rows 3 and 7 into 5 and 9, while row 2 stays put.
  auto first = rows.lower_bound(row);
  std::vector<std::pair<int, RowEntry>> moved;
  moved.reserve(static_cast<std::size_t>(std::distance(first, rows.end())));
  // Entries are taken out of the map before renumbering, because raising keys in place would
  // collide with rows not yet moved, e.g. row 5 becoming 6 while row 6 is still present.
  for (auto it = first; it != rows.end(); ++it) moved.emplace_back(it->first, std::move(it->second));
  rows.erase(first, rows.end());
  for (auto& [r, entry] : moved) {
    int nr = r + count;
    // The row and every cell reference are rewritten. DOM order needs no change, since all moved
    // rows keep their relative order after the unmoved ones.
    entry.node.attribute("r").set_value(nr);
    for (auto& [col, c] : entry.cells) c.attribute("r").set_value(cell_ref(nr, col).c_str());
    // Moved rows are reinserted in ascending order above every remaining key, so the end hint is
    // always correct.
    rows.emplace_hint(rows.end(), nr, std::move(entry));
  }
  dirty = true;
}

// target names the sheet that received the rows. on_sheet is true only for that sheet itself,
// where unqualified references and the sheet's own ranges shift too.
void Worksheet::Impl::shift_references(const std::string& target, bool on_sheet, int row,
                                       int count) {
  auto shift_text = [&](pugi::xml_node n) {
    std::string_view text = n.text().get();
    // On other sheets only text containing "!" is handled, because only a sheet-qualified
    // reference can point at the target sheet.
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
      // An empty shifted result is taken to mean no range is left, and the caller then schedules
      // the owning element for removal.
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
      // Each cell formula is shifted. On the target sheet the f element's ref range is shifted as
      // well.
      pugi::xml_node f = c.child(f_name.c_str());
      if (!f) continue;
      shift_text(f);
      if (on_sheet) shift_ref_attr(f.attribute("ref"));
    }
  }

  // Removals are deferred to the end, so no element is deleted while its siblings are still being
  // walked.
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
    // The container's count attribute is set to the number of validations left. When none are
    // left, the whole dataValidations element is removed.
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
      // A location whose shifted text would contain #REF! keeps its old text.
      if (shifted != text && shifted.find("#REF!") == std::string::npos) {
        location.set_value(shifted.c_str());
        dirty = true;
      }
    }
  }

  // Only the target sheet's own ranges shift: hyperlink cells, the auto filter, row breaks and
  // merges.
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
      // Breaks at or below the insertion point move down, clamped to kMaxRows.
      if (id >= row) {
        brk.attribute("id").set_value(std::min(id + count, kMaxRows));
        dirty = true;
      }
    }
    // Each merge is shifted through its text form. Merges whose shifted text comes back empty are
    // dropped, and the list is replaced only if it changed.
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

// Inserting count rows at row shifts everything from row downward. count 0 is a no-op and a
// negative count throws.
void Worksheet::insert_rows(int row, int count) {
  impl_->check_cell(row, 1);
  if (count < 0) throw std::invalid_argument("Row count must not be negative");
  if (count == 0) return;
  // The inserted block must fit: row + count - 1 may not exceed kMaxRows.
  if (count > kMaxRows - row + 1) {
    throw std::out_of_range("Cannot insert " + std::to_string(count) + " rows at row " +
                            std::to_string(row) + " in sheet '" + impl_->name +
                            "': the sheet ends at row " + std::to_string(kMaxRows));
  }
  auto& rows = impl_->rows;
  // The last row holding content, if it lies at or after the insertion point, must still fit after
  // moving by count.
  if (!rows.empty() && rows.rbegin()->first >= row &&
      rows.rbegin()->first > kMaxRows - count) {
    throw std::out_of_range("Cannot insert " + std::to_string(count) + " rows in sheet '" +
                            impl_->name + "': rows would move beyond row " +
                            std::to_string(kMaxRows));
  }
  // Order matters: anchored parts and the row index move first. Then references on every loaded
  // sheet, the target included, are shifted, followed by charts and the workbook's defined names.
  impl_->move_anchored_parts(row, count);
  impl_->move_rows(row, count);
  for (auto& sheet : impl_->book->sheets) {
    if (!sheet->impl_->doc) continue;  // a sheet that could not be read stays as it was
    sheet->impl_->shift_references(impl_->name, sheet.get() == this, row, count);
  }
  Workbook::Impl& book = *impl_->book;
  book.shift_chart_references(impl_->name, row, count);
  pugi::xml_node names =
      book.workbook_doc->document_element().child((book.wp + "definedNames").c_str());
  for (pugi::xml_node dn : detail::children_named(names, book.wp + "definedName")) {
    std::string_view text = dn.text().get();
    // Defined names are shifted with on_sheet false, so only references qualified with the target
    // sheet's name change.
    std::string shifted = formula::shift_rows(text, impl_->name, false, row, count);
    if (shifted != text) {
      dn.text().set(shifted.c_str());
      book.workbook_dirty = true;
    }
  }
}

// ---- saving -------------------------------------------------------------------------------

void Worksheet::Impl::prepare_save() {
  // Only worksheet roots are updated before saving. Any other root is left as loaded.
  if (detail::local_name(root) != "worksheet") return;
  int min_row = 0, max_row = 0, min_col = 0, max_col = 0;
  for (auto& [r, entry] : rows) {
    // Each row's spans attribute is removed, since inserts and moves can leave it stale.
    entry.node.remove_attribute("spans");
    if (entry.cells.empty()) continue;
    // The dimension is built from rows that hold cells. Rows 3 and 7 with columns 2–5 and 4–6 give
    // rows 3–7 and columns 2–6, and a sheet with no cells gets "A1".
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

  // mergeCells is rebuilt only after the merge list has changed. All existing mergeCells elements
  // are removed first, and a new one is created only if merges remain, with its count set.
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
