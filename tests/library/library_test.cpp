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

// Runs f and returns the what() text of any std::exception it throws, or "(no error)" when it
// returns normally, so the tests can compare refusals as plain strings; an exception not derived
// from std::exception still escapes.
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
std::pair<LibraryManifest, std::string> save_copy(const HostConfig& config, std::string_view kind, std::string_view name,
                                       std::string data, std::string_view actor) {
  // Returns the stored manifest together with the action taken, which the tests below see as
  // "uploaded" for a new entry and "deduped" for a repeat.
  return save_library_file_bytes(config, kind, name, data, actor);
}

// Each test gets a fresh scratch directory. The members are declared in dependency order, because
// each initialiser reads the one above it: config needs dir, and data needs config.
class LibraryTest : public ::testing::Test {
 protected:
  test::ScratchDir dir{"library"};
  HostConfig config = test::test_config(dir.path() / "data");
  DataDir data = config.data_dir();
  // A request for new files; their bytes are copies held by the fixture, since a save
  // encrypts them in place.
  SourceSaveRequest uploads(const std::vector<std::tuple<std::string, std::string_view, std::string>>& files) {
    SourceSaveRequest request;
    // Assigning by kind means a later file of the same kind replaces an earlier one in the
    // request.
    for (const auto& [kind, data, filename] : files)
      request.uploads[kind] = SourceFileUpload{filename, held_.emplace_back(data)};
    return request;
  }

 private:
  // A deque is used because emplace_back never moves elements already stored, so the bytes handed
  // to earlier uploads stay where they are while more are added.
  std::deque<std::string> held_;
};

TEST_F(LibraryTest, StoresEncryptedAndDedupesByKindHashAndSize) {
  // The stored name keeps only the last path component, the extension is lower-cased, and the size
  // is the byte count of "bytes-1", which is 7.
  auto [first, a1] = save_copy(config, "record", "C:\\x\\备案.XLSX", "bytes-1", "alice");
  EXPECT_EQ(a1, "uploaded");
  EXPECT_EQ(first.original_name, "备案.XLSX");
  EXPECT_EQ(first.extension, ".xlsx");
  EXPECT_EQ(first.size, 7);
  EXPECT_EQ(first.storage, "encrypted-library");
  fs::path container = library_file_path(data, first);
  EXPECT_EQ(container, upload_root(data, first.file_id) / "file.enc");
  // The container opens with the configured key, and its metadata repeats the manifest's content
  // hash and upload time.
  auto opened = decrypt_bytes(read_whole_file(container), encryption_key(config));
  EXPECT_EQ(opened.plaintext, "bytes-1");
  EXPECT_EQ(opened.metadata["contentSha256"], first.content_sha256);
  EXPECT_EQ(opened.metadata["encryptedAt"], first.uploaded_at);
  // The stored manifest is the record, key for key.
  EXPECT_EQ(json_indented(read_json_file(upload_root(data, first.file_id) / "manifest.json")),
            json_indented(first.to_json()));

  // The same kind and the same bytes under a new name and uploader count as a repeat.
  auto [again, a2] = save_copy(config, "record", "other.xlsx", "bytes-1", "bob");
  EXPECT_EQ(a2, "deduped");
  EXPECT_EQ(again.to_json(), first.to_json());  // the first upload's name, time and uploader
  // The same bytes under another kind make a second entry, so the match takes in the kind as well
  // as hash and size.
  auto [as_merge, a3] = save_copy(config, "merge", "m.xlsx", "bytes-1", "bob");
  EXPECT_EQ(a3, "uploaded");
  EXPECT_NE(as_merge.file_id, first.file_id);
  EXPECT_EQ(iter_library_files(data).size(), 2u);
}

TEST_F(LibraryTest, RefusesKindsAndExtensions) {
  // A kind other than merge, record or purchase is refused with an English message.
  EXPECT_EQ(error_of([&] { save_copy(config, "other", "a.xlsx", "x", "a"); }),
            "invalid source file kind");
  struct Case { const char* name; const char* message; };
  // Each refused name appears in the message as it is cleaned: only the last path component is
  // kept, "|" becomes "_", and a trailing dot is dropped. A name that is only ".xlsx" is refused
  // too.
  const Case cases[] = {
      {"备案.xls", "2.备案总表需上传 .xlsx：备案.xls"},
      {".xlsx", "2.备案总表需上传 .xlsx：.xlsx"},
      {"备案.", "2.备案总表需上传 .xlsx：备案"},  // trailing dots are dropped, as Windows does
      {"../../etc/passwd", "2.备案总表需上传 .xlsx：passwd"},
      {"a|b", "2.备案总表需上传 .xlsx：a_b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { save_copy(config, "record", c.name, "x", "a"); }), c.message) << c.name;
  // A refusal leaves nothing behind, not even an empty entry folder.
  EXPECT_TRUE(iter_library_files(data).empty());
  EXPECT_TRUE(fs::is_empty(uploads_root(data)));
}

TEST_F(LibraryTest, ListingOrderAndBrokenEntriesSkipped) {
  // An empty library still lists all three kinds, in the order merge, record, purchase.
  EXPECT_EQ(json_compact(list_file_library(data).to_json()),
            R"({"items":[],"byKind":{"merge":[],"record":[],"purchase":[]}})");
  auto [m1, _1] = save_copy(config, "merge", "a.xlsx", "a", "u");
  auto [p1, _2] = save_copy(config, "purchase", "b.xlsx", "b", "u");
  // Rewrite the two manifests with the same time: the greater id comes first.
  for (LibraryManifest* m : {&m1, &p1}) {
    m->uploaded_at = "2030-01-01T00:00:00Z";
    write_json_file(upload_root(data, m->file_id) / "manifest.json", m->to_json());
  }
  // Foreign and broken folders are skipped without error.
  fs::create_directories(uploads_root(data) / "not-an-id");
  write_json_file(uploads_root(data) / "not-an-id" / "manifest.json", m1.to_json());
  fs::create_directories(uploads_root(data) / "20200101-000000-00000000");  // no manifest
  std::string no_container = "20200101-000000-00000001";
  LibraryManifest orphan = m1;
  orphan.file_id = no_container;
  write_json_file(uploads_root(data) / no_container / "manifest.json", orphan.to_json());
  write_whole_file(uploads_root(data) / "stray-file", "x");

  Json listing = list_file_library(data).to_json();
  ASSERT_EQ(listing["items"].size(), 2u);
  // With equal times, the greater id is listed first.
  std::string expected_first = std::max(m1.file_id, p1.file_id);
  EXPECT_EQ(listing["items"][0]["fileId"], expected_first);
  EXPECT_EQ(listing["byKind"]["merge"].size(), 1u);
  EXPECT_EQ(listing["byKind"]["purchase"].size(), 1u);
  Json item = listing["byKind"]["merge"][0];
  // The public item has exactly these keys, in this order; the storage, hash and path fields of
  // the manifest are left out.
  std::vector<std::string> keys;
  for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fileId", "kind", "label", "originalName", "extension", "size",
                                            "uploadedAt", "uploadedBy"}));
  EXPECT_EQ(item["label"], "1.合并汇总单");
  // Loading tells the cases apart: a manifest without its container, an id with no manifest, and
  // an id that is not well formed.
  EXPECT_EQ(error_of([&] { load_library_file(data, no_container); }), "已上传文件内容不存在");
  EXPECT_EQ(error_of([&] { load_library_file(data, "20200101-000000-00000000"); }), "已上传文件不存在");
  EXPECT_EQ(error_of([&] { load_library_file(data, "../uploads"); }), "invalid upload file id");
}

TEST_F(LibraryTest, ManifestPathsStayInTheirFolder) {
  auto [m, _] = save_copy(config, "merge", "a.xlsx", "a", "u");
  fs::path folder = upload_root(data, m.file_id);
  LibraryManifest bad = m;
  bad.encrypted_path = "../../sources/current.json";
  // A relative path that climbs out of the entry's folder is refused, and so is an absolute path
  // outside it.
  EXPECT_EQ(error_of([&] { library_file_path(data, bad); }), "invalid path");
  bad.encrypted_path = path_to_utf8(dir.path() / "elsewhere.enc");
  EXPECT_EQ(error_of([&] { library_file_path(data, bad); }), "invalid path");
  bad.encrypted_path = path_to_utf8(folder / "file.enc");  // absolute but inside
  EXPECT_EQ(library_file_path(data, bad), folder / "file.enc");
  // An empty path falls back to file.enc in the entry's folder.
  bad.encrypted_path = "";
  EXPECT_EQ(library_file_path(data, bad), folder / "file.enc");
  // The id has the right shape, but its hex digits are upper case, and that is refused as
  // malformed.
  bad.file_id = "20251213-010507-0A1B2C3D";
  EXPECT_EQ(error_of([&] { library_file_path(data, bad); }), "invalid upload file id");
}

TEST_F(LibraryTest, SavesSourcesFromUploadsAndSelections) {
  // The data folders are created before the first save.
  ensure_data_dirs(data);
  SavedSource s1 = save_source(config, "src-1", uploads({{"merge", "M", "m.xlsx"}, {"record", "R", "r.xlsx"},
                                                        {"purchase", "P", "p.xlsx"}}), "alice");
  // Three one-byte files give three uploads and a total of 3 bytes.
  EXPECT_EQ(s1.uploaded, 3);
  EXPECT_EQ(s1.total_bytes, 3);
  SourceManifest current = load_current_source(data).value();
  EXPECT_EQ(current.source_id, "src-1");
  EXPECT_EQ(json_indented(read_json_file(source_root(data, "src-1") / "manifest.json")),
            json_indented(current.to_json()));
  // The current-source pointer names the source and repeats its upload time and uploader.
  Json pointer = read_json_file(current_source_file(data));
  EXPECT_EQ(json_compact(pointer), json_compact(Json{{"sourceId", "src-1"}, {"updatedAt", current.uploaded_at},
                                                     {"updatedBy", "alice"}}));
  std::string record_id = s1.files_log["record"]["fileId"];
  std::string purchase_id = s1.files_log["purchase"]["fileId"];

  // A file and a selection for merge (the file wins, deduped); record selected by id with
  // white space; purchase selected.
  SourceSaveRequest r2 = uploads({{"merge", "M", "again.xlsx"}});
  // For merge there is both an upload and a selection, and the upload is taken; its bytes match
  // the first "M", so it is deduped. The record id is accepted once its surrounding white space is
  // trimmed.
  r2.selections = {{"merge", purchase_id}, {"record", "  " + record_id + "\n"}, {"purchase", purchase_id}};
  SavedSource s2 = save_source(config, "src-2", r2, "bob");
  EXPECT_EQ(s2.files_log["merge"]["action"], "deduped");
  EXPECT_EQ(s2.files_log["record"]["action"], "selected");
  EXPECT_EQ(s2.files_log["purchase"]["action"], "selected");
  // Nothing new was stored, so the library still holds the three first uploads.
  EXPECT_EQ(iter_library_files(data).size(), 3u);
  // The public record points each kind at its library entry and shows that entry's original name
  // and size.
  Json pub = public_source_json(public_source_manifest(data));
  EXPECT_EQ(pub["sourceId"], "src-2");
  EXPECT_EQ(json_compact(pub["files"]["record"]),
            json_compact(Json{{"originalName", "r.xlsx"}, {"size", 1}, {"extension", ".xlsx"}, {"libraryFileId", record_id}}));

  // Takes the request by value and returns an altered copy, so each case below starts from its own
  // request.
  auto with_selection = [](SourceSaveRequest request, const std::string& kind, const std::string& id) {
    request.selections[kind] = id;
    return request;
  };
  struct Case { SourceSaveRequest request; std::string message; };
  // In turn: record and purchase are missing; an empty upload with a blank selection counts as
  // nothing given; a purchase entry is selected as the record; a malformed id; an unknown id; an
  // .xls upload.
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
  // A refused save neither moves the current pointer nor writes a manifest for the new source id.
  EXPECT_EQ(load_current_source(data)->source_id, "src-2");  // unchanged by the refusals
  EXPECT_FALSE(fs::exists(source_root(data, "src-x") / "manifest.json"));
}

TEST_F(LibraryTest, CurrentSourceEdgeCasesAndPerSourceFiles) {
  // With no pointer file there is no current source. A pointer to a source that does not exist
  // also gives none, and its public JSON is null.
  EXPECT_FALSE(load_current_source(data));
  write_json_file(current_source_file(data), Json{{"sourceId", "gone"}});
  EXPECT_FALSE(load_current_source(data));
  EXPECT_TRUE(public_source_json(public_source_manifest(data)).is_null());
  // A pointer id that climbs out of the data directory throws instead of reading as absent.
  write_json_file(current_source_file(data), Json{{"sourceId", "../../.."}});
  EXPECT_EQ(error_of([&] { load_current_source(data); }), "invalid path");

  // The per-source form: its public record has a null library id.
  SourceFileEntry item = SourceFileEntry::from_json(
      Json{{"originalName", "m.xlsx"}, {"extension", ".xlsx"}, {"size", 1}, {"encryptedPath", "merge.enc"}});
  // An entry without a library id is resolved under the source's own files folder.
  EXPECT_EQ(resolve_source_file_path(data, "s1", "merge", item), source_files_root(data, "s1") / "merge.enc");
  // The public record drops the unknown kind "other" and shows a null libraryFileId for the
  // per-source entry.
  EXPECT_EQ(json_compact(PublicSource::of(SourceManifest{"s1", "t", "u", {{"merge", item}, {"other", item}}}).to_json()),
            R"({"sourceId":"s1","uploadedAt":"t","uploadedBy":"u","files":{"merge":{"originalName":"m.xlsx","size":1,"extension":".xlsx","libraryFileId":null}}})");
  item.encrypted_path = "../manifest.json";
  EXPECT_EQ(error_of([&] { resolve_source_file_path(data, "s1", "merge", item); }), "invalid path");
  // An entry with neither a path nor a library id cannot be resolved.
  item.encrypted_path.reset();
  EXPECT_THROW(resolve_source_file_path(data, "s1", "merge", item), ValueError);

  auto [rec, _] = save_copy(config, "record", "r.xlsx", "R", "u");
  SourceFileEntry wrong;
  wrong.library_file_id = rec.file_id;
  // A library entry stored as record cannot stand in for merge.
  EXPECT_EQ(error_of([&] { resolve_source_file_path(data, "s1", "merge", wrong); }), "已上传文件类型不匹配：merge");
}

TEST_F(LibraryTest, ProgressRecordsMergeInOrder) {
  const std::string id = "20251213-010507-0a1b2c3d";
  // The queued record supplies createdAt; later writes merge into it.
  create_queued_job(data, id);
  write_job_progress(data, id, ProgressUpdate{JobStatus::Running, 5, "m"});
  ProgressUpdate failed{JobStatus::Failed, 150, "f"};
  failed.error = "e";
  failed.failed_at = "t";
  Json rec = write_job_progress(data, id, failed).to_json();
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  // The update's status, progress and message come first, the kept keys after them, and the
  // failure fields last.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "progress", "message", "createdAt", "ok", "jobId", "updatedAt",
                                            "error", "failedAt"}));
  EXPECT_EQ(rec["progress"], 100);  // clamped
  EXPECT_EQ(json_indented(read_json_file(job_progress_file(data, id))), json_indented(rec));
  EXPECT_EQ(read_job_progress(data, id)->to_json(), rec);

  const std::string sync_id = "20251213-010507-0a1b2c3e";
  fs::create_directories(job_root(data, sync_id));
  // A job folder with neither file has no progress record.
  EXPECT_FALSE(read_job_progress(data, sync_id));
  write_json_file(job_root(data, sync_id) / "result.json", Json{{"ok", true}, {"outputName", "x.xlsx"}});
  // A folder with only result.json reads as completed at 100, with the result wrapped inside.
  EXPECT_EQ(json_compact(read_job_progress(data, sync_id)->to_json()),
            R"({"ok":true,"jobId":"20251213-010507-0a1b2c3e","status":"completed","progress":100,"message":"生成完成","result":{"ok":true,"outputName":"x.xlsx"}})");
  write_whole_file(job_root(data, sync_id) / "progress.json", "{broken");
  // A progress.json that exists is read even when result.json is there, so a broken one throws
  // instead of falling back.
  EXPECT_THROW(read_job_progress(data, sync_id), ValueError);
  EXPECT_EQ(error_of([&] { read_job_progress(data, ".."); }), "invalid job id");

  // Concurrent writers of one record: every update lands whole, the file always parses.
  std::vector<std::thread> threads;
  // Four threads write 25 updates each. Every thread ends at 24, so the final progress is 24
  // whatever the interleaving.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) write_job_progress(data, id, ProgressUpdate{JobStatus::Running, i, std::to_string(t)});
    });
  for (auto& th : threads) th.join();
  JobProgress final_rec = read_job_progress(data, id).value();
  EXPECT_EQ(final_rec.progress, 24);
  EXPECT_EQ(final_rec.created_at, read_job_progress(data, id)->created_at);
  // The error from the earlier failed update survives the later running updates, because each
  // write merges into the record and does not replace it.
  EXPECT_EQ(final_rec.error, "e");
}

// The result record keeps the generator's result as it came, the job's keys after it.
TEST(JobRecords, ResultRoundTripsInStoredOrder) {
  // Compact output must match this text exactly, keys in stored order included. Then formulaErrors
  // gives a count of 1 and missingPriceSkus a count of 2, and the template brief keeps only id and
  // label.
  const std::string stored =
      R"({"ok":true,"outputPath":"/d/jobs/j/outputs/generated-output.enc","outputName":"o.xlsx","template":{"id":"ningbo","label":"宁波","title":"t","population":"ningbo"},"populate":{"items":3},"validation":{"formulaErrors":["A1"],"missingPriceSkus":["s","t"]},"jobId":"j","downloadUrl":"/outputs/j/o.xlsx","source":{"sourceId":"s","uploadedAt":"u","uploadedBy":"b","files":{"merge":{"originalName":"m.xlsx","size":1,"extension":".xlsx","libraryFileId":"f"}}},"storage":"encrypted","createdBy":"li","generatedAt":"g","durationSeconds":1.25})";
  const JobResult result = JobResult::from_json(json_parse(stored));
  EXPECT_EQ(json_compact(result.to_json()), stored);
  EXPECT_EQ(result.output_name(), "o.xlsx");
  EXPECT_EQ(result.formula_error_count(), 1u);
  EXPECT_EQ(result.missing_price_count(), 2u);
  EXPECT_EQ(json_compact(result.template_brief().to_json()), R"({"id":"ningbo","label":"宁波"})");
}

// A finished job folder as the worker leaves it.
void make_finished_job(const DataDir& data, const std::string& id, const Json& result, bool with_output = true) {
  // The five-byte output container is what later shows up as sizeBytes 5.
  fs::path dir = jobs_root(data) / id;
  fs::create_directories(dir / "outputs");
  write_json_file(dir / "result.json", result);
  if (with_output) write_whole_file(dir / "outputs" / "generated-output.enc", "12345");
}

TEST_F(LibraryTest, HistoryQualifiesAndOrders) {
  ensure_data_dirs(data);
  Json full = Json::object();
  full["ok"] = true;
  full["outputName"] = "A&B-报关模板.xlsx";
  full["template"] = Json{{"id", "ningbo"}, {"label", "宁波"}, {"title", "t"}};
  full["validation"] = Json{{"formulaErrors", Json::array({"x", "y"})},
                            {"missingPriceSkus", Json::array({"s"})},
                            {"warnings", Json::array({Json::object(), Json::object(), Json::object()})}};
  full["source"] = Json{{"sourceId", "src"},
                        {"uploadedAt", "2025-01-01T00:00:00Z"},
                        {"files", Json{{"merge", Json{{"originalName", "合并.xlsx"}, {"size", 10}}},
                                       {"record", Json{{"originalName", "record.xlsx"}}}}}};
  full["generatedAt"] = "2025-12-13T01:05:07Z";
  full["createdBy"] = "li.wei";
  const std::string a = "20251213-010507-0000000a", b = "20251213-010507-0000000b";
  // Only a and b qualify. The others are excluded for ok false, an empty output name, a missing
  // output file, a folder name that is not a job id, and no result at all.
  make_finished_job(data, a, full);
  Json minimal = Json{{"outputName", "x.xlsx"}};  // a synchronous export: no time, no ok
  make_finished_job(data, b, minimal);
  make_finished_job(data, "20251213-010507-0000000c", Json{{"ok", false}, {"outputName", "x.xlsx"}});
  make_finished_job(data, "20251213-010507-0000000d", Json{{"ok", true}, {"outputName", ""}});
  make_finished_job(data, "20251213-010507-0000000e", full, /*with_output=*/false);
  make_finished_job(data, "renamed-folder", full);
  fs::create_directories(jobs_root(data) / "20251213-010507-0000000f");  // running: no result
  // Making a's result.json an hour older puts b first, since the order follows that file's
  // modification time.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(jobs_root(data) / a / "result.json", old);

  Json items = Json::array();
  for (const HistoryItem& item : list_export_history(data)) items.push_back(item.to_json());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["jobId"], b);  // newer result.json first
  EXPECT_EQ(items[1]["jobId"], a);
  // The download URL percent-encodes the UTF-8 name, formulaErrors becomes a count, and
  // sourceFiles maps each kind to its original name.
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
                              {"createdBy", "li.wei"},
                              {"warningCount", 3}}));
  // Time from the file's modification time, in UTC text.
  EXPECT_TRUE(matches_job_id_pattern(items[0]["jobId"].get<std::string>()));
  // The minimal export takes its time from the file and gets a 20-character UTC text in the same
  // form as "2025-12-13T01:05:07Z".
  EXPECT_EQ(items[0]["generatedAt"].get<std::string>().size(), 20u);
  EXPECT_EQ(items[0]["template"], Json({{"id", nullptr}, {"label", nullptr}}));
  EXPECT_TRUE(items[0]["createdBy"].is_null());  // an export from before the exporter was kept
  EXPECT_EQ(items[0]["warningCount"], 0);        // and from before warnings were collected

  // The second argument caps the number of items returned.
  EXPECT_EQ(list_export_history(data, 1).size(), 1u);
  // A malformed result.json makes the whole listing throw instead of being skipped.
  write_whole_file(jobs_root(data) / b / "result.json", "{oops");
  EXPECT_THROW(list_export_history(data), ValueError);
}

TEST_F(LibraryTest, HistoryKeepsFiftyNewest) {
  ensure_data_dirs(data);
  auto now = fs::file_time_type::clock::now();
  // Job i is 100 − i seconds old, so a higher i is newer. The newest fifty run from i = 50 (hex
  // 32) down to i = 1, and i = 0 is dropped.
  for (int i = 0; i < 51; ++i) {
    char id[32];
    // %08x writes lower-case hex, the form job ids accept.
    std::snprintf(id, sizeof id, "20251213-010507-%08x", i);
    make_finished_job(data, id, Json{{"outputName", "o.xlsx"}});
    fs::last_write_time(jobs_root(data) / id / "result.json", now - std::chrono::seconds(100 - i));
  }
  std::vector<HistoryItem> items = list_export_history(data);
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(items[0].job_id, "20251213-010507-00000032");
  EXPECT_EQ(items[49].job_id, "20251213-010507-00000001");
}

TEST(Downloads, ContentDispositionAndTypes) {
  struct Case { std::string name, value; };
  // The plain filename turns each run of characters outside its allowed set into one "_": "报关模板"
  // becomes a single "_", and so does CR LF. filename* carries the full name as percent-encoded
  // UTF-8, and an empty name falls back to download.xlsx.
  const Case cases[] = {
      {"A&B-报关模板.xlsx", "attachment; filename=A_B-_.xlsx; filename*=UTF-8''A%26B-%E6%8A%A5%E5%85%B3%E6%A8%A1%E6%9D%BF.xlsx"},
      {"报关.xlsx", "attachment; filename=_.xlsx; filename*=UTF-8''%E6%8A%A5%E5%85%B3.xlsx"},
      {"", "attachment; filename=download.xlsx; filename*=UTF-8''"},
      {"a b\"c;d.xlsx", "attachment; filename=a_b_c_d.xlsx; filename*=UTF-8''a%20b%22c%3Bd.xlsx"},
      {"x\r\nSet-Cookie: a", "attachment; filename=x_Set-Cookie_a; filename*=UTF-8''x%0D%0ASet-Cookie%3A%20a"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_disposition(c.name), c.value) << c.name;
  // The extension is matched without regard to case; a missing or unknown one gives octet-stream.
  EXPECT_EQ(media_type_for("a.XLSX"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(media_type_for("noext"), "application/octet-stream");
  EXPECT_EQ(media_type_for("a.unknownext"), "application/octet-stream");
}

}  // namespace
}  // namespace tarnwick
