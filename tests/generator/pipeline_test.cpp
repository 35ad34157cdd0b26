// Template catalogue, pipeline and command line against a temporary program layout.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "common/errors.h"
#include "common/path_text.h"
#include "common/json_text.h"
#include "gen_test_dir.h"
#include "generator/catalogue.h"
#include "generator/cli.h"
#include "generator/pipeline.h"
#include "tools/fixtures/sources.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::gen;
using namespace tarnwick::fixtures;

namespace {

#ifndef TARNWICK_GENERATE_EXE
#error "the command-line tests need the generator program"
#endif
// Built-program path. The #error above stops the build if the macro is absent.
const fs::path kExe = TARNWICK_GENERATE_EXE;
// The assets shipped beside the built program.
const fs::path kShippedAssets = kExe.parent_path() / "assets";

// Reads the whole file in binary, so the bytes compare unchanged with another file's.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent directories first, so nested paths under dir_ can be written directly.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Returns the message when f throws E. Any other std::exception gets a "wrong error kind" prefix,
// so a wrong type fails the string comparison. If nothing is thrown the result is "no error". With
// E = std::exception the first handler catches everything.
template <typename E>
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong error kind: ") + e.what();
  }
  return "no error";
}

// Points the resource base directory at <tmp>/bin for the test's lifetime.
class LayoutTest : public testing_support::GenTempDirTest {
 protected:
  // The override must be set after the base fixture has made dir_, so every resolver call in the
  // test reads assets from <tmp>/bin/assets.
  void SetUp() override {
    GenTempDirTest::SetUp();
    base_ = dir_ / "bin";
    fs::create_directories(base_ / "assets");
    set_resource_base_dir_override(base_);
  }
  // The override is cleared before the base teardown removes the directory, so later tests resolve
  // against the real layout.
  void TearDown() override {
    set_resource_base_dir_override(std::nullopt);
    GenTempDirTest::TearDown();
  }
  fs::path assets() const { return base_ / "assets"; }
  void write_catalogue(const std::string& json) { write_text(assets() / "export-templates.json", json); }
  // Copies the real shipped templates and values into the temporary assets, replacing files of the
  // same name.
  void ship_assets() {
    fs::copy(kShippedAssets, assets(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  fs::path base_;
};

using CatalogueTest = LayoutTest;

// A missing catalogue (the empty string writes nothing), an empty template list whose default
// names nothing, null templates and an empty object all yield the single built-in Shanghai entry
// and its asset paths.
TEST_F(CatalogueTest, FallbackWithoutCatalogueOrTemplates) {
  const std::string fallback_list =
      R"([{"id":"shanghai","label":"上海","title":"发票箱单合同-上海","isDefault":true}])";
  for (const char* catalogue :
       {"", R"({"default":"ningbo","templates":[]})", R"({"templates":null})", "{}"}) {
    fs::remove(assets() / "export-templates.json");
    if (*catalogue) write_catalogue(catalogue);
    EXPECT_EQ(json_compact(available_export_templates()), fallback_list) << catalogue;
    const TemplateInfo info = resolve_export_template(std::nullopt);
    EXPECT_EQ(info.id, "shanghai");
    EXPECT_EQ(info.population, "shanghai");
    EXPECT_EQ(info.template_path, assets() / "base-template.xlsx");
    ASSERT_TRUE(info.values_path.has_value());
    EXPECT_EQ(*info.values_path, assets() / "template-values.json");
    EXPECT_EQ(json_compact(to_json(public_template_payload(info))),
              R"({"id":"shanghai","label":"上海","title":"发票箱单合同-上海","population":"shanghai"})");
  }
}

// Ids are trimmed, an empty label falls back to the id, and the title defaults. Entries with an
// empty or null id are dropped, a numeric id becomes text, and unknown keys do not appear in the
// listing. Both duplicate ids are listed, each marked default.
TEST_F(CatalogueTest, EntriesListAndResolve) {
  write_catalogue(R"({
    "default": "nb",
    "templates": [
      {"id": " nb ", "label": "", "file": "sub/nb.xlsx", "population": "ningbo", "extra": 1},
      {"id": "", "label": "无名", "file": "x.xlsx"},
      {"id": null, "file": "x.xlsx"},
      {"id": 7, "label": "七", "title": "标题七", "file": "7.xlsx", "values": "v7.json"},
      {"id": "nb", "label": "宁波二", "title": "后者", "file": "nb2.xlsx", "population": "ningbo"}
    ]})");
  EXPECT_EQ(json_compact(available_export_templates()),
            R"([{"id":"nb","label":"nb","title":"发票箱单合同-上海","isDefault":true},)"
            R"({"id":"7","label":"七","title":"标题七","isDefault":false},)"
            R"({"id":"nb","label":"宁波二","title":"后者","isDefault":true}])");

  // Leading and trailing whitespace, including a tab, is trimmed before lookup. Of two equal ids
  // the later entry is resolved.
  const TemplateInfo later = resolve_export_template(std::string("  nb\t"));
  EXPECT_EQ(later.id, "nb");
  EXPECT_EQ(later.title, "后者");  // the later of two equal ids wins
  EXPECT_EQ(later.template_path, assets() / "nb2.xlsx");
  EXPECT_FALSE(later.values_path.has_value());
  // An empty id resolves like no id, to the catalogue default.
  EXPECT_EQ(resolve_export_template(std::string()).id, "nb");

  // An entry without population gets shanghai. The raw catalogue entry stays reachable through
  // entry.
  const TemplateInfo seven = resolve_export_template(std::string("7"));
  EXPECT_EQ(seven.population, "shanghai");
  EXPECT_EQ(*seven.values_path, assets() / "v7.json");
  EXPECT_EQ(seven.entry.value("label", ""), "七");

  // The entry with an empty id was dropped, so its label is no key either.
  EXPECT_EQ(error_of<ValueError>([] { resolve_export_template(std::string("无名")); }),
            "未知导出模板：无名");
}

// A default that names no entry marks nothing as default in the listing, and fails only when
// resolution falls back to it.
TEST_F(CatalogueTest, DefaultNamingNoEntry) {
  write_catalogue(R"({"default":"ghost","templates":[{"id":"a","file":"a.xlsx"}]})");
  EXPECT_EQ(json_compact(available_export_templates()),
            R"([{"id":"a","label":"a","title":"发票箱单合同-上海","isDefault":false}])");
  EXPECT_EQ(error_of<ValueError>([] { resolve_export_template(std::nullopt); }),
            "未知导出模板：ghost");
  EXPECT_EQ(resolve_export_template(std::string("a")).id, "a");
}

// Each of these contents makes both the listing and the resolution throw, rather than falling back
// to the built-in entry.
TEST_F(CatalogueTest, UnreadableCatalogueFails) {
  for (const char* bad : {"\xEF\xBB\xBF{\"templates\":[{\"id\":\"a\"}]}", "{not json", "[1,2"}) {
    write_catalogue(bad);
    EXPECT_ANY_THROW(available_export_templates()) << bad;
    EXPECT_ANY_THROW(resolve_export_template(std::nullopt)) << bad;
  }
}

// The tool root is the grandparent of the resource base <tmp>/bin, and default output goes under
// it.
TEST_F(LayoutTest, ToolRootAndDefaultOutput) {
  EXPECT_EQ(tool_root(), dir_.parent_path());
  EXPECT_EQ(default_output_dir(), dir_.parent_path() / "outputs" / "tarnwick" / "manual");
}

// Ships the real assets and writes three sample items as sources, the third without a price.
class PipelineTest : public LayoutTest {
 protected:
  void SetUp() override {
    LayoutTest::SetUp();
    ship_assets();
    std::vector<SourceItem> items = sample_items(3);
    items[2].price = Empty{};
    sources_ = write_sources(dir_ / "src", items);
  }
  // Runs the whole pipeline on the fixture's sources and returns the result as JSON.
  Json run(const fs::path& out, const std::optional<std::string>& id = std::nullopt) {
    return to_json(generate_from_files(sources_.merge, sources_.record, sources_.purchase, out, id));
  }
  SourcePaths sources_;
};

// A default run reports keys in a fixed order, names the output from the order numbers and the
// template title, and removes its draft.
TEST_F(PipelineTest, ShanghaiRunAndRerun) {
  const fs::path out = dir_ / "out" / "nested";
  const Json first = run(out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "outputPath", "outputName", "template",
                                            "populate", "validation"}));
  EXPECT_EQ(first["ok"], true);
  const std::string name = first["outputName"];
  EXPECT_EQ(name, "BIPPO-1&PO-2-发票箱单合同-上海.xlsx");
  EXPECT_EQ(first["outputPath"], path_to_utf8(out / path_from_utf8(name)));
  EXPECT_EQ(first["populate"]["outputName"], name);
  EXPECT_EQ(json_compact(first["validation"]["missingPriceSkus"]), R"(["SKU-0003"])");
  EXPECT_EQ(first["validation"]["missingPriceCount"], 1);
  // The item without a price is named with its order, so that a clerk can find it.
  ASSERT_EQ(first["populate"]["missingPriceItems"].size(), 1u);
  EXPECT_EQ(first["populate"]["missingPriceItems"][0]["sku"], "SKU-0003");
  EXPECT_FALSE(first["populate"]["missingPriceItems"][0]["orderNo"].get<std::string>().empty());
  std::vector<std::string> validation_keys;
  for (const auto& [key, value] : first["validation"].items()) validation_keys.push_back(key);
  EXPECT_EQ(validation_keys, (std::vector<std::string>{"sheets", "formulaErrors",
                                                       "missingPriceSkus", "missingPriceCount",
                                                       "warnings"}));
  EXPECT_TRUE(fs::exists(out / path_from_utf8(name)));
  EXPECT_FALSE(fs::exists(out / "_draft.xlsx"));

  // A second run replaces the first output and leaves no draft.
  write_text(out / "_draft.xlsx", "stale");
  const Json second = run(out, std::string(" shanghai "));
  EXPECT_EQ(second["outputName"], name);
  EXPECT_FALSE(fs::exists(out / "_draft.xlsx"));
  // Exactly one file remains, because the rerun's output has the same name and replaces the first.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++files;
  EXPECT_EQ(files, 1u);
}

// A stored result reads back into the same record and writes out as the same text, the
// region's own total-row keys in their order included.
TEST_F(PipelineTest, ResultRecordsReadBackToTheSameText) {
  // Both populations round-trip: JSON to GenerationResult and back gives the same text.
  write_catalogue(R"({"templates":[{"id":"nb","file":"ningbo-template.xlsx","population":"ningbo"},
                                   {"id":"sh","file":"base-template.xlsx"}]})");
  for (const char* id : {"nb", "sh"}) {
    const Json result = run(dir_ / id, std::string(id));
    EXPECT_EQ(json_indented(to_json(result.get<GenerationResult>())), json_indented(result)) << id;
  }
  // Added warnings with and without a cell must also round-trip. A result holding only ok fails to
  // read with ValueError.
  Json warned = run(dir_ / "w", std::string("sh"));
  warned["validation"]["warnings"].push_back(
      Json::parse(R"({"source":"merge","sheet":"S","row":3,"column":"Q","message":"m"})"));
  warned["validation"]["warnings"].push_back(
      Json::parse(R"({"source":"output","sheet":"S","row":null,"column":null,"message":"n"})"));
  EXPECT_EQ(json_compact(to_json(warned.get<GenerationResult>())), json_compact(warned));
  EXPECT_THROW(Json::parse(R"({"ok":true})").get<GenerationResult>(), ValueError);
}

// A ningbo-population entry without a title still uses the default title, both in the output name
// and in the public payload.
TEST_F(PipelineTest, TitleDefaultsForEveryPopulation) {
  write_catalogue(R"({"templates":[{"id":"nb","file":"ningbo-template.xlsx","population":"ningbo"}]})");
  const Json result = run(dir_ / "out", std::string("nb"));
  EXPECT_EQ(result["outputName"], "BIPPO-1&PO-2-发票箱单合同-上海.xlsx");
  EXPECT_EQ(json_compact(result["template"]),
            R"({"id":"nb","label":"nb","title":"发票箱单合同-上海","population":"ningbo"})");
}

// Each failing template, and the state it leaves in the output directory.
TEST_F(PipelineTest, FailuresAndWhatTheyLeave) {
  write_catalogue(R"({"templates":[
    {"id":"mars","file":"base-template.xlsx","population":"mars"},
    {"id":"old","file":"legacy.XLS"},
    {"id":"gone","file":"missing.xlsx"},
    {"id":"bad","file":"corrupt.xlsx"}]})");
  write_text(assets() / "legacy.XLS", "old format");
  write_text(assets() / "corrupt.xlsx", "this is no zip archive");

  const fs::path out = dir_ / "out";
  EXPECT_EQ(error_of<ValueError>([&] { run(out, std::string("nope")); }), "未知导出模板：nope");
  // The output directory exists, though empty, even when the template id is unknown.
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(fs::is_empty(out));

  // A catalogue entry whose file is absent raises NotFoundError naming the full path.
  EXPECT_EQ(error_of<NotFoundError>([&] { run(out, std::string("gone")); }),
            "导出模板文件不存在：" + path_to_utf8(assets() / "missing.xlsx"));

  // An unsupported population fails after the draft has been copied, so the draft is left behind.
  EXPECT_EQ(error_of<ValueError>([&] { run(out, std::string("mars")); }),
            "未支持的导出模板填充方式：mars");
  EXPECT_TRUE(fs::exists(out / "_draft.xlsx"));  // the copied draft stays

  // An .xls template is refused after the old draft is removed.
  EXPECT_EQ(error_of<ValueError>([&] { run(out, std::string("old")); }),
            "已封装的导出模板需为 .xlsx");
  EXPECT_FALSE(fs::exists(out / "_draft.xlsx"));

  // A file that is no zip archive fails with some std::exception. Afterwards the directory may
  // hold at most the draft.
  EXPECT_NE(error_of<std::exception>([&] { run(out, std::string("bad")); }), "no error");
  for (const auto& e : fs::directory_iterator(out)) {
    EXPECT_EQ(e.path().filename(), "_draft.xlsx");
  }
}

// Conversion overwrites an existing draft with the template's bytes unchanged.
TEST_F(PipelineTest, ConvertTemplateCopiesBytes) {
  const fs::path draft = dir_ / "d" / "e" / "draft.xlsx";
  write_text(draft, "old");
  convert_template_to_xlsx(assets() / "base-template.xlsx", draft);
  EXPECT_EQ(read_text(draft), read_text(assets() / "base-template.xlsx"));
}

// ---- command line, parsed in process ----

struct CliRun {
  // Exit code: 0 on success, 2 for usage errors and 1 for a failed run, as the tests check.
  int status;
  std::string out, err;
};

// Prepends the program name as the first argument, then captures both output streams in memory.
CliRun cli(std::vector<std::string> args) {
  args.insert(args.begin(), "tarnwick-generate");
  std::ostringstream out, err;
  const int status = run_generate_cli(args, out, err);
  return {status, out.str(), err.str()};
}

// Help wins even when required options are missing; an unambiguous prefix such as --he counts.
// Usage errors exit 2 with nothing on stdout and a message on stderr that starts with "usage: "
// and names the problem.
TEST(CommandLine, HelpAndUsageErrors) {
  for (const char* help : {"-h", "--help", "--he"}) {
    const CliRun r = cli({"--merge", "m", help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_NE(r.out.find("Generate customs declaration invoice/packing/contract workbook."),
              std::string::npos);
    EXPECT_NE(r.out.find("--template-id"), std::string::npos);
    EXPECT_TRUE(r.err.empty());
  }
  struct Case {
    std::vector<std::string> args;
    const char* complaint;
  } cases[] = {
      {{}, "--merge, --record, --purchase"},
      {{"--merge", "m", "--record", "r"}, "--purchase"},
      {{"--merge", "m", "--record", "r", "--purchase", "p", "--colour", "red"}, "--colour"},
      {{"--merge", "m", "--record", "r", "--purchase", "p", "stray"}, "stray"},
      {{"--merge", "m", "--record", "r", "--purchase"}, "--purchase"},
      {{"--merge", "--record", "r", "--purchase", "p"}, "--merge"},
  };
  for (const Case& c : cases) {
    const CliRun r = cli(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err.rfind("usage: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.complaint), std::string::npos) << r.err;
  }
}

class CommandLineRun : public PipelineTest {};

// Options may be shortened to unambiguous prefixes and given with =. An empty --template-id
// selects the default. stdout is the indented result JSON plus one newline.
TEST_F(CommandLineRun, PrefixesEqualsAndEmptyTemplateId) {
  const fs::path out = dir_ / "out";
  const CliRun r = cli({"--mer=" + sources_.merge.string(), "--rec", sources_.record.string(),
                        "--pur", sources_.purchase.string(), "--output=" + out.string(),
                        "--template-id="});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty());
  const Json result = json_parse(r.out);
  EXPECT_EQ(r.out, json_indented(result) + "\n");
  EXPECT_EQ(result["template"]["id"], "shanghai");
  EXPECT_TRUE(fs::exists(out / result["outputName"].get<std::string>()));
}

// ---- command line, run as a program (POSIX shell) ----
#ifndef _WIN32

CliRun run_program(const fs::path& exe, const std::vector<std::string>& args, const fs::path& tmp) {
  // Each argument is wrapped in single quotes for the POSIX shell. Output streams go to files in
  // tmp, read back after the program exits.
  std::string command = "'" + exe.string() + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  const fs::path out = tmp / "stdout.txt", err = tmp / "stderr.txt";
  command += " >'" + out.string() + "' 2>'" + err.string() + "'";
  const int raw = std::system(command.c_str());
  // A program killed by a signal reports -1 instead of an exit code.
  const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return {status, read_text(out), read_text(err)};
}

// Sets no resource override, so the program resolves the assets beside its own executable.
class ProgramTest : public testing_support::GenTempDirTest {
 protected:
  void SetUp() override {
    GenTempDirTest::SetUp();
    sources_ = write_sources(dir_ / "src", sample_items(2));
  }
  SourcePaths sources_;
};

// Run failures exit 1 with nothing on stdout and a bare message on stderr, without usage text. At
// most the draft may remain in the output directory.
TEST_F(ProgramTest, BadInputsFailWithTheMessageOnly) {
  const fs::path out = dir_ / "out";
  const fs::path not_xlsx = file("notes.xlsx");
  write_text(not_xlsx, "plain text, not a workbook");
  const fs::path empty_merge = file("empty-merge.xlsx");
  write_merge_summary(empty_merge, {});
  struct Case {
    const char* name;
    fs::path merge, record;
    // An empty message skips the text check.
    const char* message;  // empty: any message
  } cases[] = {
      {"merge is not xlsx", not_xlsx, sources_.record, ""},
      {"record is missing", sources_.merge, dir_ / "nowhere.xlsx", ""},
      {"no valid merge rows", empty_merge, sources_.record, "合并单未读到有效明细行\n"},
  };
  for (const Case& c : cases) {
    const CliRun r = run_program(kExe,
                                 {"--merge", c.merge.string(), "--record", c.record.string(),
                                  "--purchase", sources_.purchase.string(), "--output-dir",
                                  out.string()},
                                 dir_);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_TRUE(r.out.empty()) << c.name;
    EXPECT_FALSE(r.err.empty()) << c.name;
    EXPECT_EQ(r.err.find("usage"), std::string::npos) << c.name;
    // Compares the start of stderr with the expected first line, newline included.
    if (*c.message) EXPECT_EQ(r.err.substr(0, std::string(c.message).size() - 1) + "\n", c.message) << c.name;
    for (const auto& e : fs::directory_iterator(out)) {
      EXPECT_EQ(e.path().filename(), "_draft.xlsx") << c.name;
    }
  }
}

// Without --output-dir the result goes under tool/outputs/tarnwick/manual. The tool root is the
// grandparent of bin.
TEST_F(ProgramTest, DefaultOutputUnderTheToolRoot) {
  // A copy of the program layout: <tmp>/tool/build/bin/{program, assets}.
  const fs::path bin = dir_ / "tool" / "build" / "bin";
  fs::create_directories(bin);
  fs::copy_file(kExe, bin / "tarnwick-generate");
  // Restores owner execute permission on the copied program so the shell can run it.
  fs::permissions(bin / "tarnwick-generate", fs::perms::owner_all);
  fs::copy(kShippedAssets, bin / "assets", fs::copy_options::recursive);
  const CliRun r = run_program(bin / "tarnwick-generate",
                               {"--merge", sources_.merge.string(), "--record",
                                sources_.record.string(), "--purchase", sources_.purchase.string()},
                               dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  const Json result = json_parse(r.out);
  const fs::path manual = dir_ / "tool" / "outputs" / "tarnwick" / "manual";
  EXPECT_EQ(result["outputPath"], (manual / result["outputName"].get<std::string>()).string());
  EXPECT_TRUE(fs::exists(manual / result["outputName"].get<std::string>()));

  // Without a catalogue file the fallback Shanghai entry is used.
  fs::remove(bin / "assets" / "export-templates.json");
  // With the catalogue removed, only the built-in shanghai id resolves.
  const CliRun again = run_program(bin / "tarnwick-generate",
                                   {"--merge", sources_.merge.string(), "--record",
                                    sources_.record.string(), "--purchase",
                                    sources_.purchase.string(), "--template-id", "shanghai"},
                                   dir_);
  EXPECT_EQ(again.status, 0) << again.err;

  // Without a catalogue, ningbo is unknown: exit 1 and exactly the message on stderr.
  const CliRun unknown = run_program(bin / "tarnwick-generate",
                                     {"--merge", sources_.merge.string(), "--record",
                                      sources_.record.string(), "--purchase",
                                      sources_.purchase.string(), "--template-id", "ningbo"},
                                     dir_);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "未知导出模板：ningbo\n");
  EXPECT_TRUE(unknown.out.empty());
}
#endif

}  // namespace
