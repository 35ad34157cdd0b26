// The export history with many exports: a data directory of N finished job folders (default
// 1000), each with a "result.json" of the size a real export leaves (sheets, warnings, SKUs
// without price, the source's files) and an output container, then the answers the history
// endpoint gives: the first page of a process that has read no job folder yet (cold), then
// the 50 newest, the first and the last page of 20, and filtered pages (one template, one
// user, a date range), each timed over several runs. Prints one JSON line with the median and
// the slowest run in milliseconds.
//
//   history_query [exports] [scratch folder]
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "common/time.h"
#include "library/history.h"
#include "store/atomic_file.h"
#include "store/datastore.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 7;
const char* const kTemplates[][2] = {{"shanghai", "上海"}, {"ningbo", "宁波"}, {"zhengzhou", "郑州"},
                                     {"qingbaijiang", "青白江"}, {"huangpu", "黄埔"}};
const char* const kUsers[] = {"admin", "zhaomin", "li.wei", "chen.jing"};

// A result record as a finished export writes it, export `i` of `n`, one every 40 minutes.
Json result_record(int i, int n) {
  const auto& [id, label] = kTemplates[i % 5];
  const auto at = std::chrono::system_clock::now() - std::chrono::minutes(40 * (n - i));
  Json sheets = Json::object();
  for (const char* sheet : {"发票", "装箱单", "合同", "申报要素"})
    sheets[sheet] = Json{{"dataRows", 120 + i % 7}, {"totalQty", 4800 + i}, {"formulaErrors", Json::array()}};
  Json warnings = Json::array();
  for (int w = 0; w < 25; ++w) {
    warnings.push_back(Json{{"source", "purchase"}, {"sheet", "采购订单明细"}, {"row", 10 + w}, {"column", "P"},
                            {"message", "「3.采购订单明细」工作表「采购订单明细」单元格 P" + std::to_string(10 + w) +
                                            " 的单价「¥6.90」带货币符号或全角字符，已按 6.9 读入"}});
  }
  Json skus = Json::array();
  Json missing = Json::array();
  for (int s = 0; s < 12; ++s) {
    const std::string sku = "SKU" + std::to_string(100000 + s);
    skus.push_back(sku);
    missing.push_back(Json{{"sku", sku}, {"name", "樱花屋牛奶巧克力 120g"}, {"orderNo", "PO20261201001"}});
  }
  Json files = Json::object();
  for (const char* kind : {"merge", "record", "purchase"}) {
    files[kind] = Json{{"libraryFileId", "20261201-101010-0000abcd"}, {"originalName", std::string(kind) + ".xlsx"},
                       {"size", 123456}, {"uploadedAt", "2026-12-01T02:10:10Z"}};
  }
  Json result = Json::object();
  result["ok"] = true;
  result["outputName"] = "PO20261201001&PO20261201002-" + std::string(label) + "报关模板.xlsx";
  result["template"] = Json{{"id", id}, {"label", label}, {"title", std::string(label) + "报关模板"}};
  result["validation"] = Json{{"sheets", sheets}, {"formulaErrors", Json::array()}, {"missingPriceSkus", skus},
                              {"warnings", warnings}};
  result["populate"] = Json{{"missingPriceItems", missing}};
  result["source"] = Json{{"sourceId", "20261201-101010-00001234"}, {"uploadedAt", "2026-12-01T02:10:10Z"},
                          {"uploadedBy", "admin"}, {"files", files}};
  result["storage"] = "encrypted";
  result["createdBy"] = kUsers[i % 4];
  result["generatedAt"] = utc_timestamp(std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
  return result;
}

void write_jobs(const DataDir& dir, int n) {
  ensure_data_dirs(dir);
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < n; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "20261201-101010-%08x", i);
    const fs::path job = jobs_root(dir) / id;
    fs::create_directories(job / "outputs");
    write_json_file(job / "result.json", result_record(i, n));
    write_whole_file(job / "outputs" / "generated-output.enc", std::string(2048, 'x'));
    fs::last_write_time(job / "result.json", now - std::chrono::minutes(40 * (n - i)));
  }
}

struct Timing {
  double median_ms = 0;
  double max_ms = 0;
  std::size_t items = 0;
  std::size_t total = 0;
};

template <class Query>
Timing time_runs(Query query) {
  std::vector<double> ms;
  Timing t;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const auto [items, total] = query();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    t.items = items;
    t.total = total;
  }
  std::sort(ms.begin(), ms.end());
  t.median_ms = ms[ms.size() / 2];
  t.max_ms = ms.back();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const fs::path scratch = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "tarnwick-history-bench";
  fs::remove_all(scratch);
  const DataDir dir{scratch / "data"};
  write_jobs(dir, n);

  Json out = Json::object();
  out["exports"] = n;
  const auto record = [&](const char* name, const Timing& t) {
    out[name] = Json{{"medianMs", std::round(t.median_ms * 10) / 10},
                     {"maxMs", std::round(t.max_ms * 10) / 10},
                     {"items", t.items},
                     {"total", t.total}};
  };
  // The first page of a process that has read no job folder yet: every result is parsed.
  {
    const auto start = std::chrono::steady_clock::now();
    const HistoryPage page = query_export_history(dir, HistoryQuery{});
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    out["page1Cold"] = Json{{"ms", std::round(ms * 10) / 10}, {"items", page.items.size()}, {"total", page.total}};
  }
  record("newest50", time_runs([&] {
           const auto items = list_export_history(dir);
           return std::pair{items.size(), items.size()};
         }));
  const auto paged = [&](HistoryQuery q) {
    return time_runs([&, q] {
      const HistoryPage page = query_export_history(dir, q);
      return std::pair{page.items.size(), page.total};
    });
  };
  record("page1", paged(HistoryQuery{}));
  record("lastPage", paged(HistoryQuery{.page = static_cast<std::size_t>((n + 19) / 20)}));
  record("template", paged(HistoryQuery{.template_id = "ningbo"}));
  record("user", paged(HistoryQuery{.user = "zhaomin", .page = 3}));
  const std::string week_ago = local_time_text("%Y-%m-%d", std::chrono::system_clock::now() - std::chrono::hours(24 * 7));
  const std::string today = local_time_text("%Y-%m-%d");
  record("dateRange", paged(HistoryQuery{.from = week_ago, .to = today}));
  std::printf("%s\n", json_spaced(out).c_str());
  fs::remove_all(scratch);
  return 0;
}
