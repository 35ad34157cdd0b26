/*
 * Test helpers: access_problem reports why a path could be read by accounts other than the one
 * running the tests, test_config builds a throwaway HostConfig, and write_temp_file lays down
 * fixture files. On Windows, access_problem reads the path's access list and the current account's
 * SID, then walks the allow entries. On other systems it checks the mode bits. Several Windows
 * checks assign to the same string, so when more than one applies, the text returned is the one
 * set last.
 */
#include "tests/support/test_util.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#endif

#include "store/atomic_file.h"
#include "store/crypto.h"
#include "store/datastore.h"

namespace tarnwick {
namespace test {

std::string access_problem(const std::filesystem::path& path) {
#ifdef _WIN32
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Only the DACL is requested. `dacl` points into `descriptor`, which LocalFree releases at the
  // end, so the list must not be used after that call.
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "cannot read the access list";
  }
  std::string problem;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  // Two-call pattern: the first call only reports the buffer size, and the second fills a
  // std::string used as raw bytes. `user_sid` points into that buffer, so `user` must outlive
  // every EqualSid below.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string user(size, '\0');
  GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  PSID user_sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  BYTE system_sid[SECURITY_MAX_SID_SIZE], admins_sid[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system_sid, admins_size = sizeof admins_sid;
  // SYSTEM and Administrators entries are tolerated next to the account's own entry; any other
  // allowed SID is reported.
  CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size);
  CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_sid, &admins_size);
  // A null list, as opposed to an empty one, grants access to everyone.
  if (dacl == nullptr) {
    problem = "no access list: everyone may open it";
  } else {
    // Either the list is protected itself or it is wholly inherited from a protected folder.
    bool inherited_only = dacl->AceCount > 0;
    bool admits_user = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      ACE_HEADER* header = nullptr;
      GetAce(dacl, i, reinterpret_cast<void**>(&header));
      // Deny and other entry types are skipped entirely, so they neither count as admitting anyone
      // nor clear `inherited_only`.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      if (!(header->AceFlags & INHERITED_ACE)) inherited_only = false;
      PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->SidStart;
      if (EqualSid(sid, user_sid)) {
        admits_user = true;
      } else if (!EqualSid(sid, system_sid) && !EqualSid(sid, admins_sid)) {
        problem = "an entry admits another account";
      }
    }
    // This overwrites an earlier "another account" message. An empty list (AceCount 0) lands here,
    // and because `inherited_only` then starts false, it also gets "not protected" unless the flag
    // is set or under Wine.
    if (!admits_user) problem = "the account itself is not admitted";
    // Wine derives access lists from the file's Unix mode and keeps no protection flag.
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (!(control & SE_DACL_PROTECTED) && !inherited_only && !wine) {
      problem = "the access list is not protected";
    }
  }
  LocalFree(descriptor);
  return problem;
#else
  namespace fs = std::filesystem;
  const fs::perms perms = fs::status(path).permissions();
  // Any of the six group or others bits counts, e.g. mode 0640 fails here before the owner check
  // is reached.
  if ((perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
    return "mode admits group or others";
  }
  // A file the owner can write but not read, such as mode 0200, is still reported, so the helper
  // also catches over-tightened files.
  if ((perms & fs::perms::owner_read) == fs::perms::none) return "the owner cannot read it";
  return "";
#endif
}

HostConfig test_config(const std::filesystem::path& data_dir) {
  HostConfig config;
  config.version = 1;
  config.data_dir_text = path_to_utf8(data_dir);
  // Each call draws fresh 32-byte secrets, so two configs never share keys.
  config.app_secret = b64_encode(random_bytes(32));
  config.file_master_key = b64_encode(random_bytes(32));
  return config;
}

}  // namespace test

std::filesystem::path write_temp_file(const std::filesystem::path& path, std::string_view data) {
  // A bare file name has no parent, so nothing is created and the write goes relative to the
  // working directory.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  write_whole_file(path, data);
  return path;
}

}  // namespace tarnwick
