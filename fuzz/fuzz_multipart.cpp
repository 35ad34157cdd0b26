// Fuzzes the multipart/form-data parser. The first line of the input is the Content-Type
// value, the rest the body. Parsing must end in a form or a ValueError; every part must lie
// inside the body and the limits must hold. The stream reader, fed the body in pieces of a
// size taken from the body's length, must come to the same form or the same refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

  // The same body through the stream reader.
  std::vector<std::pair<FormPart, std::string>> streamed;
  bool stream_refused = false;
  try {
    MultipartStream stream(multipart_boundary(content_type),
                           {[&](const FormPart& p) { streamed.push_back({p, ""}); },
                            [&](std::string_view bytes) { streamed.back().second += bytes; }},
                           limits);
    const std::size_t piece = 1 + body.size() % 13;
    for (std::size_t at = 0; at < body.size(); at += piece) stream.feed(body.substr(at, piece));
    stream.finish();
  } catch (const ValueError&) {
    stream_refused = true;
  }

  try {
    FormData form = parse_form_data(content_type, body, limits);
    if (stream_refused || streamed.size() != form.parts.size()) std::abort();
    for (std::size_t i = 0; i < streamed.size(); ++i) {
      if (streamed[i].first.name != form.parts[i].name || streamed[i].first.filename != form.parts[i].filename ||
          streamed[i].second != form.parts[i].data)
        std::abort();
    }
    if (form.parts.empty() || form.parts.size() > limits.max_parts) std::abort();
    for (const auto& part : form.parts) {
      if (part.data.data() < body.data() || part.data.data() + part.data.size() > body.data() + body.size())
        std::abort();
    }
    if (form.first(form.parts.front().name) != &form.parts.front()) std::abort();
  } catch (const ValueError&) {
    if (!stream_refused) std::abort();
  }
  return 0;
}
