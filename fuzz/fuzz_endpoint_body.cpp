// Request bodies through the parsing paths of every endpoint that reads one: the JSON body
// reader and the body forms of setup, login, data-directory change and export, the text
// forms a body may be written out in, and the upload form. The first line of the input is the
// Content-Type of the upload, the rest the body. Refusals are ValueError; nothing else may
// escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/errors.h"
#include "common/json_fields.h"
#include "common/json_text.h"
#include "host/json_body.h"
#include "host/multipart.h"
#include "host/request_forms.h"

namespace {

template <class F>
void refused_or_done(F&& step) {
  try {
    step();
  } catch (const tarnwick::ValueError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view content_type = input.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  refused_or_done([&] {
    const Json value = decode_json_body(body);
    // Whatever was accepted can be written out in every text form.
    (void)json_spaced(value);
    (void)json_compact(value);
    (void)json_indented(value);
    (void)json_sorted_compact(value);
    refused_or_done([&] { (void)read_setup_form(value, "/srv/tarnwick"); });
    refused_or_done([&] { (void)read_data_dir_form(value); });
    refused_or_done([&] { (void)read_export_form(value); });
    refused_or_done([&] {
      (void)body_text_field(value, "username");
      (void)body_text_field(value, "password");
    });
  });
  refused_or_done([&] {
    std::string owned(body);  // the save form refers into a body it may change
    const FormData form = parse_form_data(content_type, owned);
    const SourceSaveRequest request = read_source_form(form, owned);
    for (const auto& [kind, upload] : request.uploads)
      if (upload.data.data() < owned.data() || upload.data.data() + upload.data.size() > owned.data() + owned.size())
        std::abort();  // an upload must lie inside the body
  });
  return 0;
}
