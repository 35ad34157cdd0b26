#pragma once
// A strict multipart/form-data parser over a body held in memory. Parts refer into the body
// (no copies), so the body must outlive the parsed form.
//
// Strictness: the body starts with the first delimiter line (no preamble); every delimiter is
// CRLF "--" boundary, followed by optional spaces or tabs and CRLF, or by "--" for the last
// one; each part has CRLF-terminated header lines with a Content-Disposition of form-data and
// a name; bodies without the closing delimiter are refused. Part count and header sizes are
// bounded. Failures throw UserFacingError (a ValueError): "上传内容格式不正确，请重新上传" for the
// user, a short English reason as its detail.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct MultipartLimits {
  std::size_t max_parts = 64;
  std::size_t max_header_bytes = 8 * 1024;  // one part's header block
  std::size_t max_headers_per_part = 16;
};

struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // present for file parts (may be empty)
  std::string content_type;             // "" when the part has none
  std::string_view data;
};

struct FormData {
  std::vector<FormPart> parts;
  // The first part with this name, or nullptr.
  const FormPart* first(std::string_view name) const;
};

// The boundary of a "multipart/form-data; boundary=..." Content-Type value. Throws ValueError
// when the type is not multipart/form-data or the boundary is missing or invalid.
std::string multipart_boundary(std::string_view content_type);

FormData parse_multipart(std::string_view body, std::string_view boundary,
                         const MultipartLimits& limits = {});

// Both steps together.
FormData parse_form_data(std::string_view content_type, std::string_view body,
                         const MultipartLimits& limits = {});

// The same form read piece by piece, for bodies larger than memory should hold: each part's
// head goes to `begin` (its `data` empty) and its bytes to `data`, in pieces, as they arrive.
// The rules and the errors are those of parse_multipart; finish() refuses a body that ended
// before its close delimiter.
class MultipartStream {
 public:
  struct Receiver {
    std::function<void(const FormPart& part)> begin;
    std::function<void(std::string_view bytes)> data;
  };
  MultipartStream(std::string_view boundary, Receiver receiver, const MultipartLimits& limits = {});
  void feed(std::string_view bytes);
  void finish();

 private:
  enum class State { start, after_delimiter, head, data, end };
  bool step();  // one step on the buffered bytes; false when more bytes are needed

  std::string dash_boundary_;
  std::string delimiter_;
  Receiver receiver_;
  MultipartLimits limits_;
  State state_ = State::start;
  std::size_t parts_ = 0;
  std::string buffer_;
};

// A part's bytes (a view into `body`, as parsed) as a writable range of `body`, for callers
// that own the body and change a part in place. Throws std::logic_error when `part` does not
// lie inside `body`.
std::span<char> writable_part(std::span<char> body, std::string_view part);

}  // namespace tarnwick
