/*
 * Parses, writes and edits the package's XML parts with pugixml. parse_xml turns any parse
 * failure, a DOCTYPE or a missing root element into a PackageError naming the file, the part and,
 * where known, the byte offset. serialize_xml writes a document back with a fixed declaration. The
 * name helpers split an optional prefix from element names, so insert_in_order and
 * string_item_text treat "x:row" and "row" alike. encode_ooxml_text escapes text on the way out,
 * and string_item_text decodes it on the way in through decode_text.
 */
#include "xlsx/xml_part.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "common/utf8.h"
#include "xlsx/cell_decoder.h"
#include "xlsx/package.h"

namespace tarnwick::xlsx::detail {

namespace {

// parse_doctype keeps a DOCTYPE as a node so that parse_xml can find and refuse it.
// parse_ws_pcdata_single keeps whitespace-only text that is an element's only child, so "<t> </t>"
// keeps its space.
constexpr unsigned kParseFlags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                                 pugi::parse_ws_pcdata_single | pugi::parse_doctype |
                                 pugi::parse_comments;

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, std::size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};


}  // namespace

std::unique_ptr<pugi::xml_document> parse_xml(std::string_view part, std::string_view text,
                                               const std::string& file) {
  auto doc = std::make_unique<pugi::xml_document>();
  pugi::xml_parse_result result =
      doc->load_buffer(text.data(), text.size(), kParseFlags, pugi::encoding_auto);
  auto fail = [&](std::optional<std::uint64_t> offset, const std::string& reason) {
    return PackageError(file, std::string(part), offset, reason);
  };
  if (!result) {
    // The offset is clamped at zero before it becomes unsigned.
    throw fail(static_cast<std::uint64_t>(std::max<std::ptrdiff_t>(0, result.offset)),
               std::string("malformed XML: ") + result.description());
  }
  for (pugi::xml_node n = doc->first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype) {
      throw fail(static_cast<std::uint64_t>(std::max<std::ptrdiff_t>(0, n.offset_debug())),
                 "refused XML: DOCTYPE declarations are not allowed");
    }
  }
  if (!doc->document_element()) throw fail(std::nullopt, "malformed XML: no element found");
  return doc;
}

std::string serialize_xml(const pugi::xml_document& doc) {
  StringWriter w;
  // The declaration is written by hand and format_no_declaration stops pugixml adding its own;
  // format_raw adds no indentation or line breaks.
  w.out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(w.out);
}

std::vector<pugi::xml_node> children_named(pugi::xml_node parent, const std::string& name) {
  std::vector<pugi::xml_node> out;
  // Every match is collected before the vector is returned, so callers can insert or remove
  // children while going through it.
  for (pugi::xml_node n = parent.child(name.c_str()); n; n = n.next_sibling(name.c_str())) {
    out.push_back(n);
  }
  return out;
}

void for_each_element(pugi::xml_node root, const std::function<void(pugi::xml_node)>& fn) {
  struct Walker : pugi::xml_tree_walker {
    const std::function<void(pugi::xml_node)>* fn;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() == pugi::node_element) (*fn)(n);
      return true;
    }
  } walker;
  walker.fn = &fn;
  root.traverse(walker);
}

std::string prefix_of(pugi::xml_node node) {
  std::string_view name = node.name();
  auto colon = name.find(':');
  // The colon stays in the prefix ("x:row" gives "x:"), so prefix + local name rebuilds the full
  // name.
  return colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon + 1));
}

std::string_view local_name(pugi::xml_node node) {
  std::string_view name = node.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node insert_in_order(pugi::xml_node parent, const std::string& prefix,
                               std::string_view name, const char* const* order, std::size_t n) {
  auto rank = [&](std::string_view local) -> std::ptrdiff_t {
    for (std::size_t i = 0; i < n; ++i) {
      if (local == order[i]) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  };
  // Names missing from order rank -1. Example: with order {"a","b","c"} and children a, c,
  // inserting "b" ranks 1; a (0) is passed and c (2) is greater, so b goes before c. An unlisted
  // name (-1) goes before the first listed child, and a name equal in rank goes after its existing
  // twins.
  std::ptrdiff_t mine = rank(name);
  std::string full = prefix + std::string(name);
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    std::ptrdiff_t r = rank(local_name(child));
    if (r > mine) return parent.insert_child_before(full.c_str(), child);
  }
  return parent.append_child(full.c_str());
}

std::string encode_ooxml_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Carriage returns too: XML parsers turn a raw CR into a line feed.
    if (c < 0x20 && c != '\t' && c != '\n') {
      static const char* digits = "0123456789ABCDEF";
      // Example: CR (0x0D) becomes "_x000D_" from digits[0] and digits[13].
      out += "_x00";
      out += digits[c >> 4];
      out += digits[c & 15];
      out += '_';
    } else if (c == '_' && escape_at(s, i) >= 0) {
      out += "_x005F_";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string string_item_text(pugi::xml_node item) {
  std::string out;
  for_each_element(item, [&](pugi::xml_node n) {
    if (local_name(n) != "t") return;
    // Any ancestor below item named rPh marks a phonetic run, whose text is left out.
    for (pugi::xml_node up = n.parent(); up && up != item; up = up.parent()) {
      if (local_name(up) == "rPh") return;
    }
    out += n.text().get();
  });
  return decode_text(out);
}

}  // namespace tarnwick::xlsx::detail
