#include "xlsx/styles.h"

#include <charconv>
#include <stdexcept>

#include "xlsx/workbook.h"
#include "xlsx/xml_part.h"

namespace tarnwick::xlsx::detail {

namespace {

const char* const kStyleSheetOrder[] = {"numFmts", "fonts",  "fills",       "borders",
                                        "cellStyleXfs", "cellXfs", "cellStyles", "dxfs",
                                        "tableStyles",  "colors",  "extLst"};

constexpr std::string_view kMinimalStyles =
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/><family val="2"/></font></fonts>)"
    R"(<fills count="2"><fill><patternFill patternType="none"/></fill>)"
    R"(<fill><patternFill patternType="gray125"/></fill></fills>)"
    R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)"
    R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
    R"(</styleSheet>)";

std::uint32_t to_u32(const char* s) {
  std::uint32_t v = 0;
  std::string_view sv(s);
  auto [ptr, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), v);
  if (ec != std::errc()) return 0;
  return v;
}

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, std::size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};

void set_count(pugi::xml_node section, std::size_t n) {
  std::string v = std::to_string(n);
  if (section.attribute("count")) section.attribute("count").set_value(v.c_str());
  else section.prepend_attribute("count").set_value(v.c_str());
}

}  // namespace

std::string_view builtin_format_code(std::uint32_t id) {
  switch (id) {
    case 0: return "General";
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?" "?/?" "?";  // split: "??/" would read as a trigraph
    case 14: return "mm-dd-yy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yy h:mm";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mmss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return "";
  }
}

Styles::Styles(std::string part, std::unique_ptr<pugi::xml_document> doc)
    : part_(std::move(part)), doc_(std::move(doc)) {
  if (!doc_) {
    doc_ = parse_xml(part_, kMinimalStyles);
    created_ = true;
    dirty_ = true;
  }
  pugi::xml_node root = doc_->document_element();
  p_ = prefix_of(root);
  cell_xfs_ = section("cellXfs");
  xfs_ = children_named(cell_xfs_, p_ + "xf");
  fills_ = children_named(root.child((p_ + "fills").c_str()), p_ + "fill");
  pugi::xml_node num_fmts = root.child((p_ + "numFmts").c_str());
  for (pugi::xml_node f : children_named(num_fmts, p_ + "numFmt")) {
    std::uint32_t id = to_u32(f.attribute("numFmtId").value());
    custom_formats_[id] = f.attribute("formatCode").value();
    if (id >= next_format_id_) next_format_id_ = id + 1;
  }
}

std::string Styles::serialize() const { return serialize_xml(*doc_); }

pugi::xml_node Styles::section(std::string_view name) {
  pugi::xml_node root = doc_->document_element();
  std::string full = p_ + std::string(name);
  pugi::xml_node n = root.child(full.c_str());
  if (!n) {
    n = insert_in_order(root, p_, name, kStyleSheetOrder, std::size(kStyleSheetOrder));
    n.append_attribute("count").set_value("0");
    dirty_ = true;
  }
  return n;
}

pugi::xml_node Styles::xf_node(std::uint32_t xf) const {
  return xf < xfs_.size() ? xfs_[xf] : pugi::xml_node();
}

std::uint32_t Styles::attr(std::uint32_t xf, const char* name) const {
  return to_u32(xf_node(xf).attribute(name).value());
}

std::uint32_t Styles::num_fmt_id(std::uint32_t xf) const { return attr(xf, "numFmtId"); }
std::uint32_t Styles::font_id(std::uint32_t xf) const { return attr(xf, "fontId"); }
std::uint32_t Styles::fill_id(std::uint32_t xf) const { return attr(xf, "fillId"); }
std::uint32_t Styles::border_id(std::uint32_t xf) const { return attr(xf, "borderId"); }

std::string Styles::format_code(std::uint32_t xf) const {
  std::uint32_t id = num_fmt_id(xf);
  auto it = custom_formats_.find(id);
  if (it != custom_formats_.end()) return it->second;
  std::string_view code = builtin_format_code(id);
  return code.empty() ? "General" : std::string(code);
}

bool Styles::is_date(std::uint32_t xf) const {
  if (xf >= xfs_.size()) return false;
  if (date_cache_.size() < xfs_.size()) date_cache_.resize(xfs_.size(), -1);
  if (date_cache_[xf] < 0) {
    std::uint32_t id = num_fmt_id(xf);
    auto it = custom_formats_.find(id);
    std::string code = it != custom_formats_.end() ? it->second : std::string(builtin_format_code(id));
    date_cache_[xf] = is_date_format(id, code) ? 1 : 0;
  }
  return date_cache_[xf] == 1;
}

std::optional<std::string> Styles::fill_argb(std::uint32_t xf) const {
  std::uint32_t id = fill_id(xf);
  if (id >= fills_.size()) return std::nullopt;
  pugi::xml_node pattern = fills_[id].child((p_ + "patternFill").c_str());
  if (std::string_view(pattern.attribute("patternType").value()) != "solid") return std::nullopt;
  pugi::xml_attribute rgb = pattern.child((p_ + "fgColor").c_str()).attribute("rgb");
  if (!rgb) return std::nullopt;
  return std::string(rgb.value());
}

std::string Styles::key_of(pugi::xml_node n) {
  StringWriter w;
  n.print(w, "", pugi::format_raw);
  return std::move(w.out);
}

void Styles::build_xf_lookup() {
  if (lookup_built_) return;
  for (std::size_t i = 0; i < xfs_.size(); ++i) {
    xf_lookup_.emplace(key_of(xfs_[i]), static_cast<std::uint32_t>(i));
  }
  lookup_built_ = true;
}

std::uint32_t Styles::intern_xf(pugi::xml_node candidate) {
  build_xf_lookup();
  std::string key = key_of(candidate);
  auto it = xf_lookup_.find(key);
  if (it != xf_lookup_.end()) return it->second;
  pugi::xml_node added = cell_xfs_.append_copy(candidate);
  auto index = static_cast<std::uint32_t>(xfs_.size());
  xfs_.push_back(added);
  set_count(cell_xfs_, xfs_.size());
  xf_lookup_.emplace(std::move(key), index);
  dirty_ = true;
  return index;
}

namespace {

// A detached copy of xf (or of a default xf) in scratch.
pugi::xml_node start_candidate(pugi::xml_document& scratch, pugi::xml_node xf,
                               const std::string& p) {
  scratch.reset();
  if (xf) return scratch.append_copy(xf);
  pugi::xml_node n = scratch.append_child((p + "xf").c_str());
  for (const char* a : {"numFmtId", "fontId", "fillId", "borderId", "xfId"}) {
    n.append_attribute(a).set_value("0");
  }
  return n;
}

void set_attr(pugi::xml_node n, const char* name, std::uint32_t v) {
  pugi::xml_attribute a = n.attribute(name);
  if (!a) a = n.append_attribute(name);
  a.set_value(v);
}

void set_attr(pugi::xml_node n, const char* name, const char* v) {
  pugi::xml_attribute a = n.attribute(name);
  if (!a) a = n.append_attribute(name);
  a.set_value(v);
}

}  // namespace

std::uint32_t Styles::number_format_id(std::string_view code) {
  for (const auto& [id, c] : custom_formats_) {
    if (c == code) return id;
  }
  for (std::uint32_t id = 0; id <= 49; ++id) {
    if (builtin_format_code(id) == code) return id;
  }
  std::uint32_t id = next_format_id_++;
  pugi::xml_node num_fmts = section("numFmts");
  pugi::xml_node f = num_fmts.append_child((p_ + "numFmt").c_str());
  f.append_attribute("numFmtId").set_value(id);
  f.append_attribute("formatCode").set_value(std::string(code).c_str());
  set_count(num_fmts, children_named(num_fmts, p_ + "numFmt").size());
  custom_formats_[id] = std::string(code);
  dirty_ = true;
  return id;
}

std::uint32_t Styles::solid_fill_id(std::string_view argb) {
  scratch_.reset();
  pugi::xml_node fill = scratch_.append_child((p_ + "fill").c_str());
  pugi::xml_node pattern = fill.append_child((p_ + "patternFill").c_str());
  pattern.append_attribute("patternType").set_value("solid");
  pattern.append_child((p_ + "fgColor").c_str())
      .append_attribute("rgb")
      .set_value(std::string(argb).c_str());
  pattern.append_child((p_ + "bgColor").c_str()).append_attribute("indexed").set_value("64");
  std::string key = key_of(fill);
  for (std::size_t i = 0; i < fills_.size(); ++i) {
    if (key_of(fills_[i]) == key) return static_cast<std::uint32_t>(i);
  }
  pugi::xml_node fills = section("fills");
  fills_.push_back(fills.append_copy(fill));
  set_count(fills, fills_.size());
  dirty_ = true;
  return static_cast<std::uint32_t>(fills_.size() - 1);
}

std::uint32_t Styles::with_number_format(std::uint32_t xf, std::string_view code) {
  return memoized("n|" + std::to_string(xf) + "|" + std::string(code),
                  [&] { return number_format_xf(xf, code); });
}

std::uint32_t Styles::number_format_xf(std::uint32_t xf, std::string_view code) {
  std::uint32_t id = number_format_id(code);
  if (xf < xfs_.size() && num_fmt_id(xf) == id) return xf;
  pugi::xml_node c = start_candidate(scratch_, xf_node(xf), p_);
  set_attr(c, "numFmtId", id);
  set_attr(c, "applyNumberFormat", "1");
  return intern_xf(c);
}

std::uint32_t Styles::with_solid_fill(std::uint32_t xf, std::string_view argb) {
  return memoized("f|" + std::to_string(xf) + "|" + std::string(argb),
                  [&] { return solid_fill_xf(xf, argb); });
}

std::uint32_t Styles::solid_fill_xf(std::uint32_t xf, std::string_view argb) {
  std::uint32_t id = solid_fill_id(argb);
  if (xf < xfs_.size() && fill_id(xf) == id) return xf;
  pugi::xml_node c = start_candidate(scratch_, xf_node(xf), p_);
  set_attr(c, "fillId", id);
  set_attr(c, "applyFill", "1");
  return intern_xf(c);
}

std::uint32_t Styles::with_format_of(std::uint32_t target, std::uint32_t source) {
  if (target == source) return target;
  return memoized("c|" + std::to_string(target) + "|" + std::to_string(source),
                  [&] { return format_of_xf(target, source); });
}

std::uint32_t Styles::format_of_xf(std::uint32_t target, std::uint32_t source) {
  pugi::xml_node t = xf_node(target);
  pugi::xml_node c = start_candidate(scratch_, xf_node(source), p_);
  // Parent style, protection and the flags that go with them stay the target's.
  for (const char* a : {"xfId", "applyProtection", "quotePrefix", "pivotButton"}) {
    c.remove_attribute(a);
    if (t.attribute(a)) c.append_attribute(a).set_value(t.attribute(a).value());
  }
  std::string protection = p_ + "protection";
  c.remove_child(protection.c_str());
  if (pugi::xml_node tp = t.child(protection.c_str())) {
    pugi::xml_node ext = c.child((p_ + "extLst").c_str());
    if (ext) c.insert_copy_before(tp, ext);
    else c.append_copy(tp);
  }
  return intern_xf(c);
}

}  // namespace tarnwick::xlsx::detail
