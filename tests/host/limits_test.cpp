// Unit tables of the host's limits: request text in logs, counted log records, Host header
// names, the page's policy, name folding, the upload shares and the export queue.
#include <gtest/gtest.h>

#include <functional>

#include <filesystem>
#include <fstream>
#include <span>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include "common/utf8.h"
#include "generator/pipeline.h"
#include "store/atomic_file.h"
#include "store/container.h"
#include "tests/host/host_harness.h"
#include "host/auth.h"
#include "host/log_tally.h"
#include "host/upload_budget.h"
#include "host/web_page.h"
#include "library/jobs.h"
#include "store/crypto.h"
#include "store/datastore.h"

namespace tarnwick {
namespace {

TEST(LogText, EscapesAndCuts) {
  struct Case { const char* name; std::string in; std::size_t max; std::string out; };
  const Case cases[] = {
      {"plain", "admin", 200, "admin"},
      {"quote and back-slash", "a\"b\\c", 200, "a\\\"b\\\\c"},
      {"line breaks and tab", "a\r\nb\tc", 200, "a\\r\\nb\\tc"},
      {"other controls", std::string("a\x01") + '\0' + "\x7f", 200, "a\\x01\\x00\\x7f"},
      {"C1 control", "a\xc2\x85", 200, "a\\xc2\\x85"},
      {"invalid byte", "a\xff", 200, "a\\xff"},
      {"Chinese counts by character", "报关单据", 3, "报关单…"},
      {"cut at the limit", std::string(300, 'x'), 200, std::string(200, 'x') + "…"},
      {"exactly the limit", std::string(200, 'x'), 200, std::string(200, 'x')},
      {"an escape is not split", "ab\"", 3, "ab…"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::log_text(c.in, c.max), c.out) << c.name;
}

// same_account_name treats letter case and full-width forms as equal, so "ａｄｍｉｎ" and the
// full-width stop in "li．wei" match their ASCII spelling, while a changed character such as
// "adm1n" or an added one such as "admin2" keeps the names apart.
TEST(FoldName, CaseAndFullWidthFormsDoNotCount) {
  struct Case { const char* a; const char* b; bool same; };
  const Case cases[] = {
      {"admin", "Admin", true},      {"admin", "ADMIN", true},    {"admin", "ａｄｍｉｎ", true},
      {"admin", "Ａｄｍｉｎ", true}, {"li.wei", "li．wei", true}, {"admin", "admin2", false},
      {"admin", "adm1n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_account_name(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// sanitize_filename strips bidi controls and zero-width marks; a name left empty, as with a lone
// U+200B, falls back to "upload.xlsx", and U+2060 is kept.
TEST(SanitizeFilename, DropsInvisibleMarks) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"invoice\u202Excod.xlsx", "invoicexcod.xlsx"},  // right-to-left override
      {"a\u200Bb\u200Cc\u200Dd\uFEFF.xlsx", "abcd.xlsx"},
      {"\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069x.xlsx", "x.xlsx"},
      {"\u200B", "upload.xlsx"},
      {"备案\u2060.xlsx", "备案\u2060.xlsx"},  // word joiner is no bidi or zero-width mark here
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_filename(c.in), c.out) << c.in;
}

// count only tallies a key and reports true for its first call in a minute; admit passes
// INDIVIDUAL_RECORDS_PER_MINUTE records per address and tallies the rest; take returns one summary
// per tallied key of the minutes that have ended.
TEST(LogTally, OneRecordPerAddressAndMinute) {
  using Clock = LogTally::Clock;
  // This is a whole number of minutes from the clock's epoch, so the offsets of up to 59 seconds
  // below stay in the same minute as the test expects.
  const Clock::time_point minute0 = Clock::time_point(std::chrono::minutes(29000000));
  LogTally tally;
  const LogTally::Key throttled{"10.0.0.5", "POST", "/login", ACTION_THROTTLED, false, "too many failed logins"};
  const LogTally::Key failed{"10.0.0.5", "POST", "/login", "auth.login", false, "invalid credentials"};
  // Refusals are only counted; the first of a minute says so.
  EXPECT_TRUE(tally.count(throttled, minute0));
  // Taking i % 60 keeps every call inside minute0; these 999 calls plus the first make the 1000
  // checked later.
  for (int i = 0; i < 999; ++i) EXPECT_FALSE(tally.count(throttled, minute0 + std::chrono::seconds(i % 60)));
  // Each address writes a few records of its own per minute; the rest are counted.
  int own = 0;
  // admit returns a bool, so the sum counts how many of the 20 attempts were let through as
  // records of their own.
  for (int i = 0; i < 20; ++i) own += tally.admit(failed, minute0 + std::chrono::seconds(30));
  EXPECT_EQ(own, static_cast<int>(LogTally::INDIVIDUAL_RECORDS_PER_MINUTE));
  EXPECT_TRUE(tally.admit(LogTally::Key{"10.0.0.6", "POST", "/login", "auth.login", false, "x"}, minute0));
  // Nothing is taken before its minute ends; then one summary per key.
  EXPECT_TRUE(tally.take(minute0 + std::chrono::seconds(59)).empty());
  // This call falls into the next minute, so it is again the first of its minute; take below
  // leaves that newer count alone.
  EXPECT_EQ(tally.count(throttled, minute0 + std::chrono::minutes(1)), true);  // a new minute
  auto ended = tally.take(minute0 + std::chrono::minutes(1));
  ASSERT_EQ(ended.size(), 2u);
  std::map<std::string, std::size_t> counts;
  for (const auto& s : ended) counts[s.key.action] = s.count;
  EXPECT_EQ(counts[ACTION_THROTTLED], 1000u);
  EXPECT_EQ(counts["auth.login"], 20u - LogTally::INDIVIDUAL_RECORDS_PER_MINUTE);
  // The share comes back with the next minute.
  EXPECT_TRUE(tally.admit(failed, minute0 + std::chrono::minutes(1)));
  // record_of turns a summary into an ordinary log record with no actor and the tally under
  // result.count.
  const Json record = LogTally::record_of(ended.front()).to_json("2025-01-01T00:00:00Z");
  EXPECT_EQ(record["actor"], "anonymous");
  EXPECT_EQ(record["request"]["ip"], "10.0.0.5");
  EXPECT_TRUE(record["result"].contains("count"));
  // With all set, minutes that have not ended are taken too; the only tally left is the throttled
  // call of the newer minute, since the admit just before it was let through.
  EXPECT_EQ(tally.take(minute0, /*all=*/true).size(), 1u);  // the count of the newer minute
}

// Allowed are IP literals (four decimal parts of at most 255, IPv6 only in brackets), localhost
// with an optional trailing dot, and the machine and configured names in any case, each with an
// optional all-digit port. Suffix tricks, hex parts, a bare colon and extra colons are refused.
TEST(HostHeader, OwnNamesOnly) {
  const std::vector<std::string> machine = {"Office-PC", "office-pc.corp.example"};
  const std::vector<std::string> allowed = {"tarnwick.lan", "Reports.Example"};
  struct Case { const char* host; bool allowed; };
  const Case cases[] = {
      {"127.0.0.1", true},          {"127.0.0.1:5320", true},     {"192.168.1.20:5320", true},
      {"[::1]:5320", true},         {"[fe80::1]", true},          {"localhost", true},
      {"LOCALHOST:5320", true},     {"localhost.", true},         {"office-pc", true},
      {"OFFICE-PC:5320", true},     {"office-pc.corp.example", true}, {"tarnwick.lan:80", true},
      {"reports.example", true},    {"evil.example", false},      {"office-pc.evil.example", false},
      {"127.0.0.1.nip.io", false},  {"", false},                  {"127.0.0.1:", false},
      {"127.0.0.1:53x0", false},    {"::1", false},               {"[::1", false},
      {"1.2.3", false},             {"localhost:5320:1", false},  {"local host", false},
      {"0x7f.0.0.1", false},        {"256.1.1.1", false},         {"10.0.0.255:5320", true},
  };
  for (const auto& c : cases) EXPECT_EQ(host_header_allowed(c.host, machine, allowed), c.allowed) << c.host;
}

// Only loopback forms count as local, the whole 127.x.x.x range included; configured names such as
// tarnwick.lan and outside addresses do not.
TEST(HostHeader, SetupNeedsALoopbackOrOwnAddress) {
  struct Case { const char* host; bool local; };
  const Case cases[] = {{"localhost:5320", true}, {"127.0.0.1", true}, {"127.8.9.10:1", true},
                        {"[::1]:5320", true},     {"8.8.8.8", false},  {"evil.example", false},
                        {"tarnwick.lan", false}};
  for (const auto& c : cases) EXPECT_EQ(is_local_host_header(c.host), c.local) << c.host;
}

// content_security_policy hashes the text between the inline script and style tags and lists each
// hash as the only source of its directive.
TEST(PagePolicy, AllowsTheOwnInlineCodeByHash) {
  const std::string page = "<html><style>body{}</style><script>go()</script></html>";
  auto source = [](std::string_view text) {
    std::string digest = b64_encode(sha256(text));
    // The '-' and '_' of b64_encode's output are mapped back to '+' and '/', the alphabet of CSP
    // hash sources.
    for (char& c : digest) c = c == '-' ? '+' : c == '_' ? '/' : c;
    return "'sha256-" + digest + "'";
  };
  const std::string policy = content_security_policy(page);
  EXPECT_NE(policy.find("script-src " + source("go()") + ";"), std::string::npos) << policy;
  EXPECT_NE(policy.find("style-src " + source("body{}") + ";"), std::string::npos) << policy;
  for (const char* part : {"default-src 'self'", "connect-src 'self'", "frame-ancestors 'none'"})
    EXPECT_NE(policy.find(part), std::string::npos) << part;
  // The embedded page has exactly one of each, and the policy names them.
  const std::string own = web_page_policy();
  // This text would appear if script-src had fallen back to 'none' ahead of style-src, which would
  // mean the embedded page's script went unlisted.
  EXPECT_EQ(own.find("'none'; style-src"), std::string::npos) << own;
  EXPECT_NE(own.find("script-src 'sha256-"), std::string::npos) << own;
  EXPECT_NE(own.find("style-src 'sha256-"), std::string::npos) << own;
}

// With a budget of 100, one account may hold at most 50: li.wei's 30 + 20 fill its share, and
// wang.fang's 50 then fill the budget.
TEST(UploadBudget, OneAccountHoldsAtMostHalf) {
  UploadBudget budget(100);
  // The refusal reason is written only through the optional pointer and only when a reservation is
  // refused.
  UploadBudget::Refusal why{};
  auto a1 = budget.reserve(30, "li.wei");
  auto a2 = budget.reserve(20, "li.wei");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(budget.reserve(1, "li.wei", &why));
  EXPECT_EQ(why, UploadBudget::Refusal::account_share_used);
  // A colleague still gets the other half, and no more than that.
  auto b = budget.reserve(50, "wang.fang");
  ASSERT_TRUE(b);
  EXPECT_FALSE(budget.reserve(1, "third", &why));
  EXPECT_EQ(why, UploadBudget::Refusal::budget_full);
  // Resetting a reservation hands its 30 back, so li.wei is again below its share.
  a1.reset();
  EXPECT_TRUE(budget.reserve(30, "li.wei"));
}

// An account may hold at most three waiting places, and the queue at most ten in all.
TEST(ExportQueue, ThreeWaitingPerAccountTenInAll) {
  ExportQueue queue;
  std::vector<std::shared_ptr<ExportQueue::Place>> places;
  for (int i = 0; i < 3; ++i) places.push_back(queue.enter("li.wei"));
  for (const auto& p : places) ASSERT_TRUE(p);
  EXPECT_FALSE(queue.enter("li.wei"));
  // A place left when the export reaches the generator frees it, once.
  places[0]->leave();
  // The second leave is a no-op: waiting drops from 3 to 2, not to 1.
  places[0]->leave();
  EXPECT_EQ(queue.waiting(), 2u);
  places[0] = queue.enter("li.wei");
  ASSERT_TRUE(places[0]);
  for (int i = 0; i < 7; ++i) {
    // i % 3 spreads the seven places as 3, 2 and 2, so no account goes past its three and the
    // total reaches exactly ten.
    places.push_back(queue.enter("user" + std::to_string(i % 3)));
    ASSERT_TRUE(places.back()) << i;
  }
  EXPECT_EQ(queue.waiting(), 10u);
  EXPECT_FALSE(queue.enter("newcomer"));
  // Dropping the last shared_ptr gives the place back without a call to leave, as the next enter
  // shows.
  places.pop_back();  // an export that ends gives its place back
  EXPECT_TRUE(queue.enter("newcomer"));
}

#ifndef _WIN32
// A write that fails part-way (here at a file-size limit, as at a full disk) leaves no partial
// file, and the draft of an export is owner-only as every file of the host (umask 077) is,
// whatever the permissions of the template.
TEST(Files, NoPartialFilesAndOwnerOnlyDrafts) {
  harness::TempDir dir;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending the
  // test process.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // A 4096-byte limit makes each 20000-byte write fail part-way.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string plain(20000, 'p');
  const std::string key(32, '\x07');
  struct Case { const char* name; std::function<void(const std::filesystem::path&)> write; };
  const Case cases[] = {
      {"whole file", [&](const auto& p) { write_whole_file(p, plain); }},
      {"container", [&](const auto& p) { write_encrypted_in_place(p, std::span<char>(plain), key, Json::object()); }},
  };
  for (const auto& c : cases) {
    const auto target = dir.path() / (std::string(c.name) + ".bin");
    // Each writer must throw and leave no file at the target, not even a truncated one.
    EXPECT_ANY_THROW(c.write(target)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(target)) << c.name;
  }
  // The limit and the signal handler are restored before the template is written, so the second
  // half runs without them.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);

  const auto template_path = dir.path() / "template.xlsx";
  std::ofstream(template_path) << "template bytes";
  std::filesystem::permissions(template_path, std::filesystem::perms(0644));
  // The host's umask is set here so the draft's mode shows that the template's 0644 is not carried
  // over.
  const mode_t mask = ::umask(077);
  const auto draft = gen::convert_template_to_xlsx(template_path, dir.path() / "out" / "draft.xlsx");
  ::umask(mask);
  // Only the permission bits are compared, masked with perms::all.
  EXPECT_EQ(std::filesystem::status(draft).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
  EXPECT_EQ(harness::read_file(draft), "template bytes");
}
#endif

}  // namespace
}  // namespace tarnwick
