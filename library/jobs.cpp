/*
 * Runs export jobs and keeps their on-disk records. run_export writes the job's inputs, waits on
 * GENERATION_LOCK so that only one generation runs at a time, then decrypts each required source
 * into a temporary folder and runs the generator. It encrypts the output into the job folder and
 * writes the result, reporting each step to a ProgressSink. Background jobs start through
 * launch_generate_job, which counts running threads, and report through JobRecordSink, which
 * writes progress records and refreshes them on a heartbeat. ExportQueue limits waiting exports in
 * total and per account, and sweep_interrupted_jobs fails records left unfinished by an earlier
 * process and removes its temporary folders.
 */
#include "library/jobs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/json_fields.h"
#include "common/path_text.h"
#include "generator/pipeline.h"
#include "generator/source_layouts.h"
#include "library/history.h"
#include "library/source_kinds.h"
#include "library/sources.h"
#include "library/temp_dir.h"
#include "platform/files.h"
#include "store/atomic_file.h"
#include "store/container.h"
#include "store/datastore.h"

namespace tarnwick {

// Held through decryption and generation in run_export, so at most one export at a time holds
// plaintext inputs and runs the generator.
std::mutex GENERATION_LOCK;
// Serialises the read-merge-write of progress files in write_job_progress across all jobs and
// threads.
std::mutex JOB_PROGRESS_LOCK;

namespace {

constexpr const char* MSG_DONE = "生成完成";
// Temporary folders of exports are named "customs-{jobId}-" and a unique suffix.
constexpr std::string_view TEMP_PREFIX = "customs-";

// Indexed by the JobStatus value in both directions, so this order must follow the enum's order.
constexpr std::string_view STATUS_TEXTS[] = {"queued", "running", "completed", "failed"};

JobStatus job_status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(STATUS_TEXTS); ++i)
    if (STATUS_TEXTS[i] == text) return static_cast<JobStatus>(i);
  // A missing or unknown status reads as Running.
  return JobStatus::Running;
}

std::size_t list_length(const Json& record, std::string_view key) {
  const Json& v = field(record, key);
  return v.is_array() ? v.size() : 0;
}

TemplateBrief brief_of(const gen::TemplateInfo& t) { return TemplateBrief{t.id, t.label}; }

// A decrypted input of the generator with the kind label and the name it was uploaded as.
struct NamedInput {
  fs::path path;
  std::string label;
  std::string original_name;
};

// The message users see for a failure inside the generator's reading of the workbooks: the
// source it concerns, named as uploaded, when the technical text points at one of the inputs;
// never the text itself, which names temporary paths and library internals.
std::string generator_failure_message(std::string_view technical, const std::vector<NamedInput>& inputs) {
  for (const auto& input : inputs) {
    // An input is recognised by its decrypted copy's path appearing in the technical text; the
    // first input found wins.
    if (technical.find(path_to_utf8(input.path)) != std::string_view::npos)
      return input.label + "「" + input.original_name + "」不是有效的 Excel 文件";
  }
  return "生成导出文件时出现内部错误，详细信息已记入诊断日志";
}

Json job_target(std::optional<std::string> source_id, std::string_view job_id) {
  return Json{{"sourceId", source_id ? Json(*source_id) : Json(nullptr)}, {"jobId", std::string(job_id)}};
}

void log_failure(const ExportJob& job, const std::string& error_text) {
  append_operation_log(job.config, OperationRecord{job.actor, "output.generate",
                                                   job_target(job.source.source_id, job.job_id),
                                                   failure_result(error_text),
                                                   Json{{"template", brief_of(job.template_info).to_json()}},
                                                   job.request});
}

void log_success(const ExportJob& job, const JobResult& result) {
  Json r = Json::object();
  r["success"] = true;
  r["outputName"] = result.output_name();
  r["storage"] = result.storage.value_or("encrypted");
  r["templateId"] = job.template_info.id;
  r["templateLabel"] = job.template_info.label;
  r["formulaErrors"] = result.formula_error_count();
  r["missingPriceCount"] = result.missing_price_count();
  if (result.duration_seconds) r["durationSeconds"] = *result.duration_seconds;
  Json details = Json::object();
  details["template"] = gen::to_json(gen::public_template_payload(job.template_info));
  details["validation"] = result.validation();
  append_operation_log(job.config, OperationRecord{job.actor, "output.generate",
                                                   job_target(job.source.source_id, job.job_id), r, details,
                                                   job.request});
}

// The progress record of a background job. While the job runs, its current step is written
// again every JOB_HEARTBEAT, so that "updatedAt" moves also while the job waits for the
// generator or the generator runs long; a record that stops moving belongs to a job that was
// cut off.
class JobRecordSink final : public ProgressSink {
 public:
  // The heartbeat thread starts at once but writes nothing until the first step has set `last_`.
  JobRecordSink(DataDir dir, std::string job_id) : dir_(std::move(dir)), job_id_(std::move(job_id)) {
    heartbeat_ = std::thread([this] { beat(); });
  }
  ~JobRecordSink() override { stop(); }

  bool background() const override { return true; }

  // The write happens while `mutex_` is held, so a step and a heartbeat never write this job's
  // record at the same time, and the heartbeat always rewrites the latest step.
  void step(int percent, const std::string& message) override {
    ProgressUpdate update;
    update.percent = percent;
    update.message = message;
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = update;
    write_job_progress(dir_, job_id_, update);
  }

  // The heartbeat is stopped first, so it cannot rewrite the running step over the completed
  // record.
  void completed(const JobResult& result) override {
    stop();
    ProgressUpdate update;
    update.status = JobStatus::Completed;
    update.percent = ExportProgress::DONE;
    update.message = MSG_DONE;
    update.result = result;
    update.completed_at = utc_now();
    write_job_progress(dir_, job_id_, update);
  }

  // The percentage stays where the job stopped.
  void failed(const std::string& error_text) override {
    stop();
    try {
      // The current record is read only to keep its percentage; if it cannot be read, 0 is used.
      std::optional<JobProgress> current;
      try {
        current = read_job_progress(dir_, job_id_);
      } catch (const std::exception&) {
      }
      ProgressUpdate update;
      update.status = JobStatus::Failed;
      update.percent = current ? static_cast<int>(current->progress) : 0;
      update.message = "生成失败：" + error_text;
      update.error = error_text;
      update.failed_at = utc_now();
      write_job_progress(dir_, job_id_, update);
    } catch (const std::exception&) {
      // The record cannot be written (data directory gone, disk full): the start-up sweep of
      // the next process ends the job; the log still records the failure.
    }
  }

 private:
  void beat() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      // With a predicate, wait_for returns true when stop() has set `stopping_`, waking at once.
      // On a timeout the last step is rewritten, and because every write refreshes updatedAt, the
      // record keeps moving.
      if (wake_.wait_for(lock, JOB_HEARTBEAT, [this] { return stopping_; })) break;
      if (!last_) continue;
      try {
        write_job_progress(dir_, job_id_, *last_);
      } catch (const std::exception&) {
        // The next step or the final record reports what is wrong.
      }
    }
  }

  // May run more than once (completed or failed, then the destructor); after the first join the
  // thread is no longer joinable.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set while the mutex is held, so the waiting predicate cannot miss it between its check and
      // its wait.
      stopping_ = true;
    }
    wake_.notify_all();
    if (heartbeat_.joinable()) heartbeat_.join();
  }

  DataDir dir_;
  std::string job_id_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<ProgressUpdate> last_;
  std::thread heartbeat_;
};

// Reads the saved workbook once and stores it encrypted at `container`.
void encrypt_output(const fs::path& produced, const fs::path& container, const std::string& key,
                    const ExportJob& job, const std::string& output_name, const std::string& encrypted_at) {
  // The whole workbook is held in memory once, both to record its size and to encrypt it.
  const std::string plain = read_whole_file(produced);
  Json metadata = Json::object();
  metadata["kind"] = "output";
  metadata["originalName"] = output_name;
  metadata["templateId"] = job.template_info.id;
  metadata["templateLabel"] = job.template_info.label;
  metadata["size"] = static_cast<std::int64_t>(plain.size());
  metadata["encryptedAt"] = encrypted_at;
  write_whole_file(container, encrypt_bytes(plain, key, metadata));
}

}  // namespace

std::string_view job_status_text(JobStatus status) { return STATUS_TEXTS[static_cast<std::size_t>(status)]; }

// --- JobResult: the generator's result is read here and nowhere else ---

std::string JobResult::output_name() const { return text_field(generation, "outputName"); }

TemplateBrief JobResult::template_brief() const { return TemplateBrief::from_json(field(generation, "template")); }

const Json& JobResult::validation() const { return field(generation, "validation"); }

// Each count is the length of a list in the generator's validation object; a missing or non-array
// list counts as 0.
std::size_t JobResult::formula_error_count() const { return list_length(validation(), "formulaErrors"); }

std::size_t JobResult::missing_price_count() const { return list_length(validation(), "missingPriceSkus"); }

std::size_t JobResult::warning_count() const { return list_length(validation(), "warnings"); }

namespace {
// Keys that a job adds to the generator's result.
constexpr std::string_view JOB_RESULT_KEYS[] = {"jobId",     "downloadUrl", "source",         "storage",
                                                "createdBy", "generatedAt", "durationSeconds"};
}  // namespace

// The keys a job adds are stripped from `generation` so that to_json can add them back from the
// typed fields. outputPath is not stripped: it stays as the generator wrote it, and to_json
// overwrites it when output_path is set.
JobResult JobResult::from_json(const Json& value) {
  JobResult r;
  if (value.is_object()) {
    r.generation = value;
    for (std::string_view key : JOB_RESULT_KEYS) r.generation.erase(std::string(key));
  }
  r.output_path = optional_text_field(value, "outputPath");
  r.job_id = optional_text_field(value, "jobId");
  r.download_url = optional_text_field(value, "downloadUrl");
  if (field(value, "source").is_object()) r.source = PublicSource::from_json(field(value, "source"));
  r.storage = optional_text_field(value, "storage");
  r.created_by = optional_text_field(value, "createdBy");
  r.generated_at = optional_text_field(value, "generatedAt");
  if (field(value, "durationSeconds").is_number()) r.duration_seconds = field(value, "durationSeconds").get<double>();
  return r;
}

Json JobResult::to_json() const {
  Json out = generation;
  if (output_path) out["outputPath"] = *output_path;
  if (job_id) out["jobId"] = *job_id;
  if (download_url) out["downloadUrl"] = *download_url;
  if (source) out["source"] = source->to_json();
  if (storage) out["storage"] = *storage;
  if (created_by) out["createdBy"] = *created_by;
  if (generated_at) out["generatedAt"] = *generated_at;
  if (duration_seconds) out["durationSeconds"] = *duration_seconds;
  return out;
}

JobProgress JobProgress::from_json(const Json& value) {
  JobProgress p;
  p.status = job_status_from_text(text_field(value, "status"));
  p.progress = integer_field(value, "progress").value_or(0);
  p.message = text_field(value, "message");
  p.created_at = optional_text_field(value, "createdAt");
  p.job_id = text_field(value, "jobId");
  p.updated_at = optional_text_field(value, "updatedAt");
  // A null result leaves the optional empty.
  if (!field(value, "result").is_null()) p.result = JobResult::from_json(field(value, "result"));
  p.completed_at = optional_text_field(value, "completedAt");
  p.error = optional_text_field(value, "error");
  p.failed_at = optional_text_field(value, "failedAt");
  return p;
}

Json JobProgress::to_json() const {
  Json out = Json::object();
  if (made_from_result) {
    out["ok"] = true;
    out["jobId"] = job_id;
  }
  out["status"] = std::string(job_status_text(status));
  out["progress"] = progress;
  out["message"] = message;
  if (created_at) out["createdAt"] = *created_at;
  out["ok"] = true;
  out["jobId"] = job_id;
  if (updated_at) out["updatedAt"] = *updated_at;
  if (result) out["result"] = result->to_json();
  if (completed_at) out["completedAt"] = *completed_at;
  if (error) out["error"] = *error;
  if (failed_at) out["failedAt"] = *failed_at;
  return out;
}

JobInputs JobInputs::from_json(const Json& value) {
  JobInputs in;
  if (field(value, "source").is_object()) in.source = PublicSource::from_json(field(value, "source"));
  in.template_brief = TemplateBrief::from_json(field(value, "template"));
  in.created_at = optional_text_field(value, "createdAt");
  return in;
}

Json JobInputs::to_json() const {
  Json out = Json::object();
  out["source"] = public_source_json(source);
  out["template"] = template_brief.to_json();
  if (created_at) out["createdAt"] = *created_at;
  return out;
}

// Reads, merges and rewrites the record while JOB_PROGRESS_LOCK is held. Status, progress, message
// and updatedAt are replaced on every write; createdAt, result and the completion and failure
// fields are kept unless the update sets them.
JobProgress write_job_progress(const DataDir& dir, std::string_view job_id, const ProgressUpdate& update) {
  fs::path file = job_progress_file(dir, job_id);
  std::lock_guard<std::mutex> lock(JOB_PROGRESS_LOCK);
  Json stored = read_json_file(file);
  JobProgress record = stored.is_object() ? JobProgress::from_json(stored) : JobProgress{};
  record.status = update.status;
  // Clamped so that step arithmetic beyond the range is never stored; 105 is stored as 100.
  record.progress = std::clamp(update.percent, 0, 100);
  record.message = update.message;
  if (update.created_at) record.created_at = update.created_at;
  record.job_id = std::string(job_id);
  record.updated_at = utc_now();
  if (update.result) record.result = update.result;
  if (update.completed_at) record.completed_at = update.completed_at;
  if (update.error) record.error = update.error;
  if (update.failed_at) record.failed_at = update.failed_at;
  write_json_file(file, record.to_json());
  return record;
}

std::optional<JobProgress> read_job_progress(const DataDir& dir, std::string_view job_id) {
  fs::path job_dir = job_root(dir, job_id);
  Json progress = read_json_file(job_dir / JOB_PROGRESS_FILE);
  if (!is_falsy(progress)) return JobProgress::from_json(progress);
  // Without a progress record, as after a synchronous export, a stored result alone becomes a
  // completed record flagged made_from_result.
  Json result = read_json_file(job_dir / JOB_RESULT_FILE);
  if (is_falsy(result)) return std::nullopt;
  JobProgress made;
  made.made_from_result = true;
  made.job_id = std::string(job_id);
  made.status = JobStatus::Completed;
  made.progress = ExportProgress::DONE;
  made.message = MSG_DONE;
  made.result = JobResult::from_json(result);
  return made;
}

// Runs once: `left_` is checked and set under the place's own mutex, so the counts drop only once
// however often leave is called.
void ExportQueue::Place::leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (left_) return;
    left_ = true;
  }
  // The place's mutex is released before the queue's mutex is taken, so the two are never held
  // together.
  std::lock_guard<std::mutex> lock(queue_.mutex_);
  --queue_.total_;
  auto it = queue_.by_account_.find(account_);
  if (it != queue_.by_account_.end() && --it->second == 0) queue_.by_account_.erase(it);
}

std::shared_ptr<ExportQueue::Place> ExportQueue::enter(const std::string& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_account_.find(account);
  const std::size_t mine = it == by_account_.end() ? 0 : it->second;
  // Returns null when the whole queue or this account's share is full; nothing is counted for a
  // refused entry.
  if (total_ >= MAX_WAITING_EXPORTS || mine >= MAX_WAITING_EXPORTS_PER_ACCOUNT) return nullptr;
  ++total_;
  ++by_account_[account];
  return std::make_shared<Place>(*this, account);
}

std::size_t ExportQueue::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

ExportQueue& export_queue() {
  // A function-local static, created on first use and shared by every caller for the rest of the
  // process.
  static ExportQueue queue;
  return queue;
}

void create_queued_job(const DataDir& dir, std::string_view job_id) {
  // The first record carries createdAt, which the later merges in write_job_progress keep.
  platform::create_private_directories(job_root(dir, job_id));
  ProgressUpdate first;
  first.status = JobStatus::Queued;
  first.percent = ExportProgress::QUEUED;
  first.message = MSG_JOB_QUEUED;
  first.created_at = utc_now();
  write_job_progress(dir, job_id, first);
}

JobResult run_export(const ExportJob& job, ProgressSink& sink) {
  const auto started = std::chrono::steady_clock::now();
  // Only background runs record createdAt, generatedAt and durationSeconds; a synchronous run
  // leaves them absent.
  const bool background = sink.background();
  fs::path job_dir;
  // `job_dir` stays empty until job_root succeeds; the catch block relies on this to decide
  // whether an error log can be written.
  try {
    const DataDir dir = job.config.data_dir();
    job_dir = job_root(dir, job.job_id);
    platform::create_private_directories(job_dir / JOB_OUTPUTS_DIR);

    sink.step(ExportProgress::STARTED, "正在初始化导出任务");
    const std::string key = encryption_key(job.config);
    const PublicSource source = PublicSource::of(job.source);
    JobInputs inputs{source, brief_of(job.template_info), std::nullopt};
    if (background) inputs.created_at = utc_now();
    // Written before waiting, so a job cut off while still queued names its source and template
    // when the start-up sweep logs it.
    write_json_file(job_dir / JOB_INPUTS_FILE, inputs.to_json());

    // Nothing is decrypted before the generator is free: a waiting export holds no plaintext.
    sink.step(ExportProgress::WAITING, "等待生成队列");
    // Stays locked through decryption and generation; it is unlocked below only after the
    // generator succeeds, and on an exception the unique_lock releases it as it is destroyed.
    std::unique_lock<std::mutex> generating(GENERATION_LOCK);
    // The job stops counting as waiting in the queue once it holds the generator.
    if (job.queue_place) job.queue_place->leave();
    // Named with the prefix, the job id and "-", the pattern sweep_interrupted_jobs looks for.
    TempDir temp(std::string(TEMP_PREFIX) + job.job_id + "-");
    const fs::path inputs_dir = temp.path() / "inputs";
    const fs::path outputs_dir = temp.path() / "outputs";
    platform::create_private_directories(inputs_dir);
    platform::create_private_directories(outputs_dir);
    std::vector<NamedInput> plain_inputs;
    for (std::size_t i = 0; i < REQUIRED_FILES.size(); ++i) {
      const SourceKind& kind = REQUIRED_FILES[i];
      const std::string key_name(kind.key);
      // Each source reports its own percentage: with DECRYPTING_STEP s, the third source (i = 2)
      // reports DECRYPTING + 2s.
      sink.step(ExportProgress::DECRYPTING + ExportProgress::DECRYPTING_STEP * static_cast<int>(i),
                "正在解密共享数据源：" + std::string(kind.label));
      const SourceFileEntry* item = job.source.file(kind.key);
      if (!item) throw ValueError("共享数据源不完整：" + key_name);
      SourceFileRef encrypted = resolve_source_file(dir, job.source.source_id, kind.key, *item);
      std::error_code ec;
      if (!fs::exists(encrypted.path, ec)) throw NotFoundError("共享数据源文件不存在：" + key_name);
      // The plaintext copy is named by the kind key plus the stored extension, inside the private
      // temporary folder.
      fs::path plain = inputs_dir / path_from_utf8(key_name + item->extension.value_or(""));
      // A container swapped for another one decrypts fine with the same key: its metadata
      // must still be that of the record that named it.
      Json metadata;
      try {
        metadata = decrypt_file(encrypted.path, plain, key);
      } catch (const DecryptionError&) {
        throw UserFacingError("加密文件无法解密（文件已损坏或密钥不符）：" + std::string(kind.label) + "「" +
                                  item->original_name.value_or("") + "」，请重新上传该文件",
                              "authentication failed: " + path_to_utf8(encrypted.path));
      }
      check_container_matches(metadata, encrypted.expected);
      // Kept in REQUIRED_FILES order, which the generator call below relies on by position.
      plain_inputs.push_back({plain, std::string(kind.label), item->original_name.value_or("")});
    }

    sink.step(ExportProgress::GENERATING, "正在读取数据并填充模板，较大文件可能需要 1-3 分钟");
    JobResult result;
    try {
      result.generation = gen::to_json(gen::generate_from_files(
          plain_inputs[0].path, plain_inputs[1].path, plain_inputs[2].path, outputs_dir, job.template_info.id));
    } catch (const ValueError&) {
      throw;  // the generator's own messages are written for users
    } catch (const NotFoundError&) {
      throw;
    } catch (const gen::NotXlsxError& e) {
      // Only the error's path is matched against the inputs, so the message names the input the
      // error concerns.
      throw UserFacingError(generator_failure_message(path_to_utf8(e.path()), plain_inputs), e.what());
    } catch (const gen::SourceTooLargeError& e) {
      // Named as the user knows the file: its upload name, not the decrypted copy's.
      std::string name = path_to_utf8(e.path().filename());
      for (const auto& input : plain_inputs) {
        if (input.path == e.path()) name = input.original_name;
      }
      throw UserFacingError(gen::source_too_large_message(e.label(), name), e.detail());
    } catch (const std::exception& e) {
      // Any other failure never shows its own text to users; generator_failure_message chooses the
      // message.
      throw UserFacingError(generator_failure_message(e.what(), plain_inputs), e.what());
    }
    // The generator is released before encryption, so the next export can start while this one
    // stores its output.
    generating.unlock();

    sink.step(ExportProgress::ENCRYPTING, "正在加密保存导出文件");
    const fs::path produced = path_from_utf8(text_field(result.generation, "outputPath"));
    const fs::path container = job_dir / JOB_OUTPUTS_DIR / OUTPUT_CONTAINER_NAME;
    const std::string encrypted_at = utc_now();
    encrypt_output(produced, container, key, job, result.output_name(), encrypted_at);
    // The plaintext inputs and the generated workbook are removed once the container is written.
    temp.remove();

    sink.step(ExportProgress::RECORDING, "正在写入生成记录");
    result.output_path = path_to_utf8(fs::absolute(container));
    result.job_id = job.job_id;
    result.download_url = output_download_url(job.job_id, result.output_name());
    result.source = source;
    result.storage = "encrypted";
    result.created_by = job.actor;  // who ran the export, shown in the history
    if (background) {
      result.generated_at = encrypted_at;
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      // Rounded to hundredths: 12.3456 s is stored as 12.35.
      result.duration_seconds = std::round(seconds * 100.0) / 100.0;
    }
    // Written only after the container, so a result file beside a container marks a finished
    // export for the history.
    write_json_file(job_dir / JOB_RESULT_FILE, result.to_json());
    log_success(job, result);
    sink.completed(result);
    return result;
  } catch (const std::exception& e) {
    // The error log needs the job folder; a failure before job_root resolved leaves no folder to
    // log into.
    if (!job_dir.empty()) write_error_log(job_dir, background ? "export job" : "synchronous export", e);
    // The sink receives the user-facing text and the operation log receives e.what(); the
    // exception is then rethrown to the caller.
    sink.failed(user_error_text(e));
    log_failure(job, e.what());
    throw;
  }
}

void run_generate_job(const ExportJob& job) {
  DataDir dir;
  try {
    // Without a data directory no sink can be made, so only the operation log records the failure.
    dir = job.config.data_dir();
  } catch (const std::exception& e) {
    log_failure(job, e.what());
    return;
  }
  JobRecordSink sink(dir, job.job_id);
  try {
    run_export(job, sink);
  } catch (const std::exception&) {
    // Recorded by run_export.
  }
}

namespace {
std::atomic<std::size_t> g_running_jobs{0};
}  // namespace

void launch_generate_job(ExportJob job) {
  // Counted before the thread starts, so wait_for_running_jobs cannot miss a job that is just
  // being launched.
  ++g_running_jobs;
  std::thread([job = std::move(job)]() {
    // The counter drops when the lambda's body returns or unwinds.
    struct Done {
      ~Done() { --g_running_jobs; }
    } done;
    run_generate_job(job);
  }).detach();
}

std::size_t running_generate_jobs() { return g_running_jobs.load(); }

// Polls every 100 ms; returns false at the deadline if jobs still run, and true once none do.
bool wait_for_running_jobs(std::chrono::steady_clock::time_point deadline) {
  while (running_generate_jobs() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Meant for start-up, before any export runs. Records left unfinished by an earlier process are
// marked failed and logged, then temporary folders of this data directory's jobs are removed.
// Returns how many records were marked.
std::size_t sweep_interrupted_jobs(const HostConfig& config) {
  const DataDir dir = config.data_dir();
  std::set<std::string, std::less<>> job_ids;
  std::size_t marked = 0;
  std::error_code ec;
  for (fs::directory_iterator it(jobs_root(dir), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string job_id = path_to_utf8(it->path().filename());
    std::error_code dir_ec;
    // Only folders whose names match the job id pattern count; their ids are also collected for
    // the temporary-folder pass below.
    if (!it->is_directory(dir_ec) || !matches_job_id_pattern(job_id)) continue;
    job_ids.insert(job_id);
    try {
      const Json stored = read_json_file(it->path() / JOB_PROGRESS_FILE);
      if (is_falsy(stored)) continue;  // a synchronous export keeps no progress record
      const JobProgress progress = JobProgress::from_json(stored);
      if (progress.finished()) continue;
      write_error_log(it->path(), "start-up sweep", ValueError(MSG_JOB_INTERRUPTED));
      ProgressUpdate update;
      update.status = JobStatus::Failed;
      // Keeps the percentage at which the job stopped.
      update.percent = static_cast<int>(progress.progress);
      update.message = MSG_JOB_INTERRUPTED;
      update.error = MSG_JOB_INTERRUPTED;
      update.failed_at = utc_now();
      write_job_progress(dir, job_id, update);
      JobInputs inputs;
      try {
        inputs = JobInputs::from_json(read_json_file(it->path() / JOB_INPUTS_FILE));
      } catch (const std::exception&) {
        // Without its inputs the record names the job alone.
      }
      // Logged as the "system" actor, since no user request is behind the sweep.
      append_operation_log(config, OperationRecord{"system", "output.generate",
                                                   job_target(inputs.source ? inputs.source->source_id : std::nullopt, job_id),
                                                   failure_result(MSG_JOB_INTERRUPTED),
                                                   Json{{"template", inputs.template_brief.to_json()}}});
      ++marked;
    } catch (const std::exception& e) {
      std::cerr << "tarnwick: cannot end interrupted job " << job_id << ": " << e.what() << std::endl;
    }
  }
  // Temporary folders of this data directory's jobs: no export of this process runs yet.
  const fs::path temp_root = fs::temp_directory_path(ec);
  // Without a temporary directory, only the job records are swept.
  if (ec) return marked;
  for (fs::directory_iterator it(temp_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    // A candidate needs the prefix, a 24-character id, a "-" after it and at least one more
    // character. The id must also name a job folder of this data directory, so other data
    // directories' temporary folders are left alone.
    if (!name.starts_with(TEMP_PREFIX) || name.size() <= TEMP_PREFIX.size() + 25) continue;
    const std::string job_id = name.substr(TEMP_PREFIX.size(), 24);
    if (name[TEMP_PREFIX.size() + 24] != '-' || !job_ids.contains(job_id)) continue;
    std::error_code remove_ec;
    // Errors are ignored; a folder that cannot be removed is tried again at the next start.
    fs::remove_all(it->path(), remove_ec);
  }
  return marked;
}

}  // namespace tarnwick
