#pragma once
// What the endpoints take from a request body, as plain records: the parsing and checking
// of body fields and upload forms, apart from any connection or stored state.
#include <optional>
#include <span>
#include <string>

#include "common/json_text.h"
#include "host/multipart.h"
#include "library/history.h"
#include "library/sources.h"

namespace tarnwick {

// A data directory as typed: no control characters (a NUL would cut the path short in the
// system calls), then normalised. Throws ValueError "数据目录不能包含控制字符".
std::string data_dir_text(const std::string& typed);

// The first-time setup: "username" (default "admin"), "password", "dataDir" (default
// `default_dir`). Throws ValueError with the user-facing reason.
struct SetupForm {
  std::string username;
  std::string password;
  std::string data_dir;
};
SetupForm read_setup_form(const Json& body, const std::string& default_dir);

// The change of data directory: "dataDir", required.
std::string read_data_dir_form(const Json& body);

// The export: "templateId", nullopt when absent or blank.
std::optional<std::string> read_export_form(const Json& body);

// A file of the source form refused before anything is stored, with the kind of the slot it
// was offered for, so that the page can show the refusal there.
class SourceFileRefused : public ValueError {
 public:
  SourceFileRefused(std::string kind, const std::string& message) : ValueError(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// The history's query parameters "page", "pageSize", "template", "user", "from", "to" (a
// parameter given empty counts as absent); nullopt when none is given, which asks for the 50
// newest exports. Throws ValueError with the Chinese reason for a bad or repeated parameter.
std::optional<HistoryQuery> read_history_query(const std::vector<std::pair<std::string, std::string>>& params);

// The source save: per kind a file part (its name must be UTF-8 text, and a ".xlsx" file must
// be an .xlsx package whose first rows look like that kind's workbook) or "<kind>FileId".
// Refusals (SourceFileRefused) name the kind and the file.
// `form` was parsed from `body`; the uploads refer into it (the save encrypts them in place).
SourceSaveRequest read_source_form(const FormData& form, std::span<char> body);

}  // namespace tarnwick
