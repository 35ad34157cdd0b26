// The library, source, export, history and download endpoints of the built host program,
// over real HTTP on 127.0.0.1 with a temporary configuration and data directory.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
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

const std::string PASSWORD = "correct horse 42";
const std::string BOUNDARY = "----TarnwickTestBoundary7MA4YWxk";

struct Field {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
};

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
  static constexpr std::size_t FIRST_BYTES = 1000;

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
  void send_rest() {
    socket_.non_blocking(false);
    boost::asio::write(socket_, boost::asio::buffer(rest_));
    socket_.non_blocking(true);
  }
  void stop_sending() { socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }
  // Whether the server has answered and closed its side; reads what has arrived.
  bool answered() {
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
    for (int i = 0; i < 500 && !answered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return harness::parse_response(received_);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string rest_;
  std::string received_;
};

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
    workbooks_ = fixtures::write_sources(dir_.path() / "sources", fixtures::sample_items(6));
  }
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
  HostConfig config() const { return *HostConfig::from_json(json_parse(read_whole_file(host_->config_file()))); }

  HttpResponse upload(const std::string& body, std::optional<std::string> length = std::nullopt,
                      const std::string& type = "multipart/form-data; boundary=" + BOUNDARY) {
    Request r{.method = "POST", .target = "/source/upload", .body = body,
              .headers = {{"Content-Type", type}}, .content_length = std::move(length), .cookie = cookie_};
    return harness::http(port(), r);
  }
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
  start({.env = {{"TARNWICK_MAX_UPLOAD_MB", "1"}}});
  auto noauth = harness::get(port(), "/api/uploads");
  EXPECT_EQ(noauth.status, 401);
  EXPECT_EQ(get("/api/source").json(), Json::parse(R"({"ok": true, "source": null})"));

  auto first = upload(multipart(three_files()));
  ASSERT_EQ(first.status, 200) << first.body;
  Json saved = first.json();
  EXPECT_EQ(saved["source"]["files"]["record"]["originalName"], "备案.xlsx");
  EXPECT_EQ(saved["library"]["items"].size(), 3u);
  std::string record_id = saved["source"]["files"]["record"]["libraryFileId"];
  std::string purchase_id = saved["source"]["files"]["purchase"]["libraryFileId"];
  std::string merge_id = saved["source"]["files"]["merge"]["libraryFileId"];

  auto again = upload(multipart(three_files()));  // same bytes: deduped, new source record
  ASSERT_EQ(again.status, 200);
  EXPECT_NE(again.json()["source"]["sourceId"], saved["source"]["sourceId"]);
  EXPECT_EQ(again.json()["library"]["items"].size(), 3u);

  auto selected = upload(multipart({{"merge", "", ""}, {"mergeFileId", merge_id, std::nullopt},
                                    {"recordFileId", record_id, std::nullopt},
                                    {"purchaseFileId", " " + purchase_id + " ", std::nullopt}}));
  ASSERT_EQ(selected.status, 200) << selected.body;
  const Json current = get("/api/source").json()["source"];
  EXPECT_EQ(current, selected.json()["source"]);

  // Refusals: each gets its answer and the current source stays.
  auto no_length = harness::send_raw(port(), "POST /source/upload HTTP/1.0\r\nCookie: customs_session=" + cookie_ +
                                                 "\r\n\r\n");
  EXPECT_EQ(no_length.json(), Json::parse(R"({"ok": false, "error": "未收到上传内容"})"));
  EXPECT_EQ(no_length.status, 400);
  // Too large: decided from the header alone; no body is sent at all.
  auto too_large = harness::send_raw(port(), "POST /source/upload HTTP/1.0\r\nCookie: customs_session=" + cookie_ +
                                                 "\r\nContent-Length: 1048577\r\n\r\n");
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.json(), Json::parse(R"({"ok": false, "error": "上传大小超过 1 MB"})"));

  struct Refusal { const char* what; std::string body; std::string type; std::string error; };
  const Refusal refusals[] = {
      {"no boundary", multipart(three_files()).substr(0, 1000), "multipart/form-data", "multipart/form-data without boundary"},
      {"truncated part", multipart(three_files()).substr(0, 3000), "", "malformed multipart body: truncated part"},
      {"oversized part header",
       "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"merge\"\r\nX: " + std::string(20000, 'h') +
           "\r\n\r\nx\r\n--" + BOUNDARY + "--",
       "", "malformed multipart body: part header too large"},
      {"wrong kind selected", multipart({{"mergeFileId", merge_id, std::nullopt}, {"recordFileId", purchase_id, std::nullopt}}),
       "", "2.备案总表选择了错误类型的已上传文件"},
      {"nothing for record", multipart({{"mergeFileId", merge_id, std::nullopt}}), "", "请选择或上传：2.备案总表"},
      {"selection leaving its folder", multipart({{"mergeFileId", "../../sources/current", std::nullopt}}), "",
       "invalid upload file id"},
      {"not a workbook name", multipart({{"merge", "x", "../../evil.sh"}}), "", "1.合并汇总单需上传 .xlsx：evil.sh"},
  };
  for (const auto& r : refusals) {
    auto answer = r.type.empty() ? upload(r.body) : upload(r.body, std::nullopt, r.type);
    EXPECT_EQ(answer.status, 400) << r.what;
    Json body = answer.json();
    EXPECT_EQ(body["error"], r.error) << r.what;
    ASSERT_TRUE(body.contains("sourceId")) << r.what;
    EXPECT_EQ(std::vector<std::string>({"ok", "sourceId", "error"}),
              std::vector<std::string>({body.begin().key(), std::next(body.begin()).key(), std::next(body.begin(), 2).key()}));
    fs::path folder = data_dir() / "sources" / body["sourceId"].get<std::string>();
    EXPECT_TRUE(fs::exists(folder / "error.log")) << r.what;
    EXPECT_FALSE(fs::exists(folder / "manifest.json")) << r.what;
  }
  EXPECT_EQ(get("/api/source").json()["source"], current);
  // An upload named with a path and reserved characters is stored under its cleaned name.
  // (The purchase workbook's bytes: a real workbook, new to the library as a merge summary.)
  auto named = upload(multipart({{"merge", read_whole_file(workbooks_.purchase), "..\\..\\a|b?.xlsx"},
                                 {"recordFileId", record_id, std::nullopt},
                                 {"purchaseFileId", purchase_id, std::nullopt}}));
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.json()["source"]["files"]["merge"]["originalName"], "a_b_.xlsx");
  auto listing = get("/api/uploads").json();
  EXPECT_EQ(listing["items"].size(), 4u);
  std::vector<std::string> merge_names;
  for (const auto& item : listing["byKind"]["merge"]) merge_names.push_back(item["originalName"]);
  EXPECT_EQ(merge_names.size(), 2u);
  EXPECT_NE(std::find(merge_names.begin(), merge_names.end(), "a_b_.xlsx"), merge_names.end());

  // Operation-log records of the actions.
  std::vector<Json> uploads;
  for (const auto& rec : read_log(data_dir()))
    if (rec["action"] == "source.upload") uploads.push_back(rec);
  ASSERT_GE(uploads.size(), 6u);
  EXPECT_EQ(json_compact(uploads[0]["result"]),
            json_compact(Json{{"success", true}, {"fileCount", 3}, {"totalBytes", saved["source"]["files"]["merge"]["size"].get<int>() +
                                                                                     saved["source"]["files"]["record"]["size"].get<int>() +
                                                                                     saved["source"]["files"]["purchase"]["size"].get<int>()},
                              {"uploadedFileCount", 3}, {"dedupedFileCount", 0}, {"selectedFileCount", 0},
                              {"storage", "encrypted-library"}}));
  EXPECT_EQ(uploads[0]["details"]["files"]["merge"]["action"], "uploaded");
  EXPECT_EQ(uploads[1]["result"]["dedupedFileCount"], 3);
  EXPECT_EQ(uploads[2]["result"]["selectedFileCount"], 3);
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
  EXPECT_EQ(none.json(), Json::parse(R"({"ok": false, "error": "请先上传并保存共享数据源"})"));
  ASSERT_EQ(upload(multipart(three_files())).status, 200);
  auto unknown = post("/generate/start", Json{{"templateId", "nope"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json()["error"], "未知导出模板：nope");
  EXPECT_TRUE(fs::is_empty(data_dir() / "jobs"));

  auto started = post("/generate/start", Json{{"templateId", "  "}});
  ASSERT_EQ(started.status, 200) << started.body;
  Json answer = started.json();
  std::string job_id = answer["jobId"];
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
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "outputPath", "outputName", "template", "populate", "validation",
                                            "jobId", "downloadUrl", "source", "storage", "createdBy",
                                            "generatedAt", "durationSeconds"}));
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
  auto opened = decrypt_bytes(read_whole_file(job_dir / "outputs" / "generated-output.enc"), encryption_key(config()));
  EXPECT_EQ(download.body, opened.plaintext);
  EXPECT_EQ(download.body.substr(0, 2), "PK");
  EXPECT_EQ(download.header("Content-Disposition").value_or(""), content_disposition(name));
  EXPECT_EQ(download.header("Content-Type").value_or(""),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(download.header("Cache-Control").value_or(""), "no-store");
  auto other_name = get("/outputs/" + job_id + "/other.xlsx");
  EXPECT_EQ(other_name.body, opened.plaintext);
  EXPECT_EQ(other_name.header("Content-Disposition").value_or(""), content_disposition(name));

  // Path and id edge cases.
  struct Case { std::string target; int status; std::string error; };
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
  EXPECT_FALSE(fs::exists(data_dir() / "jobs" / sync_id / "progress.json"));
  Json sync_status = get("/generate/status/" + sync_id).json();
  EXPECT_EQ(sync_status["status"], "completed");
  EXPECT_EQ(sync_status["result"], sync_result);
  EXPECT_EQ(get("/api/history").json()["items"].size(), 2u);

  // Log records of the export actions.
  std::map<std::string, std::vector<Json>> by_action;
  for (const auto& rec : read_log(data_dir())) by_action[rec["action"]].push_back(rec);
  ASSERT_EQ(by_action["output.generate.start"].size(), 3u);
  EXPECT_EQ(by_action["output.generate.start"][0]["result"]["error"], "missing source");
  EXPECT_EQ(by_action["output.generate.start"][1]["details"], Json({{"templateId", "nope"}}));
  EXPECT_EQ(by_action["output.generate.start"][2]["result"]["status"], "queued");
  ASSERT_EQ(by_action["output.generate"].size(), 2u);
  Json job_log = by_action["output.generate"][0];
  EXPECT_EQ(job_log["target"], Json({{"sourceId", result["source"]["sourceId"]}, {"jobId", job_id}}));
  EXPECT_EQ(job_log["request"]["path"], "/generate/start");
  EXPECT_TRUE(job_log["result"].contains("durationSeconds"));
  EXPECT_EQ(job_log["details"]["validation"], result["validation"]);
  EXPECT_FALSE(by_action["output.generate"][1]["result"].contains("durationSeconds"));
  ASSERT_EQ(by_action["output.download"].size(), 2u);
  EXPECT_EQ(by_action["output.download"][0]["target"], Json({{"jobId", job_id}, {"file", name}}));
  EXPECT_EQ(by_action["output.download"][0]["result"]["bytes"], opened.plaintext.size());
  EXPECT_EQ(by_action["output.history.list"].size(), 2u);

  // A tampered output is not served (500 with what to do) and nothing stored changes.
  fs::path container = job_dir / "outputs" / "generated-output.enc";
  std::string bytes = read_whole_file(container);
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
  EXPECT_EQ(count_downloads(), downloads);  // no record of a download
  EXPECT_EQ(get("/api/history").json()["items"].size(), 2u);
}

TEST_F(LibraryHttpTest, FailedExportsKeepTheirPercentage) {
  start();
  // A record "workbook" that is no workbook (uploads refuse such files, so it is put into the
  // library directly): the generator fails at 38 %, naming the file as uploaded.
  ASSERT_EQ(upload(multipart(three_files())).status, 200);
  std::string not_a_package = "this is not a zip package";
  auto [broken, action] = save_library_file_bytes(config(), "record", "备案 3月.xlsx", not_a_package, "admin");
  auto files = three_files();
  ASSERT_EQ(upload(multipart({files[0], {"recordFileId", broken.file_id, std::nullopt}, files[2]})).status, 200);
  std::string job_id = start_job();
  Json failed = wait_job(job_id);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["progress"], 38);
  EXPECT_EQ(failed["ok"], true);
  std::string error = failed["error"];
  EXPECT_EQ(error, "2.备案总表「备案 3月.xlsx」不是有效的 Excel 文件");
  EXPECT_EQ(failed["message"], "生成失败：" + error);
  fs::path job_dir = data_dir() / "jobs" / job_id;
  // The technical text, with its temporary path, is kept for diagnosis only.
  EXPECT_NE(read_whole_file(job_dir / "error.log").find("detail: "), std::string::npos);
  EXPECT_FALSE(fs::exists(job_dir / "result.json"));
  EXPECT_TRUE(get("/api/history").json()["items"].empty());
  auto sync = post("/generate", Json::object());
  EXPECT_EQ(sync.status, 400);
  EXPECT_TRUE(sync.json().contains("jobId"));
  EXPECT_EQ(get("/generate/status/" + sync.json()["jobId"].get<std::string>()).status, 404);

  // A source whose merge entry names a library entry of kind record fails at 14 %.
  ASSERT_EQ(upload(multipart(three_files())).status, 200);
  Json pointer = json_parse(read_whole_file(data_dir() / "sources" / "current.json"));
  fs::path manifest_file = data_dir() / "sources" / pointer["sourceId"].get<std::string>() / "manifest.json";
  Json manifest = json_parse(read_whole_file(manifest_file));
  manifest["files"]["merge"]["libraryFileId"] = manifest["files"]["record"]["libraryFileId"];
  write_json_file(manifest_file, manifest);
  Json mismatch = wait_job(start_job());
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
    xlsx::Package record(workbooks_.record);
    table = record.read("xl/sharedStrings.xml");
    table.insert(table.rfind("</sst>"), "<si><t>" + std::string(70u << 20, 'x') + "</t></si>");
    xlsx::write_package(record, bomb, {{"xl/sharedStrings.xml", table}});
  }
  auto files = three_files();
  files[1] = {"record", read_whole_file(bomb), "备案 大.xlsx"};
  ASSERT_LT(files[1].data.size(), 1u << 20);
  ASSERT_EQ(upload(multipart(files)).status, 200);
  const std::string job_id = start_job();
  Json failed = wait_job(job_id);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "2.备案总表「备案 大.xlsx」中的内容展开后过大，无法处理");
  const std::string log = read_whole_file(data_dir() / "jobs" / job_id / "error.log");
  EXPECT_NE(log.find("xl/sharedStrings.xml"), std::string::npos) << log;
}

// Uploads are checked before anything is stored: a workbook that is no .xlsx package and a
// file name that is not UTF-8 are refused with the kind and the file named.
TEST_F(LibraryHttpTest, UploadsThatAreNoWorkbooksAreRefused) {
  start();
  auto files = three_files();
  std::string zip_without_workbook = read_whole_file(workbooks_.merge);
  // Renaming the workbook part inside the central directory leaves a zip without one.
  std::size_t at = zip_without_workbook.rfind("xl/workbook.xml");
  ASSERT_NE(at, std::string::npos);
  zip_without_workbook.replace(at, 15, "xl/Xorkbook.xml");
  struct Case { const char* what; std::string data; std::string name; std::string error; };
  const Case cases[] = {
      {"not a zip", "PK but not really", "合并 5月.xlsx", "1.合并汇总单「合并 5月.xlsx」不是有效的 Excel 文件"},
      {"zip without a workbook part", zip_without_workbook, "C:\\dir\\m.xlsx", "1.合并汇总单「m.xlsx」不是有效的 Excel 文件"},
      {"name not UTF-8", files[0].data, "\xff\xfe.xlsx", "1.合并汇总单的文件名无法识别（不是 UTF-8 文字），请将文件改名后重新上传"},
  };
  for (const auto& c : cases) {
    std::size_t folders_before = 0;
    for (auto& e : fs::directory_iterator(data_dir() / "sources")) folders_before += e.is_directory();
    auto answer = upload(multipart({{"merge", c.data, c.name}, files[1], files[2]}));
    EXPECT_EQ(answer.status, 400) << c.what;
    EXPECT_EQ(answer.json()["error"], c.error) << c.what;
    std::size_t folders_after = 0;
    for (auto& e : fs::directory_iterator(data_dir() / "sources")) folders_after += e.is_directory();
    EXPECT_EQ(folders_after, folders_before) << c.what << ": no folder is left behind";
  }
  EXPECT_TRUE(get("/api/uploads").json()["items"].empty());
  EXPECT_EQ(upload(multipart(files)).status, 200);
}

// A library container replaced by another entry's container decrypts with the same key; the
// export still refuses it because its metadata is not that of the entry's manifest.
TEST_F(LibraryHttpTest, SwappedContainerFailsTheExport) {
  start();
  auto saved = upload(multipart(three_files())).json();
  const std::string merge_id = saved["source"]["files"]["merge"]["libraryFileId"];
  const std::string record_id = saved["source"]["files"]["record"]["libraryFileId"];
  fs::copy_file(data_dir() / "uploads" / merge_id / "file.enc", data_dir() / "uploads" / record_id / "file.enc",
                fs::copy_options::overwrite_existing);
  Json failed = wait_job(start_job());
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "2.备案总表「备案.xlsx」的存储文件与记录不符，请重新上传该文件");
  auto sync = post("/generate", Json::object());
  EXPECT_EQ(sync.status, 400);
  EXPECT_EQ(sync.json()["error"], failed["error"]);
}

TEST_F(LibraryHttpTest, UploadBytesInProgressAreBounded) {
  // Uploads up to 1 MiB each, 1 MiB in all: two uploads of 600 KiB cannot be held together.
  start({.env = {{"TARNWICK_MAX_UPLOAD_MB", "1"}, {"TARNWICK_MAX_UPLOAD_TOTAL_MB", "1"}}});
  std::vector<Field> fields = three_files();
  std::string body = multipart(fields);
  fields.push_back({"note", std::string(600 * 1024 - body.size() - 200, 'n'), std::nullopt});
  body = multipart(fields);
  ASSERT_GT(2 * body.size(), 1024u * 1024u);

  // Whichever upload reserves first waits for the rest of its body; the other is refused at
  // once. The reservation ends with its request, whether it completes or the client stops.
  for (const bool completes : {true, false}) {
    SCOPED_TRACE(completes ? "completes" : "client stops sending");
    HeldUpload first(port(), cookie_, body), second(port(), cookie_, body);
    for (int i = 0; i < 500 && !first.answered() && !second.answered(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool first_refused = first.answered();
    HeldUpload& refused = first_refused ? first : second;
    HeldUpload& admitted = first_refused ? second : first;
    HttpResponse busy = refused.response();
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.json(), Json::parse(R"({"ok": false, "error": "主机正在接收其他上传，请稍后再试"})"));
    ASSERT_FALSE(admitted.answered());
    if (completes) {
      admitted.send_rest();
      HttpResponse done = admitted.response();
      EXPECT_EQ(done.status, 200) << done.body;
    } else {
      admitted.stop_sending();
      HttpResponse cut = admitted.response();
      EXPECT_EQ(cut.status, 400);
      EXPECT_EQ(cut.json()["error"], "上传内容不完整：收到 " + std::to_string(HeldUpload::FIRST_BYTES) + " / " +
                                         std::to_string(body.size()) + " 字节");
    }
  }
  auto later = upload(body);
  EXPECT_EQ(later.status, 200) << later.body;

  // A body without a declared length cannot be reserved: refused before it is read.
  auto chunked = harness::send_raw(port(), "POST /source/upload HTTP/1.1\r\nCookie: customs_session=" + cookie_ +
                                               "\r\nTransfer-Encoding: chunked\r\nContent-Type: multipart/form-data; "
                                               "boundary=" + BOUNDARY + "\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 411);
  EXPECT_EQ(chunked.json()["error"], "上传请求未注明内容长度（Content-Length），请使用浏览器重新上传");

  std::vector<Json> refusals;
  for (const auto& rec : read_log(data_dir()))
    if (rec["action"] == "source.upload" && rec["result"]["success"] == false) refusals.push_back(rec["result"]);
  ASSERT_EQ(refusals.size(), 4u);
  EXPECT_EQ(refusals[0], Json({{"success", false}, {"error", "server busy"}, {"bytes", body.size()}}));
  EXPECT_EQ(refusals[3], Json({{"success", false}, {"error", "length required"}}));
}

}  // namespace
}  // namespace tarnwick
