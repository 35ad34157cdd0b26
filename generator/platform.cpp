/*
 * Wraps the operating-system calls for locating the running program and for passing UTF-8 through
 * arguments and the console, with branches for Windows, macOS and the rest.
 */
#include "generator/platform.h"

#include <stdexcept>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace tarnwick::gen {

std::filesystem::path executable_path() {
#ifdef _WIN32
  std::vector<wchar_t> buffer(MAX_PATH);
  // A result equal to the buffer size means the path was cut off, so the buffer doubles and the
  // call repeats.
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw std::runtime_error("cannot find the program's own path");
    if (n < buffer.size()) return std::filesystem::canonical(std::filesystem::path(
                                   std::wstring(buffer.data(), n)));
    buffer.resize(buffer.size() * 2);
  }
#elif defined(__APPLE__)
  std::uint32_t size = 0;
  // This first call, with no buffer, fails and stores the needed size; the extra byte leaves room
  // for the terminator.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    throw std::runtime_error("cannot find the program's own path");
  }
  return std::filesystem::canonical(std::filesystem::path(buffer.data()));
#else
  // canonical resolves the /proc link to the executable's real path.
  return std::filesystem::canonical("/proc/self/exe");
#endif
}

}  // namespace tarnwick::gen

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#endif

namespace tarnwick::gen {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> args;
#ifdef _WIN32
  (void)argv;
  int count = 0;
  // argv is ignored here in favour of the wide command line, each argument converted to UTF-8.
  // Only when parsing fails does the loop below read argv.
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide != nullptr) {
    for (int i = 0; i < count; ++i) args.push_back(path_to_utf8(std::filesystem::path(wide[i])));
    LocalFree(wide);
    return args;
  }
#endif
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void use_utf8_console() {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
  // Binary mode stops the C runtime from rewriting newline bytes, so UTF-8 output is written byte
  // for byte.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

}  // namespace tarnwick::gen
