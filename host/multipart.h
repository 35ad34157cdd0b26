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

// A part's bytes (a view into `body`, as parsed) as a writable range of `body`, for callers
// that own the body and change a part in place. Throws std::logic_error when `part` does not
// lie inside `body`.
std::span<char> writable_part(std::span<char> body, std::string_view part);

}  // namespace tarnwick
