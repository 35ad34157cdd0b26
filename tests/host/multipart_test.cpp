// The multipart/form-data parser: accepted forms and every kind of malformed body.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <vector>
#include <stdexcept>

#include "common/errors.h"
#include "host/multipart.h"
#include "host/url_path.h"

namespace tarnwick {
namespace {

// Every part built by part() opens with the delimiter "--XyZ", so this boundary has to match it;
// the refused cases reuse it with bodies that each break one rule.
const std::string kType = "multipart/form-data; boundary=XyZ";

// Builds one part: the delimiter line, a Content-Disposition with the name, an optional filename
// parameter plus a fixed Content-Type, the blank line, then the data and a trailing CRLF. The
// parser reads that CRLF as the start of the next delimiter, not as data. A null filename gives a
// plain field, while a pointer to an empty string gives filename="", which the parser keeps apart
// from having no filename.
std::string part(const std::string& name, const std::string& data, const std::string* filename = nullptr) {
  std::string p = "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
  if (filename) p += "; filename=\"" + *filename + "\"";
  p += "\r\n";
  if (filename) p += "Content-Type: application/octet-stream\r\n";
  return p + "\r\n" + data + "\r\n";
}

// Backslashes and CJK text must come back verbatim as the filename, so the parser neither strips a
// path from it nor re-encodes it.
const std::string kWinName = "C:\\Users\\a\\报关.xlsx";
// The count keeps only the first 12 bytes of the literal, which end in CRLF right after the
// partial delimiter "--Xy". part() then adds another CRLF before the real delimiter, so the parser
// must not end the data early at either look-alike.
const std::string kBinary("PK\x03\x04\r\n--Xy\r\n\0\xff", 12);

// Four parts: a file holding delimiter-like bytes, a field, an empty file, a repeated name.
std::string four_parts() {
  std::string empty;
  // The epilogue after the closing delimiter is ignored and must not become a fifth part; a
  // preamble before the first delimiter, by contrast, is refused below.
  return part("merge", kBinary, &kWinName) + part("recordFileId", " 20251213-010507-0a1b2c3d ") +
         part("purchase", "", &empty) + part("merge", "second", &kWinName) + "--XyZ--\r\nepilogue";
}

TEST(Multipart, ParsesFilesSelectionsAndFirstOccurrence) {
  const std::string win = kWinName, binary = kBinary, body = four_parts();
  FormData form = parse_form_data(kType, body);
  // The repeated name stays a separate entry: parts keeps all four in body order, while first()
  // returns the earliest match.
  ASSERT_EQ(form.parts.size(), 4u);
  const FormPart* merge = form.first("merge");
  ASSERT_NE(merge, nullptr);
  EXPECT_EQ(merge->data, binary);  // the first of the two merge parts
  EXPECT_EQ(*merge->filename, win);
  EXPECT_EQ(merge->content_type, "application/octet-stream");
  // A plain field has no filename at all, and its leading and trailing spaces come back, so data
  // is never trimmed.
  EXPECT_FALSE(form.first("recordFileId")->filename.has_value());
  EXPECT_EQ(form.first("recordFileId")->data, " 20251213-010507-0a1b2c3d ");
  // An empty filename parameter is present but empty, unlike the absent filename of a field.
  EXPECT_EQ(*form.first("purchase")->filename, "");
  EXPECT_EQ(form.first("purchase")->data, "");
  // An unknown name gives nullptr rather than throwing.
  EXPECT_EQ(form.first("missing"), nullptr);
}

// Each case must parse to exactly one part. filename is compared through value_or, so an empty
// expectation also matches an absent filename.
struct Accepted { const char* what; std::string type, body, name, data, filename; };
// First case: a quoted boundary containing a space, with a space and a tab after the opening
// delimiter and no CRLF after the closing one. Second: media type and parameter names in any
// letter case, an unquoted name, and a filename* value whose percent-escaped UTF-8 decodes to the
// expected name. Third: a raw UTF-8 filename with spaces and parentheses, and an empty data
// section.
std::vector<Accepted> accepted_cases() {
  return {
      {"quoted boundary with padding after delimiter", "multipart/form-data; boundary=\"a b\"",
       "--a b \t\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n--a b--", "x", "v", ""},
      {"case-insensitive names, extended file name", "Multipart/Form-Data; charset=utf-8; BOUNDARY=XyZ",
       "--XyZ\r\ncontent-disposition: FORM-DATA; NAME=x; filename*=UTF-8''%E6%8A%A5.xlsx\r\n\r\nv\r\n--XyZ--\r\n",
       "x", "v", "报.xlsx"},
      {"raw UTF-8 file name", kType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"x\"; filename=\"报关 (1).xlsx\"\r\n\r\n\r\n--XyZ--", "x", "",
       "报关 (1).xlsx"},
  };
}

TEST(Multipart, AcceptedVariants) {
  for (const auto& c : accepted_cases()) {
    FormData form = parse_form_data(c.type, c.body);
    ASSERT_EQ(form.parts.size(), 1u) << c.what;
    EXPECT_EQ(form.parts[0].name, c.name) << c.what;
    EXPECT_EQ(form.parts[0].data, c.data) << c.what;
    EXPECT_EQ(form.parts[0].filename.value_or(""), c.filename) << c.what;
  }
}

struct Refused { const char* what; std::string type, body; };
std::vector<Refused> refused_cases() {
  // A valid one-part body; several cases below reuse or cut it so that only one rule is broken.
  const std::string good = part("x", "v") + "--XyZ--\r\n";
  // A single header line of over 9000 bytes in an otherwise valid part, refused for its size
  // alone.
  std::string big_header = "--XyZ\r\nContent-Disposition: form-data; name=\"x\"\r\nX-Pad: " + std::string(9000, 'p') +
                           "\r\n\r\nv\r\n--XyZ--";
  std::string many_parts;
  // 65 well-formed parts, refused only for how many there are.
  for (int i = 0; i < 65; ++i) many_parts += part("p" + std::to_string(i), "v");
  many_parts += "--XyZ--";
  std::string many_headers = "--XyZ\r\nContent-Disposition: form-data; name=\"x\"\r\n";
  // The disposition plus 20 more header lines, 21 in all, in a part that is otherwise valid.
  for (int i = 0; i < 20; ++i) many_headers += "X-H: 1\r\n";
  many_headers += "\r\nv\r\n--XyZ--";
  // In "junk after delimiter", good.substr(7) drops the 7 bytes "--XyZ\r\n", so the body opens
  // with "--XyZjunk\r\n". In "delimiter text inside data", a CRLF and the boundary followed by "b"
  // inside the data is refused rather than kept as data. Together, the no-closing-delimiter and
  // only-closing-delimiter cases show that both a part and the close are required.
  return {
      {"no boundary parameter", "multipart/form-data", good},
      {"empty boundary", "multipart/form-data; boundary=", good},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'b'), good},
      {"other encoding", "application/x-www-form-urlencoded", "a=b"},
      {"no content type", "", good},
      {"empty body", kType, ""},
      {"preamble before first boundary", kType, "hello\r\n" + good},
      {"other boundary in body", kType, "--Other\r\n\r\nv\r\n--Other--"},
      {"truncated inside data", kType, good.substr(0, good.size() - 14)},
      {"truncated inside headers", kType, "--XyZ\r\nContent-Disposition: form-da"},
      {"truncated after boundary", kType, "--XyZ"},
      {"no closing delimiter", kType, part("x", "v")},
      {"only the closing delimiter", kType, "--XyZ--"},
      {"junk after delimiter", kType, "--XyZjunk\r\n" + good.substr(7)},
      {"delimiter text inside data", kType, part("x", "a\r\n--XyZb") + "--XyZ--"},
      {"oversized part header", kType, big_header},
      {"too many headers", kType, many_headers},
      {"too many parts", kType, many_parts},
      {"no Content-Disposition", kType, "--XyZ\r\nContent-Type: text/plain\r\n\r\nv\r\n--XyZ--"},
      {"no headers at all", kType, "--XyZ\r\n\r\nv\r\n--XyZ--"},
      {"not form-data", kType, "--XyZ\r\nContent-Disposition: attachment; name=\"x\"\r\n\r\nv\r\n--XyZ--"},
      {"no name", kType, "--XyZ\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nv\r\n--XyZ--"},
      {"unterminated quote", kType, "--XyZ\r\nContent-Disposition: form-data; name=\"x\r\n\r\nv\r\n--XyZ--"},
      {"header without colon", kType, "--XyZ\r\nContent-Disposition: form-data; name=x\r\nbogus\r\n\r\nv\r\n--XyZ--"},
      {"folded header", kType, "--XyZ\r\nContent-Disposition: form-data;\r\n name=x\r\n\r\nv\r\n--XyZ--"},
      {"bare LF line ends", kType, "--XyZ\nContent-Disposition: form-data; name=x\n\nv\n--XyZ--"},
      {"NUL in header", kType, std::string("--XyZ\r\nContent-Disposition: form-data; name=\"a") + '\0' + "b\"\r\n\r\nv\r\n--XyZ--"},
      {"repeated disposition", kType,
       "--XyZ\r\nContent-Disposition: form-data; name=x\r\nContent-Disposition: form-data; name=y\r\n\r\nv\r\n--XyZ--"},
  };
}

TEST(Multipart, RefusesMalformedBodies) {
  // Each case must throw ValueError in particular, because EXPECT_THROW fails on any other
  // exception type; the label names the body that failed.
  for (const auto& c : refused_cases()) EXPECT_THROW(parse_form_data(c.type, c.body), ValueError) << c.what;
}

// The form read piece by piece, each part with its bytes joined.
std::vector<std::pair<FormPart, std::string>> stream_form(const std::string& type, const std::string& body,
                                                          std::size_t piece) {
  // Each header callback opens an entry and each data callback appends to the latest one, so this
  // relies on the stream announcing a part before delivering any of its bytes.
  std::vector<std::pair<FormPart, std::string>> parts;
  // The boundary comes from the Content-Type alone; the body bytes reach the stream only through
  // feed().
  MultipartStream stream(multipart_boundary(type),
                         {[&](const FormPart& p) { parts.push_back({p, ""}); },
                          [&](std::string_view bytes) { parts.back().second += bytes; }});
  // substr clamps the last piece, so a 10-byte body in pieces of 7 is fed as 7 bytes, then 3.
  for (std::size_t at = 0; at < body.size(); at += piece) stream.feed(std::string_view(body).substr(at, piece));
  // finish() marks the end of input. A body cut short or missing its closing delimiter can only be
  // judged here, because after any feed more bytes could still follow.
  stream.finish();
  return parts;
}

TEST(Multipart, StreamReadsEveryBodyAsTheWholeParserDoesInPiecesOfAnySize) {
  std::vector<std::pair<std::string, std::string>> bodies{{kType, four_parts()}};
  for (const auto& c : accepted_cases()) bodies.push_back({c.type, c.body});
  for (const auto& c : refused_cases()) bodies.push_back({c.type, c.body});
  for (const auto& [type, body] : bodies) {
    std::optional<FormData> whole;
    // A body the whole parser refuses leaves whole empty, and the stream must then refuse it too
    // at every piece size.
    try {
      whole = parse_form_data(type, body);
    } catch (const ValueError&) {
    }
    // Sizes 1 and 2 split every delimiter and CRLF, 7 and 64 cut at varied offsets, and
    // body.size() + 1 hands the whole body to one feed. For the empty body no feed runs at all,
    // and only finish() sees it.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, body.size() + 1}) {
      SCOPED_TRACE(body.substr(0, 60) + " in pieces of " + std::to_string(piece));
      if (!whole) {
        EXPECT_THROW(stream_form(type, body, piece), ValueError);
        continue;
      }
      // The streamed parts must match the whole parse one by one in name, filename, content type
      // and joined data.
      const auto streamed = stream_form(type, body, piece);
      ASSERT_EQ(streamed.size(), whole->parts.size());
      for (std::size_t i = 0; i < streamed.size(); ++i) {
        EXPECT_EQ(streamed[i].first.name, whole->parts[i].name);
        EXPECT_EQ(streamed[i].first.filename, whole->parts[i].filename);
        EXPECT_EQ(streamed[i].first.content_type, whole->parts[i].content_type);
        EXPECT_EQ(streamed[i].second, whole->parts[i].data);
      }
    }
  }
}

TEST(Multipart, PartsMapOntoTheirOwnBody) {
  std::string win = "a.xlsx";
  std::string body = part("merge", "abc", &win) + "--XyZ--";
  FormData form = parse_form_data(kType, body);
  // writable_part maps the view held by a parsed part back onto the body buffer it came from, so
  // the data can be edited in place.
  std::span<char> bytes = writable_part(body, form.parts[0].data);
  ASSERT_EQ(std::string_view(bytes.data(), bytes.size()), "abc");
  bytes[0] = 'X';
  EXPECT_EQ(form.parts[0].data, "Xbc");  // the same bytes, not a copy
  std::string other = body;
  // A copy holds equal bytes at other addresses, so the part's view does not lie inside it and the
  // call is refused.
  EXPECT_THROW(writable_part(other, form.parts[0].data), std::logic_error);
  // This span ends two bytes into "Xbc" and leaves the part's last byte outside, which is refused
  // as well.
  EXPECT_THROW(writable_part(std::span<char>(body).first(body.find("Xbc") + 2), form.parts[0].data),
               std::logic_error);
}

TEST(UrlPath, PiecesAndPercentCoding) {
  // Empty pieces from "//" and from the trailing slash are dropped, and %2F decodes to a slash
  // inside one piece instead of splitting it.
  EXPECT_EQ(decoded_path_pieces("/outputs//%E6%8A%A5/a%2Fb/"), (std::vector<std::string>{"outputs", "报", "a/b"}));
  // Invalid escapes, "%zz" and the cut-off "%4", are kept exactly as typed.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  // Digits, letters and hyphens pass through unchanged.
  EXPECT_EQ(percent_encode_path("20251213-010507-0a1b2c3d"), "20251213-010507-0a1b2c3d");
}

}  // namespace
}  // namespace tarnwick
