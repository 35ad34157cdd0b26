// The upload library, the shared source, job progress records and the export history,
// against a scratch data directory.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "common/errors.h"
#include "store/atomic_file.h"
#include "store/container.h"
#include "store/datastore.h"
#include "library/history.h"
#include "library/jobs.h"
#include "library/sources.h"
#include "library/uploads.h"
#include "tests/support/test_util.h"

namespace tarnwick {
namespace {

template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Stores a copy of `data`: a new entry is encrypted in place in the bytes it is given.
std::pair<Json, std::string> save_copy(const Json& config, std::string_view kind, std::string_view name,
                                       std::string data, std::string_view actor) {
  return save_library_file_bytes(config, kind, name, data, actor);
}

class LibraryTest : public ::testing::Test {
 protected:
  test::ScratchDir dir{"library"};
  Json config = test::test_config(dir.path() / "data");
  // A request for new files; their bytes are copies held by the fixture, since a save
  // encrypts them in place.
  SourceSaveRequest uploads(const std::vector<std::tuple<std::string, std::string_view, std::string>>& files) {
    SourceSaveRequest request;
    for (const auto& [kind, data, filename] : files)
      request.uploads[kind] = SourceFileUpload{filename, held_.emplace_back(data)};
    return request;
  }

 private:
  std::deque<std::string> held_;
};

TEST_F(LibraryTest, StoresEncryptedAndDedupesByKindHashAndSize) {
  auto [first, a1] = save_copy(config, "record", "C:\\x\\备案.XLSX", "bytes-1", "alice");
  EXPECT_EQ(a1, "uploaded");
  EXPECT_EQ(first["originalName"], "备案.XLSX");
  EXPECT_EQ(first["extension"], ".xlsx");
  EXPECT_EQ(first["size"], 7);
  EXPECT_EQ(first["storage"], "encrypted-library");
  fs::path container = library_file_path(config, first);
  EXPECT_EQ(container, upload_root(config, first["fileId"].get<std::string>()) / "file.enc");
  auto opened = decrypt_bytes(read_whole_file(container), encryption_key(config));
  EXPECT_EQ(opened.plaintext, "bytes-1");
  EXPECT_EQ(opened.metadata["contentSha256"], first["contentSha256"]);
  EXPECT_EQ(opened.metadata["encryptedAt"], first["uploadedAt"]);

  auto [again, a2] = save_copy(config, "record", "other.xlsx", "bytes-1", "bob");
  EXPECT_EQ(a2, "deduped");
  EXPECT_EQ(again, first);  // the first upload's name, time and uploader
  auto [as_merge, a3] = save_copy(config, "merge", "m.xlsx", "bytes-1", "bob");
  EXPECT_EQ(a3, "uploaded");
  EXPECT_NE(as_merge["fileId"], first["fileId"]);
  EXPECT_EQ(iter_library_files(config).size(), 2u);
}

TEST_F(LibraryTest, RefusesKindsAndExtensions) {
  EXPECT_EQ(error_of([&] { save_copy(config, "other", "a.xlsx", "x", "a"); }),
            "invalid source file kind");
  struct Case { const char* name; const char* message; };
  const Case cases[] = {
      {"备案.xls", "2.备案总表需上传 .xlsx：备案.xls"},
      {".xlsx", "2.备案总表需上传 .xlsx：.xlsx"},
      {"备案.", "2.备案总表需上传 .xlsx：备案"},  // trailing dots are dropped, as Windows does
      {"../../etc/passwd", "2.备案总表需上传 .xlsx：passwd"},
      {"a|b", "2.备案总表需上传 .xlsx：a_b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { save_copy(config, "record", c.name, "x", "a"); }), c.message) << c.name;
  EXPECT_TRUE(iter_library_files(config).empty());
  EXPECT_TRUE(fs::is_empty(uploads_root(config)));
}

TEST_F(LibraryTest, ListingOrderAndBrokenEntriesSkipped) {
  EXPECT_EQ(json_compact(list_file_library(config)), R"({"items":[],"byKind":{"merge":[],"record":[],"purchase":[]}})");
  auto [m1, _1] = save_copy(config, "merge", "a.xlsx", "a", "u");
  auto [p1, _2] = save_copy(config, "purchase", "b.xlsx", "b", "u");
  // Rewrite the two manifests with the same time: the greater id comes first.
  for (Json* m : {&m1, &p1}) {
    (*m)["uploadedAt"] = "2030-01-01T00:00:00Z";
    write_json_file(upload_root(config, (*m)["fileId"].get<std::string>()) / "manifest.json", *m);
  }
  // Foreign and broken folders are skipped without error.
  fs::create_directories(uploads_root(config) / "not-an-id");
  write_json_file(uploads_root(config) / "not-an-id" / "manifest.json", m1);
  fs::create_directories(uploads_root(config) / "20200101-000000-00000000");  // no manifest
  std::string no_container = "20200101-000000-00000001";
  Json orphan = m1;
  orphan["fileId"] = no_container;
  write_json_file(uploads_root(config) / no_container / "manifest.json", orphan);
  write_whole_file(uploads_root(config) / "stray-file", "x");

  Json listing = list_file_library(config);
  ASSERT_EQ(listing["items"].size(), 2u);
  std::string expected_first = std::max(m1["fileId"].get<std::string>(), p1["fileId"].get<std::string>());
  EXPECT_EQ(listing["items"][0]["fileId"], expected_first);
  EXPECT_EQ(listing["byKind"]["merge"].size(), 1u);
  EXPECT_EQ(listing["byKind"]["purchase"].size(), 1u);
  Json item = listing["byKind"]["merge"][0];
  std::vector<std::string> keys;
  for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fileId", "kind", "label", "originalName", "extension", "size",
                                            "uploadedAt", "uploadedBy"}));
  EXPECT_EQ(item["label"], "1.合并汇总单");
  EXPECT_EQ(error_of([&] { load_library_file(config, no_container); }), "已上传文件内容不存在");
  EXPECT_EQ(error_of([&] { load_library_file(config, "20200101-000000-00000000"); }), "已上传文件不存在");
  EXPECT_EQ(error_of([&] { load_library_file(config, "../uploads"); }), "invalid upload file id");
}

TEST_F(LibraryTest, ManifestPathsStayInTheirFolder) {
  auto [m, _] = save_copy(config, "merge", "a.xlsx", "a", "u");
  fs::path folder = upload_root(config, m["fileId"].get<std::string>());
  Json bad = m;
  bad["encryptedPath"] = "../../sources/current.json";
  EXPECT_EQ(error_of([&] { library_file_path(config, bad); }), "invalid path");
  bad["encryptedPath"] = path_to_utf8(dir.path() / "elsewhere.enc");
  EXPECT_EQ(error_of([&] { library_file_path(config, bad); }), "invalid path");
  bad["encryptedPath"] = path_to_utf8(folder / "file.enc");  // absolute but inside
  EXPECT_EQ(library_file_path(config, bad), folder / "file.enc");
  bad["encryptedPath"] = "";
  EXPECT_EQ(library_file_path(config, bad), folder / "file.enc");
  bad["fileId"] = "20251213-010507-0A1B2C3D";
  EXPECT_EQ(error_of([&] { library_file_path(config, bad); }), "invalid upload file id");
}

TEST_F(LibraryTest, SavesSourcesFromUploadsAndSelections) {
  ensure_data_dirs(config);
  SavedSource s1 = save_source(config, "src-1", uploads({{"merge", "M", "m.xlsx"}, {"record", "R", "r.xlsx"},
                                                        {"purchase", "P", "p.xlsx"}}), "alice");
  EXPECT_EQ(s1.uploaded, 3);
  EXPECT_EQ(s1.total_bytes, 3);
  Json current = load_current_source(config);
  EXPECT_EQ(current["sourceId"], "src-1");
  Json pointer = read_json_file(current_source_file(config));
  EXPECT_EQ(json_compact(pointer), json_compact(Json{{"sourceId", "src-1"}, {"updatedAt", current["uploadedAt"]},
                                                     {"updatedBy", "alice"}}));
  std::string record_id = s1.files_log["record"]["fileId"];
  std::string purchase_id = s1.files_log["purchase"]["fileId"];

  // A file and a selection for merge (the file wins, deduped); record selected by id with
  // white space; purchase selected.
  SourceSaveRequest r2 = uploads({{"merge", "M", "again.xlsx"}});
  r2.selections = {{"merge", purchase_id}, {"record", "  " + record_id + "\n"}, {"purchase", purchase_id}};
  SavedSource s2 = save_source(config, "src-2", r2, "bob");
  EXPECT_EQ(s2.files_log["merge"]["action"], "deduped");
  EXPECT_EQ(s2.files_log["record"]["action"], "selected");
  EXPECT_EQ(s2.files_log["purchase"]["action"], "selected");
  EXPECT_EQ(iter_library_files(config).size(), 3u);
  Json pub = public_source_manifest(config);
  EXPECT_EQ(pub["sourceId"], "src-2");
  EXPECT_EQ(json_compact(pub["files"]["record"]),
            json_compact(Json{{"originalName", "r.xlsx"}, {"size", 1}, {"extension", ".xlsx"}, {"libraryFileId", record_id}}));

  auto with_selection = [](SourceSaveRequest request, const std::string& kind, const std::string& id) {
    request.selections[kind] = id;
    return request;
  };
  struct Case { SourceSaveRequest request; std::string message; };
  const Case refusals[] = {
      {uploads({{"merge", "M", "m.xlsx"}}), "请选择或上传：2.备案总表"},
      {with_selection(uploads({{"merge", "", ""}}), "merge", " "), "请选择或上传：1.合并汇总单"},
      {with_selection(uploads({{"merge", "M", "m.xlsx"}}), "record", purchase_id), "2.备案总表选择了错误类型的已上传文件"},
      {with_selection({}, "merge", "../../x"), "invalid upload file id"},
      {with_selection({}, "merge", "20200101-000000-00000000"), "已上传文件不存在"},
      {uploads({{"merge", "MM", "m.xls"}}), "1.合并汇总单需上传 .xlsx：m.xls"},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(error_of([&] { save_source(config, "src-x", c.request, "bob"); }), c.message);
  EXPECT_EQ(load_current_source(config)["sourceId"], "src-2");  // unchanged by the refusals
  EXPECT_FALSE(fs::exists(source_root(config, "src-x") / "manifest.json"));
}

TEST_F(LibraryTest, CurrentSourceEdgeCasesAndPerSourceFiles) {
  EXPECT_TRUE(load_current_source(config).is_null());
  write_json_file(current_source_file(config), Json{{"sourceId", "gone"}});
  EXPECT_TRUE(load_current_source(config).is_null());
  EXPECT_TRUE(public_source_manifest(config).is_null());
  write_json_file(current_source_file(config), Json{{"sourceId", "../../.."}});
  EXPECT_EQ(error_of([&] { load_current_source(config); }), "invalid path");

  Json item = Json{{"originalName", "m.xlsx"}, {"extension", ".xlsx"}, {"size", 1}, {"encryptedPath", "merge.enc"}};
  EXPECT_EQ(resolve_source_file_path(config, "s1", "merge", item), source_files_root(config, "s1") / "merge.enc");
  item["encryptedPath"] = "../manifest.json";
  EXPECT_EQ(error_of([&] { resolve_source_file_path(config, "s1", "merge", item); }), "invalid path");
  item.erase("encryptedPath");
  EXPECT_THROW(resolve_source_file_path(config, "s1", "merge", item), ValueError);

  auto [rec, _] = save_copy(config, "record", "r.xlsx", "R", "u");
  Json wrong = Json{{"libraryFileId", rec["fileId"]}};
  EXPECT_EQ(error_of([&] { resolve_source_file_path(config, "s1", "merge", wrong); }), "已上传文件类型不匹配：merge");
}

TEST_F(LibraryTest, ProgressRecordsMergeInOrder) {
  const std::string id = "20251213-010507-0a1b2c3d";
  create_queued_job(config, id);
  write_job_progress(config, id, Json{{"status", "running"}, {"progress", 5}, {"message", "m"}});
  Json rec = write_job_progress(config, id, Json{{"status", "failed"}, {"error", "e"}, {"failedAt", "t"}});
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "progress", "message", "createdAt", "ok", "jobId", "updatedAt",
                                            "error", "failedAt"}));
  EXPECT_EQ(read_job_progress(config, id), rec);

  const std::string sync_id = "20251213-010507-0a1b2c3e";
  fs::create_directories(job_root(config, sync_id));
  EXPECT_TRUE(read_job_progress(config, sync_id).is_null());
  write_json_file(job_root(config, sync_id) / "result.json", Json{{"ok", true}, {"outputName", "x.xlsx"}});
  EXPECT_EQ(json_compact(read_job_progress(config, sync_id)),
            R"({"ok":true,"jobId":"20251213-010507-0a1b2c3e","status":"completed","progress":100,"message":"生成完成","result":{"ok":true,"outputName":"x.xlsx"}})");
  write_whole_file(job_root(config, sync_id) / "progress.json", "{broken");
  EXPECT_THROW(read_job_progress(config, sync_id), ValueError);
  EXPECT_EQ(error_of([&] { read_job_progress(config, ".."); }), "invalid job id");

  // Concurrent writers of one record: every update lands, the file always parses.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) write_job_progress(config, id, Json{{"k" + std::to_string(t), i}});
    });
  for (auto& th : threads) th.join();
  Json final_rec = read_job_progress(config, id);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(final_rec["k" + std::to_string(t)], 24);
}

// A finished job folder as the worker leaves it.
void make_finished_job(const Json& config, const std::string& id, const Json& result, bool with_output = true) {
  fs::path dir = jobs_root(config) / id;
  fs::create_directories(dir / "outputs");
  write_json_file(dir / "result.json", result);
  if (with_output) write_whole_file(dir / "outputs" / "generated-output.enc", "12345");
}

TEST_F(LibraryTest, HistoryQualifiesAndOrders) {
  ensure_data_dirs(config);
  Json full = Json::object();
  full["ok"] = true;
  full["outputName"] = "A&B-报关模板.xlsx";
  full["template"] = Json{{"id", "ningbo"}, {"label", "宁波"}, {"title", "t"}};
  full["validation"] = Json{{"formulaErrors", Json::array({"x", "y"})}, {"missingPriceSkus", Json::array({"s"})}};
  full["source"] = Json{{"sourceId", "src"},
                        {"uploadedAt", "2025-01-01T00:00:00Z"},
                        {"files", Json{{"merge", Json{{"originalName", "合并.xlsx"}, {"size", 10}}},
                                       {"record", Json{{"originalName", "record.xlsx"}}}}}};
  full["generatedAt"] = "2025-12-13T01:05:07Z";
  full["createdBy"] = "li.wei";
  const std::string a = "20251213-010507-0000000a", b = "20251213-010507-0000000b";
  make_finished_job(config, a, full);
  Json minimal = Json{{"outputName", "x.xlsx"}};  // a synchronous export: no time, no ok
  make_finished_job(config, b, minimal);
  make_finished_job(config, "20251213-010507-0000000c", Json{{"ok", false}, {"outputName", "x.xlsx"}});
  make_finished_job(config, "20251213-010507-0000000d", Json{{"ok", true}, {"outputName", ""}});
  make_finished_job(config, "20251213-010507-0000000e", full, /*with_output=*/false);
  make_finished_job(config, "renamed-folder", full);
  fs::create_directories(jobs_root(config) / "20251213-010507-0000000f");  // running: no result
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(jobs_root(config) / a / "result.json", old);

  Json items = list_export_history(config);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["jobId"], b);  // newer result.json first
  EXPECT_EQ(items[1]["jobId"], a);
  EXPECT_EQ(json_compact(items[1]),
            json_compact(Json{{"jobId", a},
                              {"outputName", "A&B-报关模板.xlsx"},
                              {"downloadUrl", "/outputs/" + a + "/A%26B-%E6%8A%A5%E5%85%B3%E6%A8%A1%E6%9D%BF.xlsx"},
                              {"generatedAt", "2025-12-13T01:05:07Z"},
                              {"template", Json{{"id", "ningbo"}, {"label", "宁波"}}},
                              {"sourceId", "src"},
                              {"sourceUploadedAt", "2025-01-01T00:00:00Z"},
                              {"sourceFiles", Json{{"merge", "合并.xlsx"}, {"record", "record.xlsx"}}},
                              {"storage", "encrypted"},
                              {"formulaErrors", 2},
                              {"missingPriceCount", 1},
                              {"sizeBytes", 5},
                              {"createdBy", "li.wei"}}));
  // Time from the file's modification time, in UTC text.
  EXPECT_TRUE(matches_job_id_pattern(items[0]["jobId"].get<std::string>()));
  EXPECT_EQ(items[0]["generatedAt"].get<std::string>().size(), 20u);
  EXPECT_EQ(items[0]["template"], Json({{"id", nullptr}, {"label", nullptr}}));
  EXPECT_TRUE(items[0]["createdBy"].is_null());  // an export from before the exporter was kept

  EXPECT_EQ(list_export_history(config, 1).size(), 1u);
  write_whole_file(jobs_root(config) / b / "result.json", "{oops");
  EXPECT_THROW(list_export_history(config), ValueError);
}

TEST_F(LibraryTest, HistoryKeepsFiftyNewest) {
  ensure_data_dirs(config);
  auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 51; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "20251213-010507-%08x", i);
    make_finished_job(config, id, Json{{"outputName", "o.xlsx"}});
    fs::last_write_time(jobs_root(config) / id / "result.json", now - std::chrono::seconds(100 - i));
  }
  Json items = list_export_history(config);
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(items[0]["jobId"], "20251213-010507-00000032");
  EXPECT_EQ(items[49]["jobId"], "20251213-010507-00000001");
}

TEST(Downloads, ContentDispositionAndTypes) {
  struct Case { std::string name, value; };
  const Case cases[] = {
      {"A&B-报关模板.xlsx", "attachment; filename=A_B-_.xlsx; filename*=UTF-8''A%26B-%E6%8A%A5%E5%85%B3%E6%A8%A1%E6%9D%BF.xlsx"},
      {"报关.xlsx", "attachment; filename=_.xlsx; filename*=UTF-8''%E6%8A%A5%E5%85%B3.xlsx"},
      {"", "attachment; filename=download.xlsx; filename*=UTF-8''"},
      {"a b\"c;d.xlsx", "attachment; filename=a_b_c_d.xlsx; filename*=UTF-8''a%20b%22c%3Bd.xlsx"},
      {"x\r\nSet-Cookie: a", "attachment; filename=x_Set-Cookie_a; filename*=UTF-8''x%0D%0ASet-Cookie%3A%20a"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_disposition(c.name), c.value) << c.name;
  EXPECT_EQ(media_type_for("a.XLSX"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(media_type_for("noext"), "application/octet-stream");
  EXPECT_EQ(media_type_for("a.unknownext"), "application/octet-stream");
}

}  // namespace
}  // namespace tarnwick
