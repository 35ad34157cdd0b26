/*
 * Turns operating-system error codes into one-line UTF-8 texts and wraps them in std::error_code
 * values. system_error_text fetches the raw text (FormatMessageW on Windows, the generic category
 * elsewhere) and tidies it. On Windows the WindowsCategory singleton routes message() back through
 * it, so codes built by last_system_error print that tidied text.
 */
#include "platform/errors.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include "platform/text.h"
#endif

namespace tarnwick::platform {

namespace {

#ifdef _WIN32
class WindowsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override { return system_error_text(code); }
};
#endif

}  // namespace

std::string system_error_text(int code) {
#ifdef _WIN32
  wchar_t* buffer = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address in
  // buffer, hence the pointer-to-pointer cast. It also needs the LocalFree below, which runs even
  // when the call failed and buffer stayed null.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0,
                                 nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = utf8_from_wide(std::wstring_view(buffer, n));
  LocalFree(buffer);
#else
  std::string text = std::generic_category().message(code);
#endif
  // One line: inner line breaks become blanks; trailing blanks and full stops go.
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  // Endings are stripped in any mix and order, e.g. "Access is denied. \r\n" becomes "Access is
  // denied.  " after the first pass, then loses the blanks and the full stop here.
  for (;;) {
    if (!text.empty() && (text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    } else if (text.size() >= 3 && text.compare(text.size() - 3, 3, "\xE3\x80\x82") == 0) {  // 。
      text.resize(text.size() - 3);
    } else {
      break;
    }
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

const std::error_category& system_error_category() {
#ifdef _WIN32
  static const WindowsCategory category;
  return category;
#else
  return std::generic_category();
#endif
}

std::error_code last_system_error() {
#ifdef _WIN32
  return std::error_code(static_cast<int>(GetLastError()), system_error_category());
#else
  return std::error_code(errno, system_error_category());
#endif
}

}  // namespace tarnwick::platform
