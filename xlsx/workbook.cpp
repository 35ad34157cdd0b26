// Workbook: locating the parts of a package (workbook, relationships, sheets, styles, shared
// strings), calculation properties, and saving the changed parts into a copy of the package.
#include <stdexcept>

#include "common/path_text.h"
#include "xlsx/cell_decoder.h"
#include "xlsx/package_map.h"
#include "xlsx/workbook_impl.h"
#include "xlsx/xml_part.h"

namespace tarnwick::xlsx {

namespace {

// The permitted order of the workbook element's children. It is passed to insert_in_order so that
// a newly created calcPr is placed among its siblings in this sequence.
const char* const kWorkbookOrder[] = {
    "fileVersion",  "fileSharing",      "workbookPr",       "workbookProtection",
    "bookViews",    "sheets",           "functionGroups",   "externalReferences",
    "definedNames", "calcPr",           "oleSize",          "customWorkbookViews",
    "pivotCaches",  "smartTagPr",       "smartTagTypes",    "webPublishing",
    "fileRecoveryPr", "webPublishObjects", "extLst"};

// Relationship type that save gives a newly created styles part when the workbook relationships
// have none ending in "/styles".
constexpr std::string_view kStylesType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
constexpr std::string_view kStylesContentType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";
// An empty relationships document. It is parsed when the workbook has no relationships part but
// save must add a relationship to one.
constexpr std::string_view kEmptyRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>)";

// False when s is shorter than suffix. Otherwise it compares the tail: for example,
// ".../relationships/styles" ends with "/styles".
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Returns the first internal relationship whose Type ends with type_suffix, resolved against the
// workbook part. Returns an empty string when there is no relationships document or no match. Only
// the local name is checked, so prefixed relationship elements also count.
std::string Workbook::Impl::relationship_target(const std::string& type_suffix) const {
  if (!rels_doc) return {};
  for (pugi::xml_node rel : rels_doc->document_element().children()) {
    if (detail::local_name(rel) != "Relationship") continue;
    // External targets are not parts of the package, so they can never be the part sought.
    if (std::string_view(rel.attribute("TargetMode").value()) == "External") continue;
    if (ends_with(rel.attribute("Type").value(), type_suffix)) {
      return resolve_part_target(workbook_part, rel.attribute("Target").value());
    }
  }
  return {};
}

// Returns the part's text as edited so far, or else the package's original. Later edits therefore
// build on earlier ones instead of starting again from the file.
std::string Workbook::Impl::part_text(const std::string& part) const {
  auto it = edited_parts.find(part);
  return it != edited_parts.end() ? it->second : package->read(part);
}

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::~Workbook() = default;
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;

Workbook Workbook::open(const std::filesystem::path& path, OpenMode mode) {
  auto impl = std::make_unique<Impl>();
  impl->package = std::make_unique<Package>(Package::open_in_memory(path));
  impl->mode = mode;
  const Package& package = *impl->package;
  // The UTF-8 file name, used by parse_xml when it reports a bad part.
  const std::string file = path_to_utf8(path);
  auto read_part = [&](const std::string& part) {
    return detail::parse_xml(part, package.read(part), file);
  };

  detail::PackageMap map = detail::PackageMap::read(package);
  impl->workbook_part = map.workbook_part;
  impl->date1904 = map.date1904;
  impl->workbook_doc = read_part(impl->workbook_part);
  impl->wp = detail::prefix_of(impl->workbook_doc->document_element());
  impl->rels_part = rels_path_for(impl->workbook_part);
  // The relationships part is optional. Without it rels_doc stays null and relationship_target
  // finds nothing.
  if (package.has(impl->rels_part)) impl->rels_doc = read_part(impl->rels_part);

  // Without a readable styles part, Styles starts from a minimal part named "xl/styles.xml". Once
  // it becomes dirty, save adds it as a new part along with its relationship and content-type
  // override.
  if (!map.styles_part.empty() && package.has(map.styles_part)) {
    impl->styles = std::make_unique<detail::Styles>(map.styles_part, read_part(map.styles_part));
  } else {
    impl->styles = std::make_unique<detail::Styles>("xl/styles.xml", nullptr);
  }
  if (!map.shared_strings_part.empty() && package.has(map.shared_strings_part)) {
    auto sst = read_part(map.shared_strings_part);
    pugi::xml_node root = sst->document_element();
    // Only "si" elements are collected, in document order, so a shared-string index in a cell
    // equals its position in shared_strings. Other nodes are skipped.
    for (pugi::xml_node item = root.first_child(); item; item = item.next_sibling()) {
      if (item.type() == pugi::node_element && detail::local_name(item) == "si") {
        impl->shared_strings.push_back(detail::string_item_text(item));
      }
    }
  }
  impl->calc_chain_part = map.calc_chain_part;

  // Every entry in the package map yields a Worksheet, so sheet indices and names follow the
  // workbook's sheet order even when a sheet fails to load.
  for (const detail::SheetEntry& entry : map.sheets) {
    auto sheet = std::make_unique<Worksheet::Impl>();
    sheet->book = impl.get();
    sheet->name = entry.name;
    sheet->part = entry.part;
    // A sheet that cannot be read fails alone, when it is used; the others stay readable.
    try {
      if (entry.part.empty() || !package.has(entry.part)) {
        throw detail::missing_sheet_part(package, entry);
      }
      sheet->doc = read_part(sheet->part);
      sheet->load(mode);
      std::string sheet_rels = rels_path_for(sheet->part);
      if (package.has(sheet_rels)) {
        auto rels = read_part(sheet_rels);
        for (pugi::xml_node rel : rels->document_element().children()) {
          if (std::string_view(rel.attribute("TargetMode").value()) == "External") continue;
          std::string_view type = rel.attribute("Type").value();
          std::string target = resolve_part_target(sheet->part, rel.attribute("Target").value());
          // Targets missing from the package are skipped. Of the rest, only drawing, comments,
          // vmlDrawing and table relationships are kept; others are ignored.
          if (!package.has(target)) continue;
          if (ends_with(type, "/drawing")) sheet->drawing_parts.push_back(target);
          else if (ends_with(type, "/comments")) sheet->comment_parts.push_back(target);
          else if (ends_with(type, "/vmlDrawing")) sheet->vml_parts.push_back(target);
          else if (ends_with(type, "/table")) sheet->table_parts.push_back(target);
        }
      }
      // Charts are reached through each drawing's own relationships. They are pooled for the whole
      // workbook because a chart's series may refer to cells on any sheet.
      for (const std::string& drawing : sheet->drawing_parts) {
        std::string drawing_rels = rels_path_for(drawing);
        if (!package.has(drawing_rels)) continue;
        auto rels = read_part(drawing_rels);
        for (pugi::xml_node rel : rels->document_element().children()) {
          if (!ends_with(rel.attribute("Type").value(), "/chart")) continue;
          std::string target = resolve_part_target(drawing, rel.attribute("Target").value());
          if (package.has(target)) impl->chart_parts.push_back(target);
        }
      }
    } catch (const PackageError& e) {
      sheet->load_error = e;
      sheet->doc.reset();
      sheet->rows.clear();
    }
    impl->sheets.push_back(std::unique_ptr<Worksheet>(new Worksheet(std::move(sheet))));
  }
  return Workbook(std::move(impl));
}

std::vector<std::string> Workbook::sheet_names() const {
  std::vector<std::string> names;
  for (const auto& s : impl_->sheets) names.push_back(s->name());
  return names;
}

std::size_t Workbook::sheet_count() const { return impl_->sheets.size(); }

Worksheet& Workbook::sheet_at(std::size_t index) {
  if (index >= impl_->sheets.size()) {
    throw std::out_of_range("Worksheet index " + std::to_string(index) + " does not exist.");
  }
  // usable() throws the sheet's load error if it has one, so a broken sheet fails here rather than
  // at open.
  return impl_->sheets[index]->impl_->usable(*impl_->sheets[index]);
}

Worksheet* Workbook::find_sheet(std::string_view name) {
  for (auto& s : impl_->sheets) {
    // Names are compared exactly, so "Sheet1" does not match "sheet1". The first sheet with that
    // name is returned.
    if (s->name() == name) return &s->impl_->usable(*s);
  }
  return nullptr;
}

Worksheet& Workbook::sheet(std::string_view name) {
  if (Worksheet* s = find_sheet(name)) return *s;
  throw std::out_of_range("Worksheet " + std::string(name) + " does not exist.");
}

bool Workbook::date1904() const { return impl_->date1904; }

void Workbook::set_full_calc_on_load(bool on) {
  pugi::xml_node wb = impl_->workbook_doc->document_element();
  std::string name = impl_->wp + "calcPr";
  pugi::xml_node calc = wb.child(name.c_str());
  if (!calc) {
    // Turning the flags off when there is no calcPr has nothing to remove. It returns without
    // marking the workbook dirty.
    if (!on) return;
    calc = detail::insert_in_order(wb, impl_->wp, "calcPr", kWorkbookOrder,
                                   std::size(kWorkbookOrder));
  }
  // Both attributes are set to "1" together or removed together. Existing attributes are reused so
  // that no duplicates appear.
  for (const char* a : {"fullCalcOnLoad", "forceFullCalc"}) {
    if (on) {
      pugi::xml_attribute attr = calc.attribute(a);
      if (!attr) attr = calc.append_attribute(a);
      attr.set_value("1");
    } else {
      calc.remove_attribute(a);
    }
  }
  impl_->workbook_dirty = true;
}

// Builds three lists (parts to replace, to drop and to add), then copies the package with these
// applied by write_package.
void Workbook::save(const std::filesystem::path& path) {
  Impl& b = *impl_;
  const Package& package = *b.package;
  std::map<std::string, std::string> replace;
  std::vector<std::string> drop;
  std::vector<std::pair<std::string, std::string>> add;
  // Saving again re-applies every change to the original package, so these always go out.
  bool rels_dirty = !b.calc_chain_part.empty() || b.styles->created();
  std::unique_ptr<pugi::xml_document> content_types;
  // [Content_Types].xml is parsed only on first need. Once parsed, it is always written back, at
  // the end of save.
  auto types = [&]() -> pugi::xml_node {
    if (!content_types) {
      content_types = detail::parse_xml("[Content_Types].xml", package.read("[Content_Types].xml"),
                                        path_to_utf8(package.path()));
    }
    return content_types->document_element();
  };
  // Creates an empty relationships document on first use when the workbook had none. The write-out
  // below then adds it as a new part.
  auto rels_root = [&]() -> pugi::xml_node {
    if (!b.rels_doc) b.rels_doc = detail::parse_xml(b.rels_part, kEmptyRels);
    return b.rels_doc->document_element();
  };

  for (auto& sheet : b.sheets) {
    Worksheet::Impl& s = *sheet->impl_;
    // Sheets that are unchanged or that failed to load keep their original part text.
    if (!s.dirty || !s.doc) continue;
    s.prepare_save();
    replace[s.part] = detail::serialize_xml(*s.doc);
  }

  if (b.styles->dirty()) {
    if (b.styles->created()) {
      add.emplace_back(b.styles->part(), b.styles->serialize());
      // A relationship is added only when none of type "/styles" already exists.
      if (b.relationship_target("/styles").empty()) {
        pugi::xml_node root = rels_root();
        std::string p = detail::prefix_of(root);
        int n = 1;
        auto taken = [&](const std::string& id) {
          for (pugi::xml_node rel : root.children()) {
            if (id == rel.attribute("Id").value()) return true;
          }
          return false;
        };
        while (taken("rId" + std::to_string(n))) ++n;
        pugi::xml_node rel = root.append_child((p + "Relationship").c_str());
        rel.append_attribute("Id").set_value(("rId" + std::to_string(n)).c_str());
        rel.append_attribute("Type").set_value(std::string(kStylesType).c_str());
        rel.append_attribute("Target").set_value("styles.xml");
        rels_dirty = true;
      }
      pugi::xml_node t = types();
      std::string p = detail::prefix_of(t);
      // The Override declares the new part's content type. PartName is absolute, so it gets a
      // leading "/", as in "/xl/styles.xml".
      pugi::xml_node o = t.append_child((p + "Override").c_str());
      o.append_attribute("PartName").set_value(("/" + b.styles->part()).c_str());
      o.append_attribute("ContentType").set_value(std::string(kStylesContentType).c_str());
    } else {
      replace[b.styles->part()] = b.styles->serialize();
    }
  }

  // The calculation chain lists formula cells by position; after edits it would be stale,
  // and applications rebuild it when it is missing.
  if (!b.calc_chain_part.empty()) {
    if (package.has(b.calc_chain_part)) drop.push_back(b.calc_chain_part);
    pugi::xml_node root = rels_root();
    // The next sibling is taken before removal, because a removed node cannot lead on to the rest
    // of the list.
    for (pugi::xml_node rel = root.first_child(); rel;) {
      pugi::xml_node next = rel.next_sibling();
      if (ends_with(rel.attribute("Type").value(), "/calcChain")) {
        root.remove_child(rel);
        rels_dirty = true;
      }
      rel = next;
    }
    pugi::xml_node t = types();
    std::string part_name = "/" + b.calc_chain_part;
    // Drops the content-type Override whose PartName is the calculation chain's absolute part
    // name.
    for (pugi::xml_node o = t.first_child(); o;) {
      pugi::xml_node next = o.next_sibling();
      if (part_name == o.attribute("PartName").value()) t.remove_child(o);
      o = next;
    }
  }

  // Edited drawing and comment texts go in after the sheets and styles. For the same part name,
  // their text replaces the earlier entry.
  for (const auto& [part, text] : b.edited_parts) replace[part] = text;
  if (b.workbook_dirty) replace[b.workbook_part] = detail::serialize_xml(*b.workbook_doc);
  // The relationships part is also written when a document exists in memory but not in the
  // package. It replaces the part when the package has one and is added otherwise.
  if (rels_dirty || (b.rels_doc && !package.has(b.rels_part))) {
    if (package.has(b.rels_part)) replace[b.rels_part] = detail::serialize_xml(*b.rels_doc);
    else add.emplace_back(b.rels_part, detail::serialize_xml(*b.rels_doc));
  }
  if (content_types) replace["[Content_Types].xml"] = detail::serialize_xml(*content_types);

  write_package(package, path, replace, drop, add);
}

}  // namespace tarnwick::xlsx
