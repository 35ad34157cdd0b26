#include "host/config.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/errors.h"
#include "common/integer.h"
#include "common/path_text.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "platform/network.h"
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
  // One account may hold half of it, and that half must still fit one upload of the largest size.
  settings.max_upload_total_bytes = std::max(settings.max_upload_total_bytes, 2 * settings.max_upload_bytes);
  if (auto names = env("TARNWICK_ALLOWED_HOSTS")) {
    std::size_t start = 0;
    while (start <= names->size()) {
      std::size_t comma = names->find(',', start);
      if (comma == std::string::npos) comma = names->size();
      std::string name = utf8::trim(std::string_view(*names).substr(start, comma - start));
      if (!name.empty()) settings.allowed_hosts.push_back(std::move(name));
      start = comma + 1;
    }
  }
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
  std::optional<std::string> text;
  try {
    text = platform::read_shared_file(file);
  } catch (const fs::filesystem_error& e) {
    // Another account's configuration: not absent, and setup must not be offered over it.
    if (platform::is_access_denied(e.code())) throw std::runtime_error(CONFIG_ACCESS_DENIED);
    throw;
  }
  if (!text) return std::nullopt;
  try {
    return HostConfig::from_json(json_parse(*text));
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
  protect_config_location(file);
  atomic_write_file(file, json_indented(config.to_json()), config_temp_path(file));
}

void protect_config_location(const fs::path& file) {
  std::error_code ec;
  // A folder made beforehand (by an administrator, another account, an older version) may let
  // others in: Tarnwick's own folder is made private before keys go in. A folder named through
  // CUSTOMS_CONFIG_FILE may hold other things and is left as it is.
  const fs::path own_folder = startup_settings().app_data_root / "Tarnwick";
  if (file.has_parent_path() && platform::same_name(file.parent_path().lexically_normal().make_preferred(),
                                                    fs::path(own_folder).lexically_normal().make_preferred()) &&
      fs::is_directory(file.parent_path(), ec)) {
    platform::ensure_private(file.parent_path());
  }
  if (fs::exists(file, ec)) platform::ensure_private(file);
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
  std::vector<platform::AdapterAddress> addresses;
  for (const auto& text : candidates) addresses.push_back({text, false, false});
  return platform::rank_addresses(addresses);
}

std::vector<std::string> local_ips() {
  namespace ip = boost::asio::ip;
  // The adapters' addresses, each marked physical or virtual; the machine's own name when
  // the system cannot list them.
  std::vector<platform::AdapterAddress> candidates = platform::adapter_addresses();
  boost::asio::io_context io;
  if (candidates.empty()) {
    try {
      ip::tcp::resolver resolver(io);
      boost::system::error_code ec;
      auto results = resolver.resolve(ip::tcp::v4(), ip::host_name(), "", ec);
      if (!ec) {
        for (const auto& entry : results) candidates.push_back({entry.endpoint().address().to_string()});
      }
    } catch (const std::exception&) {
    }
  }
  // The address of the interface that would reach the outside holds the default route:
  // connecting a datagram socket sends nothing, it only selects the route.
  try {
    ip::udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(ip::udp::v4(), ec);
    if (!ec) socket.connect(ip::udp::endpoint(ip::make_address_v4("8.8.8.8"), 80), ec);
    if (!ec) {
      auto local = socket.local_endpoint(ec);
      if (!ec) {
        const std::string routed = local.address().to_string();
        bool known = false;
        for (auto& candidate : candidates) {
          if (candidate.address == routed) candidate.default_route = known = true;
        }
        if (!known) candidates.push_back({routed, false, true});
      }
    }
  } catch (const std::exception&) {
  }
  return platform::rank_addresses(candidates);
}

std::string local_ip() { return local_ips().front(); }

}  // namespace tarnwick
