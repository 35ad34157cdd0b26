#pragma once
// Export jobs: the progress record of a job folder, the background worker and the
// synchronous export. Both run the generator on decrypted copies of the current source in a
// private temporary folder and store the output encrypted in jobs/{jobId}/outputs/.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "generator/catalogue.h"

namespace tarnwick {

// One generate_from_files call at a time, across background jobs and synchronous exports.
extern std::mutex GENERATION_LOCK;
// Makes each read-merge-write of a progress record one step.
extern std::mutex JOB_PROGRESS_LOCK;

// Progress percentages of an export, in the order they are reached.
struct ExportProgress {
  static constexpr int QUEUED = 2;
  static constexpr int STARTED = 5;
  static constexpr int DECRYPTING = 14;      // the first source kind
  static constexpr int DECRYPTING_STEP = 5;  // added for each further kind
  static constexpr int WAITING = 32;         // for the generator, one export at a time
  static constexpr int GENERATING = 38;
  static constexpr int ENCRYPTING = 82;
  static constexpr int RECORDING = 94;
  static constexpr int DONE = 100;
};

// The message of a job that was just created.
inline constexpr const char* MSG_JOB_QUEUED = "已创建导出任务";

// Merges `updates` into jobs/{jobId}/progress.json (absent: empty), sets "ok", "jobId" and
// "updatedAt", writes it atomically and returns it. Throws "invalid job id"/"invalid path".
Json write_job_progress(const Json& config, std::string_view job_id, const Json& updates);

// The stored progress record, one made from "result.json", or null. Throws for an invalid id
// or a file that cannot be parsed.
Json read_job_progress(const Json& config, std::string_view job_id);

// The kinds of REQUIRED_FILES that a source manifest lacks, in order.
Json missing_source_kinds(const Json& source_manifest);

// Everything a job needs, taken when it is started.
struct JobRequest {
  Json config;
  std::string actor;
  Json request;          // RequestContext of the start request
  Json source_manifest;  // the SourceManifest at the start
  gen::TemplateInfo template_info;
  std::string job_id;
};

// Creates jobs/{jobId}/ with its first progress record (queued).
void create_queued_job(const Json& config, std::string_view job_id);

// The worker: every progress step, the output container, "result.json", "error.log" on
// failure and the operation-log record. Never throws.
void run_generate_job(const JobRequest& job);

// Starts run_generate_job on a detached thread of its own.
void launch_generate_job(JobRequest job);

// The synchronous export: the same work inside the request. Returns the JobResult after
// logging success; on failure writes "error.log", logs the failure and rethrows.
Json run_synchronous_export(const JobRequest& job);

}  // namespace tarnwick
