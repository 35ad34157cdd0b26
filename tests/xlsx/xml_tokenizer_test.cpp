// The tokenizer on its own, fed in pieces as an inflating part arrives.
#include <gtest/gtest.h>

#include "xlsx/xml_tokenizer.h"

namespace tarnwick::xlsx::detail {
namespace {

// Records the text of the document and stops nothing.
struct TextHandler {
  bool stopped = false;
  std::string seen;
  void start(const char*, const char**) {}
  void end(const char*) {}
  void text(const char* s, int n) { seen.append(s, static_cast<std::size_t>(n)); }
  bool wants_text() const { return true; }
  bool skip_content() const { return false; }
};

std::string read_in_pieces(const std::vector<std::string>& pieces) {
  TextHandler h;
  XmlTokenizer<TextHandler> t(h);
  for (const auto& p : pieces) t.feed(p.data(), p.size());
  t.finish();
  return h.seen;
}

TEST(XmlTokenizer, LineEndsAndByteOrderMark) {
  const struct {
    std::vector<std::string> pieces;
    std::string text;
  } cases[] = {
      {{"\xEF\xBB\xBF<a>x\r\ny\rz</a>"}, "x\ny\nz"},
      {{"<a>x\r", "\ny</a>"}, "x\ny"},               // CR LF cut between two pieces
      {{"<a>x\r", "<b/>\ny</a>"}, "x\n\ny"},         // a tag between: two line ends
      {{"<a><![CDATA[p\r\nq]]>&#13;\n</a>"}, "p\nq\r\n"},  // a character reference stays
  };
  for (const auto& c : cases) EXPECT_EQ(read_in_pieces(c.pieces), c.text);
}

TEST(XmlTokenizer, FaultsCarryTheirOffset) {
  const struct {
    std::string doc;
    XmlFault fault;
    std::uint64_t offset;
  } cases[] = {
      {"<a></b>", XmlFault::MismatchedEndTag, 3},
      {"\xEF\xBB\xBF<a>&nbsp;</a>", XmlFault::UndefinedEntity, 6},
      {"x<a/>", XmlFault::TextOutsideRoot, 0},
      {"<!DOCTYPE a><a/>", XmlFault::Doctype, 0},
  };
  for (const auto& c : cases) {
    try {
      read_in_pieces({c.doc});
      ADD_FAILURE() << c.doc;
    } catch (const MalformedXml& e) {
      EXPECT_EQ(e.fault, c.fault) << c.doc << ": " << describe(e.fault);
      EXPECT_EQ(e.offset, c.offset) << c.doc;
    }
  }
}

}  // namespace
}  // namespace tarnwick::xlsx::detail
