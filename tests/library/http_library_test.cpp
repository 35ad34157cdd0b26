// The library, source, export, history and download endpoints of the built host program,
// over real HTTP on 127.0.0.1 with a temporary configuration and data directory.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "store/atomic_file.h"
#include "xlsx/package.h"
#include "store/container.h"
#include "store/datastore.h"
#include "library/history.h"
#include "library/uploads.h"
#include "tests/host/host_harness.h"
#include "tools/fixtures/sources.h"

namespace tarnwick {
namespace {

using harness::HostProcess;
using harness::HttpResponse;
using harness::Request;

// The administrator password on every host; the trickle test reuses it for the second account.
const std::string PASSWORD = "correct horse 42";
// Shared by the multipart bodies and every Content-Type header, including the hand-written heads
// of HeldUpload and Trickle.
const std::string BOUNDARY = "----TarnwickTestBoundary7MA4YWxk";

// A filename, even an empty one, makes a file part. nullopt makes a plain field such as a library
// file id.
struct Field {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
};

// Builds the same layout a browser form uses. The filename is sent exactly as given, with path
// separators and bytes that are not UTF-8, so the tests see how the host handles names.
std::string multipart(const std::vector<Field>& fields) {
  std::string body;
  for (const auto& f : fields) {
    body += "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
    if (f.filename) body += "; filename=\"" + *f.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + f.data + "\r\n";
  }
  return body + "--" + BOUNDARY + "--\r\n";
}

// An upload whose body is sent in two steps: the head and the first bytes at once, the rest
// (or the end of sending) when the test says.
class HeldUpload {
 public:
  // Bytes sent together with the head; the rest is held back. The cut-off error in the budget test
  // quotes this count as the bytes received.
  static constexpr std::size_t FIRST_BYTES = 1000;

  // Connects in blocking mode and writes the head, whose Content-Length is the whole body, plus
  // the first 1000 bytes. It keeps the remainder and then makes the socket non-blocking, so
  // answered() can poll without waiting.
  HeldUpload(int port, const std::string& cookie, const std::string& body) : socket_(io_) {
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                   static_cast<unsigned short>(port)));
    const std::string head = "POST /source/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: customs_session=" +
                             cookie + "\r\nContent-Type: multipart/form-data; boundary=" + BOUNDARY +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    boost::asio::write(socket_, boost::asio::buffer(head + body.substr(0, FIRST_BYTES)));
    rest_ = body.substr(FIRST_BYTES);
    socket_.non_blocking(true);
  }
  // A blocking write, so the call returns only after all of rest_ has been sent. Non-blocking mode
  // is then restored for polling.
  void send_rest() {
    socket_.non_blocking(false);
    boost::asio::write(socket_, boost::asio::buffer(rest_));
    socket_.non_blocking(true);
  }
  // Half-closes the connection. The server sees the body end before Content-Length bytes arrived,
  // while this side can still read the answer.
  void stop_sending() { socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }
  // Whether the server has answered and closed its side; reads what has arrived.
  bool answered() {
    // Reads everything available into received_ before looking at the error. would_block means the
    // server is still silent and open, so the result is false; any other error, end of stream
    // included, means it closed, so the result is true.
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
      received_.append(buf, n);
      if (ec == boost::asio::error::would_block) return false;
      if (ec) return true;
    }
  }
  // Waits up to ten seconds for the answer.
  HttpResponse response() {
    // 500 polls of 20 ms. If the server never closes, whatever has arrived is parsed anyway.
    for (int i = 0; i < 500 && !answered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return harness::parse_response(received_);
  }

 private:
  // Declared before socket_, which is constructed from it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  // The part of the body not yet sent.
  std::string rest_;
  // All response bytes read so far, across every call of answered().
  std::string received_;
};

// Every record of the operation log in file order, one JSON object per line; tests filter by
// action themselves.
std::vector<Json> read_log(const fs::path& data_dir) {
  std::vector<Json> records;
  std::ifstream in(data_dir / "audit" / "operation-log.jsonl");
  std::string line;
  while (std::getline(in, line)) records.push_back(json_parse(line));
  return records;
}

class LibraryHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six-item sample workbooks are written before each test. The host is not started here, so
    // each test can pass its own environment to start().
    workbooks_ = fixtures::write_sources(dir_.path() / "sources", fixtures::sample_items(6));
  }
  // Starts the host, configures it with PASSWORD and the data directory, and logs in as admin;
  // every request helper below uses the cookie set here. An ASSERT in this helper returns only
  // from start, not from the test.
  void start(HostProcess::Options options = {}) {
    host_ = std::make_unique<HostProcess>(dir_.path(), std::move(options));
    Request setup{.method = "POST", .target = "/setup/init",
                  .body = json_compact(Json{{"password", PASSWORD}, {"dataDir", harness::host_path(data_dir())}})};
    ASSERT_EQ(harness::http(port(), setup).status, 200);
    auto login = harness::post_json(port(), "/login", Json{{"username", "admin"}, {"password", PASSWORD}});
    ASSERT_EQ(login.status, 200) << login.body;
    cookie_ = harness::session_token(login);
  }
  int port() const { return host_->port(); }
  fs::path data_dir() const { return dir_.path() / "data"; }
  // Parses the host's configuration file into a HostConfig. Tests use it for the encryption key
  // and to call library functions on the data directory directly.
  HostConfig config() const { return *HostConfig::from_json(json_parse(read_whole_file(host_->config_file()))); }

  // length replaces the Content-Length the request would carry, so a test can declare a size its
  // body does not have. type replaces the Content-Type.
  HttpResponse upload(const std::string& body, std::optional<std::string> length = std::nullopt,
                      const std::string& type = "multipart/form-data; boundary=" + BOUNDARY) {
    Request r{.method = "POST", .target = "/source/upload", .body = body,
              .headers = {{"Content-Type", type}}, .content_length = std::move(length), .cookie = cookie_};
    return harness::http(port(), r);
  }
  // The record's file name carries a Windows folder path, which the stored original name must
  // drop.
  std::vector<Field> three_files() const {
    return {{"merge", read_whole_file(workbooks_.merge), "合并.xlsx"},
            {"record", read_whole_file(workbooks_.record), "C:\\Users\\a\\备案.xlsx"},
            {"purchase", read_whole_file(workbooks_.purchase), "采购.xlsx"}};
  }
  HttpResponse get(const std::string& target) { return harness::get(port(), target, cookie_); }
  HttpResponse post(const std::string& target, const Json& body) {
    return harness::post_json(port(), target, body, cookie_);
  }
  // Polls the job until it is no longer queued or running.
  Json wait_job(const std::string& job_id) {
    // 600 rounds of 100 ms, about a minute. The final record is returned, or null after a
    // non-fatal failure.
    for (int i = 0; i < 600; ++i) {
      auto r = get("/generate/status/" + job_id);
      EXPECT_EQ(r.status, 200) << r.body;
      Json rec = r.json();
      if (rec["status"] == "completed" || rec["status"] == "failed") return rec;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "job did not finish";
    return nullptr;
  }
  // An empty body starts the default template. The job id is returned, or an empty string if the
  // answer gave none.
  std::string start_job(const Json& body = Json::object()) {
    auto r = post("/generate/start", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("jobId", "");
  }

  harness::TempDir dir_;
  fixtures::SourcePaths workbooks_;
  std::unique_ptr<HostProcess> host_;
  std::string cookie_;
};

TEST_F(LibraryHttpTest, SourceSaveDedupeSelectionAndRefusals) {
  // A per-upload limit of 1 MiB, 1048576 bytes, which the too-large case exceeds by exactly one.
  start({.env = {{"TARNWICK_MAX_UPLOAD_MB", "1"}}});
  auto noauth = harness::get(port(), "/api/uploads");
  EXPECT_EQ(noauth.status, 401);
  // Before any upload the current source is present and null.
  EXPECT_EQ(get("/api/source").json(), Json::parse(R"({"ok": true, "source": null})"));

  auto first = upload(multipart(three_files()));
  ASSERT_EQ(first.status, 200) << first.body;
  Json saved = first.json();
  // Only the base name of the record file is kept, without its folder path.
  EXPECT_EQ(saved["source"]["files"]["record"]["originalName"], "备案.xlsx");
  EXPECT_EQ(saved["library"]["items"].size(), 3u);
  std::string record_id = saved["source"]["files"]["record"]["libraryFileId"];
  std::string purchase_id = saved["source"]["files"]["purchase"]["libraryFileId"];
  std::string merge_id = saved["source"]["files"]["merge"]["libraryFileId"];

  auto again = upload(multipart(three_files()));  // same bytes: deduped, new source record
  ASSERT_EQ(again.status, 200);
  EXPECT_NE(again.json()["source"]["sourceId"], saved["source"]["sourceId"]);
  EXPECT_EQ(again.json()["library"]["items"].size(), 3u);

  // An empty merge file part sits beside mergeFileId, and the purchase id has spaces around it.
  // For the 200 answer, the empty part must count as not uploaded and the id must be trimmed.
  auto selected = upload(multipart({{"merge", "", ""}, {"mergeFileId", merge_id, std::nullopt},
                                    {"recordFileId", record_id, std::nullopt},
                                    {"purchaseFileId", " " + purchase_id + " ", std::nullopt}}));
  ASSERT_EQ(selected.status, 200) << selected.body;
  const Json current = get("/api/source").json()["source"];
  EXPECT_EQ(current, selected.json()["source"]);

  // Refusals: each gets its answer and the current source stays.
  auto no_length = harness::send_raw(port(), "POST /source/upload HTTP/1.0\r\nCookie: customs_session=" + cookie_ +
                                                 "\r\n\r\n");
  // An HTTP/1.0 request with neither Content-Length nor body counts as an empty upload.
  EXPECT_EQ(no_length.json(), Json::parse(R"({"ok": false, "error": "未收到上传内容"})"));
  EXPECT_EQ(no_length.status, 400);
  // Too large: decided from the header alone; no body is sent at all.
  auto too_large = harness::send_raw(port(), "POST /source/upload HTTP/1.0\r\nCookie: customs_session=" + cookie_ +
                                                 "\r\nContent-Length: 1048577\r\n\r\n");
  // 1048577 is 1048576 + 1, the smallest length over the limit.
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.json(), Json::parse(R"({"ok": false, "error": "上传大小超过 1 MB"})"));

  struct Refusal { const char* what; std::string body; std::string type; std::string error; };
  // In order: a Content-Type without a boundary parameter, a body stopped at 3000 bytes mid-part,
  // a part header of over 20000 bytes, a wrong-kind selection, a missing record, an id leaving the
  // uploads folder, and a file name that is not .xlsx once its path is dropped.
  const Refusal refusals[] = {
      {"no boundary", multipart(three_files()).substr(0, 1000), "multipart/form-data", "上传内容格式不正确，请重新上传"},
      {"truncated part", multipart(three_files()).substr(0, 3000), "", "上传内容格式不正确，请重新上传"},
      {"oversized part header",
       "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"merge\"\r\nX: " + std::string(20000, 'h') +
           "\r\n\r\nx\r\n--" + BOUNDARY + "--",
       "", "上传内容格式不正确，请重新上传"},
      {"wrong kind selected", multipart({{"mergeFileId", merge_id, std::nullopt}, {"recordFileId", purchase_id, std::nullopt}}),
       "", "2.备案总表选择了错误类型的已上传文件"},
      {"nothing for record", multipart({{"mergeFileId", merge_id, std::nullopt}}), "", "请选择或上传：2.备案总表"},
      {"selection leaving its folder", multipart({{"mergeFileId", "../../sources/current", std::nullopt}}), "",
       "invalid upload file id"},
      {"not a workbook name", multipart({{"merge", "x", "../../evil.sh"}}), "", "1.合并汇总单需上传 .xlsx：evil.sh"},
  };
  for (const auto& r : refusals) {
    // An empty type means the default multipart type with BOUNDARY.
    auto answer = r.type.empty() ? upload(r.body) : upload(r.body, std::nullopt, r.type);
    EXPECT_EQ(answer.status, 400) << r.what;
    Json body = answer.json();
    EXPECT_EQ(body["error"], r.error) << r.what;
    ASSERT_TRUE(body.contains("sourceId")) << r.what;
    // The first three keys must be ok, sourceId and error in that order, so even a refused upload
    // reports the source id it was given.
    EXPECT_EQ(std::vector<std::string>({"ok", "sourceId", "error"}),
              std::vector<std::string>({body.begin().key(), std::next(body.begin()).key(), std::next(body.begin(), 2).key()}));
    // A failed upload leaves nothing of its own: the reason goes to the error output.
    EXPECT_FALSE(fs::exists(data_dir() / "sources" / body["sourceId"].get<std::string>())) << r.what;
  }
  // Only the truncated case's technical reason is looked for in the host's error output.
  EXPECT_NE(host_->stderr_text().find("malformed multipart body: truncated part"), std::string::npos);
  // After all the refusals, the current source is still the one selected above.
  EXPECT_EQ(get("/api/source").json()["source"], current);
  // An upload named with a path and reserved characters is stored under its cleaned name.
  // (Another merge summary: new to the library.)
  const fixtures::SourcePaths other = fixtures::write_sources(dir_.path() / "other", fixtures::sample_items(4));
  // The name carries a Windows-style relative path and the characters | and ?. Only its last path
  // part is kept, with each of those characters replaced by an underscore: a_b_.xlsx.
  auto named = upload(multipart({{"merge", read_whole_file(other.merge), "..\\..\\a|b?.xlsx"},
                                 {"recordFileId", record_id, std::nullopt},
                                 {"purchaseFileId", purchase_id, std::nullopt}}));
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.json()["source"]["files"]["merge"]["originalName"], "a_b_.xlsx");
  auto listing = get("/api/uploads").json();
  // Four entries: the three first files, which the later uploads deduplicated, plus this new merge
  // summary.
  EXPECT_EQ(listing["items"].size(), 4u);
  std::vector<std::string> merge_names;
  for (const auto& item : listing["byKind"]["merge"]) merge_names.push_back(item["originalName"]);
  EXPECT_EQ(merge_names.size(), 2u);
  EXPECT_NE(std::find(merge_names.begin(), merge_names.end(), "a_b_.xlsx"), merge_names.end());

  // Operation-log records of the actions.
  std::vector<Json> uploads;
  for (const auto& rec : read_log(data_dir()))
    if (rec["action"] == "source.upload") uploads.push_back(rec);
  // At least six upload records: the three accepted uploads, the empty one, the too-large one and
  // the refusals.
  ASSERT_GE(uploads.size(), 6u);
  // totalBytes of the first upload is the sum of the three stored sizes. The comparison is of
  // compact text, so key order is fixed too.
  EXPECT_EQ(json_compact(uploads[0]["result"]),
            json_compact(Json{{"success", true}, {"fileCount", 3}, {"totalBytes", saved["source"]["files"]["merge"]["size"].get<int>() +
                                                                                     saved["source"]["files"]["record"]["size"].get<int>() +
                                                                                     saved["source"]["files"]["purchase"]["size"].get<int>()},
                              {"uploadedFileCount", 3}, {"dedupedFileCount", 0}, {"selectedFileCount", 0},
                              {"storage", "encrypted-library"}}));
  EXPECT_EQ(uploads[0]["details"]["files"]["merge"]["action"], "uploaded");
  // The second upload deduplicated all three files; the third selected all three by id.
  EXPECT_EQ(uploads[1]["result"]["dedupedFileCount"], 3);
  EXPECT_EQ(uploads[2]["result"]["selectedFileCount"], 3);
  // Records 3 and 4 are the empty and too-large requests. Record 5 is the first refusal of the
  // table, logged with its source id as target.
  EXPECT_EQ(uploads[3]["result"], Json::parse(R"({"success": false, "error": "empty upload"})"));
  EXPECT_EQ(uploads[4]["result"], Json::parse(R"({"success": false, "error": "upload too large", "bytes": 1048577})"));
  EXPECT_EQ(uploads[5]["result"]["success"], false);
  EXPECT_TRUE(uploads[5]["target"].contains("sourceId"));
  EXPECT_EQ(uploads[0]["request"]["path"], "/source/upload");
  EXPECT_EQ(uploads[0]["actor"], "admin");
}

TEST_F(LibraryHttpTest, ExportProgressHistoryAndDownload) {
  start();
  auto none = post("/generate/start", Json::object());
  // Without a saved source, an export cannot start.
  EXPECT_EQ(none.json(), Json::parse(R"({"ok": false, "error": "请先上传并保存共享数据源"})"));
  ASSERT_EQ(upload(multipart(three_files())).status, 200);
  auto unknown = post("/generate/start", Json{{"templateId", "nope"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json()["error"], "未知导出模板：nope");
  // An unknown template is refused before any job folder is made.
  EXPECT_TRUE(fs::is_empty(data_dir() / "jobs"));

  // A template id of only spaces counts as none, so the default template runs.
  auto started = post("/generate/start", Json{{"templateId", "  "}});
  ASSERT_EQ(started.status, 200) << started.body;
  Json answer = started.json();
  std::string job_id = answer["jobId"];
  // The start answer is compared whole: queued at progress 2, with its status URL.
  EXPECT_EQ(answer, Json({{"ok", true}, {"jobId", job_id}, {"status", "queued"}, {"progress", 2},
                          {"message", "已创建导出任务"}, {"statusUrl", "/generate/status/" + job_id}}));
  Json done = wait_job(job_id);
  ASSERT_EQ(done["status"], "completed") << done.dump();
  fs::path job_dir = data_dir() / "jobs" / job_id;
  Json result = json_parse(read_whole_file(job_dir / "result.json"));
  EXPECT_EQ(done["result"], result);
  EXPECT_EQ(done["progress"], 100);
  EXPECT_EQ(done["message"], "生成完成");
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  // The keys of result.json are checked in order, because the status answer embeds the file as it
  // is.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "outputPath", "outputName", "template", "populate", "validation",
                                            "jobId", "downloadUrl", "source", "storage", "createdBy",
                                            "generatedAt", "durationSeconds"}));
  // The output lies encrypted under a fixed name in the job's outputs folder; the path is given in
  // the host's form.
  EXPECT_EQ(result["outputPath"], harness::host_path(job_dir / "outputs" / "generated-output.enc"));
  Json inputs = json_parse(read_whole_file(job_dir / "inputs.json"));
  EXPECT_EQ(inputs["template"]["id"], result["template"]["id"]);  // the default template
  EXPECT_TRUE(inputs.contains("createdAt"));

  // History and download.
  auto history = get("/api/history").json();
  ASSERT_EQ(history["items"].size(), 1u);
  EXPECT_EQ(history["items"][0]["downloadUrl"], result["downloadUrl"]);
  EXPECT_EQ(history["items"][0]["createdBy"], "admin");
  std::string name = result["outputName"];
  auto download = get(result["downloadUrl"].get<std::string>());
  ASSERT_EQ(download.status, 200);
  // The download must equal the container decrypted with the key from the host configuration, so
  // the host decrypts before sending.
  auto opened = decrypt_bytes(read_whole_file(job_dir / "outputs" / "generated-output.enc"), encryption_key(config()));
  EXPECT_EQ(download.body, opened.plaintext);
  EXPECT_EQ(download.body.substr(0, 2), "PK");
  EXPECT_EQ(download.header("Content-Disposition").value_or(""), content_disposition(name));
  EXPECT_EQ(download.header("Content-Type").value_or(""),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(download.header("Cache-Control").value_or(""), "no-store");
  // The file name after the job id is ignored. Any name serves the job's output, with the
  // Content-Disposition of its real name.
  auto other_name = get("/outputs/" + job_id + "/other.xlsx");
  EXPECT_EQ(other_name.body, opened.plaintext);
  EXPECT_EQ(other_name.header("Content-Disposition").value_or(""), content_disposition(name));

  // Path and id edge cases.
  struct Case { std::string target; int status; std::string error; };
  // An empty or extra segment gives 404. ".." and an id with a six-digit first part give 403. A
  // well-formed id without a job gives 404. %2E%2E is decoded before the path check and refused
  // like "..".
  const Case cases[] = {
      {"/generate/status/", 404, "not found"},
      {"/generate/status/" + job_id + "/x", 404, "not found"},
      {"/generate/status/..", 403, "invalid job id"},
      {"/generate/status/202512-010507-0a1b2c3d", 403, "invalid job id"},
      {"/generate/status/20200101-000000-0a1b2c3d", 404, "未找到导出任务"},
      {"/outputs/" + job_id, 404, "not found"},
      {"/outputs/../x", 403, "invalid path"},
      {"/outputs/%2E%2E/x", 403, "invalid path"},
      {"/outputs/20200101-000000-0a1b2c3d/x.xlsx", 404, "file not found"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.json()["error"], c.error) << c.target;
  }

  // The synchronous export: result without times, listed, status made from result.json.
  auto sync = post("/generate", Json::object());
  ASSERT_EQ(sync.status, 200) << sync.body;
  Json sync_result = sync.json();
  EXPECT_FALSE(sync_result.contains("generatedAt"));
  EXPECT_FALSE(sync_result.contains("durationSeconds"));
  std::string sync_id = sync_result["jobId"];
  // The synchronous export writes no progress.json, yet its status is still answered, as
  // completed, from result.json.
  EXPECT_FALSE(fs::exists(data_dir() / "jobs" / sync_id / "progress.json"));
  Json sync_status = get("/generate/status/" + sync_id).json();
  EXPECT_EQ(sync_status["status"], "completed");
  EXPECT_EQ(sync_status["result"], sync_result);
  EXPECT_EQ(get("/api/history").json()["items"].size(), 2u);

  // Log records of the export actions.
  std::map<std::string, std::vector<Json>> by_action;
  for (const auto& rec : read_log(data_dir())) by_action[rec["action"]].push_back(rec);
  // Three start records: the missing-source refusal, the unknown template and the queued job. The
  // synchronous export is logged only under output.generate.
  ASSERT_EQ(by_action["output.generate.start"].size(), 3u);
  EXPECT_EQ(by_action["output.generate.start"][0]["result"]["error"], "missing source");
  EXPECT_EQ(by_action["output.generate.start"][1]["details"], Json({{"templateId", "nope"}}));
  EXPECT_EQ(by_action["output.generate.start"][2]["result"]["status"], "queued");
  // Two generate records: the queued job's, which has a duration, and the synchronous one's, which
  // has none.
  ASSERT_EQ(by_action["output.generate"].size(), 2u);
  Json job_log = by_action["output.generate"][0];
  EXPECT_EQ(job_log["target"], Json({{"sourceId", result["source"]["sourceId"]}, {"jobId", job_id}}));
  EXPECT_EQ(job_log["request"]["path"], "/generate/start");
  EXPECT_TRUE(job_log["result"].contains("durationSeconds"));
  EXPECT_EQ(job_log["details"]["validation"], result["validation"]);
  EXPECT_FALSE(by_action["output.generate"][1]["result"].contains("durationSeconds"));
  // The download and the one under another file name, both logged with the real output name.
  ASSERT_EQ(by_action["output.download"].size(), 2u);
  EXPECT_EQ(by_action["output.download"][0]["target"], Json({{"jobId", job_id}, {"file", name}}));
  EXPECT_EQ(by_action["output.download"][0]["result"]["bytes"], opened.plaintext.size());
  // Matches the two history reads made before this point.
  EXPECT_EQ(by_action["output.history.list"].size(), 2u);

  // A tampered output is not served (500 with what to do) and nothing stored changes.
  fs::path container = job_dir / "outputs" / "generated-output.enc";
  std::string bytes = read_whole_file(container);
  // Flips one bit 20 bytes before the end of the container; decryption must then fail.
  bytes[bytes.size() - 20] ^= 0x01;
  write_whole_file(container, bytes);
  auto count_downloads = [&] {
    int n = 0;
    for (const auto& rec : read_log(data_dir())) n += rec["action"] == "output.download";
    return n;
  };
  const int downloads = count_downloads();
  auto tampered = get(result["downloadUrl"].get<std::string>());
  EXPECT_EQ(tampered.status, 500);
  EXPECT_EQ(tampered.json()["error"], "导出文件无法解密（文件已损坏或密钥不符），请重新导出");
  EXPECT_EQ(read_whole_file(container), bytes);
  // The failed download adds no log record and leaves the history unchanged.
  EXPECT_EQ(count_downloads(), downloads);  // no record of a download
  EXPECT_EQ(get("/api/history").json()["items"].size(), 2u);
}

TEST_F(LibraryHttpTest, FailedExportsKeepTheirPercentage) {
  start();
  // A record "workbook" that is no workbook (uploads refuse such files, so it is put into the
  // library directly): the generator fails at 38 %, naming the file as uploaded.
  ASSERT_EQ(upload(multipart(three_files())).status, 200);
  std::string not_a_package = "this is not a zip package";
  // Writes a library entry directly through the library function, using the running host's
  // configuration. It returns the entry and the action taken, and the entry's file_id is then
  // selected in an upload.
  auto [broken, action] = save_library_file_bytes(config(), "record", "备案 3月.xlsx", not_a_package, "admin");
  auto files = three_files();
  // merge and purchase are uploaded as files, while record is selected by the broken entry's id.
  ASSERT_EQ(upload(multipart({files[0], {"recordFileId", broken.file_id, std::nullopt}, files[2]})).status, 200);
  std::string job_id = start_job();
  Json failed = wait_job(job_id);
  EXPECT_EQ(failed["status"], "failed");
  // The job stops at progress 38, yet the status answer is ok: the request succeeded, the job did
  // not.
  EXPECT_EQ(failed["progress"], 38);
  EXPECT_EQ(failed["ok"], true);
  std::string error = failed["error"];
  EXPECT_EQ(error, "2.备案总表「备案 3月.xlsx」不是有效的 Excel 文件");
  EXPECT_EQ(failed["message"], "生成失败：" + error);
  fs::path job_dir = data_dir() / "jobs" / job_id;
  // The technical text, with its temporary path, is kept for diagnosis only.
  EXPECT_NE(read_whole_file(job_dir / "error.log").find("detail: "), std::string::npos);
  // No result.json is written, so the failed job never appears in the history.
  EXPECT_FALSE(fs::exists(job_dir / "result.json"));
  EXPECT_TRUE(get("/api/history").json()["items"].empty());
  // The synchronous export fails with 400 and reports a job id, but no status exists for that id.
  auto sync = post("/generate", Json::object());
  EXPECT_EQ(sync.status, 400);
  EXPECT_TRUE(sync.json().contains("jobId"));
  EXPECT_EQ(get("/generate/status/" + sync.json()["jobId"].get<std::string>()).status, 404);

  // A source whose merge entry names a library entry of kind record fails at 14 %.
  ASSERT_EQ(upload(multipart(three_files())).status, 200);
  // current.json names the source in use. Its manifest is edited so the merge slot points at the
  // record entry.
  Json pointer = json_parse(read_whole_file(data_dir() / "sources" / "current.json"));
  fs::path manifest_file = data_dir() / "sources" / pointer["sourceId"].get<std::string>() / "manifest.json";
  Json manifest = json_parse(read_whole_file(manifest_file));
  manifest["files"]["merge"]["libraryFileId"] = manifest["files"]["record"]["libraryFileId"];
  write_json_file(manifest_file, manifest);
  Json mismatch = wait_job(start_job());
  // This mismatch is found at 14, before the workbook check that failed at 38 above.
  EXPECT_EQ(mismatch["progress"], 14);
  EXPECT_EQ(mismatch["error"], "已上传文件类型不匹配：merge");
  // The failure is logged with the template.
  Json last = read_log(data_dir()).back();
  EXPECT_EQ(last["action"], "output.generate");
  EXPECT_EQ(last["result"], Json({{"success", false}, {"error", "已上传文件类型不匹配：merge"}}));
  EXPECT_TRUE(last["details"]["template"].contains("label"));
  // No temporary folders of these jobs are left behind.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_EQ(entry.path().filename().string().find("customs-" + job_id), std::string::npos);
}

// A source that inflates far beyond its size (here one shared string of 70 MB, some 70 KB in
// the file) fails the export with the file's label and upload name, before it is inflated.
TEST_F(LibraryHttpTest, ExportsRefuseSourcesThatInflateTooFar) {
  start();
  std::string table;
  const fs::path bomb = dir_.path() / "bomb.xlsx";
  {
    // The record workbook is reopened, and its shared strings gain one entry of 70u << 20 =
    // 73400320 'x' characters. write_package writes a copy with that part replaced.
    xlsx::Package record(workbooks_.record);
    table = record.read("xl/sharedStrings.xml");
    table.insert(table.rfind("</sst>"), "<si><t>" + std::string(70u << 20, 'x') + "</t></si>");
    xlsx::write_package(record, bomb, {{"xl/sharedStrings.xml", table}});
  }
  auto files = three_files();
  files[1] = {"record", read_whole_file(bomb), "备案 大.xlsx"};
  // The repeated character compresses so far that the whole file stays under 1 MiB.
  ASSERT_LT(files[1].data.size(), 1u << 20);
  // The upload is accepted, so the size is only caught when the export reads the file.
  ASSERT_EQ(upload(multipart(files)).status, 200);
  const std::string job_id = start_job();
  Json failed = wait_job(job_id);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "2.备案总表「备案 大.xlsx」中的内容展开后过大，无法处理");
  const std::string log = read_whole_file(data_dir() / "jobs" / job_id / "error.log");
  // error.log names the part that grew too large.
  EXPECT_NE(log.find("xl/sharedStrings.xml"), std::string::npos) << log;
}

// Uploads are checked before anything is stored: a workbook that is no .xlsx package, a file
// name that is not UTF-8, and a workbook that does not look like the kind of its slot are
// refused with the kind and the file named, and the answer names the slot ("kind").
TEST_F(LibraryHttpTest, UploadsThatAreNoWorkbooksAreRefused) {
  start();
  auto files = three_files();
  std::string zip_without_workbook = read_whole_file(workbooks_.merge);
  // Renaming the workbook part inside the central directory leaves a zip without one.
  std::size_t at = zip_without_workbook.rfind("xl/workbook.xml");
  ASSERT_NE(at, std::string::npos);
  // The replacement has the same 15 bytes, so every offset in the zip stays valid and only the
  // name changes.
  zip_without_workbook.replace(at, 15, "xl/Xorkbook.xml");
  struct Case { const char* what; std::size_t slot; std::string data; std::string name; std::string error; };
  const Case cases[] = {
      {"not a zip", 0, "PK but not really", "合并 5月.xlsx", "1.合并汇总单「合并 5月.xlsx」不是有效的 Excel 文件"},
      {"zip without a workbook part", 0, zip_without_workbook, "C:\\dir\\m.xlsx", "1.合并汇总单「m.xlsx」不是有效的 Excel 文件"},
      {"name not UTF-8", 0, files[0].data, "\xff\xfe.xlsx", "1.合并汇总单的文件名无法识别（不是 UTF-8 文字），请将文件改名后重新上传"},
      {"purchase detail as merge summary", 0, files[2].data, "purchase.xlsx",
       "「purchase.xlsx」不像合并汇总单：没有找到 数量、SKU 等列；这个文件像是采购订单明细"},
      {"merge summary as record master", 1, files[0].data, "合并.xlsx",
       "「合并.xlsx」不像备案总表：没有找到 SKU、HS编码 等列；这个文件像是合并汇总单"},
      {"record master as purchase detail", 2, files[1].data, "备案.xlsx",
       "「备案.xlsx」不像采购订单明细：没有找到 SKU、单价 等列；这个文件像是备案总表"},
  };
  // Form field names by slot index, in the order of three_files.
  const char* const slots[] = {"merge", "record", "purchase"};
  // Counts only subfolders, so plain files such as current.json in sources do not count.
  const auto count_folders = [](const fs::path& folder) {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(folder)) n += e.is_directory();
    return n;
  };
  for (const auto& c : cases) {
    const std::size_t sources_before = count_folders(data_dir() / "sources");
    // Each case replaces one slot of the valid form and keeps the other two.
    std::vector<Field> form = files;
    form[c.slot] = {slots[c.slot], c.data, c.name};
    auto answer = upload(multipart(form));
    EXPECT_EQ(answer.status, 400) << c.what;
    // The refusal names the slot as kind and carries no sourceId, unlike the format refusals of
    // the first test.
    EXPECT_EQ(answer.json(), Json({{"ok", false}, {"kind", slots[c.slot]}, {"error", c.error}})) << c.what;
    EXPECT_EQ(count_folders(data_dir() / "sources"), sources_before) << c.what << ": no folder is left behind";
    EXPECT_EQ(count_folders(data_dir() / "uploads"), 0u) << c.what << ": no container is left behind";
  }
  EXPECT_TRUE(get("/api/uploads").json()["items"].empty());
  // After all the refusals, the valid form still uploads.
  EXPECT_EQ(upload(multipart(files)).status, 200);
  std::size_t refusals = 0;
  for (const auto& rec : read_log(data_dir())) refusals += rec["action"] == "source.upload" && rec["result"]["success"] == false;
  // Exactly one failed upload record per case.
  EXPECT_EQ(refusals, std::size(cases));
}

// The history's pages: without parameters the 50 newest exactly as before; with them one page
// of all matching exports, newest first, and their number; bad parameters are refused.
TEST_F(LibraryHttpTest, HistoryPagesAndFilters) {
  start();
  // Template id and label, chosen by i % 3.
  const char* const templates[][2] = {{"shanghai", "上海"}, {"ningbo", "宁波"}, {"zhengzhou", "郑州"}};
  const auto now = fs::file_time_type::clock::now();
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) {  // export i on 2026-11-(1 + i / 3) at noon; 29 is the newest
    char id[32], day[32];
    // The id is a fixed date and time part plus i in eight hex digits, so each id is unique and
    // well-formed.
    std::snprintf(id, sizeof id, "20261101-120000-%08x", i);
    // generatedAt is on day 1 + i / 3: exports 0 to 2 fall on day 1, and 27 to 29 on day 10.
    std::snprintf(day, sizeof day, "2026-11-%02dT12:00:00Z", 1 + i / 3);
    const fs::path job = data_dir() / "jobs" / id;
    fs::create_directories(job / "outputs");
    write_json_file(job / "result.json",
                    Json{{"ok", true}, {"outputName", "o" + std::to_string(i) + ".xlsx"},
                         {"template", Json{{"id", templates[i % 3][0]}, {"label", templates[i % 3][1]}}},
                         {"createdBy", i % 2 ? "zhaomin" : "admin"}, {"generatedAt", day}});
    write_whole_file(job / "outputs" / "generated-output.enc", "x");
    // Modification times rise with i, from 30 minutes ago for export 0 to one minute ago for
    // export 29, so newest first is 29, 28, and so on.
    fs::last_write_time(job / "result.json", now - std::chrono::minutes(30 - i));
    ids.push_back(id);
  }
  // Maps export numbers to their job ids, to give the expected item order.
  const auto newest = [&](std::initializer_list<int> numbers) {
    std::vector<std::string> out;
    for (int n : numbers) out.push_back(ids[static_cast<std::size_t>(n)]);
    return out;
  };
  struct Case {
    std::string query;
    std::optional<std::size_t> total;  // nullopt: the answer without "total"
    std::vector<std::string> first;    // the first items' job ids
    std::size_t count;
  };
  // ningbo is i % 3 == 1: 1, 4, ..., 28, ten exports, newest 28 then 25. Only odd i also have the
  // other creator, leaving 1, 7, 13, 19, 25. Days 3 and 4 hold 6 to 11, and day 10 holds 27 to 29.
  // Empty filter values still bring pages of 20. Page 6 of size 5 is exports 4 to 0; page 7 is
  // empty, with total 30.
  const Case cases[] = {
      {"", std::nullopt, newest({29, 28}), 30},
      {"?_=17", std::nullopt, newest({29}), 30},  // other parameters change nothing
      {"?page=1&pageSize=5", 30, newest({29, 28, 27, 26, 25}), 5},
      {"?page=6&pageSize=5", 30, newest({4, 3, 2, 1, 0}), 5},
      {"?page=7&pageSize=5", 30, {}, 0},
      {"?template=&user=", 30, newest({29}), 20},
      {"?template=ningbo", 10, newest({28, 25}), 10},
      {"?user=zhaomin&template=ningbo", 5, newest({25, 19, 13, 7, 1}), 5},
      {"?from=2026-11-03&to=2026-11-04", 6, newest({11, 10, 9, 8, 7, 6}), 6},
      {"?from=2026-11-10", 3, newest({29, 28, 27}), 3},
      {"?to=2026-11-01&user=admin", 2, newest({2, 0}), 2},
      {"?user=%E6%9F%90%E4%BA%BA", 0, {}, 0},
      {"?pageSize=100&page=1", 30, newest({29}), 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get("/api/history" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json body = r.json();
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> expected_keys =
        c.total ? std::vector<std::string>{"ok", "items", "total"} : std::vector<std::string>{"ok", "items"};
    // The key list is checked in order, so total must be absent, not null, when no paging or
    // filter parameter is given.
    EXPECT_EQ(keys, expected_keys);
    if (c.total) {
      EXPECT_EQ(body["total"], *c.total);
    }
    ASSERT_EQ(body["items"].size(), c.count);
    for (std::size_t k = 0; k < c.first.size(); ++k) EXPECT_EQ(body["items"][k]["jobId"], c.first[k]);
  }

  struct Bad {
    std::string query;
    std::string error;
  };
  // page must be a whole number from 1, and pageSize from 1 to 100. Dates must be in YYYY-MM-DD
  // form and be real calendar dates, from may not be after to, and no parameter may repeat.
  const Bad bad[] = {
      {"?page=0", "页码（page）须为从 1 开始的整数"},
      {"?page=two", "页码（page）须为从 1 开始的整数"},
      {"?page=-1", "页码（page）须为从 1 开始的整数"},
      {"?pageSize=101", "每页条数（pageSize）须为 1 到 100 之间的整数"},
      {"?pageSize=0", "每页条数（pageSize）须为 1 到 100 之间的整数"},
      {"?from=2026-02-30", "开始日期（from）须为 YYYY-MM-DD 格式的日期：2026-02-30"},
      {"?to=20261101", "结束日期（to）须为 YYYY-MM-DD 格式的日期：20261101"},
      {"?from=2026-11-05&to=2026-11-01", "开始日期不能晚于结束日期"},
      {"?page=1&page=2", "查询参数 page 重复"},
  };
  for (const Bad& b : bad) {
    auto r = get("/api/history" + b.query);
    EXPECT_EQ(r.status, 400) << b.query;
    EXPECT_EQ(r.json(), Json({{"ok", false}, {"error", b.error}})) << b.query;
  }
  // Without a session the answer is 401, whatever the parameters.
  EXPECT_EQ(harness::get(port(), "/api/history?page=1").status, 401);
}

// Administrators hide a library entry from the lists; it stays in the data directory, the
// source that names it still does, and the same bytes uploaded again make a new entry.
TEST_F(LibraryHttpTest, AdministratorsHideLibraryEntries) {
  start();
  // An operator account, which may not hide entries.
  ASSERT_EQ(post("/api/users", Json{{"username", "zhaomin"}, {"password", "zhaomin password 2"}, {"role", "operator"}}).status, 200);
  auto clerk_login = harness::post_json(port(), "/login", Json{{"username", "zhaomin"}, {"password", "zhaomin password 2"}});
  ASSERT_EQ(clerk_login.status, 200);
  const std::string clerk = harness::session_token(clerk_login);
  auto saved = upload(multipart(three_files()));
  ASSERT_EQ(saved.status, 200);
  const std::string record_id = saved.json()["source"]["files"]["record"]["libraryFileId"];
  const std::string hide = "/api/library/" + record_id + "/hide";

  struct Case { std::string target; std::string cookie; int status; std::string error; };
  // In order: the operator gets 403 and no session gets 401. A well-formed unknown id gets 404, an
  // id holding an encoded slash gets 400, and the entry path without /hide gets 404.
  const Case refused[] = {
      {hide, clerk, 403, "需要管理员权限"},
      {hide, "", 401, "请先登录"},
      {"/api/library/20200101-000000-0a1b2c3d/hide", cookie_, 404, "已上传文件不存在"},
      {"/api/library/..%2F/hide", cookie_, 400, "invalid upload file id"},
      {"/api/library/" + record_id, cookie_, 404, "not found"},
  };
  for (const Case& c : refused) {
    auto r = harness::post_json(port(), c.target, Json::object(), c.cookie);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.json()["error"], c.error) << c.target;
  }
  // None of the refused requests hid anything.
  EXPECT_EQ(get("/api/uploads").json()["items"].size(), 3u);

  auto hidden = post(hide, Json::object());
  ASSERT_EQ(hidden.status, 200) << hidden.body;
  EXPECT_EQ(hidden.json()["fileId"], record_id);
  EXPECT_EQ(hidden.json()["library"]["items"].size(), 2u);
  EXPECT_TRUE(hidden.json()["library"]["byKind"]["record"].empty());
  EXPECT_EQ(get("/api/uploads").json()["items"].size(), 2u);
  // The current source still names the hidden record entry.
  EXPECT_EQ(get("/api/source").json()["source"]["files"]["record"]["libraryFileId"], record_id);
  // Hiding adds hidden.json beside the manifest and the container, which both stay.
  for (const char* name : {"manifest.json", "file.enc", "hidden.json"})
    EXPECT_TRUE(fs::exists(data_dir() / "uploads" / record_id / name)) << name;
  EXPECT_EQ(post(hide, Json::object()).status, 200);  // hiding again changes nothing

  // The same bytes uploaded again are not deduplicated against the hidden entry. A new record
  // entry is made, and it is the only visible one of its kind.
  auto again = upload(multipart(three_files()));
  ASSERT_EQ(again.status, 200);
  const std::string new_record = again.json()["source"]["files"]["record"]["libraryFileId"];
  EXPECT_NE(new_record, record_id);
  EXPECT_EQ(again.json()["library"]["byKind"]["record"].size(), 1u);

  std::vector<Json> logged;
  for (const auto& rec : read_log(data_dir()))
    if (rec["action"] == "source.library.hide") logged.push_back(rec);
  ASSERT_EQ(logged.size(), 4u);  // the two ids refused, the hide and its repeat
  EXPECT_EQ(logged[0]["result"]["success"], false);
  // The hide is logged with the entry's id, its kind and its stored name.
  EXPECT_EQ(logged[2]["target"], Json({{"fileId", record_id}, {"kind", "record"}, {"file", "备案.xlsx"}}));
  EXPECT_EQ(logged[2]["result"], Json({{"success", true}, {"alreadyHidden", false}}));
  EXPECT_EQ(logged[3]["result"]["alreadyHidden"], true);
}

// A library container replaced by another entry's container decrypts with the same key; the
// export still refuses it because its metadata is not that of the entry's manifest.
TEST_F(LibraryHttpTest, SwappedContainerFailsTheExport) {
  start();
  auto saved = upload(multipart(three_files())).json();
  const std::string merge_id = saved["source"]["files"]["merge"]["libraryFileId"];
  const std::string record_id = saved["source"]["files"]["record"]["libraryFileId"];
  // Overwrites the record entry's container with the merge entry's; both are encrypted with the
  // host's key.
  fs::copy_file(data_dir() / "uploads" / merge_id / "file.enc", data_dir() / "uploads" / record_id / "file.enc",
                fs::copy_options::overwrite_existing);
  Json failed = wait_job(start_job());
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "2.备案总表「备案.xlsx」的存储文件与记录不符，请重新上传该文件");
  // The synchronous export fails with the same message.
  auto sync = post("/generate", Json::object());
  EXPECT_EQ(sync.status, 400);
  EXPECT_EQ(sync.json()["error"], failed["error"]);
}

TEST_F(LibraryHttpTest, UploadBytesInProgressAreBounded) {
  // Uploads up to 1 MiB each, 2 MiB in all, 1 MiB of it for one account: two uploads of
  // 600 KiB of one account cannot be held together.
  start({.env = {{"TARNWICK_MAX_UPLOAD_MB", "1"}, {"TARNWICK_MAX_UPLOAD_TOTAL_MB", "1"}}});
  // The three-file body is built first only to measure it. The note is then sized so the whole
  // body is about 600 KiB: with the first body B bytes long, the note gets 614400 - B - 200 bytes,
  // and the 200 cover the note part's own boundary and headers.
  std::vector<Field> fields = three_files();
  std::string body = multipart(fields);
  fields.push_back({"note", std::string(600 * 1024 - body.size() - 200, 'n'), std::nullopt});
  body = multipart(fields);
  // Two such bodies exceed the 1 MiB that may be held at once.
  ASSERT_GT(2 * body.size(), 1024u * 1024u);

  // Whichever upload reserves first waits for the rest of its body; the other is refused at
  // once. The reservation ends with its request, whether it completes or the client stops.
  for (const bool completes : {true, false}) {
    SCOPED_TRACE(completes ? "completes" : "client stops sending");
    // Both uploads send their head and first 1000 bytes at once. The test then polls until either
    // has been answered, for up to 10 s.
    HeldUpload first(port(), cookie_, body), second(port(), cookie_, body);
    for (int i = 0; i < 500 && !first.answered() && !second.answered(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The one answered first is the refused one; the other must still be waiting for its body.
    const bool first_refused = first.answered();
    HeldUpload& refused = first_refused ? first : second;
    HeldUpload& admitted = first_refused ? second : first;
    HttpResponse busy = refused.response();
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.json(), Json::parse(R"({"ok": false, "error": "您的其他上传尚未完成，请等其完成后再试"})"));
    ASSERT_FALSE(admitted.answered());
    if (completes) {
      admitted.send_rest();
      HttpResponse done = admitted.response();
      EXPECT_EQ(done.status, 200) << done.body;
    } else {
      // A half-close after 1000 bytes. The host answers 400, quoting the received and declared
      // byte counts.
      admitted.stop_sending();
      HttpResponse cut = admitted.response();
      EXPECT_EQ(cut.status, 400);
      EXPECT_EQ(cut.json()["error"], "上传内容不完整：收到 " + std::to_string(HeldUpload::FIRST_BYTES) + " / " +
                                         std::to_string(body.size()) + " 字节");
    }
  }
  // The reservation was released in both rounds, so a whole body now goes through.
  auto later = upload(body);
  EXPECT_EQ(later.status, 200) << later.body;

  // A body without a declared length cannot be reserved: refused before it is read.
  auto chunked = harness::send_raw(port(), "POST /source/upload HTTP/1.1\r\nCookie: customs_session=" + cookie_ +
                                               "\r\nTransfer-Encoding: chunked\r\nContent-Type: multipart/form-data; "
                                               "boundary=" + BOUNDARY + "\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  // A chunked body has no length to reserve, so it gets 411.
  EXPECT_EQ(chunked.status, 411);
  EXPECT_EQ(chunked.json()["error"], "上传请求未注明内容长度（Content-Length），请使用浏览器重新上传");

  std::vector<Json> refusals;
  for (const auto& rec : read_log(data_dir()))
    if (rec["action"] == "source.upload" && rec["result"]["success"] == false) refusals.push_back(rec["result"]);
  // Four failed upload records. The first is a busy refusal carrying the size it declared; the
  // last is the chunked request.
  ASSERT_EQ(refusals.size(), 4u);
  EXPECT_EQ(refusals[0], Json({{"success", false}, {"error", "account upload share in use"}, {"bytes", body.size()}}));
  EXPECT_EQ(refusals[3], Json({{"success", false}, {"error", "length required"}}));
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// An upload that sends its head, then `chunk` bytes every `every` until told to stop or cut.
class Trickle {
 public:
  // Connects and sends only the head, declaring `declared` bytes. A feeder thread then writes
  // `chunk` bytes of 'x' and waits `every`, until it is stopped or a write fails.
  Trickle(int port, const std::string& cookie, std::size_t declared, std::size_t chunk, std::chrono::seconds every)
      : socket_(io_), started_(std::chrono::steady_clock::now()) {
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                   static_cast<unsigned short>(port)));
    const std::string head = "POST /source/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: customs_session=" + cookie +
                             "\r\nContent-Type: multipart/form-data; boundary=" + BOUNDARY +
                             "\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
    boost::asio::write(socket_, boost::asio::buffer(head));
    // The feeder holds mutex_ except while waiting. wait_for with the predicate returns early once
    // stop_ is set, so the destructor never sits out a full interval.
    feeder_ = std::thread([this, chunk, every] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stop_) {
        boost::system::error_code ec;
        boost::asio::write(socket_, boost::asio::buffer(std::string(chunk, 'x')), ec);
        // A failed write, as after the host closed the connection, ends the feeder.
        if (ec) break;
        wake_.wait_for(lock, every, [this] { return stop_; });
      }
    });
  }
  // stop_ is set under the lock before notifying, so the feeder cannot miss the wake-up between
  // its check and its wait. join then waits for it to leave.
  ~Trickle() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    feeder_.join();
  }
  // What the server sent until it closed the connection, and the seconds since the start.
  std::pair<HttpResponse, double> wait_answer(std::chrono::seconds limit) {
    std::string received;
    char buf[4096];
    // Reads without blocking until the limit passes or any error other than would_block arrives,
    // end of stream included. A round with no bytes sleeps 50 ms.
    socket_.non_blocking(true);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
      received.append(buf, n);
      if (ec && ec != boost::asio::error::would_block) break;
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The seconds are counted from construction, when the head was sent, not from this call.
    return {harness::parse_response(received),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count()};
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::chrono::steady_clock::time_point started_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Read and written only while mutex_ is held.
  bool stop_ = false;
  std::thread feeder_;
};

// Two uploads that trickle just fast enough to pass the progress rule hold at most the
// operator's half of the upload budget, a colleague uploads 20 MB meanwhile, and the trickles
// are cut at their overall deadline (60 s plus the declared length at 128 KiB/s).
TEST_F(LibraryHttpTest, TricklingUploadsCannotHoldTheBudget) {
  // Per-upload limit 21 MiB and total 42 MiB, so an account's half is 21 MiB.
  start({.env = {{"TARNWICK_MAX_UPLOAD_MB", "21"}, {"TARNWICK_MAX_UPLOAD_TOTAL_MB", "42"}}});
  // A second account with its own session, whose share the trickles do not touch.
  ASSERT_EQ(post("/api/users", Json{{"username", "wang.fang"}, {"password", PASSWORD}}).status, 200);
  auto other = harness::post_json(port(), "/login", Json{{"username", "wang.fang"}, {"password", PASSWORD}});
  const std::string colleague = harness::session_token(other);
  ASSERT_FALSE(colleague.empty());

  struct Case { const char* what; std::size_t declared; double cut_after; };
  // Deadline: 60 s plus the declared length at 128 KiB/s. 128 KiB gives 60 + 1 = 61 s, and 256 KiB
  // gives 60 + 2 = 62 s.
  const Case trickles[] = {{"128 KiB", 128 * 1024, 61.0}, {"256 KiB", 256 * 1024, 62.0}};
  std::vector<std::unique_ptr<Trickle>> held;
  for (const auto& c : trickles)
    held.push_back(std::make_unique<Trickle>(port(), cookie_, c.declared, 1100, std::chrono::seconds(20)));
  // A short pause, so both reservations are in place before the third request.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The operator's own share is nearly used: a third upload of 21 MB is refused at once ...
  auto third = upload("x", std::to_string(21u << 20));
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.json()["error"], "您的其他上传尚未完成，请等其完成后再试");
  // ... while the colleague's 20 MB upload goes through.
  std::vector<Field> fields = three_files();
  // A 20 MiB note plus the three workbooks, sent with the colleague's session.
  fields.push_back({"note", std::string(20u << 20, 'n'), std::nullopt});
  Request big{.method = "POST", .target = "/source/upload", .body = multipart(fields),
              .headers = {{"Content-Type", "multipart/form-data; boundary=" + BOUNDARY}}, .cookie = colleague};
  auto saved = harness::http(port(), big);
  EXPECT_EQ(saved.status, 200) << saved.body.substr(0, 300);
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(trickles[i].what);
    // Cut: the connection is closed at the deadline (a stream timeout closes the socket).
    auto [answer, seconds] = held[i]->wait_answer(std::chrono::seconds(80));
    EXPECT_NE(answer.status, 200) << answer.body;
    // The cut must come no more than 1.5 s before, or 5 s after, the computed deadline.
    EXPECT_GE(seconds, trickles[i].cut_after - 1.5);
    EXPECT_LE(seconds, trickles[i].cut_after + 5.0);
  }
  // With the trickles gone the operator uploads again.
  EXPECT_EQ(upload(multipart(three_files())).status, 200);
}

TEST_F(LibraryHttpTest, InvisibleMarksLeaveFileNames) {
  start();
  struct Case { std::string sent; std::string stored; };
  // U+202E, U+200B, U+FEFF, U+2066, U+2069, U+200D and U+202A are invisible Unicode format
  // characters. Each is dropped, and the visible characters around it keep their order.
  const Case cases[] = {  // one per kind, so that each is stored new
      {"invoice\u202Excod.xlsx", "invoicexcod.xlsx"},
      {"合\u200B并\uFEFF.xlsx", "合并.xlsx"},
      {"\u2066a\u2069b\u200D\u202A.xlsx", "ab.xlsx"},
  };
  std::vector<Field> fields = three_files();
  // Each slot gets its own name, so every stored name is checked per kind.
  for (std::size_t i = 0; i < 3; ++i) fields[i].filename = cases[i].sent;
  auto r = upload(multipart(fields));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json files = r.json()["source"]["files"];
  const char* kinds[] = {"merge", "record", "purchase"};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(files[kinds[i]]["originalName"], cases[i].stored) << kinds[i];
}

// At most three exports of one account wait for the generator; more are refused at once.
TEST_F(LibraryHttpTest, TheExportQueueIsBounded) {
  start();
  ASSERT_EQ(upload(multipart(three_files())).status, 200);
  // 12 starts at once from separate threads, all with the admin session.
  const int n = 12;
  std::vector<HttpResponse> answers(n);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of answers, captured by index.
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { answers[i] = post("/generate/start", Json::object()); });
  for (auto& t : threads) t.join();
  int started = 0, refused = 0;
  for (const auto& a : answers) {
    if (a.status == 200) {
      ++started;
      // Each started job is awaited, so the final start below finds the queue drained.
      wait_job(a.json()["jobId"]);
    } else {
      ++refused;
      EXPECT_EQ(a.status, 429);
      // The refusal body is compared as exact text.
      EXPECT_EQ(a.body, R"({"ok": false, "error": "导出任务排队已满，请等当前导出完成后再试"})");
    }
  }
  EXPECT_GT(refused, 0);
  // At least three must start; more may if earlier jobs leave the queue in time.
  EXPECT_GE(started, 3);
  int logged = 0;
  for (const auto& rec : read_log(data_dir()))
    logged += rec["action"] == "output.generate.start" && rec["result"].value("error", "") == "export queue full";
  // Every 429 has a matching start record with the error "export queue full".
  EXPECT_EQ(logged, refused);
  // Once they have run, the queue takes exports again.
  EXPECT_EQ(post("/generate/start", Json::object()).status, 200);
}

}  // namespace
}  // namespace tarnwick
