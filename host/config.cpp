#include "host/config.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/errors.h"
#include "common/integer.h"
#include "common/path_text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "store/atomic_file.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// A non-empty value of the first variable that has one.
std::optional<std::string> first_non_empty(const EnvLookup& env,
                                           std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = env(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

// A decimal integer as the environment gives it: surrounding blanks and a sign allowed, at
// most 15 digits (mebibytes of that size still fit in bytes).
std::optional<long long> parse_decimal(const std::string& text) {
  return parse_integer<long long>(text, {.plus = true, .minus = true, .blanks = true, .max_digits = 15});
}

std::mutex CONFIG_WRITE_LOCK;
// Held across a whole read-change-save; taken before CONFIG_WRITE_LOCK, never after.
std::mutex CONFIG_UPDATE_LOCK;

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
  return platform::environment_variable(name);
}

fs::path app_data_root(const EnvLookup& env) {
  if (auto programdata = env("PROGRAMDATA")) return path_from_utf8(*programdata);
#ifdef _WIN32
  if (auto known = platform::known_program_data_folder()) return *known;
  return fs::path(L"C:\\ProgramData");
#else
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) return fs::path(*xdg);
  auto home = env("HOME");
  return fs::path(home && !home->empty() ? *home : std::string(".")) / ".local" / "share";
#endif
}

StartupSettings read_startup_settings(const EnvLookup& env) {
  StartupSettings settings;
  if (auto port = first_non_empty(env, {"TARNWICK_PORT", "PORT"})) {
    auto value = parse_decimal(*port);
    if (!value) throw ValueError("invalid port: '" + *port + "'");
    settings.port = static_cast<int>(*value);
  }
  if (auto host = first_non_empty(env, {"TARNWICK_HOST", "HOST"})) settings.host = *host;
  if (auto mb = env("TARNWICK_MAX_UPLOAD_MB")) {
    auto value = parse_decimal(*mb);
    if (!value) throw ValueError("invalid TARNWICK_MAX_UPLOAD_MB: '" + *mb + "'");
    settings.max_upload_bytes = *value * 1024 * 1024;
  }
  settings.max_upload_total_bytes = 2 * settings.max_upload_bytes;
  if (auto mb = env("TARNWICK_MAX_UPLOAD_TOTAL_MB")) {
    auto value = parse_decimal(*mb);
    if (!value) throw ValueError("invalid TARNWICK_MAX_UPLOAD_TOTAL_MB: '" + *mb + "'");
    settings.max_upload_total_bytes = *value * 1024 * 1024;
  }
  settings.max_upload_total_bytes = std::max(settings.max_upload_total_bytes, settings.max_upload_bytes);
  settings.app_data_root = app_data_root(env);
  if (auto file = first_non_empty(env, {"CUSTOMS_CONFIG_FILE"})) {
    settings.config_file = path_from_utf8(*file);
  } else {
    settings.config_file = settings.app_data_root / "Tarnwick" / "host-config.json";
  }
  settings.config_file.make_preferred();
  return settings;
}

const StartupSettings& startup_settings() {
  static const StartupSettings settings = read_startup_settings(process_env);
  return settings;
}

std::string normalized_path_text(const std::string& text) {
  fs::path path = path_from_utf8(text);
  fs::path out = path.root_path();
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  out.make_preferred();
  std::string result = path_to_utf8(out);
  return result.empty() ? std::string(".") : result;
}

std::string default_data_dir() {
  fs::path dir = startup_settings().app_data_root / "Tarnwick" / "data";
  return path_to_utf8(dir.make_preferred());
}

std::optional<HostConfig> load_config_from(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  const std::string text = read_whole_file(file);
  try {
    return HostConfig::from_json(json_parse(text));
  } catch (const ValueError& e) {
    throw DamagedDataError(MSG_CONFIG_DAMAGED, path_to_utf8(file) + ": " + e.what());
  }
}

std::optional<HostConfig> load_config() { return load_config_from(startup_settings().config_file); }

fs::path config_temp_path(const fs::path& file) {
  fs::path temp = file;
  temp.replace_extension(".tmp");
  return temp;
}

void save_config_to(const fs::path& file, const HostConfig& config) {
  // One writer at a time: two setups or data-directory changes would otherwise share the
  // temporary file and could interleave.
  std::lock_guard<std::mutex> lock(CONFIG_WRITE_LOCK);
  if (file.has_parent_path()) platform::create_private_directories(file.parent_path());
  atomic_write_file(file, json_indented(config.to_json()), config_temp_path(file));
}

void save_config(const HostConfig& config) { save_config_to(startup_settings().config_file, config); }

HostConfig update_config(const std::function<void(HostConfig&)>& change) {
  std::lock_guard<std::mutex> lock(CONFIG_UPDATE_LOCK);
  std::optional<HostConfig> config = load_config();
  if (!config) throw ValueError("请先初始化主机");
  change(*config);
  save_config(*config);
  return *config;
}

std::vector<std::string> rank_local_ips(const std::vector<std::string>& candidates) {
  std::set<std::string> unique(candidates.begin(), candidates.end());
  std::vector<std::pair<int, std::string>> ranked;
  for (const auto& text : unique) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(text, ec);
    if (ec) continue;
    if (address.is_v4()) {
      auto bytes = address.to_v4().to_bytes();
      if (bytes[0] == 127) continue;                              // loopback
      if (bytes[0] == 169 && bytes[1] == 254) continue;           // link-local
      if (bytes[0] >= 224 && bytes[0] <= 239) continue;           // multicast
      if (address.to_v4().to_uint() == 0) continue;               // unspecified
    } else if (address.is_loopback() || address.is_multicast() || address.is_unspecified() ||
               address.to_v6().is_link_local()) {
      continue;
    }
    if (text.rfind("198.18.", 0) == 0 || text.rfind("198.19.", 0) == 0) continue;
    int rank = 10;
    if (address.is_v4()) {
      auto bytes = address.to_v4().to_bytes();
      if (text.rfind("192.168.", 0) == 0) {
        rank = 0;
      } else if (bytes[0] == 172 && bytes[1] >= 16 && bytes[1] <= 31) {
        rank = 1;
      } else if (bytes[0] == 10) {
        rank = 2;
      }
    }
    ranked.emplace_back(rank, text);
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> result;
  for (auto& entry : ranked) result.push_back(std::move(entry.second));
  if (result.empty()) result.push_back("127.0.0.1");
  return result;
}

std::vector<std::string> local_ips() {
  namespace ip = boost::asio::ip;
  std::vector<std::string> candidates;
  boost::asio::io_context io;
  // The addresses of the machine's own name.
  try {
    ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = resolver.resolve(ip::tcp::v4(), ip::host_name(), "", ec);
    if (!ec) {
      for (const auto& entry : results) candidates.push_back(entry.endpoint().address().to_string());
    }
  } catch (const std::exception&) {
  }
  // The address of the interface that would reach the outside: connecting a datagram socket
  // sends nothing, it only selects the route.
  try {
    ip::udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(ip::udp::v4(), ec);
    if (!ec) socket.connect(ip::udp::endpoint(ip::make_address_v4("8.8.8.8"), 80), ec);
    if (!ec) {
      auto local = socket.local_endpoint(ec);
      if (!ec) candidates.push_back(local.address().to_string());
    }
  } catch (const std::exception&) {
  }
  return rank_local_ips(candidates);
}

std::string local_ip() { return local_ips().front(); }

}  // namespace tarnwick
