#include "store/datastore.h"

#include <algorithm>
#include <cctype>

#include "common/errors.h"
#include "common/time.h"
#include "common/utf8.h"
#include "store/atomic_file.h"
#include "store/crypto.h"

namespace tarnwick {
namespace {

constexpr const char* kDefaultUploadName = "upload.xlsx";
constexpr std::size_t kMaxFilenameChars = 180;

fs::path resolve(const fs::path& p) {
  fs::path abs = fs::absolute(p);
  return fs::weakly_canonical(abs).lexically_normal();
}

bool same_component(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  std::wstring x = a.native(), y = b.native();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::towlower(x[i]) != std::towlower(y[i])) return false;
  return true;
#else
  return a == b;
#endif
}

// Path components without the empty name that a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p)
    if (!part.empty()) out.push_back(part);
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_reserved(char32_t cp) {
  switch (cp) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return cp < 0x20;
  }
}

fs::path checked_child(const fs::path& top, std::string_view id, const char* id_error) {
  if (!matches_job_id_pattern(id)) throw ValueError(id_error);
  return ensure_inside(top, top / path_from_utf8(id));
}

}  // namespace

bool matches_job_id_pattern(std::string_view id) {
  if (id.size() != 24 || id[8] != '-' || id[15] != '-') return false;
  for (std::size_t i = 0; i < 24; ++i) {
    if (i == 8 || i == 15) continue;
    char c = id[i];
    bool digit = c >= '0' && c <= '9';
    if (i < 15 ? !digit : !(digit || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

fs::path data_root(const Json& config) {
  if (!config.is_object() || !config.contains("dataDir") || !config["dataDir"].is_string())
    throw ValueError("configuration has no dataDir");
  return path_from_utf8(config["dataDir"].get_ref<const std::string&>());
}

fs::path jobs_root(const Json& config) { return data_root(config) / "jobs"; }
fs::path sources_root(const Json& config) { return data_root(config) / "sources"; }
fs::path uploads_root(const Json& config) { return data_root(config) / "uploads"; }
fs::path audit_root(const Json& config) { return data_root(config) / "audit"; }
fs::path operation_log_file(const Json& config) { return audit_root(config) / "operation-log.jsonl"; }
fs::path current_source_file(const Json& config) { return sources_root(config) / "current.json"; }

fs::path job_root(const Json& config, std::string_view job_id) {
  return checked_child(jobs_root(config), job_id, "invalid job id");
}

fs::path job_progress_file(const Json& config, std::string_view job_id) {
  return job_root(config, job_id) / JOB_PROGRESS_FILE;
}

fs::path upload_root(const Json& config, std::string_view file_id) {
  return checked_child(uploads_root(config), file_id, "invalid upload file id");
}

fs::path source_root(const Json& config, std::string_view source_id) {
  fs::path top = sources_root(config);
  return ensure_inside(top, top / path_from_utf8(source_id));
}

fs::path source_files_root(const Json& config, std::string_view source_id) {
  fs::path root = source_root(config, source_id);
  return ensure_inside(root, root / "files");
}

fs::path ensure_data_dirs(const Json& config) {
  fs::path root = data_root(config);
  fs::create_directories(root);
  for (const char* name : {"jobs", "sources", "uploads", "audit"}) fs::create_directories(root / name);
  return root;
}

fs::path ensure_inside(const fs::path& base, const fs::path& path) {
  fs::path rb = resolve(base);
  fs::path rp = resolve(path);
  auto bc = components(rb);
  auto pc = components(rp);
  bool inside = pc.size() >= bc.size() &&
                std::equal(bc.begin(), bc.end(), pc.begin(),
                           [](const fs::path& a, const fs::path& b) { return same_component(a, b); });
  if (!inside) throw ValueError("invalid path");
  return rp;
}

std::string utc_now() { return utc_timestamp(); }

std::string make_job_id() {
  return local_time_text("%Y%m%d-%H%M%S") + "-" + uuid4_hex().substr(0, 8);
}

std::string sanitize_filename(std::string_view name) {
  if (name.empty()) return kDefaultUploadName;
  // Final component by Windows rules: a drive designator, then "/" or "\" separators.
  std::string_view rest = name;
  if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') rest.remove_prefix(2);
  std::size_t sep = rest.find_last_of("/\\");
  if (sep != std::string_view::npos) rest.remove_prefix(sep + 1);
  std::string cleaned;
  cleaned.reserve(rest.size());
  std::size_t i = 0, count = 0;
  while (i < rest.size() && count < kMaxFilenameChars) {
    std::size_t start = i;
    char32_t cp = utf8::next(rest, i);
    if (is_reserved(cp))
      cleaned += '_';
    else
      cleaned.append(rest.substr(start, i - start));
    ++count;
  }
  if (cleaned.empty()) return kDefaultUploadName;
  return cleaned;
}

Json read_json_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot stat file", path, ec);
    return nullptr;
  }
  return json_parse(read_whole_file(path));
}

void write_json_file(const fs::path& path, const Json& payload) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  atomic_write_file(path, json_indented(payload), appended_temp_path(path));
}

}  // namespace tarnwick
