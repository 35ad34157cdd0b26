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

Json object_or_empty(const Json& value) {
  if (value.is_null() || (value.is_object() && value.empty())) return Json::object();
  return value;
}

void report_failure(const std::string& text) {
  Json line = Json::object();
  line["ok"] = false;
  line["operationLogError"] = text;
  std::string out = json_spaced(line) + "\n";
  std::cout << out << std::flush;
}

}  // namespace

Json make_request_context(std::string_view ip, std::string_view method, std::string_view path,
                          std::string_view user_agent) {
  Json ctx = Json::object();
  ctx["ip"] = std::string(ip);
  ctx["method"] = std::string(method);
  ctx["path"] = std::string(path);
  ctx["userAgent"] = utf8::prefix(user_agent, USER_AGENT_MAX_CHARS);
  return ctx;
}

std::string cut_error_text(std::string_view text) { return utf8::prefix(text, LOG_ERROR_MAX_CHARS); }

void append_operation_log(const Json& config, std::string_view actor, std::string_view action,
                          const Json& target, const Json& request, const Json& result,
                          const Json& details) {
  try {
    Json record = Json::object();
    record["ts"] = utc_now();
    record["actor"] = actor.empty() ? std::string("anonymous") : std::string(actor);
    record["action"] = std::string(action);
    record["target"] = object_or_empty(target);
    record["request"] = object_or_empty(request);
    record["result"] = object_or_empty(result);
    record["details"] = object_or_empty(details);
    std::string line = json_compact(record);
    line += platform_newline();
    fs::path file = operation_log_file(config);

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
