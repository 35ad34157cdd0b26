#pragma once
// The operating system's own texts for its error codes, as UTF-8 on one line.
#include <string>
#include <system_error>

namespace tarnwick::platform {

// The system's text for an error code (a Windows error code on Windows, an errno value
// elsewhere): on Windows taken through FormatMessageW in the user's language, converted to
// UTF-8, line breaks and trailing blanks and full stops removed.
std::string system_error_text(int code);

// An error category whose messages come from system_error_text; platform code throws its
// Windows errors with it so that what() is UTF-8 (the C++ library's own system category gives
// the ANSI code page there). Elsewhere the generic category.
const std::error_category& system_error_category();

// The error code of the last failed system call (GetLastError or errno), in that category.
std::error_code last_system_error();

}  // namespace tarnwick::platform
