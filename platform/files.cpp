/*
 * Creates, writes, reads, replaces and checks files and folders so that only the running account
 * can open them: a Windows branch uses wide APIs and access lists, a POSIX branch modes 0700/0600.
 * On Windows paths go through api_path before each call, and PrivateSecurity builds the access
 * list from the cached current_user_sid, both when creating (create_private_directory,
 * write_private_file) and when repairing (ensure_private). Opens and replaces that meet another
 * process's lock retry in 20 ms steps for up to SHARING_RETRY_MS. Failures surface as
 * std::filesystem::filesystem_error carrying the platform code. The remaining helpers check
 * data-directory names against Windows rules and resolve or compare paths the way the system does.
 */
#include "platform/files.h"

#include "platform/errors.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarnwick::platform {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32

// The default argument reads GetLastError at the call; callers that run another API first
// (CloseHandle) capture the code beforehand and pass it, since the later call may overwrite it.
[[noreturn]] void throw_last_error(const char* what, const fs::path& path, DWORD code = GetLastError()) {
  throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(code), system_error_category()));
}

bool is_sharing_violation(DWORD code) {
  // A byte-range lock held by another process is treated like a sharing violation, as a transient
  // condition worth retrying.
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

// The string form of the current account's SID, looked up once.
const std::wstring& current_user_sid() {
  // Function-local static: the lambda runs once with thread-safe initialisation, and if it throws,
  // the next call tries again.
  static const std::wstring sid = [] {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      throw_last_error("cannot open the process token", fs::path());
    }
    DWORD size = 0;
    // The first call, with no buffer, only reports the needed size in size; its failure is
    // expected and ignored. The second call fills the buffer.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      const DWORD code = GetLastError();
      CloseHandle(token);
      throw_last_error("cannot read the process token", fs::path(), code);
    }
    CloseHandle(token);
    LPWSTR text = nullptr;
    // The TOKEN_USER structure sits at the start of buffer and its Sid points into that same
    // buffer, so buffer must still be alive here.
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      throw_last_error("cannot convert the account SID", fs::path());
    }
    std::wstring result(text);
    LocalFree(text);
    return result;
  }();
  return sid;
}

// Security attributes with a protected access list for the current user, SYSTEM and
// Administrators; for folders the entries are inherited by files and folders inside.
class PrivateSecurity {
 public:
  // For a folder the text is D:P(A;OICI;FA;;;<sid>)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA): P blocks
  // inheritance from above, FA is full access, and OICI passes each entry on to files and
  // subfolders. For files the inherit flags are empty.
  explicit PrivateSecurity(bool folder) {
    const std::wstring inherit = folder ? L"OICI" : L"";
    const std::wstring sddl = L"D:P(A;" + inherit + L";FA;;;" + current_user_sid() + L")(A;" +
                              inherit + L";FA;;;SY)(A;" + inherit + L";FA;;;BA)";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor_, nullptr)) {
      throw_last_error("cannot build an access list", fs::path());
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  // Owns descriptor_, so copying is deleted to free it exactly once; get() points into this
  // object, which must outlive the create call that uses it.
  ~PrivateSecurity() { LocalFree(descriptor_); }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  SECURITY_ATTRIBUTES* get() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// The path in the form the wide APIs take: absolute, with the "\\?\" prefix that lifts the
// length limit.
std::wstring api_path(const fs::path& path) {
  // Example: "D:/data/../x" becomes "\\?\D:\x" and "\\srv\share\f" becomes "\\?\UNC\srv\share\f".
  // Normalising comes first because the prefixed form turns off the system's own handling of "."
  // and "..".
  std::wstring text = fs::absolute(path).lexically_normal().make_preferred().native();
  if (text.rfind(L"\\\\?\\", 0) == 0) return text;
  if (text.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

// Drops the "\\?\" or "\\?\UNC\" prefix that GetFinalPathNameByHandleW returns.
std::wstring without_long_prefix(std::wstring text) {
  if (text.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + text.substr(8);
  if (text.rfind(L"\\\\?\\", 0) == 0) return text.substr(4);
  return text;
}

std::optional<fs::path> resolve_existing(const fs::path& path) {
  // Opens with no access rights and full sharing, which is enough to ask for the name and never
  // blocks others; FILE_FLAG_BACKUP_SEMANTICS lets folders be opened as well.
  HANDLE handle = CreateFileW(api_path(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring buffer(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // When MAX_PATH is too short, the call returns the needed size including the terminator, so the
  // buffer grows once and the call repeats; on success it returns the length without the
  // terminator.
  if (n >= buffer.size()) {
    buffer.resize(n + 1);
    n = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  CloseHandle(handle);
  // Zero is a failure, and a second result that still does not fit is treated the same way.
  if (n == 0 || n >= buffer.size()) return std::nullopt;
  buffer.resize(n);
  return fs::path(without_long_prefix(buffer));
}

#else

[[noreturn]] void throw_errno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

#endif

}  // namespace

// The folder gets its access list (or mode) in the same call that creates it, so it never exists
// with wider rights.
bool create_private_directory(const fs::path& dir) {
#ifdef _WIN32
  PrivateSecurity security(/*folder=*/true);
  if (CreateDirectoryW(api_path(dir).c_str(), security.get())) return true;
  const DWORD code = GetLastError();
  // A file that already holds the name is not accepted: it falls through to the throw with the
  // original ERROR_ALREADY_EXISTS code.
  if (code == ERROR_ALREADY_EXISTS) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return false;
  }
  throw_last_error("cannot create directory", dir, code);
#else
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return false;
    // is_directory may have changed errno; it is restored so that the thrown error reports EEXIST.
    errno = EEXIST;
  }
  throw_errno("cannot create directory", dir);
#endif
}

void create_private_directories(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  const fs::path normal = dir.lexically_normal();
  const fs::path parent = normal.parent_path();
  // Recursion climbs to the first existing ancestor, then creates downward. Example: "x/y/" stays
  // "x/y/" after normalising; the recursive call creates "x" and then "x/y", and back here the
  // empty filename ends the call without a second create.
  if (!parent.empty() && parent != normal && normal.has_relative_path()) {
    create_private_directories(parent);
  }
  if (normal.filename().empty()) return;  // a root or a trailing separator
  create_private_directory(normal);
}

void write_private_file(const fs::path& path, std::string_view data, WriteMode mode, bool sync) {
#ifdef _WIN32
  PrivateSecurity security(/*folder=*/false);
  // Append mode asks only for FILE_APPEND_DATA, so every WriteFile lands at the current end of the
  // file.
  const DWORD access = mode == WriteMode::append ? FILE_APPEND_DATA : GENERIC_WRITE;
  // append uses OPEN_ALWAYS, create_new uses CREATE_NEW (fails on an existing name), truncate uses
  // CREATE_ALWAYS. The security attributes take effect only when the file is created; an existing
  // file keeps its access list.
  const DWORD disposition = mode == WriteMode::append       ? OPEN_ALWAYS
                            : mode == WriteMode::create_new ? CREATE_NEW
                                                            : CREATE_ALWAYS;
  HANDLE handle = CreateFileW(api_path(path).c_str(), access,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              security.get(), disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_last_error("cannot open file for writing", path);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // WriteFile takes a 32-bit length, so data goes out in pieces of at most 1 GiB; a short write
    // simply loops over what remains.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, p, chunk, &written, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(handle);
      throw_last_error("cannot write file", path, code);
    }
    p += written;
    left -= written;
  }
  if (sync && !FlushFileBuffers(handle)) {
    const DWORD code = GetLastError();
    CloseHandle(handle);
    throw_last_error("cannot flush file", path, code);
  }
  if (!CloseHandle(handle)) throw_last_error("cannot close file", path);
#else
  // O_EXCL with O_CREAT fails on an existing name; mode 0600 applies only when the file is
  // created, narrowed further by the umask.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC |
                    (mode == WriteMode::append       ? O_APPEND
                     : mode == WriteMode::create_new ? O_EXCL
                                                     : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) throw_errno("cannot open file for writing", path);
  // The descriptor is closed on any throw, ignoring that close's result so the original error
  // propagates.
  try {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("cannot write file", path);
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    if (sync && ::fsync(fd) != 0) throw_errno("cannot flush file", path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_errno("cannot close file", path);
#endif
}

void replace_file(const fs::path& source, const fs::path& target) {
#ifdef _WIN32
  const std::wstring from = api_path(source);
  const std::wstring to = api_path(target);
  // A reader holding the target open (a status poll, a virus scanner, a backup) blocks the
  // replace for a moment: wait for it rather than fail the write.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return;
    }
    const DWORD code = GetLastError();
    // A target open without delete sharing answers "access denied" to a replace.
    const bool busy = code == ERROR_ACCESS_DENIED || is_sharing_violation(code);
    // With SHARING_RETRY_MS at 5000 this allows attempts 0 to 250: 251 tries with 20 ms sleeps
    // between them, about 5 s in all.
    if (!busy || attempt >= SHARING_RETRY_MS / 20) {
      throw fs::filesystem_error("cannot replace file", source, target,
                                 std::error_code(static_cast<int>(code), system_error_category()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
#else
  // rename replaces the target in one step when both names are on the same file system, and an
  // open target does not block it, so there is no retry here.
  if (::rename(source.c_str(), target.c_str()) != 0) {
    throw fs::filesystem_error("cannot replace file", source, target,
                               std::error_code(errno, std::generic_category()));
  }
#endif
}

std::optional<std::string> read_shared_file(const fs::path& path) {
#ifdef _WIN32
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int attempt = 0;; ++attempt) {
    handle = CreateFileW(api_path(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle != INVALID_HANDLE_VALUE) break;
    const DWORD code = GetLastError();
    // A missing file, or a missing folder on the way to it, gives nothing rather than an error;
    // only sharing violations are retried.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    if (!is_sharing_violation(code) || attempt >= SHARING_RETRY_MS / 20) {
      throw_last_error("cannot open file", path, code);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string data;
  LARGE_INTEGER size{};
  // The size is only a reservation hint: the loop reads until ReadFile reports zero bytes, so the
  // result is whatever the file holds while it is being read.
  if (GetFileSizeEx(handle, &size) && size.QuadPart > 0) data.reserve(static_cast<std::size_t>(size.QuadPart));
  std::array<char, 1 << 16> buffer;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(handle);
      throw_last_error("cannot read file", path, code);
    }
    if (n == 0) break;
    data.append(buffer.data(), n);
  }
  CloseHandle(handle);
  return data;
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("cannot open file", path);
  }
  std::string data;
  std::array<char, 1 << 16> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read error is saved and restored before throw_errno
      // reads it.
      const int code = errno;
      ::close(fd);
      errno = code;
      throw_errno("cannot read file", path);
    }
    if (n == 0) break;
    data.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
#endif
}

bool is_access_denied(const std::error_code& code) {
#ifdef _WIN32
  if (code.category() == system_error_category() || code.category() == std::system_category()) {
    return code.value() == ERROR_ACCESS_DENIED;
  }
#endif
  return code == std::errc::permission_denied || code == std::errc::operation_not_permitted;
}

bool ensure_private(const fs::path& path) {
#ifdef _WIN32
  const std::wstring name = api_path(path);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD status = GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, &dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) throw_last_error("cannot read the access list", path, status);
  // Private means: every entry that allows anything names one of the three (no list at all
  // would admit everyone). Inherited entries count like explicit ones.
  bool private_now = dacl != nullptr;
  for (DWORD i = 0; private_now && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      private_now = false;
      break;
    }
    // Deny entries and other entry types are skipped: only entries that grant access must name a
    // trusted account.
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text)) {
      private_now = false;
      break;
    }
    const std::wstring sid(text);
    LocalFree(text);
    // S-1-5-18 is LocalSystem (SY) and S-1-5-32-544 is the Administrators group (BA), the same
    // three the private list grants.
    private_now = sid == current_user_sid() || sid == L"S-1-5-18" || sid == L"S-1-5-32-544";
  }
  // dacl points into descriptor, so the loop's reads must be finished before this free.
  LocalFree(descriptor);
  if (private_now) return false;
  std::error_code ec;
  PrivateSecurity security(/*folder=*/fs::is_directory(path, ec));
  // The whole list is replaced by the private one, marked protected.
  status = SetFileSecurityW(name.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            security.get()->lpSecurityDescriptor)
               ? ERROR_SUCCESS
               : GetLastError();
  if (status != ERROR_SUCCESS) throw_last_error("cannot make the access list private", path, status);
  return true;
#else
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw_errno("cannot read the access mode", path);
  // Any group or other permission bit (077) counts as not private: mode 0644 becomes 0600, and a
  // folder at 0755 becomes 0700. Ownership is not checked.
  if ((info.st_mode & 077) == 0) return false;
  const mode_t mode = S_ISDIR(info.st_mode) ? 0700 : 0600;
  if (::chmod(path.c_str(), mode) != 0) throw_errno("cannot make the access mode private", path);
  return true;
#endif
}

namespace {

// One folder name checked against Windows's rules; the message names it.
std::optional<std::string> name_problem(const std::string& name) {
  // The dot folders are path syntax, not names.
  if (name == "." || name == "..") return std::nullopt;
  const std::string quoted = "数据目录中的文件夹名「" + name + "」";
  // name is never empty here, since windows_path_problem passes only non-empty pieces.
  if (name.back() == '.' || name.back() == ' ') {
    return quoted + "以点或空格结尾，Windows 会去掉它们，之后找不到这个文件夹。请去掉末尾的点或空格";
  }
  for (char c : name) {
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20) {
      return quoted + "含有 Windows 不允许的字符（< > : \" | ? *）";
    }
  }
  // A device name stays one with any extension and blanks before it ("aux.txt", "nul .x").
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  // Example: "Com1 .log" has the stem "Com1 ", which becomes "Com1" after trimming and "COM1" in
  // upper case, a numbered device.
  std::string upper;
  for (char c : stem) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Four characters: COM or LPT followed by any digit 0 to 9.
  const bool numbered = upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) &&
                        std::isdigit(static_cast<unsigned char>(upper[3]));
  // COM¹ COM² COM³ and LPT¹ ² ³ are devices too.
  const bool superscript = (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) && upper.size() == 5 &&
                           (upper.substr(3) == "\xC2\xB9" || upper.substr(3) == "\xC2\xB2" ||
                            upper.substr(3) == "\xC2\xB3");
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$" || numbered || superscript) {
    return quoted + "是 Windows 保留的设备名，不能用作文件夹名。请换一个名称";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> windows_path_problem(std::string_view path_utf8) {
  std::string path(path_utf8);
  // Slashes are read as backslashes. Example: "D:/data/aux.txt" sets rest to 3 and yields the
  // pieces "data" and "aux.txt"; the second is refused as a device name.
  std::replace(path.begin(), path.end(), '/', '\\');
  std::size_t rest = 0;
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && path[2] == '\\') {
    rest = 3;
  } else if (path.rfind("\\\\", 0) == 0) {
    // \\server\share\...: the server and share names come first.
    const auto server_end = path.find('\\', 2);
    const auto share_end = server_end == std::string::npos ? std::string::npos : path.find('\\', server_end + 1);
    // Refused: no backslash after the server name ("\\srv"), an empty server ("\\\x") or an empty
    // share ("\\srv\\x"). "\\srv\share" alone passes with no folder names left to check.
    if (server_end == std::string::npos || server_end == 2 || share_end == server_end + 1) {
      return "数据目录「" + path + "」不是完整的网络路径，应为 \\\\服务器\\共享\\文件夹";
    }
    rest = share_end == std::string::npos ? path.size() : share_end + 1;
  } else {
    return "数据目录必须是完整路径（以盘符开头，如 D:\\Tarnwick\\data，或 \\\\服务器\\共享\\文件夹），「" + path +
           "」不是";
  }
  std::size_t start = rest;
  while (start < path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    // Empty pieces from doubled backslashes are skipped, not reported.
    if (end > start) {
      if (auto problem = name_problem(path.substr(start, end - start))) return problem;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> data_dir_problem(std::string_view path_utf8) {
#ifdef _WIN32
  return windows_path_problem(path_utf8);
#else
  (void)path_utf8;
  return std::nullopt;
#endif
}

fs::path make_private_temp_dir(std::string_view prefix) {
  const fs::path base = fs::temp_directory_path();
#ifndef _WIN32
  // mkdtemp replaces the trailing X characters in pattern's buffer itself, so pattern holds the
  // created name afterwards.
  std::string pattern = (base / (std::string(prefix) + "XXXXXXXX")).native();
  if (::mkdtemp(pattern.data()) == nullptr) {  // mkdtemp creates the folder with mode 0700
    throw_errno("cannot create temporary directory", fs::path(pattern));
  }
  return fs::path(pattern);
#else
  static const char* const HEX = "0123456789abcdef";
  std::random_device random;
  // Each try draws twelve random hex digits. create_private_directory returns false on an existing
  // name, so a collision just draws again, up to 100 times.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix;
    for (int i = 0; i < 12; ++i) suffix += HEX[random() % 16];
    fs::path candidate = base / fs::path(std::string(prefix) + suffix);
    if (create_private_directory(candidate)) return candidate;
  }
  throw fs::filesystem_error("cannot create temporary directory", base,
                             std::make_error_code(std::errc::file_exists));
#endif
}

fs::path final_path(const fs::path& path) {
#ifdef _WIN32
  // Windows resolves "." and ".." by the text of the path before it looks at the disk.
  const fs::path absolute = fs::absolute(path).lexically_normal().make_preferred();
  fs::path existing = absolute;
  fs::path rest;
  // Walks up until some ancestor exists, collecting the missing tail. Example: with D:\a existing
  // and b\c missing, D:\a is resolved and b\c appended. If nothing exists up to the root, the
  // normalised absolute path is returned as it is.
  for (;;) {
    if (auto resolved = resolve_existing(existing)) {
      fs::path result = *resolved;
      if (!rest.empty()) result /= rest;
      return result.lexically_normal();
    }
    const fs::path parent = existing.parent_path();
    if (parent.empty() || parent == existing) return absolute;
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = parent;
  }
#else
  // weakly_canonical resolves links in the existing leading part and keeps the rest as given;
  // lexically_normal then tidies the kept tail.
  return fs::weakly_canonical(fs::absolute(path)).lexically_normal();
#endif
}

bool same_name(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  // With TRUE, CompareStringOrdinal ignores case ordinally, without locale rules.
  return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(),
                              static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
#else
  return a == b;
#endif
}

std::optional<fs::path> known_program_data_folder() {
#ifdef _WIN32
  PWSTR folder = nullptr;
  std::optional<fs::path> result;
  // The shell allocates the folder text, and it is freed with CoTaskMemFree whether or not the
  // call succeeded.
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder)) && folder) {
    result = fs::path(folder);
  }
  CoTaskMemFree(folder);
  return result;
#else
  return std::nullopt;
#endif
}

}  // namespace tarnwick::platform
