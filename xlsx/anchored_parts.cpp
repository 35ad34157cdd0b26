// Parts anchored to a sheet's rows (drawings, comments, VML note shapes, tables) and the
// charts whose series refer to its cells: edited to follow rows inserted into the sheet.
#include <algorithm>
#include <charconv>

#include "common/path_text.h"
#include "xlsx/formula_shift.h"
#include "xlsx/workbook_impl.h"
#include "xlsx/xml_part.h"

namespace tarnwick::xlsx {

namespace {

// Shifts 0-based row numbers at or below the inserted row (1-based `row`).
int shifted_row0(int row0, int row, int count) { return row0 + 1 >= row ? row0 + count : row0; }

// VML note shapes: <x:Row>n</x:Row> and the rows (third and seventh numbers) of
// <x:Anchor>c, dx, r, dy, c, dx, r, dy</x:Anchor>. VML from older writers is not always
// well-formed XML, so it is edited as text.
std::string shift_vml(const std::string& text, int row, int count) {
  // Copies the text piece by piece and replaces only the content of Row and Anchor elements.
  // Everything else passes through unchanged.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Closing tags start with "</x:" and are not found here. When no further tag or ">" remains,
    // the rest is appended after the loop.
    std::size_t tag = text.find("<x:", i);
    if (tag == std::string::npos) break;
    std::size_t close = text.find('>', tag);
    if (close == std::string::npos) break;
    // name is all the text between "<x:" and ">". A Row or Anchor start tag that carries
    // attributes or spaces does not match and is copied unchanged.
    std::string_view name(text.data() + tag + 3, close - tag - 3);
    out.append(text, i, close + 1 - i);
    i = close + 1;
    if (name != "Row" && name != "Anchor") continue;
    // body is the element's content, up to the next "<".
    std::size_t end = text.find('<', i);
    if (end == std::string::npos) break;
    std::string body = text.substr(i, end - i);
    if (name == "Row") {
      int n = 0;
      auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), n);
      // Only a body that is wholly a number is replaced, and from_chars does not skip spaces, so "
      // 5" stays as it is. With row 3 and count 2, a body of 5 becomes 7 (5 + 1 ≥ 3) and 1 stays
      // 1.
      if (ec == std::errc() && p == body.data() + body.size()) {
        body = std::to_string(shifted_row0(n, row, count));
      }
    } else {
      // Splits on every comma and keeps empty pieces, so a body with seven commas yields the eight
      // fields required below.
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
        // Fields 2 and 6 are the start and end rows. Leading spaces and any text after the number
        // are kept. With row 3 and count 2, "1, 15, 2, 10, 3, 15, 6, 4" becomes "1, 15, 4, 10, 3,
        // 15, 8, 4".
        for (std::size_t k : {2u, 6u}) {
          std::string_view f = fields[k];
          std::size_t lead = f.find_first_not_of(' ');
          int n = 0;
          // A field of spaces only has no number to parse and is left as it is.
          if (lead == std::string_view::npos) continue;
          auto [p, ec] = std::from_chars(f.data() + lead, f.data() + f.size(), n);
          if (ec == std::errc()) {
            fields[k] = std::string(f.substr(0, lead)) +
                        std::to_string(shifted_row0(n, row, count)) +
                        std::string(f.substr(p - f.data()));
          }
        }
        // The body is rebuilt only for eight-field anchors. Other anchor bodies are written back
        // as read.
        body.clear();
        for (std::size_t k = 0; k < fields.size(); ++k) body += (k ? "," : "") + fields[k];
      }
    }
    out += body;
    // Resumes at the "<", so the closing tag is copied with the next piece.
    i = end;
  }
  out.append(text, i, std::string::npos);
  return out;
}

}  // namespace

void Workbook::Impl::edit_part(const std::string& part,
                               const std::function<bool(pugi::xml_document&)>& edit) {
  // Parses the part's text and lets the callback report whether it changed anything. Only then is
  // the serialized XML stored in edited_parts under the part's name.
  auto doc = detail::parse_xml(part, part_text(part), path_to_utf8(package->path()));
  if (edit(*doc)) edited_parts[part] = detail::serialize_xml(*doc);
}

void Worksheet::Impl::move_anchored_parts(int row, int count) {
  for (const std::string& part : drawing_parts) {
    book->edit_part(part, [&](pugi::xml_document& doc) {
      bool changed = false;
      detail::for_each_element(doc.document_element(), [&](pugi::xml_node n) {
        std::string_view local = detail::local_name(n);
        if (local != "from" && local != "to") return;
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
          if (detail::local_name(c) != "row") continue;
          // as_int(-1) turns a missing or non-numeric row into -1, which is skipped. Rows here are
          // 0-based: inserting 3 rows at row 5 moves r0 4 to 7 and leaves r0 3. A result past the
          // sheet's end is held at kMaxRows − 1.
          int r0 = c.text().as_int(-1);
          if (r0 < 0) continue;
          int moved = std::min(shifted_row0(r0, row, count), kMaxRows - 1);
          if (moved != r0) {
            c.text().set(moved);
            changed = true;
          }
        }
      });
      return changed;
    });
  }
  for (const std::string& part : comment_parts) {
    book->edit_part(part, [&](pugi::xml_document& doc) {
      bool changed = false;
      detail::for_each_element(doc.document_element(), [&](pugi::xml_node n) {
        if (detail::local_name(n) != "comment") return;
        pugi::xml_attribute ref = n.attribute("ref");
        try {
          CellRef cell = parse_cell_ref(ref.value());
          // Comment refs are 1-based, hence cell.row >= row. A comment that would pass kMaxRows
          // keeps its ref rather than being clamped, and the catch skips an unparsable ref.
          if (cell.row >= row && cell.row + count <= kMaxRows) {
            ref.set_value(cell_ref(cell.row + count, cell.column).c_str());
            changed = true;
          }
        } catch (const std::invalid_argument&) {
        }
      });
      return changed;
    });
  }
  // A table's range grows when rows go inside it, as its header must stay on its cells.
  for (const std::string& part : table_parts) {
    book->edit_part(part, [&](pugi::xml_document& doc) {
      bool changed = false;
      auto shift = [&](pugi::xml_attribute ref) {
        if (!ref) return;
        try {
          // The attribute is replaced only by a non-empty, different result. When invalid_argument
          // is thrown, the attribute keeps its old value.
          std::string shifted = formula::shift_sqref(ref.value(), row, count);
          if (!shifted.empty() && shifted != ref.value()) {
            ref.set_value(shifted.c_str());
            changed = true;
          }
        } catch (const std::invalid_argument&) {
        }
      };
      pugi::xml_node table = doc.document_element();
      // The table's own ref is shifted first, then the refs of any autoFilter, sortState or
      // sortCondition inside it.
      shift(table.attribute("ref"));
      detail::for_each_element(table, [&](pugi::xml_node n) {
        std::string_view local = detail::local_name(n);
        if (local == "autoFilter" || local == "sortState" || local == "sortCondition") {
          shift(n.attribute("ref"));
        }
      });
      return changed;
    });
  }
  for (const std::string& part : vml_parts) {
    // VML is edited as text by shift_vml and stored only when the shift changed it, so it never
    // goes through edit_part's XML parse.
    std::string text = book->part_text(part);
    std::string shifted = shift_vml(text, row, count);
    if (shifted != text) book->edited_parts[part] = std::move(shifted);
  }
}

// Goes through every chart part in the workbook and passes each f element's text to shift_rows
// with this sheet's name. Only formulas whose text changes are set, and a part is stored only when
// one did.
void Workbook::Impl::shift_chart_references(const std::string& sheet, int row, int count) {
  for (const std::string& part : chart_parts) {
    edit_part(part, [&](pugi::xml_document& doc) {
      bool changed = false;
      detail::for_each_element(doc.document_element(), [&](pugi::xml_node n) {
        if (detail::local_name(n) != "f") return;
        std::string_view text = n.text().get();
        std::string shifted = formula::shift_rows(text, sheet, false, row, count);
        if (shifted != text) {
          n.text().set(shifted.c_str());
          changed = true;
        }
      });
      return changed;
    });
  }
}

}  // namespace tarnwick::xlsx
