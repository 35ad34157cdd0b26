#pragma once
// Export jobs: the records of a job folder, the one export that serves the background job and
// the synchronous export, and the start-up sweep of jobs an earlier process left unfinished.
// An export waits for GENERATION_LOCK before it decrypts anything; it decrypts the current
// source's workbooks into a private temporary folder, runs the generator and stores the output
// encrypted in jobs/{jobId}/outputs/. The temporary folder is removed on every path.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "generator/catalogue.h"
#include "library/records.h"
#include "store/host_config.h"
#include "store/oplog.h"

namespace tarnwick {

// One generate_from_files call at a time, across background jobs and synchronous exports.
extern std::mutex GENERATION_LOCK;
// Makes each read-merge-write of a progress record one step.
extern std::mutex JOB_PROGRESS_LOCK;

// Progress percentages of an export.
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

// A running background job rewrites its current step at least this often.
inline constexpr std::chrono::seconds JOB_HEARTBEAT{60};

// The message of a job that was just created.
inline constexpr const char* MSG_JOB_QUEUED = "已创建导出任务";
// The error of a job that a stop of the host cut off.
inline constexpr const char* MSG_JOB_INTERRUPTED = "主机重启前导出未完成，请重新导出";

enum class JobStatus { Queued, Running, Completed, Failed };
std::string_view job_status_text(JobStatus status);

// "result.json": the generator's result with "outputPath" replaced and the job's keys added.
// Keys a stored record lacks stay unset and are not written.
struct JobResult {
  // The GenerationResult as generate_from_files returns it.
  Json generation = Json::object();
  std::optional<std::string> output_path;  // the job's encrypted output
  std::optional<std::string> job_id;
  std::optional<std::string> download_url;
  std::optional<PublicSource> source;
  std::optional<std::string> storage;  // "encrypted"; counts as that where missing
  std::optional<std::string> created_by;
  std::optional<std::string> generated_at;      // background jobs
  std::optional<double> duration_seconds;       // background jobs

  std::string output_name() const;
  TemplateBrief template_brief() const;
  const Json& validation() const;
  std::size_t formula_error_count() const;
  std::size_t missing_price_count() const;
  std::size_t warning_count() const;

  static JobResult from_json(const Json& value);
  Json to_json() const;
};

// "progress.json". Keys in the order status, progress, message, createdAt, ok, jobId,
// updatedAt, then result and completedAt, or error and failedAt.
struct JobProgress {
  JobStatus status = JobStatus::Queued;  // a text of no known status reads as running
  std::int64_t progress = 0;
  std::string message;
  std::optional<std::string> created_at;
  std::string job_id;
  std::optional<std::string> updated_at;
  std::optional<JobResult> result;
  std::optional<std::string> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> failed_at;
  // Made from "result.json" of a job without a progress record (a synchronous export); such a
  // record reads {"ok", "jobId", "status", "progress", "message", "result"}.
  bool made_from_result = false;

  // Whether the job has ended (completed or failed).
  bool finished() const { return status == JobStatus::Completed || status == JobStatus::Failed; }

  static JobProgress from_json(const Json& value);
  Json to_json() const;
};

// "inputs.json".
struct JobInputs {
  std::optional<PublicSource> source;
  TemplateBrief template_brief;
  std::optional<std::string> created_at;  // background jobs

  static JobInputs from_json(const Json& value);
  Json to_json() const;
};

// One step of a progress record: the fields a writer sets.
struct ProgressUpdate {
  JobStatus status = JobStatus::Running;
  int percent = 0;
  std::string message;
  std::optional<std::string> created_at;
  std::optional<JobResult> result;
  std::optional<std::string> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> failed_at;
};

// Merges the update into jobs/{jobId}/progress.json (absent: empty), sets "updatedAt", writes it
// atomically and returns it. Throws "invalid job id"/"invalid path".
JobProgress write_job_progress(const DataDir& dir, std::string_view job_id, const ProgressUpdate& update);

// The stored progress record, one made from "result.json", or nullopt. Throws for an invalid
// id or a file that cannot be parsed.
std::optional<JobProgress> read_job_progress(const DataDir& dir, std::string_view job_id);

// Exports that wait for the generator are bounded: each waiting export holds its source and
// template until its turn, and one account must not fill the queue for the others.
inline constexpr std::size_t MAX_WAITING_EXPORTS_PER_ACCOUNT = 3;
inline constexpr std::size_t MAX_WAITING_EXPORTS = 10;
inline constexpr const char* MSG_EXPORT_QUEUE_FULL = "导出任务排队已满，请等当前导出完成后再试";

class ExportQueue {
 public:
  // The place of one export in the queue, from its start until it holds the generator (or ends).
  class Place {
   public:
    Place(ExportQueue& queue, std::string account) : queue_(queue), account_(std::move(account)) {}
    ~Place() { leave(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // Gives the place up; later calls do nothing.
    void leave();

   private:
    ExportQueue& queue_;
    std::string account_;
    std::mutex mutex_;
    bool left_ = false;
  };

  // A place for an export of `account`, or nullptr when the account already has
  // MAX_WAITING_EXPORTS_PER_ACCOUNT waiting exports or MAX_WAITING_EXPORTS wait in all.
  std::shared_ptr<Place> enter(const std::string& account);
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<std::string, std::size_t, std::less<>> by_account_;
};

// The queue of this process.
ExportQueue& export_queue();

// Everything an export needs, taken when it is started.
struct ExportJob {
  HostConfig config;
  std::string actor;
  RequestContext request;  // of the start request
  SourceManifest source;   // the current source at the start; the export records this one
  gen::TemplateInfo template_info;
  std::string job_id;
  std::shared_ptr<ExportQueue::Place> queue_place;  // left when the export holds the generator
};

// Creates jobs/{jobId}/ with its first progress record (queued).
void create_queued_job(const DataDir& dir, std::string_view job_id);

// Where an export reports its steps. The synchronous export's sink writes nothing.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // Whether the export is a background job (its records carry its times).
  virtual bool background() const { return false; }
  virtual void step(int /*percent*/, const std::string& /*message*/) {}
  virtual void completed(const JobResult& /*result*/) {}
  virtual void failed(const std::string& /*error_text*/) {}
};

// The export of a job: every step, the output container, "inputs.json", "result.json",
// "error.log" on failure and the operation-log record. Returns the JobResult; on failure it
// reports to the sink, logs, and rethrows.
JobResult run_export(const ExportJob& job, ProgressSink& sink);

// The background job: run_export reporting to the job's progress record. Never throws.
void run_generate_job(const ExportJob& job);

// Starts run_generate_job on a detached thread of its own.
void launch_generate_job(ExportJob job);

// Background exports of this process that have not ended yet.
std::size_t running_generate_jobs();
// Waits until no background export of this process runs, or until the deadline; true when
// none runs any more.
bool wait_for_running_jobs(std::chrono::steady_clock::time_point deadline);

// At start-up: every job of the data directory whose progress is neither completed nor failed
// was cut off by a stop of the host. Each is marked failed with MSG_JOB_INTERRUPTED, gets its
// error.log and one failed "output.generate" record by the actor "system"; the temporary
// folders of this data directory's jobs are removed. Returns the number of jobs marked.
std::size_t sweep_interrupted_jobs(const HostConfig& config);

}  // namespace tarnwick
