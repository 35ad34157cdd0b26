/*
 * Authenticates users of the host. Passwords are stored as PBKDF2-SHA256 records with a random
 * salt. A session token is "base64(compact JSON).base64(HMAC-SHA256 of that base64 text)", keyed
 * by the decoded appSecret. parse_session checks the signature before decoding anything, then the
 * expiry, then that the user still exists and that the token is newer than the user's last session
 * invalidation. Host headers are normalised by host_header_name before being matched against
 * localhost, IP literals and known names. Shared state lives in function-local statics: the
 * revoked-session store, the login throttle and the cached machine names.
 */
#include "host/auth.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/ip/address.hpp>

#include "common/errors.h"
#include "common/time.h"
#include "common/utf8.h"
#include "host/config.h"
#include "platform/network.h"
#include "store/crypto.h"

namespace tarnwick {

namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The key is the base64-decoded appSecret, and the MAC is computed over the base64 body text
// rather than the decoded JSON. A missing secret throws instead of signing with an empty key.
std::string session_signature(const HostConfig& config, std::string_view body) {
  if (!config.app_secret) throw ValueError("configuration has no appSecret");
  std::string key = b64_decode(*config.app_secret);
  return b64_encode(hmac_sha256(key, body));
}

// "exp" as whole seconds: an integer, an integral number or a decimal text; 0 when absent.
std::optional<std::int64_t> read_exp(const Json& payload) {
  auto it = payload.find("exp");
  // An absent "exp" yields 0, which parse_session then rejects as expired. Strings, booleans and
  // out-of-range floats yield nullopt.
  if (it == payload.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    double v = it->get<double>();
    if (v < -9e18 || v > 9e18) return std::nullopt;
    return static_cast<std::int64_t>(v);  // truncation, as an integer conversion does
  }
  return std::nullopt;
}

}  // namespace

std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool valid_username(std::string_view name) {
  // Accepts 3 to 40 bytes, each an ASCII letter, digit, '_', '.', '@' or '-'.
  if (name.size() < 3 || name.size() > 40) return false;
  for (unsigned char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '_' && c != '.' && c != '@' && c != '-') return false;
  }
  return true;
}

void check_username(std::string_view name) {
  if (!valid_username(name)) throw ValueError(MSG_BAD_USERNAME);
}

void check_new_password(std::string_view password) {
  // The minimum of 12 is measured with utf8::length, not in bytes.
  if (utf8::length(password) < 12) throw ValueError(MSG_SHORT_PASSWORD);
}

PasswordRecord hash_password(std::string_view password, int iterations) {
  // The salt is 16 random bytes and the derived key is 32 bytes. Both are stored in base64 beside
  // the algorithm name and iteration count.
  std::string salt = random_bytes(16);
  std::string hash = pbkdf2_sha256(password, salt, iterations, 32);
  return PasswordRecord{"pbkdf2-sha256", iterations, b64_encode(salt), b64_encode(hash)};
}

bool verify_password(std::string_view password, const PasswordRecord& stored) {
  // An unknown algorithm counts as a wrong password. A known algorithm with missing fields throws,
  // since the record is damaged.
  if (stored.alg != "pbkdf2-sha256") return false;
  if (!stored.salt || !stored.hash || !stored.iterations)
    throw std::runtime_error("damaged password record");
  std::string salt = b64_decode(*stored.salt);
  std::string expected = b64_decode(*stored.hash);
  // The range is checked before the narrowing cast to int, so a stored count above INT32_MAX is
  // refused rather than wrapped.
  if (*stored.iterations < 1 || *stored.iterations > INT32_MAX)
    throw ValueError("invalid iteration count in password record");
  std::string derived = pbkdf2_sha256(password, salt, static_cast<int>(*stored.iterations), 32);
  return constant_time_equal(derived, expected);
}

bool verify_password(std::string_view password, const UserEntry& entry) {
  // A user entry without a password hash never verifies.
  return entry.password_hash && verify_password(password, *entry.password_hash);
}

std::string sign_session(const HostConfig& config, const Json& payload) {
  std::string body = b64_encode(json_compact(payload));
  return body + "." + session_signature(config, body);
}

namespace {

// The signed payload of a token whose signature holds, or nullopt.
std::optional<Json> verified_payload(const HostConfig& config, std::string_view token) {
  // The last dot splits body from signature, so a dot inside the body cannot shift the split.
  const std::size_t dot = token.rfind('.');
  if (token.empty() || dot == std::string_view::npos) return std::nullopt;
  const std::string_view body = token.substr(0, dot);
  const std::string_view signature = token.substr(dot + 1);
  if (!is_ascii(body) || !is_ascii(signature)) return std::nullopt;
  // The signature is compared before the body is decoded or parsed, so unsigned input never
  // reaches the JSON parser.
  if (!constant_time_equal(session_signature(config, body), signature)) return std::nullopt;
  Json payload;
  try {
    std::string text = b64_decode(body);
    if (!utf8::is_valid(text)) return std::nullopt;
    payload = json_parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!payload.is_object()) return std::nullopt;
  return payload;
}

// When the token was issued, in Unix milliseconds.
std::int64_t issued_ms(const Json& payload, std::int64_t exp) {
  // An integer "iat" is taken as milliseconds. Otherwise the issue time is derived from exp: for
  // exp E it is (E - SESSION_TTL_SECONDS) * 1000.
  if (auto iat = payload.find("iat"); iat != payload.end() && iat->is_number_integer()) return iat->get<std::int64_t>();
  return (exp - SESSION_TTL_SECONDS) * 1000;
}

}  // namespace

std::optional<SessionUser> parse_session(const HostConfig& config, std::string_view token,
                                         std::int64_t now) {
  std::optional<Json> payload = verified_payload(config, token);
  if (!payload) return std::nullopt;
  auto exp = read_exp(*payload);
  // The comparison is strict, so a token whose exp equals now is still accepted.
  if (!exp || *exp < now) return std::nullopt;
  std::string name;
  // A missing "user" leaves the name empty, and the token then stands or falls on find_user of "".
  if (auto user = payload->find("user"); user != payload->end()) {
    if (!user->is_string()) return std::nullopt;
    name = user->get<std::string>();
  }
  const UserEntry* entry = find_user(config, name);
  if (!entry) return std::nullopt;
  // sessions_valid_from is compared in milliseconds against issued_ms and takes precedence. Only
  // without it does a stored passwordSetAt apply, compared in seconds against exp minus the TTL.
  if (entry->sessions_valid_from) {
    if (issued_ms(*payload, *exp) < *entry->sessions_valid_from) return std::nullopt;
  } else if (entry->stored.contains("passwordSetAt")) {
    // An unreadable time refuses the token rather than letting an old one through.
    auto set_at = entry->password_set_at ? parse_utc_timestamp(*entry->password_set_at) : std::nullopt;
    if (!set_at || *exp - SESSION_TTL_SECONDS < *set_at) return std::nullopt;
  }
  return SessionUser{entry->username, entry->effective_role()};
}

std::string session_token_id(std::string_view token) {
  // Identifies a token by the SHA-256 of its signature part, or of the whole text when there is no
  // dot.
  const std::size_t dot = token.rfind('.');
  return sha256_hex(dot == std::string_view::npos ? token : token.substr(dot + 1));
}

// Reads exp without checking the signature. Like read_exp, it returns 0 when "exp" is absent and
// nullopt when the token cannot be decoded or parsed.
std::optional<std::int64_t> session_expiry(std::string_view token) {
  const std::size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  try {
    Json payload = json_parse(b64_decode(token.substr(0, dot)));
    if (!payload.is_object()) return std::nullopt;
    return read_exp(payload);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

RevokedSessions& revoked_sessions() {
  // Created on first use, in a file beside the configuration file. Later calls return the same
  // store.
  static RevokedSessions revoked(startup_settings().config_file.parent_path() / REVOKED_SESSIONS_FILE);
  return revoked;
}

std::optional<SessionUser> parse_session(const HostConfig& config, std::string_view token) {
  return parse_session(config, token, unix_now());
}

std::string cookie_value(std::string_view header, std::string_view name) {
  std::size_t pos = 0;
  // Using <= lets the segment after the last ';' be read. After it, pos becomes size + 1 and the
  // loop ends.
  while (pos <= header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view pair = header.substr(pos, end - pos);
    pos = end + 1;
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    auto strip = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    if (strip(pair.substr(0, eq)) != name) continue;
    std::string_view value = strip(pair.substr(eq + 1));
    // Drops one pair of surrounding quotes. For example, "a=1; sid=\"x\"" with name sid gives x.
    // The first matching name wins, and an absent cookie gives the same empty text as an empty
    // value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::string();
}

std::string issue_session(const HostConfig& config, const SessionUser& user, std::int64_t now_ms) {
  // exp is in seconds while iat keeps milliseconds. For example, now_ms 5000999 gives exp 5000 +
  // SESSION_TTL_SECONDS and iat 5000999.
  return sign_session(config, Json{{"user", user.username},
                                   {"role", std::string(role_text(user.role))},
                                   {"exp", now_ms / 1000 + SESSION_TTL_SECONDS},
                                   {"iat", now_ms}});
}

std::string login_cookie(std::string_view token) {
  return std::string(SESSION_COOKIE) + "=" + std::string(token) +
         "; Path=/; HttpOnly; SameSite=Lax; Max-Age=" + std::to_string(SESSION_TTL_SECONDS);
}

std::string logout_cookie() {
  return std::string(SESSION_COOKIE) + "=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0";
}

bool is_local_address(std::string_view address) {
  // Any text beginning "127." counts as loopback. Other addresses count only when the platform
  // reports them as one of its own.
  return address == "::1" || address == "localhost" || address == "127.0.0.1" ||
         address.starts_with("127.") || platform::is_own_address(address);
}

std::optional<std::string> host_header_name(std::string_view host) {
  std::string text = utf8::trim(host);
  std::string name;
  std::string_view rest;
  // A bracketed form such as "[::1]:8080" yields "::1". An unbracketed text with two or more
  // colons (a bare IPv6 address) is refused.
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    name = text.substr(1, close - 1);
    rest = std::string_view(text).substr(close + 1);
  } else {
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) return std::nullopt;
    name = text.substr(0, colon);
    if (colon != std::string::npos) rest = std::string_view(text).substr(colon);
  }
  if (!rest.empty()) {
    // A port, when present, is ':' followed by 1 to 5 digits. Any other text after the name
    // refuses the header.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  // One trailing dot is dropped and ASCII letters are lowercased. Any byte at or below space, or
  // at or above DEL, refuses the name. For example, "Example.COM.:443" gives "example.com".
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return std::nullopt;
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

namespace {

// An IPv6 literal, or IPv4 in its dotted-quad form only: the system parsers of some platforms
// also take "1.2.3" or "0x7f.1", which are names here.
bool is_ip_literal(const std::string& name) {
  if (name.find(':') != std::string::npos) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(name, ec);
    return !ec;
  }
  int parts = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = std::min(name.find('.', at), name.size());
    const std::string_view part = std::string_view(name).substr(at, dot - at);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == name.size()) break;
    at = dot + 1;
  }
  return parts == 4;
}

bool names_one_of(const std::string& name, const std::vector<std::string>& names) {
  for (const auto& candidate : names) {
    // Candidates are trimmed and lose one trailing dot before a case-insensitive ASCII match.
    // Empty entries never match.
    std::string folded = utf8::trim(candidate);
    if (!folded.empty() && folded.back() == '.') folded.pop_back();
    if (!folded.empty() && utf8::iequals_ascii(folded, name)) return true;
  }
  return false;
}

}  // namespace

bool host_header_allowed(std::string_view host, const std::vector<std::string>& machine_names,
                         const std::vector<std::string>& allowed_names) {
  const std::optional<std::string> name = host_header_name(host);
  if (!name) return false;
  // Any IP literal is accepted here, whether or not it belongs to this machine.
  return *name == "localhost" || is_ip_literal(*name) || names_one_of(*name, machine_names) ||
         names_one_of(*name, allowed_names);
}

bool host_header_allowed(std::string_view host) {
  // Machine names are read once, on the first call, and reused afterwards.
  static const std::vector<std::string> machine_names = platform::machine_host_names();
  return host_header_allowed(host, machine_names, startup_settings().allowed_hosts);
}

bool is_local_host_header(std::string_view host) {
  const std::optional<std::string> name = host_header_name(host);
  // Stricter than host_header_allowed: only localhost or an IP literal that is one of this
  // machine's own addresses, never a machine name.
  return name && (*name == "localhost" || (is_ip_literal(*name) && platform::is_own_address(*name)));
}

bool LoginThrottle::blocked(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = failures_.find(address);
  if (it == failures_.end()) return false;
  auto& times = it->second;
  while (!times.empty() && now - times.front() >= WINDOW) times.pop_front();
  if (times.empty()) {
    failures_.erase(it);
    return false;
  }
  return times.size() >= MAX_FAILURES;
}

void LoginThrottle::record_failure(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Bounded memory: addresses whose failures have all aged out are dropped now and then.
  if (failures_.size() >= 4096) forget_old(now);
  auto& times = failures_[address];
  times.push_back(now);
  while (times.size() > MAX_FAILURES) times.pop_front();
}

void LoginThrottle::forget_old(Clock::time_point now) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    // An entry is dropped when its newest failure is older than WINDOW, so every one of its
    // failures has aged out.
    if (it->second.empty() || now - it->second.back() >= WINDOW)
      it = failures_.erase(it);
    else
      ++it;
  }
}

LoginThrottle& login_throttle() {
  static LoginThrottle throttle;
  return throttle;
}

bool verify_password_of_nobody(std::string_view password) {
  // Performs a full derivation against a fixed record, hashed once on first call with
  // hash_password's default iteration count. The result is discarded, so the function always
  // returns false.
  static const PasswordRecord nobody = hash_password("no user has this password");
  verify_password(password, nobody);
  return false;
}

}  // namespace tarnwick
