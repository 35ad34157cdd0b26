// Endpoints of the upload library, the shared source, export jobs, history and downloads.
#include <filesystem>
#include <memory>
#include <span>

#include "platform/files.h"
#include "common/errors.h"
#include "store/atomic_file.h"
#include "host/config.h"
#include "store/container.h"
#include "store/datastore.h"
#include "store/oplog.h"
#include "host/handler.h"
#include "common/utf8.h"
#include "generator/catalogue.h"
#include "library/history.h"
#include "library/jobs.h"
#include "common/json_fields.h"
#include "host/multipart.h"
#include "library/source_kinds.h"
#include "library/sources.h"
#include "library/uploads.h"
#include "host/request_forms.h"
#include "host/upload_budget.h"
#include "host/url_path.h"

namespace tarnwick {
namespace {

// MSG_UPLOAD_LENGTH_REQUIRED answers a chunked upload with 411. The two busy texts are 503 answers
// chosen by the reason the upload budget gives.
constexpr const char* MSG_UPLOAD_LENGTH_REQUIRED = "上传请求未注明内容长度（Content-Length），请使用浏览器重新上传";
constexpr const char* MSG_UPLOADS_BUSY = "主机正在接收其他上传，请稍后再试";
constexpr const char* MSG_OWN_UPLOADS_BUSY = "您的其他上传尚未完成，请等其完成后再试";
constexpr const char* MSG_OUTPUT_UNREADABLE = "导出文件无法解密（文件已损坏或密钥不符），请重新导出";

// Steps shared by the background and the synchronous export: body, template, current source
// and its completeness. Refusals are thrown with their operation-log record under `action`.
ExportJob prepare_export(Handler& h, const char* action) {
  // Any logged-in account may export; no administrator role is needed.
  Authenticated auth = h.authenticate();
  const HostConfig& config = auth.config;
  const std::string& user = auth.user.username;
  h.require_data_dir(config);

  // Stays null when the body names no template. The requested id is logged with a refusal so the
  // record shows what was asked for.
  Json requested = nullptr;
  gen::TemplateInfo info;
  try {
    std::optional<std::string> id = read_export_form(read_json_body(h));
    if (id) requested = *id;
    info = gen::resolve_export_template(id);
  } catch (const std::exception& e) {
    throw HttpError(400, user_error_text(e))
        .logged(config, {user, action, Json::object(), failure_result(e.what()), Json{{"templateId", requested}}});
  }
  // Attached as details to each later refusal record, so that failure records name the resolved
  // template.
  Json brief = Json{{"template", TemplateBrief{info.id, info.label}.to_json()}};

  // No current source is a 400 with a log record before any completeness check.
  std::optional<SourceManifest> manifest = load_current_source(config.data_dir());
  if (!manifest) {
    throw HttpError(400, "请先上传并保存共享数据源")
        .logged(config, {user, action, Json::object(), failure_result("missing source"), brief});
  }
  const std::vector<std::string> missing = missing_source_kinds(*manifest);
  if (!missing.empty()) {
    std::string kinds;
    // Joins the missing kinds with ", " into the message, so {"a", "b"} gives "a, b"; the log
    // result carries the same list as an array.
    for (const auto& k : missing) kinds += (kinds.empty() ? "" : ", ") + k;
    Json result = failure_result("incomplete source");
    result["missing"] = missing;
    throw HttpError(400, "共享数据源不完整：" + kinds)
        .logged(config, {user, action, Json{{"sourceId", manifest->source_id}}, result, brief});
  }
  // Refused before a job folder exists: a full queue leaves no trace but the log record.
  std::shared_ptr<ExportQueue::Place> place = export_queue().enter(user);
  if (!place) {
    throw HttpError(429, MSG_EXPORT_QUEUE_FULL)
        .logged(config, {user, action, Json{{"sourceId", manifest->source_id}}, failure_result("export queue full"),
                         brief});
  }
  // The braced list is evaluated left to right. Moving auth.config first does not affect `user`,
  // which refers to auth.user, and `config` is not used again after this line.
  return ExportJob{std::move(auth.config), user, h.request_context(), std::move(*manifest),
                   std::move(info), make_job_id(), std::move(place)};
}

}  // namespace

Response Handler::handle_source_status() {
  const Authenticated auth = authenticate();
  Json source;
  try {
    // Any account may read the status. No operation-log record is written either way.
    source = public_source_json(public_source_manifest(auth.config.data_dir()));
  } catch (const DamagedDataError&) {
    throw;
  } catch (const std::exception& e) {
    throw HttpError(400, std::string(MSG_DATA_DIR_UNUSABLE) + user_error_text(e));
  }
  return Response::json(Json{{"ok", true}, {"source", source}});
}

Response Handler::handle_upload_library() {
  const Authenticated auth = authenticate();
  const std::string& user = auth.user.username;
  LibraryListing listing;
  try {
    listing = list_file_library(auth.config.data_dir());
  } catch (const std::exception& e) {
    throw HttpError(400, user_error_text(e))
        .logged(auth.config, {user, "source.library.list", Json::object(), failure_result(e.what())});
  }
  // Only a successful listing is logged, with the number of items.
  log_operation(auth.config, user, "source.library.list", Json::object(),
                Json{{"success", true}, {"count", listing.items.size()}});
  Json payload = Json::object();
  payload["ok"] = true;
  payload["items"] = listing.items_json();
  payload["byKind"] = listing.by_kind_json();
  return Response::json(payload);
}

Response Handler::handle_library_hide() {
  const Authenticated auth = require_admin();
  const std::string& user = auth.user.username;
  // Only /api/library/{id}/hide with exactly four decoded pieces is accepted; anything else is a
  // 404.
  auto pieces = decoded_path_pieces(path());
  if (pieces.size() != 4 || pieces[0] != "api" || pieces[1] != "library" || pieces[3] != "hide")
    throw HttpError(404, "not found");
  const std::string& file_id = pieces[2];
  const DataDir dir = auth.config.data_dir();
  LibraryManifest manifest;
  bool hidden = false;
  try {
    // The file is loaded before hiding so the log record can carry its kind and original name.
    // hide_library_file returns false when it was already hidden, which is logged as
    // alreadyHidden.
    manifest = load_library_file(dir, file_id);
    hidden = hide_library_file(dir, file_id, user);
  } catch (const std::exception& e) {
    throw HttpError::from(e).logged(auth.config, {user, "source.library.hide", Json{{"fileId", file_id}},
                                                  failure_result(e.what())});
  }
  log_operation(auth.config, user, "source.library.hide",
                Json{{"fileId", file_id}, {"kind", manifest.kind}, {"file", manifest.original_name}},
                Json{{"success", true}, {"alreadyHidden", !hidden}});
  Json payload = Json::object();
  payload["ok"] = true;
  payload["fileId"] = file_id;
  // The answer carries the whole library listing as it is after the change.
  payload["library"] = list_file_library(dir).to_json();
  return Response::json(payload);
}

Response Handler::handle_history() {
  const Authenticated auth = authenticate();
  const std::string& user = auth.user.username;
  std::optional<HistoryQuery> query;
  try {
    // Only a ValueError from reading the query is turned into a logged 400 here; other exceptions
    // propagate unchanged.
    query = read_history_query(decoded_query(target()));
  } catch (const ValueError& e) {
    throw HttpError(400, e.what())
        .logged(auth.config, {user, "output.history.list", Json::object(), failure_result(e.what())});
  }
  Json items = Json::array();
  std::optional<std::size_t> total;
  try {
    // With a query the answer is one page and carries a total. Without one, up to HISTORY_LIMIT
    // items are listed and no total is sent, either in the log or in the answer.
    if (query) {
      HistoryPage page = query_export_history(auth.config.data_dir(), *query);
      for (const HistoryItem& item : page.items) items.push_back(item.to_json());
      total = page.total;
    } else {
      for (const HistoryItem& item : list_export_history(auth.config.data_dir(), HISTORY_LIMIT))
        items.push_back(item.to_json());
    }
  } catch (const std::exception& e) {
    throw HttpError(400, user_error_text(e))
        .logged(auth.config, {user, "output.history.list", Json::object(), failure_result(e.what())});
  }
  Json result = Json{{"success", true}, {"count", items.size()}};
  if (total) result["total"] = *total;
  log_operation(auth.config, user, "output.history.list", Json::object(), result);
  Json payload = Json{{"ok", true}, {"items", std::move(items)}};
  if (total) payload["total"] = *total;
  return Response::json(payload);
}

Response Handler::handle_source_upload() {
  const Authenticated auth = authenticate();
  const HostConfig& config = auth.config;
  const std::string& user = auth.user.username;
  require_data_dir(config);

  // Decided from the declared length before any of the body is read. A body without a
  // declared length (chunked) is refused: its size could not be reserved in advance.
  if (!header("Transfer-Encoding").empty()) {
    throw HttpError(411, MSG_UPLOAD_LENGTH_REQUIRED)
        .logged(config, {user, "source.upload", Json::object(), failure_result("length required")});
  }
  // A missing Content-Length counts as zero and is refused as an empty upload.
  std::uint64_t declared = declared_content_length().value_or(0);
  if (declared == 0) {
    throw HttpError(400, "未收到上传内容")
        .logged(config, {user, "source.upload", Json::object(), failure_result("empty upload")});
  }
  const auto max_bytes = static_cast<std::uint64_t>(startup_settings().max_upload_bytes);
  if (declared > max_bytes) {
    // The limit is shown in whole megabytes by integer division: 104,857,600 bytes shows as 100
    // and 10,000,000 bytes as 9.
    throw HttpError(413, "上传大小超过 " + std::to_string(max_bytes / 1024 / 1024) + " MB")
        .logged(config, {user, "source.upload", Json::object(),
                         Json{{"success", false}, {"error", "upload too large"}, {"bytes", declared}}});
  }
  // Held until this request ends, however it ends.
  UploadBudget::Refusal refusal = UploadBudget::Refusal::none;
  // The refusal reason is written through the pointer only when no reservation is made. An
  // account's own share being in use and the host as a whole being busy get different messages.
  std::optional<UploadBudget::Reservation> reservation = upload_budget().reserve(declared, user, &refusal);
  if (!reservation) {
    const bool own_share = refusal == UploadBudget::Refusal::account_share_used;
    throw HttpError(503, own_share ? MSG_OWN_UPLOADS_BUSY : MSG_UPLOADS_BUSY)
        .logged(config, {user, "source.upload", Json::object(),
                         Json{{"success", false},
                              {"error", own_share ? "account upload share in use" : "server busy"},
                              {"bytes", declared}}});
  }

  // Made before the folder, so a failure at any stage can still name the source in the answer and
  // the log.
  std::string source_id = make_identifier();
  std::filesystem::path folder;
  Json payload = Json::object();
  // Updated before each step, so the error output says which step failed.
  const char* stage = "creating the source folder";
  bool saved_stage_reached = false;  // the source is current: its folder stays
  try {
    // If this throws, `folder` stays empty and the cleanup below leaves the disk alone.
    folder = source_root(config.data_dir(), source_id);
    platform::create_private_directories(folder);
    stage = "reading the upload body";
    SavedSource saved;
    {
      // The one copy of the body: the form's parts are views into it, and each new file is
      // hashed and then encrypted in place there before it is written.
      const auto size = static_cast<std::size_t>(declared);
      // The buffer is left uninitialised. That is acceptable only because the check below refuses
      // any body shorter than the declared length. The cast cannot truncate, because the declared
      // length has already passed the upload limit check.
      std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(size);
      const std::size_t got = read_body_into(buffer.get(), size);
      // A short body is a ValueError, handled by the outer catch: the folder is removed and a 400
      // names the source.
      if (got != declared)
        throw ValueError("上传内容不完整：收到 " + std::to_string(got) + " / " +
                         std::to_string(declared) + " 字节");
      const std::span<char> body(buffer.get(), size);
      stage = "parsing the form data";
      // The parsed form points into `body`, so `body` must stay alive until save_source returns;
      // that is why the block ends only after the save.
      FormData form = parse_form_data(header("Content-Type"), std::string_view(body.data(), body.size()));
      SourceSaveRequest request;
      try {
        request = read_source_form(form, body);
      } catch (const ValueError& e) {
        // Refused before anything is stored: the folder goes again.
        std::error_code ec;
        // Only remove, not remove_all: nothing has been written into the new folder yet. Errors
        // are ignored through ec.
        std::filesystem::remove(folder, ec);
        HttpError refusal(400, user_error_text(e));
        // A refusal about one particular file adds its kind to the answer, so the client can tell
        // which file was refused.
        if (auto* file = dynamic_cast<const SourceFileRefused*>(&e)) refusal.with_id("kind", file->kind());
        // This HttpError passes through the `catch (const HttpError&)` below unchanged. The
        // refusal is therefore neither reported to the error output nor cleaned up a second time.
        throw refusal.logged(config, {user, "source.upload", Json::object(), failure_result(e.what())});
      }
      stage = "saving the source files";
      saved = save_source(config, source_id, request, user);
    }  // the body is released before the answer is built
    stage = "logging and answering";
    // From here on the source is current, so a failure while logging or answering keeps its
    // folder.
    saved_stage_reached = true;
    log_operation(config, user, "source.upload", Json{{"sourceId", source_id}},
                  Json{{"success", true},
                       {"fileCount", saved.files_log.size()},
                       {"totalBytes", saved.total_bytes},
                       {"uploadedFileCount", saved.uploaded},
                       {"dedupedFileCount", saved.deduped},
                       {"selectedFileCount", saved.selected},
                       {"storage", "encrypted-library"}},
                  Json{{"files", saved.files_log}});
    payload["ok"] = true;
    payload["source"] = public_source_json(public_source_manifest(config.data_dir()));
    payload["library"] = list_file_library(config.data_dir()).to_json();
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& e) {
    // A failed upload removes its source folder (the source was never made current); what
    // went wrong goes to the error output.
    std::string detail = e.what();
    // The extra detail of a user-facing error goes only to the error output; the answer uses
    // user_error_text.
    if (auto* shown = dynamic_cast<const UserFacingError*>(&e)) detail += " (" + shown->detail() + ")";
    report_failure(std::string(stage) + ": " + detail);
    if (!folder.empty() && !saved_stage_reached) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
    throw HttpError(400, user_error_text(e))
        .with_id("sourceId", source_id)
        .logged(config, {user, "source.upload", Json{{"sourceId", source_id}}, failure_result(e.what())});
  }
  return Response::json(payload);
}

Response Handler::serve_output() {
  const Authenticated auth = authenticate();
  const HostConfig& config = auth.config;
  auto pieces = decoded_path_pieces(path());
  // The URL is /outputs/{job}/{name}. When the job holds the single container file, that file is
  // served whatever the name says; otherwise name + ".enc" is used, kept inside the outputs folder
  // by ensure_inside.
  if (pieces.size() != 3 || pieces[0] != "outputs") throw HttpError(404, "not found");
  const std::string& job_id = pieces[1];
  const std::string& name = pieces[2];

  std::filesystem::path file;
  try {
    std::filesystem::path outputs = job_root(config.data_dir(), job_id) / JOB_OUTPUTS_DIR;
    file = outputs / OUTPUT_CONTAINER_NAME;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) file = ensure_inside(outputs, outputs / path_from_utf8(name + ".enc"));
  } catch (const ValueError&) {
    throw HttpError(403, "invalid path");
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) throw HttpError(404, "file not found");

  DecryptedContainer opened;
  {
    // The whole file is read into memory. The encrypted copy lives only in this block, so it is
    // freed before the answer is built.
    std::string blob = read_whole_file(file);
    try {
      opened = decrypt_bytes(blob, encryption_key(config));
    } catch (const DecryptionError&) {
      throw DamagedDataError(MSG_OUTPUT_UNREADABLE, "authentication failed: " + path_to_utf8(file));
    } catch (const ValueError& e) {
      throw DamagedDataError(MSG_OUTPUT_UNREADABLE, path_to_utf8(file) + ": " + e.what());
    }
  }
  // The stored original name gives both the download name and the media type. When it is empty,
  // the name from the URL is used.
  std::string download_name = text_field(opened.metadata, "originalName");
  if (download_name.empty()) download_name = name;
  log_operation(config, auth.user.username, "output.download",
                Json{{"jobId", job_id}, {"file", download_name}},
                Json{{"success", true}, {"bytes", opened.plaintext.size()}});
  return Response::bytes(std::move(opened.plaintext), media_type_for(download_name),
                         {{"Content-Disposition", content_disposition(download_name)}});
}

Response Handler::handle_generate_status() {
  const Authenticated auth = authenticate();
  auto pieces = decoded_path_pieces(path());
  if (pieces.size() != 3 || pieces[0] != "generate" || pieces[1] != "status")
    throw HttpError(404, "not found");
  std::optional<JobProgress> record;
  try {
    // Any failure in reading the job id or its record becomes a 403; a job that does not exist is
    // a 404.
    record = read_job_progress(auth.config.data_dir(), pieces[2]);
  } catch (const std::exception&) {
    throw HttpError(403, "invalid job id");
  }
  if (!record) throw HttpError(404, "未找到导出任务");
  return Response::json(record->to_json());
}

Response Handler::handle_generate_start() {
  ExportJob job = prepare_export(*this, "output.generate.start");
  try {
    // A failure to create the job folder is answered through HttpError::from and is not logged
    // here.
    create_queued_job(job.config.data_dir(), job.job_id);
  } catch (const std::exception& e) {
    throw HttpError::from(e);
  }
  log_operation(job.config, job.actor, "output.generate.start",
                Json{{"sourceId", job.source.source_id}, {"jobId", job.job_id}},
                Json{{"success", true},
                     {"status", "queued"},
                     {"templateId", job.template_info.id},
                     {"templateLabel", job.template_info.label}});
  // Copied before `job` is moved into the launched job, because the answer still needs the id.
  std::string job_id = job.job_id;
  launch_generate_job(std::move(job));
  Json payload = Json::object();
  payload["ok"] = true;
  payload["jobId"] = job_id;
  payload["status"] = "queued";
  payload["progress"] = ExportProgress::QUEUED;
  payload["message"] = MSG_JOB_QUEUED;
  payload["statusUrl"] = "/generate/status/" + percent_encode_path(job_id);
  return Response::json(payload);
}

Response Handler::handle_generate() {
  ExportJob job = prepare_export(*this, "output.generate");
  try {
    // The synchronous export runs within this request with a sink that ignores progress. Any
    // failure becomes a 400 that carries the job id.
    ProgressSink no_progress;
    return Response::json(run_export(job, no_progress).to_json());
  } catch (const std::exception& e) {
    throw HttpError(400, user_error_text(e)).with_id("jobId", job.job_id);
  }
}

}  // namespace tarnwick
