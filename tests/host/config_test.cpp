// Start-up settings, path text, address ranking and the configuration file.
#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>
#include <map>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "common/errors.h"
#include "host/config.h"
#include "tests/host/host_harness.h"

namespace tarnwick {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda holds its own copy of the map, so it stays usable after the argument is gone; an
// absent name gives nullopt, while a name set to "" gives an empty string, which the settings
// reader must treat as described in the cases.
EnvLookup lookup(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

struct SettingsCase {
  const char* name;
  Env env;
  int port;
  std::string host;
  std::int64_t max_upload_bytes;
  std::string config_file;
};

TEST(StartupSettings, PrecedenceAndDefaults) {
  const std::int64_t MiB = 1024 * 1024;
  // A TARNWICK_ variable wins over the plain one, and an empty value passes to the next source;
  // the configuration file comes from CUSTOMS_CONFIG_FILE, else PROGRAMDATA/Tarnwick, where an
  // empty PROGRAMDATA leaves a relative path; elsewhere than Windows XDG_DATA_HOME and then
  // HOME/.local/share follow.
  const std::vector<SettingsCase> cases = {
      {"defaults", {{"PROGRAMDATA", "/pd"}}, 5320, "0.0.0.0", 260 * MiB,
       "/pd/Tarnwick/host-config.json"},
      {"tarnwick port wins", {{"TARNWICK_PORT", "7001"}, {"PORT", "7002"}, {"PROGRAMDATA", "/pd"}},
       7001, "0.0.0.0", 260 * MiB, "/pd/Tarnwick/host-config.json"},
      {"empty tarnwick port passes to PORT",
       {{"TARNWICK_PORT", ""}, {"PORT", "7002"}, {"PROGRAMDATA", "/pd"}}, 7002, "0.0.0.0",
       260 * MiB, "/pd/Tarnwick/host-config.json"},
      {"host order", {{"TARNWICK_HOST", "127.0.0.1"}, {"HOST", "10.0.0.1"}, {"PROGRAMDATA", "/pd"}},
       5320, "127.0.0.1", 260 * MiB, "/pd/Tarnwick/host-config.json"},
      {"empty tarnwick host passes to HOST",
       {{"TARNWICK_HOST", ""}, {"HOST", "10.0.0.1"}, {"PROGRAMDATA", "/pd"}}, 5320, "10.0.0.1",
       260 * MiB, "/pd/Tarnwick/host-config.json"},
      {"upload limit in MiB", {{"TARNWICK_MAX_UPLOAD_MB", "1"}, {"PROGRAMDATA", "/pd"}}, 5320,
       "0.0.0.0", MiB, "/pd/Tarnwick/host-config.json"},
      {"config file variable", {{"CUSTOMS_CONFIG_FILE", "/etc/t/c.json"}, {"PROGRAMDATA", "/pd"}},
       5320, "0.0.0.0", 260 * MiB, "/etc/t/c.json"},
      {"empty config file variable is passed over",
       {{"CUSTOMS_CONFIG_FILE", ""}, {"PROGRAMDATA", "/pd"}}, 5320, "0.0.0.0", 260 * MiB,
       "/pd/Tarnwick/host-config.json"},
      {"empty PROGRAMDATA is still the root", {{"PROGRAMDATA", ""}}, 5320, "0.0.0.0", 260 * MiB,
       "Tarnwick/host-config.json"},
#ifndef _WIN32
      {"XDG data home without PROGRAMDATA", {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}},
       5320, "0.0.0.0", 260 * MiB, "/xdg/Tarnwick/host-config.json"},
      {"home without XDG data home", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, 5320,
       "0.0.0.0", 260 * MiB, "/home/u/.local/share/Tarnwick/host-config.json"},
#else
      {"Windows default root", {}, 5320, "0.0.0.0", 260 * MiB,
       "C:\\ProgramData\\Tarnwick\\host-config.json"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartupSettings s = read_startup_settings(lookup(c.env));
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.max_upload_bytes, c.max_upload_bytes);
    // make_preferred turns the slashes of the expected text into the native separator, so one
    // table serves every platform.
    EXPECT_EQ(s.config_file, std::filesystem::path(c.config_file).make_preferred());
  }
}

TEST(StartupSettings, UploadTotalFollowsTheUploadLimit) {
  const std::int64_t MiB = 1024 * 1024;
  struct Case { const char* name; Env env; std::int64_t total; };
  // The total defaults to twice the single-upload limit (260 MiB gives 520 MiB), and a set total
  // below two uploads is raised to two: 150 with a limit of 100 becomes 200.
  const Case cases[] = {
      {"twice the default limit", {}, 520 * MiB},
      {"twice a set limit", {{"TARNWICK_MAX_UPLOAD_MB", "100"}}, 200 * MiB},
      {"set in MiB", {{"TARNWICK_MAX_UPLOAD_MB", "100"}, {"TARNWICK_MAX_UPLOAD_TOTAL_MB", "300"}}, 300 * MiB},
      // One account may hold half of the budget, and that half must fit one upload.
      {"never below two uploads", {{"TARNWICK_MAX_UPLOAD_MB", "100"}, {"TARNWICK_MAX_UPLOAD_TOTAL_MB", "150"}},
       200 * MiB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_startup_settings(lookup(c.env)).max_upload_total_bytes, c.total) << c.name;
  }
}

TEST(StartupSettings, BadNumbersStopTheProgram) {
  // Numbers must be whole decimals; unlike an empty port, an empty upload variable is an error,
  // and the message then names the variable instead of its value.
  const std::vector<std::pair<Env, std::string>> cases = {
      {{{"TARNWICK_PORT", "80a"}}, "80a"},
      {{{"PORT", "http"}}, "http"},
      {{{"TARNWICK_MAX_UPLOAD_MB", ""}}, "TARNWICK_MAX_UPLOAD_MB"},
      {{{"TARNWICK_MAX_UPLOAD_MB", "1.5"}}, "1.5"},
      {{{"TARNWICK_MAX_UPLOAD_TOTAL_MB", ""}}, "TARNWICK_MAX_UPLOAD_TOTAL_MB"},
      {{{"TARNWICK_MAX_UPLOAD_TOTAL_MB", "1e3"}}, "1e3"},
  };
  for (const auto& [env, named] : cases) {
    SCOPED_TRACE(named);
    try {
      read_startup_settings(lookup(env));
      // Reached only when no exception was thrown; an exception other than ValueError escapes the
      // catch and fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
    }
  }
}

TEST(NormalizedPathText, UnifiesSeparatorsAndDropsTrailingOne) {
  // Empty text and "." both give "."; doubled separators, "." segments and a trailing separator
  // go, but ".." stays, so the path is tidied by its text and never resolved against the disk.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"/srv/data/", "/srv/data"},
      {"/srv//data/./x", "/srv/data/x"},
      {"rel/dir/", "rel/dir"},
      {"a/../b", "a/../b"},
      {"/", "/"},
  };
  for (const auto& [input, expected] : cases) {
#ifdef _WIN32
    // Windows writes its own separator.
    std::string native = expected;
    std::replace(native.begin(), native.end(), '/', '\\');
    EXPECT_EQ(normalized_path_text(input), native) << input;
#else
    EXPECT_EQ(normalized_path_text(input), expected) << input;
#endif
  }
}

TEST(LocalIps, FilteringAndOrder) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"10.0.0.5", "172.20.1.2", "192.168.1.20"}, {"192.168.1.20", "172.20.1.2", "10.0.0.5"}},
      {{"169.254.3.4", "198.18.0.1"}, {"127.0.0.1"}},
      {{}, {"127.0.0.1"}},
      {{"127.0.1.1", "0.0.0.0", "224.0.0.1", "239.1.2.3", "198.19.4.4"}, {"127.0.0.1"}},
      {{"8.8.4.4", "10.1.1.1"}, {"10.1.1.1", "8.8.4.4"}},
      // Text order within a rank: .10 before .9.
      {{"192.168.1.9", "192.168.1.10", "192.168.1.9"}, {"192.168.1.10", "192.168.1.9"}},
      // 172.16 to 172.31 only; 172.32 is an ordinary address.
      {{"172.32.0.1", "172.15.0.1", "172.31.0.1"}, {"172.31.0.1", "172.15.0.1", "172.32.0.1"}},
      {{"not-an-ip", "300.1.1.1", "10.0.0.1"}, {"10.0.0.1"}},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(rank_local_ips(input), expected);
  }
  // On the real machine the list is never empty, because of the loopback fallback, and local_ip is
  // its first entry.
  EXPECT_FALSE(local_ips().empty());
  EXPECT_EQ(local_ip(), local_ips().front());
}

TEST(ConfigFile, SaveAndLoad) {
  harness::TempDir dir;
  const auto file = dir.path() / "deep" / "er" / "host-config.json";
  // A missing file loads as no configuration instead of an error.
  EXPECT_FALSE(load_config_from(file));

  // Keys the host does not know, and values of other types, stay as they were and in their place.
  const Json stored = {{"version", 1},       {"dataDir", "/d"},
                       {"name", "数据"},      {"users", Json::array({Json{{"username", "a"}, {"x", 1}}, 7})},
                       {"fileMasterKey", 5}, {"dataDirUpdatedBy", "b"}};
  HostConfig config = *HostConfig::from_json(stored);
  EXPECT_EQ(config.to_json(), stored);
  // The file goes into folders that do not exist yet, and the temporary file beside it must be
  // gone once the save returns.
  save_config_to(file, config);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "deep" / "er" / "host-config.tmp"));
  EXPECT_EQ(load_config_from(file)->to_json(), stored);
#ifndef _WIN32
  // Only the owner may read or write the saved file, since it holds keys.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  // A change writes over its own key and appends the keys the file lacked.
  config.data_dir_text = "/e";
  config.data_dir_updated_at = "2025-01-01T00:00:00Z";
  Json changed = stored;
  changed["dataDir"] = "/e";
  changed["dataDirUpdatedAt"] = "2025-01-01T00:00:00Z";
  // Comparing compact text checks where the keys sit as well as their values: dataDir changes in
  // place and dataDirUpdatedAt comes last.
  EXPECT_EQ(json_compact(config.to_json()), json_compact(changed));

  // Null, an empty object or a list are no configuration.
  for (const Json& empty : {Json(), Json::object(), Json::array({1})})
    EXPECT_FALSE(HostConfig::from_json(empty)) << empty;

  // The temporary name swaps the extension for .tmp, or adds .tmp when there is none.
  EXPECT_EQ(config_temp_path("/a/host-config.json"), std::filesystem::path("/a/host-config.tmp"));
  EXPECT_EQ(config_temp_path("/a/config"), std::filesystem::path("/a/config.tmp"));

  // A file that is not JSON fails the load instead of counting as unconfigured.
  std::ofstream(file) << "{broken";
  EXPECT_ANY_THROW(load_config_from(file));
}

#ifndef _WIN32
// A configuration left readable by others (an older version, a copy) is made private at start
// and before a save; a folder named through CUSTOMS_CONFIG_FILE keeps its own mode.
TEST(ConfigFile, KeysNeverStayWhereOthersCanRead) {
  namespace fs = std::filesystem;
  harness::TempDir dir;
  const fs::path folder = dir.path() / "shared";
  fs::create_directory(folder);
  // The folder stays readable by others, to show that only the file is tightened.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const fs::path file = folder / "host-config.json";
  std::ofstream(file) << "{}";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // This must bring the file down to owner read and write while leaving the folder's mode as it
  // was.
  protect_config_location(file);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::others_read, fs::perms::others_read);

  // An access-list refusal is reported as such, never as "not set up" (root reads anything).
  if (::geteuid() != 0) {
    // With no permission at all the load must fail with the access-denied text; root would read
    // the file anyway, hence the user check.
    fs::permissions(file, fs::perms::none);
    try {
      load_config_from(file);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), CONFIG_ACCESS_DENIED);
    }
  }
}
#endif

}  // namespace
}  // namespace tarnwick
