#include "host/request_forms.h"

#include <algorithm>
#include <cctype>

#include "common/errors.h"
#include "common/json_fields.h"
#include "common/utf8.h"
#include "host/auth.h"
#include "host/config.h"
#include "library/package_check.h"
#include "library/source_kinds.h"
#include "library/uploads.h"
#include "platform/files.h"
#include "store/datastore.h"

namespace tarnwick {
std::string data_dir_text(const std::string& typed) {
  for (unsigned char c : typed)
    if (c < 0x20 || c == 0x7f) throw ValueError("数据目录不能包含控制字符");
  if (auto problem = platform::data_dir_problem(typed)) throw ValueError(*problem);
  return normalized_path_text(typed);
}

SetupForm read_setup_form(const Json& body, const std::string& default_dir) {
  SetupForm form;
  std::string raw_name = body_text_field(body, "username");
  form.username = utf8::trim(raw_name.empty() ? std::string("admin") : raw_name);
  form.password = utf8::trim(body_text_field(body, "password"));
  std::string raw_dir = body_text_field(body, "dataDir");
  form.data_dir = data_dir_text(utf8::trim(raw_dir.empty() ? default_dir : raw_dir));
  check_username(form.username);
  check_new_password(form.password);
  return form;
}

std::string read_data_dir_form(const Json& body) {
  std::string requested = utf8::trim(body_text_field(body, "dataDir"));
  if (requested.empty()) throw ValueError("请填写新数据目录");
  return data_dir_text(requested);
}

std::optional<std::string> read_export_form(const Json& body) {
  if (!body.is_object()) throw ValueError("请求内容应为 JSON 对象");
  std::string id = utf8::trim(body_text_field(body, "templateId"));
  if (id.empty()) return std::nullopt;
  return id;
}

SourceSaveRequest read_source_form(const FormData& form, std::span<char> body) {
  SourceSaveRequest request;
  for (const auto& kind : REQUIRED_FILES) {
    std::string key(kind.key);
    const FormPart* upload = form.first(key);
    if (upload && upload->filename && !upload->filename->empty()) {
      if (!utf8::is_valid(*upload->filename))
        throw ValueError(std::string(kind.label) + "的文件名无法识别（不是 UTF-8 文字），请将文件改名后重新上传");
      // A workbook that is no .xlsx package is refused now rather than failing an export later.
      const std::string name = sanitize_filename(*upload->filename);
      if (file_extension(name) == ".xlsx" && !is_xlsx_package(upload->data))
        throw ValueError(std::string(kind.label) + "「" + name + "」不是有效的 Excel 文件");
      request.uploads[key] = SourceFileUpload{*upload->filename, writable_part(body, upload->data)};
    } else if (const FormPart* selection = form.first(key + "FileId")) {
      request.selections[key] = std::string(selection->data);
    }
  }
  return request;
}

}  // namespace tarnwick
