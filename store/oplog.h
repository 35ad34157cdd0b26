#pragma once
// The operation log: one compact JSON record per line in audit/operation-log.jsonl,
// appended under one process-wide lock. Appending never fails the caller.
#include <mutex>
#include <string>
#include <string_view>

#include "common/json_text.h"

namespace tarnwick {

// Serialises appends to the operation log across request and job threads.
extern std::mutex OPERATION_LOG_LOCK;

// Cut applied to error texts copied into a record's "result".
constexpr std::size_t LOG_ERROR_MAX_CHARS = 500;
constexpr std::size_t USER_AGENT_MAX_CHARS = 200;

// The request behind a record: {"ip", "method", "path", "userAgent"} in that order, the user
// agent cut to its first 200 code points ("" when absent).
Json make_request_context(std::string_view ip, std::string_view method, std::string_view path,
                          std::string_view user_agent);

// First 500 code points of an error text.
std::string cut_error_text(std::string_view text);

// Appends {"ts","actor","action","target","request","result","details"} to the log of the
// data directory named by `config`. An empty actor becomes "anonymous"; null or empty objects
// become {}. Any failure is caught and reported as one line on standard output:
// {"ok": false, "operationLogError": "..."}.
void append_operation_log(const Json& config, std::string_view actor, std::string_view action,
                          const Json& target = Json::object(), const Json& request = Json::object(),
                          const Json& result = Json::object(), const Json& details = Json::object());

}  // namespace tarnwick
