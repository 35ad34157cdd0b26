/*
 * Finds the workbook part, its sheets, its shared strings, styles and calc chain by following the
 * package's relationship parts. PackageMap::read follows the root .rels to the first internal
 * officeDocument target, falling back to xl/workbook.xml. It then parses the workbook for its
 * sheet entries and the 1904 flag, and resolves the workbook's own relationships into part names.
 * Both handlers receive element callbacks from parse_part, and quick_sheet_names lists sheet names
 * only, turning any failure into an empty list.
 */
#include "xlsx/package_map.h"

#include <cstring>
#include <unordered_map>

#include "common/path_text.h"
#include "xlsx/part_stream.h"

namespace tarnwick::xlsx::detail {

namespace {

// The transitional and the strict namespaces are both accepted, for elements and for relationship
// attributes alike.
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kStrictMainNs = "http://purl.oclc.org/ooxml/spreadsheetml/main";
constexpr std::string_view kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kStrictRelNs = "http://purl.oclc.org/ooxml/officeDocument/relationships";

bool is_main_ns(std::string_view ns) { return ns == kMainNs || ns == kStrictMainNs; }

struct Relationship {
  std::string type;  // last segment of the type URI ("worksheet", "styles" ...)
  std::string target;
  bool external = false;
};

// Matches Relationship elements by local name in any namespace. Entries without an Id, Type or
// Target are skipped, a repeated Id keeps its first entry, and order keeps document order for the
// first-match rules.
struct RelsHandler : XmlHandler {
  std::unordered_map<std::string, Relationship> by_id;
  std::vector<std::string> order;
  void start(const char* name, const char** atts) override {
    if (std::strcmp(local_name(name), "Relationship") != 0) return;
    const char* id = attr(atts, "Id");
    const char* type = attr(atts, "Type");
    const char* target = attr(atts, "Target");
    const char* mode = attr(atts, "TargetMode");
    if (!id || !type || !target) return;
    std::string_view t(type);
    auto slash = t.rfind('/');
    // A type ending in "/relationships/worksheet" is stored as "worksheet". Only the exact
    // TargetMode "External" marks a target as outside the package.
    Relationship rel{std::string(slash == std::string_view::npos ? t : t.substr(slash + 1)),
                     target, mode && std::strcmp(mode, "External") == 0};
    if (by_id.emplace(id, std::move(rel)).second) order.emplace_back(id);
  }
  void end(const char*) override {}
  void text(const char*, int) override {}
};

// A missing .rels part yields an empty handler rather than an error.
RelsHandler read_rels(const Package& pkg, std::string_view owner) {
  RelsHandler rels;
  std::string path = rels_path_for(owner);
  if (pkg.has(path)) parse_part(pkg, path, rels, true);
  return rels;
}

struct WorkbookSheet {
  std::string name;
  std::string rel_id;
};

// Sheets of the workbook part. With main_ns_only, only elements of the SpreadsheetML main
// namespace count (the quick sheet-name listing); otherwise local names are enough.
struct WorkbookHandler : XmlHandler {
  bool main_ns_only = false;
  int depth = 0;
  int sheets_depth = 0;  // depth of the open <sheets>, 0 when outside
  bool date1904 = false;
  std::vector<WorkbookSheet> sheets;

  bool matches(const char* name, const char* local) const {
    if (std::strcmp(local_name(name), local) != 0) return false;
    return !main_ns_only || is_main_ns(name_space(name));
  }
  void start(const char* name, const char** atts) override {
    ++depth;
    // Depth 2 is a direct child of the root element, and a sheet counts only as a direct child of
    // the open <sheets>.
    if (depth == 2 && matches(name, "sheets")) {
      sheets_depth = depth;
    } else if (sheets_depth && depth == sheets_depth + 1 && matches(name, "sheet")) {
      WorkbookSheet s;
      for (const char** a = atts; *a; a += 2) {
        std::string_view ns = name_space(a[0]);
        const char* local = local_name(a[0]);
        // The name must be an unprefixed attribute, while the relationship id is matched by its
        // namespace, whatever prefix it carries.
        if (ns.empty() && std::strcmp(local, "name") == 0) s.name = a[1];
        if ((ns == kRelNs || ns == kStrictRelNs) && std::strcmp(local, "id") == 0) s.rel_id = a[1];
      }
      sheets.push_back(std::move(s));
    } else if (depth == 2 && matches(name, "workbookPr")) {
      date1904 = truthy(attr(atts, "date1904"));
    }
  }
  void end(const char*) override {
    // Leaves <sheets> when its own end tag arrives, before the depth drops.
    if (depth == sheets_depth) sheets_depth = 0;
    --depth;
  }
  void text(const char*, int) override {}
};

}  // namespace

PackageMap PackageMap::read(const Package& pkg) {
  PackageMap map;
  map.workbook_part = "xl/workbook.xml";
  RelsHandler root = read_rels(pkg, "");
  for (const auto& id : root.order) {
    const Relationship& rel = root.by_id[id];
    // The first internal officeDocument relationship wins, resolved against the package root.
    if (rel.type == "officeDocument" && !rel.external) {
      map.workbook_part = resolve_part_target("", rel.target);
      break;
    }
  }
  if (!pkg.has(map.workbook_part)) {
    throw PackageError(path_to_utf8(pkg.path()), map.workbook_part, std::nullopt,
                       "not a valid xlsx file: the workbook part is missing");
  }
  WorkbookHandler wb;
  parse_part(pkg, map.workbook_part, wb, true);
  map.date1904 = wb.date1904;

  RelsHandler rels = read_rels(pkg, map.workbook_part);
  for (const auto& id : rels.order) {
    const Relationship& rel = rels.by_id[id];
    if (rel.external) continue;
    std::string target = resolve_part_target(map.workbook_part, rel.target);
    // The first relationship of each type wins, and later ones are ignored.
    if (rel.type == "sharedStrings" && map.shared_strings_part.empty()) {
      map.shared_strings_part = target;
    } else if (rel.type == "styles" && map.styles_part.empty()) {
      map.styles_part = target;
    } else if (rel.type == "calcChain" && map.calc_chain_part.empty()) {
      map.calc_chain_part = target;
    }
  }
  for (auto& sheet : wb.sheets) {
    // An entry that names no relationship cannot lead to a part; the other sheets still can.
    if (sheet.rel_id.empty()) continue;
    SheetEntry entry{std::move(sheet.name), {}, std::move(sheet.rel_id)};
    auto it = rels.by_id.find(entry.rel_id);
    // The part stays empty when the id names no relationship or an external one;
    // missing_sheet_part then reports that case differently.
    if (it != rels.by_id.end() && !it->second.external) {
      entry.part = resolve_part_target(map.workbook_part, it->second.target);
    }
    map.sheets.push_back(std::move(entry));
  }
  return map;
}

PackageError missing_sheet_part(const Package& package, const SheetEntry& sheet) {
  // With no resolved part, the error names no part, because the fault lies in the workbook's
  // relationships.
  if (sheet.part.empty()) {
    return PackageError(path_to_utf8(package.path()), "", std::nullopt,
                        "sheet '" + sheet.name + "' has no relationship '" + sheet.rel_id + "'");
  }
  return PackageError(path_to_utf8(package.path()), sheet.part, std::nullopt,
                      "the part of sheet '" + sheet.name + "' is missing");
}

// Always reads xl/workbook.xml without following the root relationships, counts only
// main-namespace elements, and uses the default limits. Any exception yields an empty list, so an
// unreadable file looks the same as a workbook with no sheets.
std::vector<std::string> quick_sheet_names(const std::filesystem::path& path) {
  try {
    Package pkg(path);
    WorkbookHandler wb;
    wb.main_ns_only = true;
    parse_part(pkg, "xl/workbook.xml", wb, true);
    std::vector<std::string> names;
    names.reserve(wb.sheets.size());
    for (auto& s : wb.sheets) names.push_back(std::move(s.name));
    return names;
  } catch (...) {
    return {};
  }
}

}  // namespace tarnwick::xlsx::detail
