/*
 * Names the data directory's folders and files and turns job, upload and source identifiers into
 * resolved paths that must stay below their parent folder. Job and upload ids must first match the
 * job-id pattern, then pass ensure_inside, which resolves both paths and compares them component
 * by component. Source ids get only the containment check. sanitize_filename and is_portable_name
 * share the same reserved-character and device-name rules, and JSON records are written through a
 * temporary file and a rename.
 */
#include "store/datastore.h"

#include <algorithm>
#include <cctype>

#include "common/errors.h"
#include "common/time.h"
#include "common/utf8.h"
#include "store/atomic_file.h"
#include "store/crypto.h"
#include "platform/files.h"

namespace tarnwick {
namespace {

constexpr const char* kDefaultUploadName = "upload.xlsx";
// The cap counts code points, not bytes, and only the ones that are kept or replaced.
constexpr std::size_t kMaxFilenameChars = 180;

// Path components without the empty name that a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  // Iterating "/data/jobs/" gives "/", "data", "jobs" and an empty name; without this filter a
  // trailing separator would add a component and upset the comparison in ensure_inside.
  for (const auto& part : p)
    if (!part.empty()) out.push_back(part);
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// These are the nine characters Windows forbids in names, plus each control code point below 0x20;
// DEL and everything else passes.
bool is_reserved(char32_t cp) {
  switch (cp) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return cp < 0x20;
  }
}

// Device names that Windows reserves whatever the extension: "nul.xlsx" opens the null device.
bool is_reserved_device_name(std::string_view name) {
  // The stem ends at the first dot, so "nul.tar.gz" is checked as "NUL"; without a dot, find
  // returns npos and the whole name is checked. Trailing spaces are dropped so that "con .txt"
  // still counts.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  // Only COM1 to COM9 and LPT1 to LPT9 match here, so "COM0" and "COM10" do not.
  return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
         stem[3] >= '1' && stem[3] <= '9';
}

fs::path checked_child(const fs::path& top, std::string_view id, const char* id_error) {
  // The pattern admits only digits, lower-case hex letters and two hyphens, so an accepted id
  // holds no separator or ".."; containment is still checked on the resolved path.
  if (!matches_job_id_pattern(id)) throw ValueError(id_error);
  return ensure_inside(top, top / path_from_utf8(id));
}

}  // namespace

bool matches_job_id_pattern(std::string_view id) {
  // "12345678-123456-abcdef01" matches; the same id with "ABCDEF01" at the end, or one digit
  // shorter, does not.
  if (id.size() != 24 || id[8] != '-' || id[15] != '-') return false;
  for (std::size_t i = 0; i < 24; ++i) {
    if (i == 8 || i == 15) continue;
    char c = id[i];
    bool digit = c >= '0' && c <= '9';
    if (i < 15 ? !digit : !(digit || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

fs::path jobs_root(const DataDir& dir) { return dir.root / "jobs"; }
fs::path sources_root(const DataDir& dir) { return dir.root / "sources"; }
fs::path uploads_root(const DataDir& dir) { return dir.root / "uploads"; }
fs::path audit_root(const DataDir& dir) { return dir.root / "audit"; }
fs::path operation_log_file(const DataDir& dir) { return audit_root(dir) / "operation-log.jsonl"; }
fs::path current_source_file(const DataDir& dir) { return sources_root(dir) / "current.json"; }

fs::path job_root(const DataDir& dir, std::string_view job_id) {
  return checked_child(jobs_root(dir), job_id, "invalid job id");
}

fs::path job_progress_file(const DataDir& dir, std::string_view job_id) {
  return job_root(dir, job_id) / JOB_PROGRESS_FILE;
}

fs::path upload_root(const DataDir& dir, std::string_view file_id) {
  return checked_child(uploads_root(dir), file_id, "invalid upload file id");
}

fs::path source_root(const DataDir& dir, std::string_view source_id) {
  fs::path top = sources_root(dir);
  // Source ids have no pattern check: any text is joined, and only the containment check limits
  // where the result points.
  return ensure_inside(top, top / path_from_utf8(source_id));
}

fs::path source_files_root(const DataDir& dir, std::string_view source_id) {
  fs::path root = source_root(dir, source_id);
  return ensure_inside(root, root / "files");
}

fs::path ensure_data_dirs(const DataDir& dir) {
  const fs::path& root = dir.root;
  platform::create_private_directories(root);
  for (const char* name : {"jobs", "sources", "uploads", "audit"}) {
    platform::create_private_directory(root / name);
  }
  return root;
}

fs::path ensure_inside(const fs::path& base, const fs::path& path) {
  fs::path rb = platform::final_path(base);
  fs::path rp = platform::final_path(path);
  auto bc = components(rb);
  auto pc = components(rp);
  // Comparing whole components rather than text prefixes keeps "/data/jobs2" from counting as
  // inside "/data/jobs". The size test comes first so std::equal never reads past the end of pc.
  bool inside = pc.size() >= bc.size() &&
                std::equal(bc.begin(), bc.end(), pc.begin(),
                           [](const fs::path& a, const fs::path& b) { return platform::same_name(a, b); });
  if (!inside) throw ValueError("invalid path");
  return rp;
}

std::string utc_now() { return utc_timestamp(); }

std::string make_identifier() {
  // uuid4_hex yields 32 hex digits and the first 8 are kept, so two identifiers made in the same
  // second differ only in those.
  return local_time_text("%Y%m%d-%H%M%S") + "-" + uuid4_hex().substr(0, 8);
}

std::string sanitize_filename(std::string_view name) {
  if (name.empty()) return kDefaultUploadName;
  // Final component by Windows rules: a drive designator, then "/" or "\" separators.
  std::string_view rest = name;
  // "C:a/b\c.xlsx" loses "C:" here and keeps "c.xlsx" after the separator step below.
  if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') rest.remove_prefix(2);
  std::size_t sep = rest.find_last_of("/\\");
  if (sep != std::string_view::npos) rest.remove_prefix(sep + 1);
  std::string cleaned;
  cleaned.reserve(rest.size());
  std::size_t i = 0, count = 0;
  while (i < rest.size() && count < kMaxFilenameChars) {
    std::size_t start = i;
    char32_t cp = utf8::next(rest, i);
    // Bidi controls and zero-width characters could make one name look like another.
    if (utf8::is_invisible_mark(cp)) continue;
    if (is_reserved(cp))
      cleaned += '_';
    else
      cleaned.append(rest.substr(start, i - start));
    ++count;
  }
  // Windows drops trailing dots and spaces from a name and reserves the device names.
  while (!cleaned.empty() && (cleaned.back() == '.' || cleaned.back() == ' ')) cleaned.pop_back();
  if (cleaned.empty()) return kDefaultUploadName;
  // "nul.xlsx" becomes "_nul.xlsx", whose stem no longer names a device.
  if (is_reserved_device_name(cleaned)) cleaned = "_" + cleaned;
  return cleaned;
}

bool is_portable_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) return false;
  if (name.back() == '.' || name.back() == ' ' || is_reserved_device_name(name)) return false;
  for (std::size_t i = 0; i < name.size();)
    if (is_reserved(utf8::next(name, i))) return false;
  return true;
}

Json read_json_file(const fs::path& path) {
  std::error_code ec;
  // The error-code form is used so that a missing file yields null; any other failure to stat is
  // rethrown as filesystem_error.
  if (!fs::exists(path, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot stat file", path, ec);
    return nullptr;
  }
  return json_parse(read_whole_file(path));
}

void write_json_file(const fs::path& path, const Json& payload) {
  // The folder must exist before the temporary file beside the target can be created and renamed
  // over it.
  if (path.has_parent_path()) platform::create_private_directories(path.parent_path());
  atomic_write_file(path, json_indented(payload), appended_temp_path(path));
}

}  // namespace tarnwick
