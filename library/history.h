#pragma once
// Export history (finished jobs, newest first) and the download answer's headers.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <optional>
#include <utility>
#include <vector>

#include "common/json_text.h"
#include "library/records.h"
#include "store/datastore.h"

namespace tarnwick {

inline constexpr std::size_t HISTORY_LIMIT = 50;

// One finished export as the history lists it.
struct HistoryItem {
  std::string job_id;
  std::string output_name;
  std::string download_url;
  std::string generated_at;
  TemplateBrief template_brief;
  std::optional<std::string> source_id;
  std::optional<std::string> source_uploaded_at;
  // The names of the source workbooks as uploaded, by kind, so a card says which data went in.
  std::vector<std::pair<std::string, std::optional<std::string>>> source_files;
  std::string storage = "encrypted";
  std::size_t formula_errors = 0;
  std::size_t missing_price_count = 0;
  std::int64_t size_bytes = 0;
  std::optional<std::string> created_by;  // null for exports of older versions
  std::size_t warning_count = 0;          // what the generator asks a clerk to check

  Json to_json() const;
};

// The HistoryItem of a job folder, or nullopt when the folder does not qualify. A
// "result.json" that cannot be parsed throws.
std::optional<HistoryItem> job_history_item(const DataDir& dir, const std::filesystem::path& job_dir);

// At most `limit` items, newest first by the modification time of "result.json" (of the
// folder where that file is absent).
std::vector<HistoryItem> list_export_history(const DataDir& dir, std::size_t limit = HISTORY_LIMIT);

// A page of all finished exports that match: of one template, by one user, generated on local
// dates from `from` to `to` (both "YYYY-MM-DD", both included); absent means any.
inline constexpr std::size_t HISTORY_PAGE_SIZE_MAX = 100;
struct HistoryQuery {
  std::optional<std::string> template_id;
  std::optional<std::string> user;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::size_t page = 1;  // from 1
  std::size_t page_size = 20;
};
struct HistoryPage {
  std::vector<HistoryItem> items;  // newest first, as list_export_history orders them
  std::size_t total = 0;           // matches on all pages
};
HistoryPage query_export_history(const DataDir& dir, const HistoryQuery& query);

// Reads every finished job folder once, so that the first history page after a start is as
// quick as the ones after it (the items are kept per process). Errors are the caller's.
void warm_export_history(const DataDir& dir);

// attachment; filename={ASCII fallback}; filename*=UTF-8''{percent-encoded name}
std::string content_disposition(std::string_view filename);

// Registered media type for the name's extension; "application/octet-stream" otherwise.
std::string media_type_for(std::string_view filename);

// "/outputs/{jobId}/{name}", both pieces percent-encoded.
std::string output_download_url(std::string_view job_id, std::string_view output_name);

}  // namespace tarnwick
