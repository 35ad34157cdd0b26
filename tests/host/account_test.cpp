// Sessions against the account's password time, and the UTC time texts it is stored in.
#include <gtest/gtest.h>

#include "common/time.h"
#include "host/auth.h"
#include "store/crypto.h"

namespace tarnwick {
namespace {

constexpr std::int64_t NOW = 1700000000;  // 2023-11-14T22:13:20Z

// from_json's result is dereferenced, so the entry must form a valid configuration; each config
// has exactly one user and a fixed 32-byte secret.
HostConfig config_with(const Json& entry) {
  return *HostConfig::from_json(Json{{"version", 1},
                                     {"appSecret", b64_encode(std::string(32, '\x05'))},
                                     {"users", Json::array({entry})}});
}

TEST(AccountSession, TokenIssuedBeforeThePasswordWasSetIsRefused) {
  // The token is issued 100 seconds before NOW; passwordSetAt is compared at second resolution, so
  // a password set in the same second still accepts it and one set a second later refuses it.
  const std::int64_t issued = NOW - 100;
  const std::string set_second = utc_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(issued)));
  const std::string next_second =
      utc_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(issued + 1)));
  struct Case {
    const char* name;
    Json password_set_at;  // null: key absent
    bool accepted;
  };
  // A missing time leaves the token valid, but a time that cannot be read or is not text refuses
  // it.
  const Case cases[] = {
      {"no password time (older entries)", nullptr, true},
      {"set in the second the token was issued", set_second, true},
      {"set one second after issue", next_second, false},
      {"set long before", "2020-01-01T00:00:00Z", true},
      {"unreadable time", "yesterday", false},
      {"not a text", 12, false},
  };
  for (const Case& c : cases) {
    Json entry = {{"username", "li.wei"}, {"role", "operator"}};
    // A null case value means the key is left out of the entry entirely.
    if (!c.password_set_at.is_null()) entry["passwordSetAt"] = c.password_set_at;
    const HostConfig config = config_with(entry);
    // issue_session takes its time in milliseconds while parse_session takes the current time in
    // seconds.
    const std::string token = issue_session(config, SessionUser{"li.wei", Role::Operator}, issued * 1000);
    EXPECT_EQ(parse_session(config, token, NOW).has_value(), c.accepted) << c.name;
  }
}

// With "sessionsValidFrom" (a password change or disable, in milliseconds) the token's own
// issue time in milliseconds decides; tokens of the earlier form without "iat" count as
// issued at the start of their second.
TEST(AccountSession, IssueTimesCompareInMilliseconds) {
  // The token is issued 400 ms into the second that begins 100 seconds before NOW. A valid-from at
  // or before that millisecond accepts it, and one even 1 ms later refuses it.
  const std::int64_t issued_ms = NOW * 1000 - 100000 + 400;
  struct Case {
    const char* name;
    std::int64_t valid_from;
    bool with_iat;
    bool accepted;
  };
  const Case cases[] = {
      {"changed long before", issued_ms - 60000, true, true},
      {"changed at the same millisecond", issued_ms, true, true},
      {"changed one millisecond later", issued_ms + 1, true, false},
      {"changed later in the same second", issued_ms + 300, true, false},
      {"older token, changed in its second", issued_ms + 300, false, false},
      {"older token, changed the second before", issued_ms - 1000, false, true},
  };
  // A token without iat counts as issued at its second's start, 400 ms earlier: valid-from 300 ms
  // after issue lies 700 ms past that start and refuses it, while 1000 ms before issue lies 600 ms
  // into the previous second and accepts it.
  for (const Case& c : cases) {
    Json entry = {{"username", "li.wei"}, {"sessionsValidFrom", c.valid_from}};
    const HostConfig config = config_with(entry);
    std::string token = issue_session(config, SessionUser{"li.wei", Role::Operator}, issued_ms);
    if (!c.with_iat) {
      // Signing a payload directly leaves out iat; exp is the issue second plus
      // SESSION_TTL_SECONDS, so only the missing iat differs from a fresh token.
      token = sign_session(config, Json{{"user", "li.wei"}, {"role", "operator"},
                                        {"exp", issued_ms / 1000 + SESSION_TTL_SECONDS}});
    }
    EXPECT_EQ(parse_session(config, token, NOW).has_value(), c.accepted) << c.name;
  }
}

TEST(AccountSession, DisabledAccountIsRefused) {
  Json entry = {{"username", "li.wei"}, {"role", "operator"}, {"disabled", false}};
  // The disabled flag is read from the configuration at parse time, so the same token is refused
  // once the entry is disabled.
  const std::string token = issue_session(config_with(entry), SessionUser{"li.wei", Role::Operator}, NOW * 1000);
  EXPECT_TRUE(parse_session(config_with(entry), token, NOW).has_value());
  entry["disabled"] = true;
  EXPECT_FALSE(parse_session(config_with(entry), token, NOW).has_value());
}

TEST(UtcTimestamp, ParsesItsOwnForm) {
  // Only the form YYYY-MM-DDTHH:MM:SSZ with two-digit fields is accepted; the loop round-trips
  // utc_timestamp for 0, NOW and a late second.
  EXPECT_EQ(parse_utc_timestamp("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_utc_timestamp("2023-11-14T22:13:20Z"), NOW);
  EXPECT_EQ(parse_utc_timestamp("2024-02-29T12:00:00Z"), 1709208000);
  for (std::int64_t t : {std::int64_t{0}, NOW, std::int64_t{4102444799}}) {
    EXPECT_EQ(parse_utc_timestamp(utc_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(t)))), t);
  }
  // Refused: an empty text, a space instead of T, a missing Z, a day past the month's end, hour
  // 24, a one-digit month and a numeric offset instead of Z.
  for (const char* bad : {"", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-02-30T00:00:00Z",
                          "2023-11-14T24:00:00Z", "2023-1-14T22:13:20Z", "2023-11-14T22:13:20+08:00"}) {
    EXPECT_FALSE(parse_utc_timestamp(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tarnwick
