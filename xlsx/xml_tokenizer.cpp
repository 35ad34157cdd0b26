/*
 * Gives the tokenizer's faults their English descriptions and decides from a part's opening bytes
 * whether the tokenizer can read it as UTF-8. describe maps each XmlFault to a fixed phrase for
 * error messages. is_utf8_document looks only at the first 256 bytes: byte-order marks, NUL bytes
 * and the XML declaration's encoding attribute.
 */
#include "xlsx/xml_tokenizer.h"

#include <cctype>

namespace tarnwick::xlsx::detail {

const char* describe(XmlFault fault) {
  switch (fault) {
    case XmlFault::NoElement: return "no element found";
    case XmlFault::UnclosedToken: return "unclosed token";
    case XmlFault::UnclosedElement: return "unclosed element";
    case XmlFault::MismatchedEndTag: return "mismatched end tag";
    case XmlFault::JunkAfterRoot: return "junk after the document element";
    case XmlFault::TextOutsideRoot: return "text outside the root element";
    case XmlFault::CdataOutsideRoot: return "CDATA outside the root element";
    case XmlFault::LessThanInTag: return "'<' inside a tag";
    case XmlFault::EmptyElementName: return "empty element name";
    case XmlFault::BadElementName: return "bad element name";
    case XmlFault::BadAttribute: return "bad attribute";
    case XmlFault::UnquotedAttribute: return "unquoted attribute value";
    case XmlFault::UnterminatedAttribute: return "unterminated attribute value";
    case XmlFault::MissingSpace: return "missing space between attributes";
    case XmlFault::LessThanInAttribute: return "'<' in an attribute value";
    case XmlFault::MalformedReference: return "malformed reference";
    case XmlFault::BadCharacterReference: return "bad character reference";
    case XmlFault::UndefinedEntity: return "undefined entity";
    case XmlFault::Doctype: return "DOCTYPE declarations are not allowed";
    case XmlFault::TokenTooLong: return "a markup token beyond the limit of 4 MB";
  }
  // Reached only for a value that is none of the enumerators.
  return "malformed XML";
}

bool is_utf8_document(const char* data, std::size_t size) {
  std::string_view head(data, std::min<std::size_t>(size, 256));
  if (head.size() >= 2 && ((head[0] == '\xFE' && head[1] == '\xFF') ||
                           (head[0] == '\xFF' && head[1] == '\xFE'))) {
    return false;
  }
  // A NUL in the first bytes points to a UTF-16 or UTF-32 part that has no byte-order mark.
  if (head.find('\0') != std::string_view::npos) return false;
  if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
  // A part without a declaration is UTF-8 by default.
  if (head.substr(0, 5) != "<?xml") return true;
  auto close = head.find("?>");
  // A declaration that does not close within the first 256 bytes cannot be checked, so the part is
  // not treated as UTF-8.
  if (close == std::string_view::npos) return false;
  auto decl = head.substr(0, close);
  auto enc = decl.find("encoding");
  if (enc == std::string_view::npos) return true;
  auto q = decl.find_first_of("\"'", enc);
  if (q == std::string_view::npos) return false;
  auto q2 = decl.find(decl[q], q + 1);
  if (q2 == std::string_view::npos) return false;
  std::string name(decl.substr(q + 1, q2 - q - 1));
  // The name is compared without case: encoding='UTF-8' gives "utf-8" and true, while "ISO-8859-1"
  // gives false.
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return name == "utf-8" || name == "utf8";
}

}  // namespace tarnwick::xlsx::detail
