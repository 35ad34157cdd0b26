#include "library/history.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "common/time.h"
#include "common/utf8.h"
#include "store/datastore.h"
#include "common/json_fields.h"
#include "common/percent.h"

namespace tarnwick {
namespace {

std::string utc_text_of(fs::file_time_type t) {
  auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
  return utc_timestamp(sys);
}

std::size_t list_length(const Json& record, std::string_view key) {
  const Json& v = field(record, key);
  return v.is_array() ? v.size() : 0;
}

bool is_fallback_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

std::string output_download_url(std::string_view job_id, std::string_view output_name) {
  return "/outputs/" + percent_encode_path(job_id) + "/" + percent_encode_path(output_name);
}

Json job_history_item(const Json& config, const fs::path& job_dir) {
  fs::path result_file = job_dir / JOB_RESULT_FILE;
  Json result = read_json_file(result_file);
  if (is_falsy(result) || !result.is_object()) return nullptr;
  const Json& ok = field(result, "ok");
  if (ok.is_boolean() && !ok.get<bool>()) return nullptr;
  std::string output_name = text_field(result, "outputName");
  if (output_name.empty()) return nullptr;
  fs::path container = job_dir / JOB_OUTPUTS_DIR / OUTPUT_CONTAINER_NAME;
  std::error_code ec;
  if (!fs::is_regular_file(container, ec)) return nullptr;
  std::string job_id = path_to_utf8(job_dir.filename());
  try {
    job_root(config, job_id);
  } catch (const std::exception&) {
    return nullptr;
  }

  Json item = Json::object();
  item["jobId"] = job_id;
  item["outputName"] = output_name;
  std::string url = text_field(result, "downloadUrl");
  item["downloadUrl"] = url.empty() ? output_download_url(job_id, output_name) : url;
  std::string generated = text_field(result, "generatedAt");
  if (generated.empty()) {
    auto mtime = fs::last_write_time(result_file, ec);
    generated = ec ? std::string() : utc_text_of(mtime);
  }
  item["generatedAt"] = generated;
  const Json& tpl = field(result, "template");
  item["template"] = Json{{"id", field(tpl, "id")}, {"label", field(tpl, "label")}};
  const Json& source = field(result, "source");
  item["sourceId"] = field(source, "sourceId");
  item["sourceUploadedAt"] = field(source, "uploadedAt");
  // The names of the source workbooks as uploaded, by kind, so a card says which data went in.
  Json source_files = Json::object();
  const Json& files = field(source, "files");
  if (files.is_object())
    for (auto it = files.begin(); it != files.end(); ++it) source_files[it.key()] = field(it.value(), "originalName");
  item["sourceFiles"] = std::move(source_files);
  const Json& storage = field(result, "storage");
  item["storage"] = storage.is_null() ? Json("encrypted") : storage;
  const Json& validation = field(result, "validation");
  item["formulaErrors"] = list_length(validation, "formulaErrors");
  item["missingPriceCount"] = list_length(validation, "missingPriceSkus");
  auto size = fs::file_size(container, ec);
  item["sizeBytes"] = ec ? 0 : static_cast<std::int64_t>(size);
  item["createdBy"] = field(result, "createdBy");  // null for exports of older versions
  return item;
}

Json list_export_history(const Json& config, std::size_t limit) {
  ensure_data_dirs(config);
  std::vector<std::pair<fs::file_time_type, fs::path>> candidates;
  std::error_code ec;
  for (fs::directory_iterator it(jobs_root(config), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_directory(e)) continue;
    fs::path dir = it->path();
    fs::file_time_type t = fs::file_time_type::min();
    fs::path result_file = dir / JOB_RESULT_FILE;
    auto mtime = fs::exists(result_file, e) ? fs::last_write_time(result_file, e) : fs::last_write_time(dir, e);
    if (!e) t = mtime;
    candidates.emplace_back(t, std::move(dir));
  }
  if (ec) throw fs::filesystem_error("cannot list jobs", jobs_root(config), ec);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  Json items = Json::array();
  for (const auto& [time, dir] : candidates) {
    if (items.size() >= limit) break;
    Json item = job_history_item(config, dir);
    if (!item.is_null()) items.push_back(std::move(item));
  }
  return items;
}

std::string content_disposition(std::string_view filename) {
  std::string fallback;
  bool in_run = false;
  for (std::size_t i = 0; i < filename.size();) {
    std::size_t start = i;
    utf8::next(filename, i);
    bool keep = i - start == 1 && is_fallback_char(filename[start]);
    if (keep) {
      fallback += filename[start];
      in_run = false;
    } else if (!in_run) {
      fallback += '_';
      in_run = true;
    }
  }
  if (fallback.empty()) fallback = "download.xlsx";
  return "attachment; filename=" + fallback + "; filename*=UTF-8''" + percent_encode_path(filename);
}

std::string media_type_for(std::string_view filename) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
      {".xls", "application/vnd.ms-excel"},
      {".csv", "text/csv"},
      {".json", "application/json"},
      {".txt", "text/plain"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".xml", "text/xml"},
      {".html", "text/html"},
  };
  std::size_t dot = filename.rfind('.');
  std::size_t slash = filename.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext = utf8::to_lower(filename.substr(dot));
  for (const auto& [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

}  // namespace tarnwick
