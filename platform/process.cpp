/*
 * Reports the running executable's path, the arguments and environment variables as UTF-8, and
 * sets the standard streams to pass UTF-8 bytes unchanged. Windows goes through wide-character
 * APIs and the conversions of text.h, while other systems use the narrow values directly. The
 * functions share no state.
 */
#include "platform/process.h"

#include <cstdlib>
#include <stdexcept>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include "platform/text.h"
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace tarnwick::platform {

std::filesystem::path executable_path() {
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw std::runtime_error("cannot find the program's own path");
    // A return equal to the buffer size means the path was cut off, so the buffer doubles: a
    // 300-character path fills the first 260 (MAX_PATH), then fits in 520.
    if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
#elif defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    throw std::runtime_error("cannot find the program's own path");
  }
  return std::filesystem::canonical(std::filesystem::path(buffer.c_str()));
#else
  return std::filesystem::canonical("/proc/self/exe");
#endif
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> args;
#ifdef _WIN32
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide != nullptr) {
    for (int i = 0; i < count; ++i) args.push_back(utf8_from_wide(wide[i]));
    LocalFree(wide);
    return args;
  }
#endif
  // argv is used as given on other systems, and on Windows when the wide command line cannot be
  // split.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void use_utf8_console() {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

std::optional<std::string> environment_variable(const std::string& name) {
#ifdef _WIN32
  const std::wstring wide_name = wide_from_utf8(name);
  const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  // Zero with ERROR_ENVVAR_NOT_FOUND means the variable is unset; zero for any other reason yields
  // an empty string.
  if (needed == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(needed, L'\0');
  const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
  // needed counts the terminating zero and n does not: for "abc" needed is 4 and n is 3.
  value.resize(n);
  return utf8_from_wide(value);
#else
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

}  // namespace tarnwick::platform
