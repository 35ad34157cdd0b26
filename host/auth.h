#pragma once
// Accounts and sessions: password records, signed session tokens, the session cookie and
// the check that a client is the host computer itself.
#include <cstdint>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"
#include "host/handler.h"
#include "store/host_config.h"
#include "store/revoked_sessions.h"

namespace tarnwick {

inline constexpr const char* SESSION_COOKIE = "customs_session";
inline constexpr std::int64_t SESSION_TTL_SECONDS = 43200;
inline constexpr int PASSWORD_ITERATIONS = 260000;

// {"alg": "pbkdf2-sha256", "iterations", "salt", "hash"} with a fresh 16-byte salt.
PasswordRecord hash_password(std::string_view password, int iterations = PASSWORD_ITERATIONS);
// False for another algorithm; throws when salt, hash or iteration count is missing or cannot
// be decoded.
bool verify_password(std::string_view password, const PasswordRecord& stored);
// False for an account without a password record.
bool verify_password(std::string_view password, const UserEntry& entry);

// The rules for account names and new passwords, shared by setup and account management.
inline constexpr const char* MSG_BAD_USERNAME = "账号只能使用 3-40 位英文、数字、._@-";
inline constexpr const char* MSG_SHORT_PASSWORD = "密码至少 12 位";
// 3 to 40 characters, each an ASCII letter, digit, "_", ".", "@" or "-".
bool valid_username(std::string_view name);
// Throws ValueError with MSG_BAD_USERNAME / MSG_SHORT_PASSWORD (at least 12 Unicode characters).
void check_username(std::string_view name);
void check_new_password(std::string_view password);

// body "." signature, body = URL-safe base64 of the compact payload JSON, signature =
// URL-safe base64 of HMAC-SHA256(appSecret bytes, body text).
std::string sign_session(const HostConfig& config, const Json& payload);
// The user of a valid token, or nullopt. `now` is Unix time in whole seconds.
// A token is refused when its account is missing or disabled, and when it was issued before
// the account's "sessionsValidFrom" (its last password change or disable, in milliseconds).
// The issue time is the token's "iat" in milliseconds; a token of an earlier version without
// one counts as issued at the start of the second of its "exp" minus SESSION_TTL_SECONDS.
// An account without "sessionsValidFrom" is checked against "passwordSetAt" in whole seconds.
std::optional<SessionUser> parse_session(const HostConfig& config, std::string_view token,
                                         std::int64_t now);
std::optional<SessionUser> parse_session(const HostConfig& config, std::string_view token);

// The value of the cookie `name` in a Cookie header ("" when absent); a value in double
// quotes is unquoted.
std::string cookie_value(std::string_view cookie_header, std::string_view name);

// A fresh token for the user, issued at `now_ms` (Unix milliseconds) and valid for
// SESSION_TTL_SECONDS: {"user", "role", "exp" (seconds), "iat" (milliseconds)}.
std::string issue_session(const HostConfig& config, const SessionUser& user, std::int64_t now_ms);

// The id under which a logout revokes a token: SHA-256 of its signature, in hexadecimal.
std::string session_token_id(std::string_view token);
// The token's "exp" (whole seconds) as signed; nullopt for a token that is not well formed.
std::optional<std::int64_t> session_expiry(std::string_view token);

// The revoked tokens of this host, kept beside the configuration file.
RevokedSessions& revoked_sessions();

std::string login_cookie(std::string_view token);
std::string logout_cookie();

// Whether a client address belongs to the host computer: "::1", "localhost", "127.0.0.1",
// any text beginning with "127.", or an address of one of its network adapters (a browser
// on the host PC that opens the printed LAN address).
bool is_local_address(std::string_view address);

// The answer to a request whose Host header names something else than this host.
inline constexpr const char* MSG_HOST_REFUSED = "主机名不被允许，请用 IP 地址或主机名访问";

// The name of a Host header value without its port, lower-cased, without a final dot, IPv6
// literals without their brackets; nullopt when the value is not of the form name[:port] or
// [v6][:port].
std::optional<std::string> host_header_name(std::string_view host);

// Whether a Host header names this host: an IPv4 or bracketed IPv6 literal, "localhost", the
// machine's host name or its fully qualified name, or a name of TARNWICK_ALLOWED_HOSTS (all
// compared without letter case).
bool host_header_allowed(std::string_view host);
// The rule of `host_header_allowed` with the machine's names and the allowed names given.
bool host_header_allowed(std::string_view host, const std::vector<std::string>& machine_names,
                         const std::vector<std::string>& allowed_names);

// Whether a Host header names the host computer as only it can: "localhost", a loopback
// literal (127.x.x.x, ::1) or one of its own addresses.
bool is_local_host_header(std::string_view host);

std::int64_t unix_now();
std::int64_t unix_now_ms();

// Failed logins per client address: after MAX_FAILURES within WINDOW, an address is turned
// away until its oldest failure in the window has aged out. Other addresses are not affected.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t MAX_FAILURES = 10;
  static constexpr std::chrono::minutes WINDOW{15};

  bool blocked(const std::string& address, Clock::time_point now = Clock::now());
  void record_failure(const std::string& address, Clock::time_point now = Clock::now());

 private:
  void forget_old(Clock::time_point now);

  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> failures_;
};

inline constexpr const char* MSG_TOO_MANY_LOGINS = "登录失败次数过多，请 15 分钟后再试";

// The process-wide throttle of the login endpoint (and of the current-password check).
LoginThrottle& login_throttle();

// Checks a password against the stored record of a user that does not exist (or may not log
// in), so that such a login costs as long as one for a real user. Always false.
bool verify_password_of_nobody(std::string_view password);

}  // namespace tarnwick
