/*
 * Builds operation-log records and appends them to the log file under the data directory. A
 * request's context and an action's target, result and details become one JSON object stamped with
 * the current UTC time. That object is written compactly as a single line. The process-wide mutex
 * covers only creating the directory and appending, so serialisation runs outside the lock while
 * concurrent appends still land as whole lines. Exceptions from building or writing a record are
 * caught here and printed to standard output rather than passed back to the caller.
 */
#include "store/oplog.h"

#include <filesystem>
#include <iostream>

#include "common/utf8.h"
#include "store/atomic_file.h"
#include "store/datastore.h"
#include "platform/files.h"

namespace tarnwick {

std::mutex OPERATION_LOG_LOCK;

namespace {

// Null and empty objects both become a fresh empty object, so the record shows {} for them; any
// other value, even an array or a string, passes through unchanged.
Json object_or_empty(const Json& value) {
  if (value.is_null() || (value.is_object() && value.empty())) return Json::object();
  return value;
}

// Prints one spaced line such as {"ok": false, "operationLogError": "disk full"} and flushes at
// once, so the report appears even if the process ends soon after.
void report_failure(const std::string& text) {
  Json line = Json::object();
  line["ok"] = false;
  line["operationLogError"] = text;
  std::string out = json_spaced(line) + "\n";
  std::cout << out << std::flush;
}

}  // namespace

RequestContext RequestContext::of(std::string_view ip, std::string_view method, std::string_view path,
                                  std::string_view user_agent) {
  return RequestContext{std::string(ip), std::string(method), utf8::log_text(path, REQUEST_TEXT_MAX_CHARS),
                        utf8::prefix(user_agent, USER_AGENT_MAX_CHARS)};
}

Json RequestContext::to_json() const {
  Json ctx = Json::object();
  ctx["ip"] = ip;
  ctx["method"] = method;
  ctx["path"] = path;
  ctx["userAgent"] = user_agent;
  return ctx;
}

Json OperationRecord::to_json(std::string_view ts) const {
  Json out = Json::object();
  out["ts"] = std::string(ts);
  out["actor"] = actor.empty() ? std::string("anonymous") : utf8::log_text(actor, REQUEST_TEXT_MAX_CHARS);
  out["action"] = action;
  out["target"] = object_or_empty(target);
  out["request"] = request ? request->to_json() : Json::object();
  out["result"] = object_or_empty(result);
  out["details"] = object_or_empty(details);
  return out;
}

std::string cut_error_text(std::string_view text) { return utf8::prefix(text, LOG_ERROR_MAX_CHARS); }

Json failure_result(std::string_view error_text) {
  return Json{{"success", false}, {"error", cut_error_text(error_text)}};
}

void append_operation_log(const HostConfig& config, const OperationRecord& record) {
  try {
    std::string line = json_compact(record.to_json(utc_now()));
    line += platform_newline();
    fs::path file = operation_log_file(config.data_dir());

    std::lock_guard<std::mutex> lock(OPERATION_LOG_LOCK);
    platform::create_private_directories(file.parent_path());
    append_to_file(file, line);
  } catch (const std::exception& e) {
    report_failure(e.what());
  } catch (...) {
    report_failure("unknown error");
  }
}

}  // namespace tarnwick
