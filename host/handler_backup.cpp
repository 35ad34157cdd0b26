// Endpoints of backups: the administrators' download of a backup, the scheduled backup's
// settings and run-now, and the restore of a backup on a host that is not set up yet.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/errors.h"
#include "common/json_fields.h"
#include "common/path_text.h"
#include "common/utf8.h"
#include "host/auth.h"
#include "host/backup_schedule.h"
#include "host/config.h"
#include "host/handler.h"
#include "host/multipart.h"
#include "host/request_forms.h"
#include "library/history.h"
#include "library/sources.h"
#include "library/temp_dir.h"
#include "store/backup.h"
#include "store/datastore.h"
#include "store/oplog.h"

namespace tarnwick {
namespace {

constexpr const char* MSG_RESTORE_CONFIGURED = "主机已设置，不能从备份恢复";
constexpr const char* MSG_RESTORE_NOT_LOCAL = "从备份恢复只能在主机电脑本机操作";
constexpr const char* MSG_NO_BACKUP_FILE = "请选择备份文件";
constexpr const char* MSG_NO_SCHEDULE = "尚未设置定时备份";

constexpr const char* MSG_UPLOAD_CUT = "备份文件没有上传完整，请重试";
// Size of the one buffer the restore reads the body into; each read asks for at most the smaller
// of this and the bytes still expected, so a 3,000,000-byte body takes reads of up to 1,048,576,
// 1,048,576 and 902,848 bytes.
constexpr std::size_t RESTORE_READ_BYTES = 1 << 20;
// Limit on each text part (passphrase, dataDir): the check in data() accepts a field of exactly
// 4096 bytes and throws once one more byte would pass it. The backup part has no such limit
// because it goes to the file.
constexpr std::size_t RESTORE_FIELD_MAX_BYTES = 4096;

// The restore form as it arrives: the first "backup" part into `file`, the first "passphrase"
// and "dataDir" parts as text; other parts are passed over.
class RestoreForm {
 public:
  // The path is only stored here; the file is created in begin() when the first "backup" part
  // starts, so a form without one leaves no file.
  explicit RestoreForm(std::filesystem::path file) : file_(std::move(file)) {}

  // Called by the multipart reader at the start of each part. Clearing target_ and to_file_ first
  // means the bytes of an unknown or repeated part reach neither the file nor a field. Only the
  // first part of each name is taken.
  void begin(const FormPart& part) {
    target_ = nullptr;
    to_file_ = false;
    if (part.name == "backup" && !seen_backup_) {
      seen_backup_ = to_file_ = true;
      out_.open(file_, std::ios::binary | std::ios::trunc);
      if (!out_) throw std::runtime_error("cannot create the restore's temporary file");
    } else if (part.name == "passphrase" && !seen_passphrase_) {
      seen_passphrase_ = true;
      target_ = &passphrase_;
    } else if (part.name == "dataDir" && !seen_data_dir_) {
      seen_data_dir_ = true;
      target_ = &data_dir_;
    }
  }

  // Routes the bytes of the current part, which may arrive in many calls, to the file, to the
  // current text field, or nowhere.
  void data(std::string_view bytes) {
    if (to_file_) {
      backup_bytes_ += bytes.size();
      if (!out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw std::runtime_error("cannot write the restore's temporary file");
    } else if (target_) {
      if (target_->size() + bytes.size() > RESTORE_FIELD_MAX_BYTES) throw ValueError("表单内容过长");
      target_->append(bytes);
    }
  }

  // Must run after the reader has finished, so every byte has been passed on before the file is
  // flushed and closed. A failed flush or write leaves the stream failed, which the check below
  // turns into an error. When no backup part came, there is nothing to check and has_backup()
  // reports false.
  void close() {
    if (out_.is_open()) out_.close();
    if (seen_backup_ && !out_) throw std::runtime_error("cannot write the restore's temporary file");
  }

  // An empty file part counts as no backup, so the caller answers as if no file had been chosen.
  bool has_backup() const { return backup_bytes_ > 0; }
  const std::string& passphrase() const { return passphrase_; }
  const std::string& data_dir() const { return data_dir_; }

 private:
  std::filesystem::path file_;
  std::ofstream out_;
  // 64 bits, so a backup larger than 4 GiB is still counted.
  std::uint64_t backup_bytes_ = 0;
  bool seen_backup_ = false, seen_passphrase_ = false, seen_data_dir_ = false;
  bool to_file_ = false;
  // Points at passphrase_ or data_dir_ while that part is current, otherwise null.
  std::string* target_ = nullptr;
  std::string passphrase_, data_dir_;
};

// The answer of both the schedule read and the schedule change: the public form of the schedule,
// or null when none is set, and the last run, which is null when there is no schedule or it has
// not run yet.
Json schedule_answer(const HostConfig& config) {
  Json payload = Json::object();
  payload["ok"] = true;
  payload["schedule"] = config.backup_schedule ? public_backup_schedule(*config.backup_schedule) : Json(nullptr);
  payload["lastRun"] = config.backup_schedule && config.backup_schedule->last_run
                           ? config.backup_schedule->last_run->to_json()
                           : Json(nullptr);
  return payload;
}

}  // namespace

// Any refusal before streaming is logged as a failed "backup.download" with an empty target. The
// key and the snapshot are made before the response exists, so only the writing of the backup
// itself happens while the body is sent.
Response Handler::handle_backup_download() {
  const Authenticated auth = authenticate();
  const std::string& user = auth.user.username;
  try {
    // Unlike require_admin, the role check is caught here so that a refused download also leaves
    // an operation-log record.
    require_admin_role(auth.user);
  } catch (const HttpError& refusal) {
    throw HttpError(refusal).logged(auth.config,
                                    {user, "backup.download", Json::object(), failure_result(refusal.what())});
  }
  BackupKey key;
  try {
    // A bad body, a missing field or a passphrase the derivation rejects all become a 400 with the
    // text meant for users, while the raw message goes to the log.
    key = derive_backup_key(body_text_field(read_json_body(*this), "passphrase"));
  } catch (const std::exception& e) {
    throw HttpError(400, user_error_text(e))
        .logged(auth.config, {user, "backup.download", Json::object(), failure_result(e.what())});
  }
  require_data_dir(auth.config);
  // Taken before the first byte is sent: the backup is the host as of this moment.
  HostSnapshot snapshot = snapshot_host(auth.config);
  // Computed once so the Content-Disposition header and the log target name the same file.
  const std::string name = backup_file_name();

  Response response;
  response.content_type = "application/octet-stream";
  response.headers = {{"Content-Disposition", content_disposition(name)}};
  // Runs later, while the body is being sent. The lambda therefore holds its own copies of the
  // account, key, snapshot and name instead of references to this call's locals.
  response.stream = [this, auth, key, snapshot = std::move(snapshot), name](const BodyWriter& out) {
    const Json target = Json{{"file", name}};
    BackupReport report;
    try {
      report = write_backup(out, key, snapshot.config, snapshot.data);
    } catch (const std::exception& e) {
      // A failure part-way through is logged as a failure and then rethrown to whatever drives the
      // stream.
      log_operation(auth.config, {auth.user.username, "backup.download", target, failure_result(e.what())});
      throw;
    }
    // Success is logged only after write_backup returns. The details add the report's data byte
    // count and the number of skipped entries.
    log_operation(auth.config, auth.user.username, "backup.download", target,
                  Json{{"success", true}, {"fileCount", report.files}, {"bytes", report.written}},
                  Json{{"dataBytes", report.bytes}, {"skippedCount", report.skipped.size()}});
  };
  return response;
}

Response Handler::handle_backup_schedule() {
  const Authenticated auth = require_admin();
  return Response::json(schedule_answer(auth.config));
}

Response Handler::handle_set_backup_schedule() {
  const Authenticated auth = require_admin();
  const std::string& user = auth.user.username;
  HostConfig saved;
  Json target = Json::object();
  try {
    const BackupScheduleForm form = read_backup_schedule_form(read_json_body(*this));
    target = Json{{"folder", form.folder}};
    // The slow derivation happens before the configuration is read for the change.
    std::optional<Json> new_key;
    if (form.passphrase) new_key = backup_key_to_json(derive_backup_key(*form.passphrase));
    saved = update_config([&](HostConfig& config) {
      // Starts from the stored schedule, so fields not set below, such as the last run, are kept;
      // for a first schedule it starts from an empty one.
      BackupSchedule schedule = config.backup_schedule.value_or(BackupSchedule{});
      if (new_key) {
        schedule.key = *new_key;
      } else if (schedule.key.empty()) {
        throw ValueError(BACKUP_PASSPHRASE_TOO_SHORT);
      }
      schedule.folder = form.folder;
      schedule.time = form.time;
      schedule.keep = form.keep;
      schedule.updated_at = utc_now();
      schedule.updated_by = user;
      config.backup_schedule = std::move(schedule);
    });
    // Logged against the configuration as saved. Only whether the key changed is recorded, never
    // the key.
    log_operation(saved, user, "backup.schedule.update", target, Json{{"success", true}},
                  Json{{"time", form.time}, {"keep", form.keep}, {"keyChanged", new_key.has_value()}});
  } catch (const std::exception& e) {
    // The target holds the folder only if the form was read before the failure; otherwise the
    // record has an empty target.
    throw HttpError(400, user_error_text(e))
        .logged(auth.config, {user, "backup.schedule.update", target, failure_result(e.what())});
  }
  // Woken only after a successful save, so it sees the new time and folder.
  backup_scheduler().wake();
  // Answers from the saved configuration, not from auth.config, which was read before the change.
  return Response::json(schedule_answer(saved));
}

Response Handler::handle_backup_run() {
  const Authenticated auth = require_admin();
  if (!auth.config.backup_schedule) throw HttpError(400, MSG_NO_SCHEDULE);
  // Runs the backup within this request, with the configuration read at authentication and the
  // requester's name.
  const BackupRun run = run_scheduled_backup(auth.config, auth.user.username, request_context());
  // A failed run without its own message is answered with the generic internal-error text.
  if (!run.ok) throw HttpError(400, run.error.value_or(MSG_INTERNAL_ERROR));
  return Response::json(Json{{"ok", true}, {"lastRun", run.to_json()}});
}

Response Handler::handle_setup_restore() {
  // Held from the "not set up" check until the restored configuration is saved, so that check
  // still holds when save_config runs.
  std::unique_lock<std::mutex> lock(setup_lock());
  if (current_config()) throw HttpError(409, MSG_RESTORE_CONFIGURED);
  if (!is_local_address(client_address())) throw HttpError(403, MSG_RESTORE_NOT_LOCAL);
  // A request without a Host header passes; one that names a non-local host is refused.
  if (auto host = find_header("Host"); host && !is_local_host_header(*host)) throw HttpError(400, MSG_HOST_REFUSED);
  const std::uint64_t declared = declared_content_length().value_or(0);
  // A zero or missing Content-Length, or a chunked body, is refused, because the loop below reads
  // exactly the declared number of bytes.
  if (declared == 0 || !header("Transfer-Encoding").empty()) throw HttpError(400, MSG_NO_BACKUP_FILE);

  std::string data_dir;
  BackupContents contents;
  HostConfig restored;
  try {
    // The backup goes to a private temporary file as it arrives: a backup may be far larger
    // than the memory the host should use, and the restore reads it twice.
    TempDir spool("tarnwick-restore-");
    const std::filesystem::path file = spool.path() / "backup.twbk";
    RestoreForm form(file);
    MultipartStream reader(multipart_boundary(header("Content-Type")),
                           {[&](const FormPart& part) { form.begin(part); },
                            [&](std::string_view bytes) { form.data(bytes); }});
    std::string buffer(RESTORE_READ_BYTES, '\0');
    // Feeds exactly the declared length in chunks. A read of zero bytes means the client stopped
    // before that length, and the restore is refused with MSG_UPLOAD_CUT.
    for (std::uint64_t left = declared; left > 0;) {
      const std::size_t n = read_body_some(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
      if (n == 0) throw ValueError(MSG_UPLOAD_CUT);
      reader.feed(std::string_view(buffer.data(), n));
      left -= n;
    }
    reader.finish();
    form.close();
    if (!form.has_backup()) throw ValueError(MSG_NO_BACKUP_FILE);
    // A blank or whitespace-only dataDir field means the default data directory.
    const std::string typed_dir = utf8::trim(form.data_dir());
    data_dir = data_dir_text(typed_dir.empty() ? default_data_dir() : typed_dir);
    // The configuration of the backup, pointed at this PC's data directory; saved only after
    // the whole backup passed its checks and the tree is in place.
    contents = restore_backup(file, form.passphrase(), path_from_utf8(data_dir), [&](const std::string& config_bytes) {
      std::optional<HostConfig> config = HostConfig::from_json(json_parse(config_bytes));
      // Unparsable configuration bytes, or bytes that do not form a valid configuration, are
      // reported as a damaged backup and nothing is saved.
      if (!config) throw ValueError(BACKUP_DAMAGED);
      config->data_dir_text = data_dir;
      save_config(*config);
      restored = std::move(*config);
    });
  } catch (const std::exception& e) {
    // Every failure of the restore becomes a 400 and is not written to the operation log, since no
    // configuration is in place to log against.
    throw HttpError(400, user_error_text(e));
  }
  // Setup is finished here, so the lock is released before the log record is written.
  lock.unlock();
  // The record has an empty user name because no account is logged in during a restore.
  log_operation(restored, "", "backup.restore", Json{{"dataDir", data_dir}},
                Json{{"success", true},
                     {"users", contents.users},
                     {"sources", contents.sources},
                     {"exports", contents.exports},
                     {"fileCount", contents.files.size()}},
                Json{{"backupCreatedAt", contents.created_at},
                     {"configFile", path_to_utf8(startup_settings().config_file)}});
  return Response::json(Json{{"ok", true},
                             {"users", contents.users},
                             {"sources", contents.sources},
                             {"exports", contents.exports}});
}

}  // namespace tarnwick
