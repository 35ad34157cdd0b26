/*
 * Builds the export history from the job folders. Each folder with a result and an output
 * container becomes a HistoryItem, read through a per-process cache keyed by folder path and
 * checked against the modification time and size of both files. Folders are listed newest first,
 * then either cut to a limit or filtered and paged; warm_export_history fills the cache ahead of
 * the first request. The same code also makes the Content-Disposition and media type of a download
 * answer.
 */
#include "library/history.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/time.h"
#include "common/utf8.h"
#include "store/datastore.h"
#include "common/json_fields.h"
#include "library/jobs.h"
#include "common/percent.h"

namespace tarnwick {
namespace {

std::string utc_text_of(fs::file_time_type t) {
  // file_clock and system_clock need not share an epoch; to_sys converts between them, and the
  // cast brings the result to system_clock's own duration for utc_timestamp.
  auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
  return utc_timestamp(sys);
}

// The only characters copied unchanged into the ASCII fallback filename.
bool is_fallback_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

std::string output_download_url(std::string_view job_id, std::string_view output_name) {
  return "/outputs/" + percent_encode_path(job_id) + "/" + percent_encode_path(output_name);
}

Json HistoryItem::to_json() const {
  Json item = Json::object();
  item["jobId"] = job_id;
  item["outputName"] = output_name;
  item["downloadUrl"] = download_url;
  item["generatedAt"] = generated_at;
  item["template"] = template_brief.to_json();
  // Absent optionals are written as JSON null rather than left out, so every item carries the same
  // keys.
  item["sourceId"] = source_id ? Json(*source_id) : Json(nullptr);
  item["sourceUploadedAt"] = source_uploaded_at ? Json(*source_uploaded_at) : Json(nullptr);
  Json files = Json::object();
  for (const auto& [kind, name] : source_files) files[kind] = name ? Json(*name) : Json(nullptr);
  item["sourceFiles"] = std::move(files);
  item["storage"] = storage;
  item["formulaErrors"] = formula_errors;
  item["missingPriceCount"] = missing_price_count;
  item["sizeBytes"] = size_bytes;
  item["createdBy"] = created_by ? Json(*created_by) : Json(nullptr);
  item["warningCount"] = warning_count;
  return item;
}

std::optional<HistoryItem> job_history_item(const DataDir& dir, const fs::path& job_dir) {
  fs::path result_file = job_dir / JOB_RESULT_FILE;
  Json stored = read_json_file(result_file);
  // A falsy or non-object result, or one whose "ok" is false, disqualifies the folder; a result
  // without an "ok" field still qualifies.
  if (is_falsy(stored) || !stored.is_object()) return std::nullopt;
  const Json& ok = field(stored, "ok");
  if (ok.is_boolean() && !ok.get<bool>()) return std::nullopt;
  const JobResult result = JobResult::from_json(stored);
  std::string output_name = result.output_name();
  if (output_name.empty()) return std::nullopt;
  fs::path container = job_dir / JOB_OUTPUTS_DIR / OUTPUT_CONTAINER_NAME;
  std::error_code ec;
  // The output must exist as a regular file; a result without its container is not listed.
  if (!fs::is_regular_file(container, ec)) return std::nullopt;
  std::string job_id = path_to_utf8(job_dir.filename());
  // job_root is called only for its check of the id; if it throws, the folder is kept out of the
  // history.
  try {
    job_root(dir, job_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }

  HistoryItem item;
  item.job_id = job_id;
  item.output_name = output_name;
  const std::string url = result.download_url.value_or("");
  // An empty stored URL is treated as absent and rebuilt from the job id and output name.
  item.download_url = url.empty() ? output_download_url(job_id, output_name) : url;
  if (result.generated_at && !result.generated_at->empty()) {
    item.generated_at = *result.generated_at;
  } else {
    // Without a stored time, the result file's modification time is used instead. If that also
    // fails, generatedAt stays empty and the item then fails every date filter.
    auto mtime = fs::last_write_time(result_file, ec);
    item.generated_at = ec ? std::string() : utc_text_of(mtime);
  }
  item.template_brief = result.template_brief();
  if (result.source) {
    item.source_id = result.source->source_id;
    item.source_uploaded_at = result.source->uploaded_at;
    for (const auto& [kind, file] : result.source->files) item.source_files.emplace_back(kind, file.original_name);
  }
  // Results without a storage field are reported as encrypted, as HistoryItem's own default also
  // says.
  item.storage = result.storage.value_or("encrypted");
  item.formula_errors = result.formula_error_count();
  item.missing_price_count = result.missing_price_count();
  auto size = fs::file_size(container, ec);
  // A size that cannot be read is reported as 0 rather than dropping the item.
  item.size_bytes = ec ? 0 : static_cast<std::int64_t>(size);
  item.created_by = result.created_by;
  item.warning_count = result.warning_count();
  return item;
}

namespace {

// Every sub-folder of jobs, newest first by the modification time of its "result.json" (of
// the folder where that file is absent; a time that cannot be read counts as oldest).
std::vector<fs::path> job_folders_newest_first(const DataDir& dir) {
  ensure_data_dirs(dir);
  std::vector<std::pair<fs::file_time_type, fs::path>> candidates;
  std::error_code ec;
  for (fs::directory_iterator it(jobs_root(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_directory(e)) continue;
    fs::path job_dir = it->path();
    // min() sorts a folder whose time cannot be read after every other folder.
    fs::file_time_type t = fs::file_time_type::min();
    fs::path result_file = job_dir / JOB_RESULT_FILE;
    // Both calls share the error code `e`; an error in either leaves `t` at min.
    auto mtime = fs::exists(result_file, e) ? fs::last_write_time(result_file, e) : fs::last_write_time(job_dir, e);
    if (!e) t = mtime;
    candidates.emplace_back(t, std::move(job_dir));
  }
  // A listing error throws instead of yielding a partial history.
  if (ec) throw fs::filesystem_error("cannot list jobs", jobs_root(dir), ec);
  // stable_sort keeps folders with equal times in directory order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> folders;
  folders.reserve(candidates.size());
  for (auto& candidate : candidates) folders.push_back(std::move(candidate.second));
  return folders;
}

// The local date ("YYYY-MM-DD") of a stored UTC time; "" when the text is no such time.
std::string local_date_of(std::string_view utc) {
  const std::optional<std::int64_t> seconds = parse_utc_timestamp(utc);
  if (!seconds) return "";
  // Dates in "YYYY-MM-DD" compare as strings in date order, which matches uses for its from/to
  // bounds.
  return local_time_text("%Y-%m-%d", std::chrono::system_clock::time_point(std::chrono::seconds(*seconds)));
}

bool matches(const HistoryItem& item, const std::string& local_date, const HistoryQuery& query) {
  if (query.template_id && item.template_brief.id != *query.template_id) return false;
  // An item with no creator never equals a user, so any user filter drops it.
  if (query.user && item.created_by != *query.user) return false;
  if (query.from || query.to) {
    // With either date bound set, an item whose local date is unknown is excluded.
    if (local_date.empty()) return false;
    if (query.from && local_date < *query.from) return false;
    if (query.to && local_date > *query.to) return false;
  }
  return true;
}

// The items of job folders read before, by folder: each stays valid while "result.json" and
// the output container keep their modification time and size, so that a history of many
// exports parses each result once per process rather than once per request.
struct FileStamp {
  // Every file whose time cannot be read gets the default stamp, so a missing container compares
  // equal to a missing container and stays cached as missing.
  fs::file_time_type time = fs::file_time_type::min();
  std::uintmax_t size = 0;
  bool exists = false;
  bool operator==(const FileStamp&) const = default;
};
struct CachedItem {
  FileStamp result, output;
  std::shared_ptr<const HistoryItem> item;  // null when the folder does not qualify
  std::string local_date;                   // of generatedAt, for the date filters
};
// When the cache reaches this many folders it is emptied in one step rather than evicting single
// entries; later requests refill it.
constexpr std::size_t HISTORY_CACHE_MAX = 100000;
std::mutex history_cache_lock;
// Entries are shared pointers to const, so an entry a caller holds stays valid after the lock is
// released, even if the map is cleared or the entry is replaced.
std::unordered_map<std::string, std::shared_ptr<const CachedItem>> history_cache;

FileStamp stamp_of(const fs::path& file) {
  std::error_code ec;
  FileStamp stamp;
  stamp.time = fs::last_write_time(file, ec);
  if (ec) return FileStamp{};
  stamp.size = fs::file_size(file, ec);
  // `exists` is true only when both the time and the size were read.
  stamp.exists = !ec;
  return stamp;
}

// job_history_item, from the cache where the folder's files are unchanged; null when the
// folder does not qualify.
std::shared_ptr<const CachedItem> history_item_of(const DataDir& dir, const fs::path& job_dir) {
  const FileStamp result = stamp_of(job_dir / JOB_RESULT_FILE);
  if (!result.exists) return nullptr;  // running, failed or not a job: nothing to keep
  const FileStamp output = stamp_of(job_dir / JOB_OUTPUTS_DIR / OUTPUT_CONTAINER_NAME);
  // Keyed by the full folder path text, so the same job id under another data directory is a
  // separate entry.
  const std::string key = path_to_utf8(job_dir);
  {
    std::lock_guard<std::mutex> lock(history_cache_lock);
    auto found = history_cache.find(key);
    // Both stamps must match; a rewritten result or a replaced container that changes time or size
    // forces a reread.
    if (found != history_cache.end() && found->second->result == result && found->second->output == output)
      return found->second;
  }
  // Parsing happens outside the lock, so requests do not wait on each other's file reads. Two
  // threads may parse the same folder; the later store wins.
  auto cached = std::make_shared<CachedItem>();
  cached->result = result;
  cached->output = output;
  // A folder that does not qualify is cached too, with a null item, so it is not reread until its
  // files change. If job_history_item throws, nothing is stored.
  if (std::optional<HistoryItem> item = job_history_item(dir, job_dir)) {
    cached->local_date = local_date_of(item->generated_at);
    cached->item = std::make_shared<const HistoryItem>(std::move(*item));
  }
  std::lock_guard<std::mutex> lock(history_cache_lock);
  if (history_cache.size() >= HISTORY_CACHE_MAX) history_cache.clear();
  history_cache[key] = cached;
  return cached;
}

}  // namespace

// The limit counts listed items, not folders; folders that do not qualify are skipped without
// using it up.
std::vector<HistoryItem> list_export_history(const DataDir& dir, std::size_t limit) {
  std::vector<HistoryItem> items;
  for (const fs::path& job_dir : job_folders_newest_first(dir)) {
    if (items.size() >= limit) break;
    const auto cached = history_item_of(dir, job_dir);
    if (cached && cached->item) items.push_back(*cached->item);
  }
  return items;
}

HistoryPage query_export_history(const DataDir& dir, const HistoryQuery& query) {
  HistoryPage page;
  // Zero-based index of the first match to show: page 2 with a page size of 20 starts at match 20.
  const std::size_t first = (query.page - 1) * query.page_size;
  for (const fs::path& job_dir : job_folders_newest_first(dir)) {
    const auto cached = history_item_of(dir, job_dir);
    if (!cached || !cached->item || !matches(*cached->item, cached->local_date, query)) continue;
    // Every match counts toward `total`, but only matches from index `first` onward are copied, up
    // to page_size of them.
    if (page.total >= first && page.items.size() < query.page_size) page.items.push_back(*cached->item);
    ++page.total;
  }
  return page;
}

void warm_export_history(const DataDir& dir) {
  // The returned items are discarded; only the filled cache matters.
  for (const fs::path& job_dir : job_folders_newest_first(dir)) history_item_of(dir, job_dir);
}

std::string content_disposition(std::string_view filename) {
  std::string fallback;
  bool in_run = false;
  // utf8::next advances `i` by one whole character, so a multibyte character is judged as one
  // unit.
  for (std::size_t i = 0; i < filename.size();) {
    std::size_t start = i;
    utf8::next(filename, i);
    // A character is kept only when it is one byte and in the allowed set; each run of other
    // characters becomes a single "_". For example, "Q3 résumé.xlsx" gives "Q3_r_sum_.xlsx".
    bool keep = i - start == 1 && is_fallback_char(filename[start]);
    if (keep) {
      fallback += filename[start];
      in_run = false;
    } else if (!in_run) {
      fallback += '_';
      in_run = true;
    }
  }
  // Only an empty name leaves the fallback empty; a name made only of replaced characters yields
  // "_".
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
  // A dot before the last "/" or "\" belongs to a folder name, not to an extension.
  std::size_t slash = filename.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  // Lowercased, so ".XLSX" matches; comparison is exact, so ".xlsx" never matches the ".xls"
  // entry.
  std::string ext = utf8::to_lower(filename.substr(dot));
  for (const auto& [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

}  // namespace tarnwick
