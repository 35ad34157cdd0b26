#include "library/jobs.h"
#include "platform/files.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "generator/pipeline.h"
#include "generator/source_layouts.h"
#include "store/container.h"
#include "store/datastore.h"
#include "store/oplog.h"
#include "library/history.h"
#include "common/json_fields.h"
#include "library/source_kinds.h"
#include "library/sources.h"
#include "library/temp_dir.h"

namespace tarnwick {

std::mutex GENERATION_LOCK;
std::mutex JOB_PROGRESS_LOCK;

namespace {

constexpr const char* MSG_DONE = "生成完成";

Json template_brief(const gen::TemplateInfo& t) { return Json{{"id", t.id}, {"label", t.label}}; }

// Progress callback of the export work; the synchronous export passes none.
using ProgressFn = std::function<void(int percent, const std::string& message)>;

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
    if (technical.find(path_to_utf8(input.path)) != std::string_view::npos)
      return input.label + "「" + input.original_name + "」不是有效的 Excel 文件";
  }
  return "生成导出文件时出现内部错误，详细信息已记入诊断日志";
}

struct ExportOutcome {
  Json generation;  // GenerationResult as returned
  std::string output_name;
  std::string encrypted_at;
  fs::path container;
};

// Decrypts the kinds (in the given order) into a private temporary folder, runs the generator
// under GENERATION_LOCK and encrypts its output into the job folder. The temporary folder is
// removed on every path.
ExportOutcome decrypt_generate_encrypt(const JobRequest& job, const fs::path& job_dir, const std::string& key,
                                       const std::vector<std::string>& kinds, const ProgressFn& progress) {
  TempDir temp("customs-" + job.job_id + "-");
  fs::path inputs = temp.path() / "inputs";
  fs::path outputs = temp.path() / "outputs";
  platform::create_private_directories(inputs);
  platform::create_private_directories(outputs);

  const std::string source_id = text_field(job.source_manifest, "sourceId");
  const Json& files = field(job.source_manifest, "files");
  std::optional<fs::path> merge_path, record_path, purchase_path;
  std::vector<NamedInput> named_inputs;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const std::string& kind = kinds[i];
    const SourceKind* info = find_source_kind(kind);
    if (progress)
      progress(ExportProgress::DECRYPTING + ExportProgress::DECRYPTING_STEP * static_cast<int>(i),
               "正在解密共享数据源：" + std::string(info->label));
    const Json& item = field(files, kind);
    SourceFileRef encrypted = resolve_source_file(job.config, source_id, kind, item);
    std::error_code ec;
    if (!fs::exists(encrypted.path, ec)) throw NotFoundError("共享数据源文件不存在：" + kind);
    fs::path plain = inputs / path_from_utf8(kind + text_field(item, "extension"));
    // A container swapped for another one decrypts fine with the same key: its metadata
    // must still be that of the record that named it.
    check_container_matches(decrypt_file(encrypted.path, plain, key), encrypted.record, kind);
    named_inputs.push_back({plain, std::string(info->label), text_field(item, "originalName")});
    if (kind == "merge") merge_path = plain;
    else if (kind == "record") record_path = plain;
    else purchase_path = plain;
  }
  if (!merge_path || !record_path) throw ValueError("共享数据源不完整");

  ExportOutcome out;
  if (progress) progress(ExportProgress::WAITING, "等待生成队列");
  {
    std::lock_guard<std::mutex> lock(GENERATION_LOCK);
    if (progress) progress(ExportProgress::GENERATING, "正在读取数据并填充模板，较大文件可能需要 1-3 分钟");
    try {
      out.generation = gen::to_json(gen::generate_from_files(*merge_path, *record_path, purchase_path,
                                                             outputs, job.template_info.id));
    } catch (const ValueError&) {
      throw;  // the generator's own messages are written for users
    } catch (const NotFoundError&) {
      throw;
    } catch (const gen::NotXlsxError& e) {
      throw UserFacingError(generator_failure_message(path_to_utf8(e.path()), named_inputs), e.what());
    } catch (const std::exception& e) {
      throw UserFacingError(generator_failure_message(e.what(), named_inputs), e.what());
    }
  }

  if (progress) progress(ExportProgress::ENCRYPTING, "正在加密保存导出文件");
  fs::path produced = path_from_utf8(text_field(out.generation, "outputPath"));
  out.output_name = path_to_utf8(produced.filename());
  out.encrypted_at = utc_now();
  Json metadata = Json::object();
  metadata["kind"] = "output";
  metadata["originalName"] = out.output_name;
  metadata["templateId"] = job.template_info.id;
  metadata["templateLabel"] = job.template_info.label;
  metadata["size"] = static_cast<std::int64_t>(fs::file_size(produced));
  metadata["encryptedAt"] = out.encrypted_at;
  out.container = job_dir / JOB_OUTPUTS_DIR / OUTPUT_CONTAINER_NAME;
  encrypt_file(produced, out.container, key, metadata);
  temp.release();
  return out;
}

// The JobResult: the GenerationResult with outputPath replaced and the job's keys added.
Json make_job_result(const JobRequest& job, const ExportOutcome& outcome, const Json& public_source) {
  Json result = outcome.generation;
  result["outputPath"] = path_to_utf8(fs::absolute(outcome.container));
  result["jobId"] = job.job_id;
  result["downloadUrl"] = output_download_url(job.job_id, text_field(result, "outputName"));
  result["source"] = public_source;
  result["storage"] = "encrypted";
  result["createdBy"] = job.actor;  // who ran the export, shown in the history
  return result;
}

Json success_log_result(const JobRequest& job, const Json& job_result) {
  const Json& validation = field(job_result, "validation");
  const Json& errors = field(validation, "formulaErrors");
  const Json& missing = field(validation, "missingPriceSkus");
  Json r = Json::object();
  r["success"] = true;
  r["outputName"] = field(job_result, "outputName");
  r["storage"] = "encrypted";
  r["templateId"] = job.template_info.id;
  r["templateLabel"] = job.template_info.label;
  r["formulaErrors"] = errors.is_array() ? errors.size() : 0;
  r["missingPriceCount"] = missing.is_array() ? missing.size() : 0;
  return r;
}

Json success_log_details(const JobRequest& job, const Json& job_result) {
  Json d = Json::object();
  d["template"] = gen::to_json(gen::public_template_payload(job.template_info));
  d["validation"] = field(job_result, "validation");
  return d;
}

Json job_target(const JobRequest& job) {
  return Json{{"sourceId", field(job.source_manifest, "sourceId")}, {"jobId", job.job_id}};
}

void log_failure(const JobRequest& job, const std::exception& e) {
  append_operation_log(job.config, job.actor, "output.generate", job_target(job), job.request,
                       Json{{"success", false}, {"error", cut_error_text(e.what())}},
                       Json{{"template", template_brief(job.template_info)}});
}

}  // namespace

Json write_job_progress(const Json& config, std::string_view job_id, const Json& updates) {
  fs::path file = job_progress_file(config, job_id);
  std::lock_guard<std::mutex> lock(JOB_PROGRESS_LOCK);
  Json record = read_json_file(file);
  if (!record.is_object()) record = Json::object();
  if (updates.is_object())
    for (auto it = updates.begin(); it != updates.end(); ++it) record[it.key()] = it.value();
  record["ok"] = true;
  record["jobId"] = std::string(job_id);
  record["updatedAt"] = utc_now();
  write_json_file(file, record);
  return record;
}

Json read_job_progress(const Json& config, std::string_view job_id) {
  fs::path dir = job_root(config, job_id);
  Json progress = read_json_file(dir / JOB_PROGRESS_FILE);
  if (!is_falsy(progress)) return progress;
  Json result = read_json_file(dir / JOB_RESULT_FILE);
  if (!is_falsy(result)) {
    Json made = Json::object();
    made["ok"] = true;
    made["jobId"] = std::string(job_id);
    made["status"] = "completed";
    made["progress"] = ExportProgress::DONE;
    made["message"] = MSG_DONE;
    made["result"] = std::move(result);
    return made;
  }
  return nullptr;
}

Json missing_source_kinds(const Json& source_manifest) {
  Json missing = Json::array();
  const Json& files = field(source_manifest, "files");
  for (const auto& kind : REQUIRED_FILES)
    if (is_falsy(field(files, kind.key))) missing.push_back(std::string(kind.key));
  return missing;
}

void create_queued_job(const Json& config, std::string_view job_id) {
  platform::create_private_directories(job_root(config, job_id));
  Json first = Json::object();
  first["status"] = "queued";
  first["progress"] = ExportProgress::QUEUED;
  first["message"] = MSG_JOB_QUEUED;
  first["createdAt"] = utc_now();
  write_job_progress(config, job_id, first);
}

void run_generate_job(const JobRequest& job) {
  auto started = std::chrono::steady_clock::now();
  fs::path job_dir;
  try {
    job_dir = job_root(job.config, job.job_id);
    platform::create_private_directories(job_dir / JOB_OUTPUTS_DIR);
  } catch (const std::exception& e) {
    log_failure(job, e);
    return;
  }
  auto progress = [&](int percent, const std::string& message, const char* status = "running",
                      const Json& extra = Json::object()) {
    Json updates = Json::object();
    updates["status"] = status;
    updates["progress"] = std::clamp(percent, 0, 100);
    updates["message"] = message;
    for (auto it = extra.begin(); it != extra.end(); ++it) updates[it.key()] = it.value();
    write_job_progress(job.config, job.job_id, updates);
  };
  try {
    progress(ExportProgress::STARTED, "正在初始化导出任务");
    std::string key = encryption_key(job.config);
    Json public_source = public_source_from_manifest(job.source_manifest);
    Json inputs = Json::object();
    inputs["source"] = public_source;
    inputs["template"] = template_brief(job.template_info);
    inputs["createdAt"] = utc_now();
    write_json_file(job_dir / JOB_INPUTS_FILE, inputs);

    std::vector<std::string> kinds;
    for (const auto& kind : REQUIRED_FILES) kinds.emplace_back(kind.key);
    ExportOutcome outcome = decrypt_generate_encrypt(
        job, job_dir, key, kinds, [&](int percent, const std::string& message) { progress(percent, message); });

    progress(ExportProgress::RECORDING, "正在写入生成记录");
    Json result = make_job_result(job, outcome, public_source);
    result["generatedAt"] = outcome.encrypted_at;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result["durationSeconds"] = std::round(seconds * 100.0) / 100.0;
    write_json_file(job_dir / JOB_RESULT_FILE, result);
    Json log_result = success_log_result(job, result);
    log_result["durationSeconds"] = result["durationSeconds"];
    append_operation_log(job.config, job.actor, "output.generate", job_target(job), job.request, log_result,
                         success_log_details(job, result));
    progress(ExportProgress::DONE, MSG_DONE, "completed", Json{{"result", result}, {"completedAt", utc_now()}});
  } catch (const std::exception& e) {
    write_error_log(job_dir, "export job", e);
    try {
      Json current;
      try {
        current = read_job_progress(job.config, job.job_id);
      } catch (const std::exception&) {
      }
      int percent = 0;
      if (auto p = integer_field(current, "progress")) percent = static_cast<int>(*p);
      std::string message = user_error_text(e);
      progress(percent, "生成失败：" + message, "failed", Json{{"error", message}, {"failedAt", utc_now()}});
    } catch (const std::exception&) {
      // The progress record cannot be written (data directory gone); the log still records it.
    }
    log_failure(job, e);
  }
}

void launch_generate_job(JobRequest job) {
  std::thread([job = std::move(job)]() { run_generate_job(job); }).detach();
}

Json run_synchronous_export(const JobRequest& job) {
  fs::path job_dir;
  try {
    job_dir = job_root(job.config, job.job_id);
    platform::create_private_directories(job_dir / JOB_OUTPUTS_DIR);
    std::string key = encryption_key(job.config);
    Json inputs = Json::object();
    inputs["source"] = public_source_manifest(job.config);
    inputs["template"] = template_brief(job.template_info);
    write_json_file(job_dir / JOB_INPUTS_FILE, inputs);

    std::vector<std::string> kinds;
    const Json& files = field(job.source_manifest, "files");
    if (files.is_object())
      for (auto it = files.begin(); it != files.end(); ++it)
        if (find_source_kind(it.key())) kinds.push_back(it.key());
    ExportOutcome outcome = decrypt_generate_encrypt(job, job_dir, key, kinds, nullptr);

    Json result = make_job_result(job, outcome, public_source_manifest(job.config));
    write_json_file(job_dir / JOB_RESULT_FILE, result);
    append_operation_log(job.config, job.actor, "output.generate", job_target(job), job.request,
                         success_log_result(job, result), success_log_details(job, result));
    return result;
  } catch (const std::exception& e) {
    if (!job_dir.empty()) write_error_log(job_dir, "synchronous export", e);
    log_failure(job, e);
    throw;
  }
}

}  // namespace tarnwick
