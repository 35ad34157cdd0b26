#pragma once
// Export history (finished jobs, newest first) and the download answer's headers.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json_text.h"

namespace tarnwick {

inline constexpr std::size_t HISTORY_LIMIT = 50;

// The HistoryItem of a job folder, or null when the folder does not qualify. A "result.json"
// that cannot be parsed throws.
Json job_history_item(const Json& config, const std::filesystem::path& job_dir);

// At most `limit` items, newest first by the modification time of "result.json" (of the
// folder where that file is absent).
Json list_export_history(const Json& config, std::size_t limit = HISTORY_LIMIT);

// attachment; filename={ASCII fallback}; filename*=UTF-8''{percent-encoded name}
std::string content_disposition(std::string_view filename);

// Registered media type for the name's extension; "application/octet-stream" otherwise.
std::string media_type_for(std::string_view filename);

// "/outputs/{jobId}/{name}", both pieces percent-encoded.
std::string output_download_url(std::string_view job_id, std::string_view output_name);

}  // namespace tarnwick
