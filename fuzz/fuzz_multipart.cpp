// Fuzzes the multipart/form-data parser. The first line of the input is the Content-Type
// value, the rest the body. Parsing must end in a form or a ValueError; every part must lie
// inside the body and the limits must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/errors.h"
#include "host/multipart.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  std::string_view content_type = input.substr(0, eol);
  std::string_view body = input.substr(eol + 1);
  MultipartLimits limits;
  limits.max_parts = 8;
  limits.max_header_bytes = 512;
  try {
    FormData form = parse_form_data(content_type, body, limits);
    if (form.parts.empty() || form.parts.size() > limits.max_parts) std::abort();
    for (const auto& part : form.parts) {
      if (part.data.data() < body.data() || part.data.data() + part.data.size() > body.data() + body.size())
        std::abort();
    }
    if (form.first(form.parts.front().name) != &form.parts.front()) std::abort();
  } catch (const ValueError&) {
  }
  return 0;
}
