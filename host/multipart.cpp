/*
 * Parses multipart/form-data in two forms that share the header and parameter parsing.
 * parse_multipart takes a whole body and returns parts whose data views point into it.
 * MultipartStream takes bytes in chunks of any size and walks a state machine (start,
 * after_delimiter, head, data, end), handing each part's headers and data pieces to its receiver
 * as they arrive. Every refusal raises UserFacingError with one message for the user and a
 * technical detail, and writable_part maps a part's view back to a mutable span of its body.
 */
#include "host/multipart.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "common/errors.h"
#include "common/utf8.h"
#include "host/url_path.h"
#include "library/sources.h"

namespace tarnwick {
namespace {

constexpr std::size_t kMaxBoundary = 70;

// What the user reads of any malformed form; the technical reason goes with it for diagnostics.
constexpr const char* MSG_BAD_FORM = "上传内容格式不正确，请重新上传";

// Each refusal shows the user MSG_BAD_FORM; the detail carries the specific reason.
[[noreturn]] void refuse(const std::string& detail) { throw UserFacingError(MSG_BAD_FORM, detail); }

[[noreturn]] void bad(const std::string& why) { refuse("malformed multipart body: " + why); }

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space_or_tab(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space_or_tab(s.back())) s.remove_suffix(1);
  return s;
}

// Printable ASCII except the listed separators: `a-b` passes, while `a b` and `a/b` do not.
bool is_token_char(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// RFC 2046 boundary characters.
bool is_boundary_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

struct Param {
  std::string name;  // lower-cased
  std::string value;
};

// Parses `value; a=b; c="d"` into the leading value and its parameters. Quoted strings end
// at the next double quote: browsers encode quotes inside file names as %22 and send
// back-slashes as they are (Windows paths), so the back-slash is not an escape here.
std::string_view split_params(std::string_view header_value, std::vector<Param>& params,
                              const char* what) {
  // For `form-data; name="f"; filename=a.txt` the head is `form-data` and the parameters are name
  // f and filename a.txt.
  std::size_t semi = header_value.find(';');
  std::string_view head = trim(header_value.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : header_value.substr(semi + 1);
  while (true) {
    rest = trim(rest);
    if (rest.empty()) break;
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) bad(std::string("parameter without value in ") + what);
    std::string_view pname = trim(rest.substr(0, eq));
    if (pname.empty() || !std::all_of(pname.begin(), pname.end(), is_token_char))
      bad(std::string("invalid parameter name in ") + what);
    rest = trim(rest.substr(eq + 1));
    std::string value;
    // A quoted value may be empty (`""`), unlike an unquoted one, which is refused when empty.
    if (!rest.empty() && rest.front() == '"') {
      std::size_t close = rest.find('"', 1);
      if (close == std::string_view::npos) bad(std::string("unterminated quoted string in ") + what);
      value = std::string(rest.substr(1, close - 1));
      rest = trim(rest.substr(close + 1));
    } else {
      std::size_t end = rest.find(';');
      std::string_view token = trim(rest.substr(0, end));
      if (token.empty()) bad(std::string("empty parameter value in ") + what);
      value = std::string(token);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    // After a value only ';' or the end may follow, so `name="a"b` fails here.
    if (!rest.empty()) {
      if (rest.front() != ';') bad(std::string("unexpected text after parameter in ") + what);
      rest.remove_prefix(1);
    }
    std::string lname;
    // Only ASCII letters are lowered, so `NAME=` matches the lookup for name; values keep their
    // case.
    for (char c : pname) lname += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    params.push_back({std::move(lname), std::move(value)});
  }
  return head;
}

// The first match wins, so a repeated parameter keeps its earliest value.
const Param* find_param(const std::vector<Param>& params, std::string_view name) {
  for (const auto& p : params)
    if (p.name == name) return &p;
  return nullptr;
}

// RFC 5987 ext-value: charset'language'percent-encoded; only UTF-8 is accepted.
std::string decode_ext_value(std::string_view v) {
  // For `UTF-8''a.txt` the quotes are at 5 and 6, and everything after the second goes to
  // percent_decode; the language between them is ignored. Without two quotes q2 is npos and the
  // value is refused.
  std::size_t q1 = v.find('\'');
  std::size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos || !utf8::iequals_ascii(v.substr(0, q1), "utf-8"))
    bad("unsupported extended parameter value");
  return percent_decode(v.substr(q2 + 1));
}

void parse_part_headers(std::string_view block, FormPart& part, const MultipartLimits& limits) {
  bool have_disposition = false;
  std::size_t count = 0;
  while (!block.empty()) {
    std::size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    // Counted before any other check, so a header over the limit fails as too many even when it is
    // also malformed.
    if (++count > limits.max_headers_per_part) bad("too many part headers");
    // Continuation lines starting with a blank are refused rather than joined.
    if (!line.empty() && is_space_or_tab(line.front())) bad("folded part header");
    for (char c : line)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) bad("control character in part header");
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) bad("part header without name");
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) bad("invalid part header name");
    std::string_view value = trim(line.substr(colon + 1));
    // Only Content-Disposition and Content-Type are kept; other headers are checked for form and
    // then ignored.
    if (utf8::iequals_ascii(name, "Content-Disposition")) {
      if (have_disposition) bad("repeated Content-Disposition");
      have_disposition = true;
      std::vector<Param> params;
      std::string_view type = split_params(value, params, "Content-Disposition");
      if (!utf8::iequals_ascii(type, "form-data")) bad("part is not form-data");
      const Param* pname = find_param(params, "name");
      if (!pname) bad("part without a name");
      part.name = pname->value;
      // filename* wins over filename whatever their order.
      if (const Param* ext = find_param(params, "filename*"))
        part.filename = decode_ext_value(ext->value);
      else if (const Param* fn = find_param(params, "filename"))
        part.filename = fn->value;
    } else if (utf8::iequals_ascii(name, "Content-Type")) {
      // A repeated Content-Type is not refused; the last one is kept.
      part.content_type = std::string(value);
    }
  }
  if (!have_disposition) bad("part without Content-Disposition");
}

}  // namespace

// Names compare exactly, case included; later parts of the same name are only reachable through
// parts.
const FormPart* FormData::first(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

std::string multipart_boundary(std::string_view content_type) {
  std::vector<Param> params;
  std::string_view type;
  try {
    type = split_params(content_type, params, "Content-Type");
  } catch (const ValueError&) {
    refuse("unsupported form encoding: expected multipart/form-data with a boundary");
  }
  if (!utf8::iequals_ascii(type, "multipart/form-data"))
    refuse("unsupported form encoding: expected multipart/form-data");
  const Param* b = find_param(params, "boundary");
  if (!b) refuse("multipart/form-data without boundary");
  const std::string& boundary = b->value;
  // Between 1 and 70 boundary characters and not ending in a space: `a b` passes, `ab ` does not.
  if (boundary.empty() || boundary.size() > kMaxBoundary || boundary.back() == ' ' ||
      !std::all_of(boundary.begin(), boundary.end(), is_boundary_char))
    refuse("invalid multipart boundary");
  return boundary;
}

FormData parse_multipart(std::string_view body, std::string_view boundary, const MultipartLimits& limits) {
  if (boundary.empty() || boundary.size() > kMaxBoundary) bad("invalid boundary");
  const std::string dash_boundary = "--" + std::string(boundary);
  // Delimiters after the first include the CR LF before them, which is not part data: boundary
  // `xyz` gives CR LF followed by `--xyz`.
  const std::string delimiter = "\r\n" + dash_boundary;
  const std::boyer_moore_horspool_searcher searcher(delimiter.begin(), delimiter.end());

  // After a delimiter: "--" ends the body, else optional padding and CRLF start a part.
  // Returns true when the body ends; `pos` moves past the delimiter line.
  auto after_delimiter = [&](std::size_t& pos) -> bool {
    if (body.substr(pos, 2) == "--") {
      pos += 2;
      return true;  // anything after the close delimiter is epilogue
    }
    while (pos < body.size() && is_space_or_tab(body[pos])) ++pos;
    if (body.substr(pos, 2) != "\r\n") {
      // Nothing left, or one lone CR, means the body was cut off rather than malformed, and the
      // detail says so.
      if (pos >= body.size() || (pos + 1 == body.size() && body[pos] == '\r')) bad("truncated body");
      bad("boundary followed by unexpected bytes");
    }
    pos += 2;
    return false;
  };

  // No preamble is accepted; a body that is a proper prefix of the dash-boundary, such as `--xy`
  // for boundary `xyz`, is reported as truncated.
  if (body.substr(0, dash_boundary.size()) != dash_boundary) {
    if (body.size() < dash_boundary.size() && std::string_view(dash_boundary).substr(0, body.size()) == body)
      bad("truncated body");
    bad("body does not start with the boundary");
  }
  std::size_t pos = dash_boundary.size();
  FormData form;
  if (after_delimiter(pos)) bad("no parts");
  while (true) {
    // Checked before each part, so exactly max_parts parts pass and one more fails.
    if (form.parts.size() >= limits.max_parts) bad("too many parts");
    // Header block: up to the first empty line.
    std::size_t header_end;
    if (body.substr(pos, 2) == "\r\n") {
      header_end = pos;  // no headers at all; rejected below for lack of a disposition
    } else {
      header_end = body.find("\r\n\r\n", pos);
      if (header_end == std::string_view::npos) {
        // Without a blank line, a remainder over the limit reports size rather than truncation.
        if (body.size() - pos > limits.max_header_bytes) bad("part header too large");
        bad("truncated part header");
      }
      header_end += 2;  // keep the last header line's CRLF inside the block
    }
    if (header_end - pos > limits.max_header_bytes) bad("part header too large");
    FormPart part;
    std::string_view block = body.substr(pos, header_end - pos);
    // For a part starting `A: b` then two CRLFs at pos 0, header_end is 6, the block given to
    // parse_part_headers is `A: b`, and data starts at 8.
    if (block.size() >= 2) block.remove_suffix(2);
    parse_part_headers(block, part, limits);
    std::size_t data_start = header_end + 2;
    // Data ends at the first CRLF and dash-boundary after it, so part data can never contain that
    // sequence.
    auto hit = std::search(body.begin() + static_cast<std::ptrdiff_t>(data_start), body.end(), searcher);
    if (hit == body.end()) bad("truncated part");
    std::size_t data_end = static_cast<std::size_t>(hit - body.begin());
    // A view into body, so the body must outlive the returned form.
    part.data = body.substr(data_start, data_end - data_start);
    form.parts.push_back(std::move(part));
    pos = data_end + delimiter.size();
    if (after_delimiter(pos)) break;
  }
  return form;
}

MultipartStream::MultipartStream(std::string_view boundary, Receiver receiver, const MultipartLimits& limits)
    : dash_boundary_("--" + std::string(boundary)),
      delimiter_("\r\n" + dash_boundary_),
      receiver_(std::move(receiver)),
      limits_(limits) {
  if (boundary.empty() || boundary.size() > kMaxBoundary) bad("invalid boundary");
}

void MultipartStream::feed(std::string_view bytes) {
  buffer_.append(bytes);
  // Steps consume from the front of buffer_ until one needs more bytes or the close delimiter is
  // reached.
  while (state_ != State::end && step()) {
  }
  if (state_ == State::end) buffer_.clear();  // the epilogue
}

// Called once the body is complete; any state but end is a refusal, the detail naming where the
// bytes ran out.
void MultipartStream::finish() {
  if (state_ == State::end) return;
  if (state_ == State::start && !buffer_.empty() && !dash_boundary_.starts_with(buffer_))
    bad("body does not start with the boundary");
  bad(state_ == State::head ? "truncated part header" : state_ == State::data ? "truncated part" : "truncated body");
}

bool MultipartStream::step() {
  switch (state_) {
    case State::start:
      // Waits for a whole dash-boundary but refuses as soon as the bytes cannot begin one, so `-x`
      // fails for boundary `xyz`.
      if (buffer_.size() < dash_boundary_.size()) {
        if (!dash_boundary_.starts_with(buffer_)) bad("body does not start with the boundary");
        return false;
      }
      if (!buffer_.starts_with(dash_boundary_)) bad("body does not start with the boundary");
      buffer_.erase(0, dash_boundary_.size());
      state_ = State::after_delimiter;
      return true;
    case State::after_delimiter: {
      if (buffer_.size() < 2) return false;
      if (buffer_.starts_with("--")) {
        if (parts_ == 0) bad("no parts");
        state_ = State::end;
        return false;
      }
      std::size_t pos = 0;
      while (pos < buffer_.size() && is_space_or_tab(buffer_[pos])) ++pos;
      // Padding stays buffered until the CRLF after it arrives; the scan repeats on the next feed.
      if (buffer_.size() - pos < 2) return false;
      if (buffer_.compare(pos, 2, "\r\n") != 0) bad("boundary followed by unexpected bytes");
      buffer_.erase(0, pos + 2);
      state_ = State::head;
      return true;
    }
    case State::head: {
      if (parts_ >= limits_.max_parts) bad("too many parts");
      std::size_t header_end;
      if (buffer_.starts_with("\r\n")) {
        header_end = 0;
      } else {
        const std::size_t found = buffer_.find("\r\n\r\n");
        if (found == std::string::npos) {
          // Waits for the blank line, but stops buffering once the bytes exceed max_header_bytes
          // plus two.
          if (buffer_.size() > limits_.max_header_bytes + 2) bad("part header too large");
          return false;
        }
        header_end = found + 2;
      }
      if (header_end > limits_.max_header_bytes) bad("part header too large");
      FormPart part;
      std::string_view block(buffer_.data(), header_end);
      if (block.size() >= 2) block.remove_suffix(2);
      parse_part_headers(block, part, limits_);
      ++parts_;
      // The header block and blank line are removed before begin is called, so the part's data
      // follows at the front of buffer_.
      buffer_.erase(0, header_end + 2);
      receiver_.begin(part);
      state_ = State::data;
      return true;
    }
    case State::data: {
      const std::size_t hit = buffer_.find(delimiter_);
      if (hit == std::string::npos) {
        // All but what could be the start of a delimiter goes out now.
        if (buffer_.size() >= delimiter_.size()) {
          // Keeps delimiter length minus one bytes, the longest tail that could be a delimiter cut
          // across feeds: with boundary `xyz` the delimiter is 7 bytes, so a 10-byte buffer sends
          // 4 and keeps 6.
          const std::size_t safe = buffer_.size() - (delimiter_.size() - 1);
          receiver_.data(std::string_view(buffer_.data(), safe));
          buffer_.erase(0, safe);
        }
        return false;
      }
      if (hit > 0) receiver_.data(std::string_view(buffer_.data(), hit));
      buffer_.erase(0, hit + delimiter_.size());
      state_ = State::after_delimiter;
      return true;
    }
    case State::end:
      return false;
  }
  return false;
}

FormData parse_form_data(std::string_view content_type, std::string_view body, const MultipartLimits& limits) {
  std::string boundary = multipart_boundary(content_type);
  return parse_multipart(body, boundary, limits);
}

std::span<char> writable_part(std::span<char> body, std::string_view part) {
  const std::less<const char*> before;
  // std::less gives a total order even for pointers into different arrays, so comparing a view
  // from another buffer is defined.
  const char* base = body.data();
  if (before(part.data(), base) || before(base + body.size(), part.data()))
    throw std::logic_error("form part outside its body");
  const auto start = static_cast<std::size_t>(part.data() - base);
  // The end is checked as a size against the bytes left after start: a 20-byte part at offset 90
  // of a 100-byte body exceeds the 10 left and throws.
  if (part.size() > body.size() - start) throw std::logic_error("form part outside its body");
  return body.subspan(start, part.size());
}

}  // namespace tarnwick
