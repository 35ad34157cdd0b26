// Session cookies: the Cookie header parser and the token check. A token either names a
// configured user or is refused; nothing may crash, and a token the signer made must pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/auth.h"
#include "store/crypto.h"

namespace {

const tarnwick::Json& config() {
  static const tarnwick::Json value = {
      {"appSecret", tarnwick::b64_encode(std::string(32, '\x2a'))},
      {"users", tarnwick::Json::array({tarnwick::Json{{"username", "alice"}, {"role", "admin"}},
                                       tarnwick::Json{{"username", "bob"}},
                                       tarnwick::Json{{"username", "eve"}, {"disabled", true}}})}};
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  constexpr std::int64_t NOW = 1700000000;

  // As a whole Cookie header, and as a bare token.
  const std::string token = tarnwick::cookie_value(input, tarnwick::SESSION_COOKIE);
  for (const std::string* candidate : {&token, &input}) {
    auto user = tarnwick::parse_session(config(), *candidate, NOW);
    if (user && user->username != "alice" && user->username != "bob") std::abort();
  }

  // Any text signed as the user name gives back that user exactly when it is configured.
  const tarnwick::Json payload = {{"user", input}, {"role", "admin"}, {"exp", NOW}};
  std::string signed_token;
  try {
    signed_token = tarnwick::sign_session(config(), payload);
  } catch (const std::exception&) {
    return 0;  // a name that is not UTF-8 cannot be written as JSON
  }
  auto user = tarnwick::parse_session(config(), signed_token, NOW);
  const bool known = input == "alice" || input == "bob";
  if (user.has_value() != known) std::abort();
  if (user && user->username != input) std::abort();
  return 0;
}
