#pragma once
// The operation log: one compact JSON record per line in audit/operation-log.jsonl,
// appended under one process-wide lock. Appending never fails the caller.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "store/host_config.h"

namespace tarnwick {

// Serialises appends to the operation log across request and job threads.
extern std::mutex OPERATION_LOG_LOCK;

// Cut applied to error texts copied into a record's "result".
constexpr std::size_t LOG_ERROR_MAX_CHARS = 500;
constexpr std::size_t USER_AGENT_MAX_CHARS = 200;
// Text taken from a request (user names, file names, request targets) is logged through
// utf8::log_text with this bound.
constexpr std::size_t REQUEST_TEXT_MAX_CHARS = 200;

// The request behind a record.
struct RequestContext {
  std::string ip;
  std::string method;
  std::string path;        // without the query, still percent-encoded, through utf8::log_text
  std::string user_agent;  // first 200 code points of "User-Agent" ("" when absent)

  // The context of a request, the user agent cut to its first 200 code points.
  static RequestContext of(std::string_view ip, std::string_view method, std::string_view path,
                           std::string_view user_agent);
  // {"ip", "method", "path", "userAgent"} in that order.
  Json to_json() const;
};

// One record of the log, apart from its time. `target`, `result` and `details` are the
// action's own objects (null or empty ones are written as {}).
struct OperationRecord {
  OperationRecord() = default;
  OperationRecord(std::string actor_name, std::string action_name, Json target_object = Json::object(),
                  Json result_object = Json::object(), Json details_object = Json::object(),
                  std::optional<RequestContext> request_context = std::nullopt)
      : actor(std::move(actor_name)),
        action(std::move(action_name)),
        target(std::move(target_object)),
        result(std::move(result_object)),
        details(std::move(details_object)),
        request(std::move(request_context)) {}

  std::string actor;  // "" is written as "anonymous"; written through utf8::log_text
  std::string action;
  Json target = Json::object();
  Json result = Json::object();
  Json details = Json::object();
  std::optional<RequestContext> request;  // none is written as {}

  // {"ts","actor","action","target","request","result","details"}.
  Json to_json(std::string_view ts) const;
};

// First 500 code points of an error text.
std::string cut_error_text(std::string_view text);

// {"success": false, "error": the cut text}.
Json failure_result(std::string_view error_text);

// Appends the record to the log of the configuration's data directory. Any failure is caught
// and reported as one line on standard output: {"ok": false, "operationLogError": "..."}.
void append_operation_log(const HostConfig& config, const OperationRecord& record);

}  // namespace tarnwick
