/*
 * Runs one generation. It copies the chosen export template to a draft in the output folder, and
 * the region's population fills that draft. The draft is then renamed to the name the population
 * built, and the result is summarised. generate_from_files fixes that order, while
 * convert_template_to_xlsx only makes the draft. The summary comes from the hook when one is
 * given; otherwise the workbook is read at fixed positions or through the region's layout.
 */
#include "generator/pipeline.h"

#include <fstream>

#include <cctype>

#include "common/path_text.h"
#include "common/errors.h"
#include "generator/catalogue.h"
#include "platform/process.h"
#include "generator/regions.h"
#include "generator/summary.h"
#include "generator/template_values.h"

namespace tarnwick::gen {
namespace {

// Compares the last four characters of the file name case-insensitively, so "Form.XLS" matches and
// "form.xlsx" does not.
bool ends_with_xls(const std::filesystem::path& path) {
  const std::string name = path_to_utf8(path.filename());
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".xls";
}

}  // namespace

std::filesystem::path convert_template_to_xlsx(const std::filesystem::path& template_path,
                                               const std::filesystem::path& draft_path) {
  if (draft_path.has_parent_path()) std::filesystem::create_directories(draft_path.parent_path());
  std::error_code ec;
  // symlink_status looks at the entry itself, so a leftover link is removed rather than followed.
  // This removal happens before the .xls check, so the old draft is gone even when that check
  // throws.
  if (std::filesystem::exists(std::filesystem::symlink_status(draft_path, ec))) {
    std::filesystem::remove(draft_path);
  }
  if (ends_with_xls(template_path)) throw ValueError("已封装的导出模板需为 .xlsx");
  // Copied as a new file rather than with copy_file, which would give the draft the template's
  // permission bits: the draft is created as every file of the process is (owner-only in the host).
  std::ifstream in(template_path, std::ios::binary);
  std::ofstream out(draft_path, std::ios::binary | std::ios::trunc);
  // A failed open, a failed stream copy or a failed flush all surface as one filesystem_error
  // naming both paths.
  if (!in || !(out << in.rdbuf()) || !out.flush()) {
    throw std::filesystem::filesystem_error("cannot copy the template", template_path, draft_path,
                                            std::make_error_code(std::errc::io_error));
  }
  return draft_path;
}

GenerationResult generate_from_files(const std::filesystem::path& merge_path,
                         const std::filesystem::path& record_path,
                         const std::optional<std::filesystem::path>& purchase_path,
                         const std::filesystem::path& output_dir,
                         const std::optional<std::string>& template_id,
                         const ValidationHook& validate) {
  std::filesystem::create_directories(output_dir);
  const std::filesystem::path draft = output_dir / std::string(DRAFT_FILE_NAME);
  const TemplateInfo info = resolve_export_template(template_id);

  std::error_code ec;
  // The error_code overload makes a missing or unreadable path return false instead of throwing,
  // so the NotFoundError below is raised.
  if (!std::filesystem::is_regular_file(info.template_path, ec)) {
    throw NotFoundError("导出模板文件不存在：" + path_to_utf8(info.template_path));
  }
  convert_template_to_xlsx(info.template_path, draft);

  // The region is looked up after the draft is written, so an unsupported population leaves the
  // draft in the output folder.
  const Region* region = find_region(info.population);
  if (region == nullptr) throw ValueError("未支持的导出模板填充方式：" + info.population);

  PopulateArgs args;
  args.draft = draft;
  args.merge = merge_path;
  args.record = record_path;
  args.purchase = purchase_path;
  args.title = info.title;
  // Every catalogue entry of a region that takes template values gets its own values file.
  if (region->takes_template_values()) args.template_values = load_template_values(info.values_path);
  PopulateResult populate = region->populate(args);

  const std::string output_name = populate.output_name;
  // The name is built from source data: it must stay a bare file name inside output_dir.
  const std::filesystem::path name_path = path_from_utf8(output_name);
  // Comparing with filename() rejects any directory part or root. The separator and dot checks
  // also catch names the host's path parsing keeps as one component, such as "a\b" outside
  // Windows.
  if (output_name.empty() || name_path != name_path.filename() || output_name == "." ||
      output_name == ".." || output_name.find('/') != std::string::npos ||
      output_name.find('\\') != std::string::npos) {
    throw ValueError("invalid output name: " + output_name);
  }
  const std::filesystem::path final_path = output_dir / path_from_utf8(output_name);
  // An existing output of the same name is removed first, a link itself rather than its target, so
  // the rename lands on a free name.
  if (std::filesystem::exists(std::filesystem::symlink_status(final_path, ec))) {
    std::filesystem::remove(final_path);
  }
  std::filesystem::rename(draft, final_path);

  // A given hook always takes precedence over the region's own summary choice.
  ValidationSummary validation = validate ? validate(final_path)
                                 : region->summary_by_fixed_positions
                                     ? summarize_workbook(final_path)
                                     : summarize_workbook(final_path, region->layout());
  validation.missing_price_skus = populate.missing_price_skus;
  // Population warnings are appended to the summary's and cleared from populate, so the result
  // carries them only once.
  validation.warnings.insert(validation.warnings.end(), populate.warnings.begin(), populate.warnings.end());
  populate.warnings.clear();

  GenerationResult result;
  result.output_path = path_to_utf8(final_path);
  result.output_name = output_name;
  result.template_payload = public_template_payload(info);
  result.populate = std::move(populate);
  result.validation = std::move(validation);
  return result;
}

}  // namespace tarnwick::gen
