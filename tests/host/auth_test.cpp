// Password records, session tokens, cookies and the local-client rule.
#include <gtest/gtest.h>

#include <functional>

#include "common/errors.h"
#include "host/auth.h"
#include "platform/network.h"
#include "store/crypto.h"

namespace tarnwick {
namespace {

constexpr std::int64_t NOW = 1700000000;

// The third and fourth entries share one name: the first of them is disabled, so lookups reach the
// second, whose role text the host does not know. The second entry has no role and the fifth is
// disabled.
HostConfig test_config(const std::string& secret = std::string(32, '\x07')) {
  return *HostConfig::from_json(Json{
      {"version", 1},
      {"appSecret", b64_encode(secret)},
      {"users",
       Json::array({Json{{"username", "alice"}, {"role", "admin"}},
                    Json{{"username", "bob"}},
                    Json{{"username", "carol"}, {"role", "admin"}, {"disabled", true}},
                    Json{{"username", "carol"}, {"role", "viewer"}},
                    Json{{"username", "dave"}, {"disabled", true}}})},
  });
}

// A token over any body text, signed with the test secret.
std::string signed_body(const std::string& body) {
  // Mirrors the token form: body, a dot, then base64 of HMAC-SHA256 over the body text with the
  // default secret of test_config. This lets tests sign bodies the issuer would never produce.
  return body + "." + b64_encode(hmac_sha256(std::string(32, '\x07'), body));
}

std::string token_for(const Json& payload) { return sign_session(test_config(), payload); }

// By default the token is valid for 60 more seconds after NOW.
std::string alice_token(std::int64_t exp = NOW + 60) {
  return token_for(Json{{"user", "alice"}, {"role", "admin"}, {"exp", exp}});
}

TEST(SessionToken, FormOfASignedToken) {
  const Json payload = {{"user", "alice"}, {"role", "admin"}, {"exp", NOW}};
  // The body is the base64 of the compact JSON in the payload's key order. The signature's 44
  // characters are base64 of 32 bytes, and matching signed_body shows it covers the encoded body
  // text.
  const std::string token = sign_session(test_config(), payload);
  const auto dot = token.rfind('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_EQ(b64_decode(token.substr(0, dot)), R"({"user":"alice","role":"admin","exp":1700000000})");
  EXPECT_EQ(token.size() - dot - 1, 44u);
  EXPECT_EQ(token, signed_body(token.substr(0, dot)));
}

TEST(SessionToken, Checks) {
  const std::string good = alice_token();
  const auto dot = good.rfind('.');
  // Swaps the character for 'A', or 'A' for 'B', so the token always changes at that index.
  auto flip = [](std::string s, std::size_t i) {
    s[i] = s[i] == 'A' ? 'B' : 'A';
    return s;
  };
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> user;  // expected "username/role"
  };
  // An exp equal to now passes and a fractional exp is read as a number, but text or a missing exp
  // (taken as 0) fails. The role always comes from the configuration, not from the token. A body
  // holding a dot fails even with a valid signature, and so do non-ASCII bytes or the standard
  // base64 alphabet.
  const std::vector<Case> cases = {
      {"valid", good, "alice/admin"},
      {"exp equal to now is still valid", alice_token(NOW), "alice/admin"},
      {"exp one second ago", alice_token(NOW - 1), std::nullopt},
      {"exp absent counts as 0", token_for(Json{{"user", "alice"}}), std::nullopt},
      {"exp as a fraction", token_for(Json{{"user", "alice"}, {"exp", NOW + 0.5}}), "alice/admin"},
      {"exp as text", token_for(Json{{"user", "alice"}, {"exp", "9999999999"}}), std::nullopt},
      {"role comes from the configuration",
       token_for(Json{{"user", "bob"}, {"role", "admin"}, {"exp", NOW + 5}}), "bob/operator"},
      {"disabled entry is skipped for a later one",
       token_for(Json{{"user", "carol"}, {"exp", NOW + 5}}), "carol/operator"},
      {"disabled user", token_for(Json{{"user", "dave"}, {"exp", NOW + 5}}), std::nullopt},
      {"unknown user", token_for(Json{{"user", "eve"}, {"exp", NOW + 5}}), std::nullopt},
      {"no user", token_for(Json{{"exp", NOW + 5}}), std::nullopt},
      {"user names compare exactly", token_for(Json{{"user", "Alice"}, {"exp", NOW + 5}}),
       std::nullopt},
      {"changed character in the body", flip(good, 3), std::nullopt},
      {"changed character in the signature", flip(good, dot + 5), std::nullopt},
      {"extra dot inside the body", good.substr(0, 10) + "." + good.substr(10), std::nullopt},
      {"signed body holding a dot", signed_body("eyJ1c2VyIjoiYWxpY2Ui.fQ=="), std::nullopt},
      {"non-ASCII in the body", good.substr(0, 4) + "\xc3\xa9" + good.substr(4), std::nullopt},
      {"non-ASCII in the signature", good + "\xe2\x82\xac", std::nullopt},
      {"signed payload that is not an object", signed_body(b64_encode("[1,2]")), std::nullopt},
      {"signed payload that is not JSON", signed_body(b64_encode("{user")), std::nullopt},
      {"signed payload that is not UTF-8", signed_body(b64_encode("{\"user\":\"\xff\"}")),
       std::nullopt},
      {"body in standard base64 alphabet", signed_body("a+b/"), std::nullopt},
      {"signed with another secret",
       sign_session(test_config(std::string(32, 'x')),
                    Json{{"user", "alice"}, {"role", "admin"}, {"exp", NOW + 5}}),
       std::nullopt},
      {"empty", "", std::nullopt},
      {"no dot", "abcdef", std::nullopt},
      {"only a dot", ".", std::nullopt},
      {"garbage", "garbage.value", std::nullopt},
  };
  const HostConfig config = test_config();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = parse_session(config, c.token, NOW);
    if (!c.user) {
      EXPECT_FALSE(user.has_value());
    } else {
      ASSERT_TRUE(user.has_value());
      // role_text gives the role's name, so each expectation reads as "username/role".
      EXPECT_EQ(user->username + "/" + std::string(role_text(user->role)), *c.user);
    }
  }
}

TEST(Passwords, HashAndVerify) {
  // The password's spaces are kept, not trimmed, so only the exact text verifies. to_json lists
  // its four keys in a fixed order, and the salt's 24 and the hash's 44 characters are base64 of
  // 16 and 32 bytes.
  const PasswordRecord typed = hash_password("  pass word  ", 1000);
  const Json record = typed.to_json();
  ASSERT_EQ(record.size(), 4u);
  auto it = record.begin();
  EXPECT_EQ(it.key(), "alg");
  EXPECT_EQ((++it).key(), "iterations");
  EXPECT_EQ((++it).key(), "salt");
  EXPECT_EQ((++it).key(), "hash");
  EXPECT_EQ(record["alg"], "pbkdf2-sha256");
  EXPECT_EQ(record["iterations"], 1000);
  EXPECT_EQ(record["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ(record["hash"].get<std::string>().size(), 44u);
  // Two hashes of one password differ in salt, so a salt is drawn fresh each time.
  EXPECT_NE(hash_password("x", 1000).salt, hash_password("x", 1000).salt);
  auto verify = [](std::string_view password, const Json& stored) {
    return verify_password(password, PasswordRecord::from_json(stored));
  };

  EXPECT_TRUE(verify("  pass word  ", record));
  EXPECT_FALSE(verify("pass word", record));
  EXPECT_FALSE(verify("", record));

  // A known derivation, independent of our own hashing code.
  const Json known = {{"alg", "pbkdf2-sha256"},
                      {"iterations", 1},
                      {"salt", b64_encode("salt")},
                      {"hash", b64_encode(std::string(
                                   "\x12\x0f\xb6\xcf\xfc\xf8\xb3\x2c\x43\xe7\x22\x52\x56\xc4\xf8\x37"
                                   "\xa8\x65\x48\xc9\x2c\xcc\x35\x48\x08\x05\x98\x7c\xb7\x0b\xe1\x7b",
                                   32))}};
  EXPECT_TRUE(verify("password", known));

  // An unknown algorithm, an empty record or a user without a password is a plain refusal. A
  // record missing its salt, hash or iteration count, or with an undecodable salt, throws instead.
  Json other_alg = record;
  other_alg["alg"] = "sha1";
  EXPECT_FALSE(verify("  pass word  ", other_alg));
  EXPECT_FALSE(verify("x", Json()));
  EXPECT_FALSE(verify_password("x", UserEntry::from_json(Json{{"username", "nobody"}})));

  for (const char* key : {"salt", "hash", "iterations"}) {
    SCOPED_TRACE(key);
    Json damaged = record;
    damaged.erase(key);
    EXPECT_ANY_THROW(verify("x", damaged));
  }
  Json bad_salt = record;
  bad_salt["salt"] = "***";
  EXPECT_THROW(verify("x", bad_salt), ValueError);
}

TEST(Users, FindUser) {
  const HostConfig config = test_config();
  // Lookups skip disabled entries and compare names exactly. A configuration without a users list
  // finds no one.
  EXPECT_EQ(find_user(config, "alice")->effective_role(), Role::Admin);
  // A role the host does not know counts as an operator and stays in the file as it was.
  const UserEntry* carol = find_user(config, "carol");
  EXPECT_EQ(carol->effective_role(), Role::Operator);
  EXPECT_EQ(carol->to_json()["role"], "viewer");
  EXPECT_EQ(find_user(config, "dave"), nullptr);
  EXPECT_EQ(find_user(config, "ALICE"), nullptr);
  EXPECT_EQ(find_user(*HostConfig::from_json(Json{{"version", 1}}), "alice"), nullptr);
}

TEST(Cookies, SessionValue) {
  // A quoted value loses its quotes, and an empty value or missing cookie gives "". Only the exact
  // name matches, the first occurrence wins, and malformed pieces are passed over.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"customs_session=abc.def", "abc.def"},
      {"a=1; customs_session=abc; b=2", "abc"},
      {"customs_session=\"abc=\"", "abc="},
      {"customs_session=", ""},
      {"", ""},
      {"other=1", ""},
      {"junk; =x; customs_session=tok", "tok"},
      {"xcustoms_session=1; customs_session=2", "2"},
      {"customs_session=first; customs_session=second", "first"},
  };
  for (const auto& [header, expected] : cases) {
    EXPECT_EQ(cookie_value(header, SESSION_COOKIE), expected) << header;
  }
  // The login cookie lasts 43200 seconds, twelve hours. The logout cookie has Max-Age=0, so the
  // browser drops the session at once.
  EXPECT_EQ(login_cookie("T"), "customs_session=T; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200");
  EXPECT_EQ(logout_cookie(), "customs_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
}

TEST(LocalAddress, OnlyTheHostItself) {
  for (const char* local : {"127.0.0.1", "127.0.0.2", "127.255.1.1", "::1", "localhost"}) {
    EXPECT_TRUE(is_local_address(local)) << local;
  }
  // The PC's own LAN address, as a browser on the host PC opening the printed address has it.
  for (const auto& own : platform::adapter_addresses()) {
    EXPECT_TRUE(is_local_address(own.address)) << own.address;
  }
  for (const char* remote : {"192.168.1.20", "10.0.0.1", "::ffff:127.0.0.1", "", "1.127.0.0",
                             "0.0.0.0"}) {
    EXPECT_FALSE(is_local_address(remote)) << remote;
  }
}

// The window slides: an address is turned away after ten failures within 15 minutes and
// admitted again once the oldest of them is 15 minutes old.
TEST(LoginThrottle, WindowPerAddress) {
  LoginThrottle throttle;
  // The start is an hour past the clock's epoch, so every time point the test uses is a plain
  // later offset.
  const auto t0 = LoginThrottle::Clock::time_point{} + std::chrono::hours(1);
  // Nine failures at minutes 0 to 8 stay under the limit, and the tenth at minute 9 blocks only
  // that address.
  for (int i = 0; i < 9; ++i) throttle.record_failure("10.0.0.7", t0 + std::chrono::minutes(i));
  EXPECT_FALSE(throttle.blocked("10.0.0.7", t0 + std::chrono::minutes(9)));
  throttle.record_failure("10.0.0.7", t0 + std::chrono::minutes(9));
  EXPECT_TRUE(throttle.blocked("10.0.0.7", t0 + std::chrono::minutes(9)));
  EXPECT_FALSE(throttle.blocked("10.0.0.8", t0 + std::chrono::minutes(9)));
  // One second before the oldest failure turns 15 minutes old all ten still count; at exactly 15
  // minutes it drops out, leaving nine.
  EXPECT_TRUE(throttle.blocked("10.0.0.7", t0 + std::chrono::minutes(15) - std::chrono::seconds(1)));
  EXPECT_FALSE(throttle.blocked("10.0.0.7", t0 + std::chrono::minutes(15)));
  // Failures spread wider than the window never add up to a refusal.
  for (int i = 0; i < 30; ++i) throttle.record_failure("10.0.0.9", t0 + std::chrono::minutes(2 * i));
  EXPECT_FALSE(throttle.blocked("10.0.0.9", t0 + std::chrono::minutes(60)));
}

}  // namespace
}  // namespace tarnwick
