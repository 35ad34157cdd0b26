#pragma once
// XML parts of a package as pugixml documents: strict parsing of untrusted text (no DTD, the
// part name in every error), one serialiser, and helpers for element names that may carry a
// namespace prefix ("x:row") and for keeping schema child order when adding elements.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace tarnwick::xlsx::detail {

// Throws PackageError naming the file (when given), the part and the byte offset for
// malformed XML, and rejects any document carrying a DOCTYPE.
std::unique_ptr<pugi::xml_document> parse_xml(std::string_view part, std::string_view text,
                                               const std::string& file = {});

// UTF-8 with the standalone declaration Office writes, no added whitespace.
std::string serialize_xml(const pugi::xml_document& doc);

// Child elements with the given full name, collected first (safe to edit while walking).
std::vector<pugi::xml_node> children_named(pugi::xml_node parent, const std::string& name);

// Calls fn for every element below root, in document order.
void for_each_element(pugi::xml_node root, const std::function<void(pugi::xml_node)>& fn);

// "x:" when the element's name carries a prefix, else "".
std::string prefix_of(pugi::xml_node node);
std::string_view local_name(pugi::xml_node node);

// Text of a string item (a shared string <si> or an inline <is>): its <t> elements outside
// phonetic runs, in order, with "_xHHHH_" escapes and line ends decoded.
std::string string_item_text(pugi::xml_node item);

// Inserts a new child named prefix + name into parent so that the children follow `order`
// (local names in schema order; names not listed are passed over). Returns the new element.
pugi::xml_node insert_in_order(pugi::xml_node parent, const std::string& prefix,
                               std::string_view name, const char* const* order, std::size_t n);

// Text escaping of spreadsheet strings: characters XML cannot carry become _xHHHH_, and a
// literal "_xHHHH_" is protected as _x005F_xHHHH_. decode_text (cell_decoder.h) reverses
// both.
std::string encode_ooxml_text(std::string_view s);

}  // namespace tarnwick::xlsx::detail
