/*
 * Turns request bodies and query parameters into the plain records the endpoints use: the setup,
 * data-directory, export, history and source-save forms. JSON fields are read and trimmed before
 * checking, and bad values throw ValueError with a Chinese message for the user. The history query
 * keeps only its six known parameter names and refuses repeats. For each required kind, the source
 * form takes either an uploaded file or a "<kind>FileId" selection. An uploaded file that ends in
 * .xlsx is checked, and each upload is handed on as a writable range of the body.
 */
#include "host/request_forms.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include "common/errors.h"
#include "common/integer.h"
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
  // Bytes are read unsigned, so UTF-8 continuation bytes (0x80 and up) pass while every byte below
  // 0x20 and DEL is refused.
  for (unsigned char c : typed)
    if (c < 0x20 || c == 0x7f) throw ValueError("数据目录不能包含控制字符");
  if (auto problem = platform::data_dir_problem(typed)) throw ValueError(*problem);
  return normalized_path_text(typed);
}

SetupForm read_setup_form(const Json& body, const std::string& default_dir) {
  SetupForm form;
  std::string raw_name = body_text_field(body, "username");
  // Only an empty field becomes "admin"; a name of spaces trims to empty and is left to
  // check_username.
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
  // A blank or missing templateId means no template is chosen, not an error.
  if (!body.is_object()) throw ValueError("请求内容应为 JSON 对象");
  std::string id = utf8::trim(body_text_field(body, "templateId"));
  if (id.empty()) return std::nullopt;
  return id;
}

namespace {

// Caps page so that a huge number is refused like 0 rather than accepted.
constexpr std::size_t HISTORY_PAGE_MAX = 1000000;

// "YYYY-MM-DD" naming a day of the calendar.
bool is_calendar_date(std::string_view text) {
  // The shape is checked first; a well-formed day 31 of a 30-day month still parses and is then
  // rejected by ok().
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  const auto year = parse_integer<int>(text.substr(0, 4));
  const auto month = parse_integer<unsigned>(text.substr(5, 2));
  const auto day = parse_integer<unsigned>(text.substr(8, 2));
  if (!year || !month || !day) return false;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month), std::chrono::day(*day)};
  return date.ok();
}

}  // namespace

std::optional<HistoryQuery> read_history_query(const std::vector<std::pair<std::string, std::string>>& params) {
  static const std::string_view known[] = {"page", "pageSize", "template", "user", "from", "to"};
  std::map<std::string, std::string, std::less<>> given;
  for (const auto& [name, value] : params) {
    if (std::find(std::begin(known), std::end(known), name) == std::end(known)) continue;
    // A second "page" throws even when both values are blank.
    if (!given.emplace(name, value).second) throw ValueError("查询参数 " + name + " 重复");
  }
  // A known parameter given blank still makes given non-empty, so "?page=" yields a default query
  // rather than nullopt.
  if (given.empty()) return std::nullopt;
  const auto text = [&](std::string_view name) -> std::optional<std::string> {
    auto it = given.find(name);
    if (it == given.end() || utf8::trim(it->second).empty()) return std::nullopt;
    return utf8::trim(it->second);
  };
  HistoryQuery query;
  if (auto page = text("page")) {
    const auto n = parse_integer<std::size_t>(*page);
    if (!n || *n < 1 || *n > HISTORY_PAGE_MAX) throw ValueError("页码（page）须为从 1 开始的整数");
    query.page = *n;
  }
  if (auto size = text("pageSize")) {
    const auto n = parse_integer<std::size_t>(*size);
    if (!n || *n < 1 || *n > HISTORY_PAGE_SIZE_MAX)
      throw ValueError("每页条数（pageSize）须为 1 到 " + std::to_string(HISTORY_PAGE_SIZE_MAX) + " 之间的整数");
    query.page_size = *n;
  }
  query.template_id = text("template");
  query.user = text("user");
  for (auto [name, field] : {std::pair{"from", &query.from}, std::pair{"to", &query.to}}) {
    *field = text(name);
    if (*field && !is_calendar_date(**field))
      throw ValueError(std::string(name == std::string_view("from") ? "开始日期" : "结束日期") + "（" + name +
                       "）须为 YYYY-MM-DD 格式的日期：" + **field);
  }
  // Both values are fixed-width YYYY-MM-DD, so string order is calendar order.
  if (query.from && query.to && *query.from > *query.to) throw ValueError("开始日期不能晚于结束日期");
  return query;
}

SourceSaveRequest read_source_form(const FormData& form, std::span<char> body) {
  SourceSaveRequest request;
  for (const auto& kind : REQUIRED_FILES) {
    std::string key(kind.key);
    const FormPart* upload = form.first(key);
    // An upload wins over a FileId selection; a file part with an empty filename counts as no file
    // and falls through to the selection.
    if (upload && upload->filename && !upload->filename->empty()) {
      if (!utf8::is_valid(*upload->filename))
        throw SourceFileRefused(key, std::string(kind.label) + "的文件名无法识别（不是 UTF-8 文字），请将文件改名后重新上传");
      // A workbook that is no .xlsx package, or not of this kind, is refused now rather than
      // failing an export later.
      const std::string name = sanitize_filename(*upload->filename);
      // Only the sanitized name's extension decides the check; files with other extensions are not
      // inspected here.
      if (file_extension(name) == ".xlsx") {
        if (!is_xlsx_package(upload->data))
          throw SourceFileRefused(key, std::string(kind.label) + "「" + name + "」不是有效的 Excel 文件");
        try {
          check_source_workbook(key, name, upload->data);
        } catch (const ValueError& e) {
          // Rewrapped so that the refusal carries the kind of the slot.
          throw SourceFileRefused(key, e.what());
        }
      }
      // Keeps the unsanitized filename; the range points into body, which must outlive the
      // request.
      request.uploads[key] = SourceFileUpload{*upload->filename, writable_part(body, upload->data)};
    } else if (const FormPart* selection = form.first(key + "FileId")) {
      request.selections[key] = std::string(selection->data);
    }
  }
  return request;
}

}  // namespace tarnwick
