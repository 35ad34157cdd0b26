// Streaming reader of stored cell values. Every part is parsed by expat while it inflates;
// nothing is held as a DOM. The sheet parser decodes only the cells the caller asked for.
#include "xlsx/reader.h"

#include <expat.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <unordered_map>

#include "xlsx/cellref.h"
#include "xlsx/workbook.h"

namespace tarnwick::xlsx {

namespace {

constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kStrictMainNs = "http://purl.oclc.org/ooxml/spreadsheetml/main";
constexpr std::string_view kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kStrictRelNs = "http://purl.oclc.org/ooxml/officeDocument/relationships";

std::string path_text(const std::filesystem::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// Local part of an element or attribute name, whether it came from a namespace-aware parser
// ("uri local") or a plain one ("x:local").
inline const char* local_name(const char* name) {
  const char* local = name;
  for (const char* p = name; *p; ++p) {
    if (*p == ' ' || *p == ':') local = p + 1;
  }
  return local;
}

// Namespace of a name from a namespace-aware parser ("uri local"); empty when unqualified.
inline std::string_view name_space(const char* name) {
  const char* sp = std::strchr(name, ' ');
  return sp ? std::string_view(name, static_cast<std::size_t>(sp - name)) : std::string_view();
}

inline bool is_main_ns(std::string_view ns) { return ns == kMainNs || ns == kStrictMainNs; }

// Receives the events of one part. Exceptions thrown by a handler stop the parse and are
// rethrown after it, so they never cross the C library's frames.
struct XmlHandler {
  virtual ~XmlHandler() = default;
  virtual void start(const char* name, const char** atts) = 0;
  virtual void end(const char* name) = 0;
  virtual void text(const char* s, int len) = 0;

  XML_Parser parser = nullptr;
  bool stopped = false;
  std::exception_ptr error;

  void stop() {
    if (!stopped) {
      stopped = true;
      XML_StopParser(parser, XML_FALSE);
    }
  }
  void fail(std::exception_ptr e) {
    if (!error) error = e;
    stop();
  }
};

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** atts) {
  auto* h = static_cast<XmlHandler*>(user);
  if (h->stopped) return;
  try {
    h->start(name, atts);
  } catch (...) {
    h->fail(std::current_exception());
  }
}

void XMLCALL on_end(void* user, const XML_Char* name) {
  auto* h = static_cast<XmlHandler*>(user);
  if (h->stopped) return;
  try {
    h->end(name);
  } catch (...) {
    h->fail(std::current_exception());
  }
}

void XMLCALL on_text(void* user, const XML_Char* s, int len) {
  auto* h = static_cast<XmlHandler*>(user);
  if (h->stopped) return;
  try {
    h->text(s, len);
  } catch (...) {
    h->fail(std::current_exception());
  }
}

struct DoctypeRefused {};

void XMLCALL on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* h = static_cast<XmlHandler*>(user);
  h->fail(std::make_exception_ptr(DoctypeRefused{}));
}

void XMLCALL on_entity_decl(void* user, const XML_Char*, int, const XML_Char*, int,
                            const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  auto* h = static_cast<XmlHandler*>(user);
  h->fail(std::make_exception_ptr(DoctypeRefused{}));
}

// Parses one package part with `handler` as it inflates. A handler that stops ends the
// inflation too. Throws PackageError naming the part for malformed XML or a DOCTYPE.
void parse_part(const Package& pkg, std::string_view part, XmlHandler& handler, bool namespaces) {
  XML_Parser p = namespaces ? XML_ParserCreateNS(nullptr, ' ') : XML_ParserCreate(nullptr);
  if (!p) throw std::bad_alloc();
  struct Free {
    XML_Parser p;
    ~Free() { XML_ParserFree(p); }
  } free_parser{p};
  handler.parser = p;
  XML_SetUserData(p, &handler);
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_text);
  XML_SetStartDoctypeDeclHandler(p, on_doctype);
  XML_SetEntityDeclHandler(p, on_entity_decl);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);

  bool parse_failed = false;
  pkg.stream(part, [&](const char* data, std::size_t size) {
    if (XML_Parse(p, data, static_cast<int>(size), XML_FALSE) == XML_STATUS_ERROR) {
      parse_failed = true;
      return false;
    }
    return !handler.stopped;
  });
  if (!parse_failed && !handler.stopped) {
    if (XML_Parse(p, nullptr, 0, XML_TRUE) == XML_STATUS_ERROR) parse_failed = true;
  }
  std::string where = "part '" + std::string(part) + "' of " + path_text(pkg.path());
  if (handler.error) {
    try {
      std::rethrow_exception(handler.error);
    } catch (const DoctypeRefused&) {
      throw PackageError("refused XML in " + where + ": DOCTYPE declarations are not allowed");
    } catch (const PackageError&) {
      throw;
    } catch (const std::invalid_argument& e) {
      throw PackageError(std::string(e.what()) + " in " + where);
    }
  }
  if (parse_failed && !handler.stopped) {
    throw PackageError("malformed XML in " + where + " at line " +
                       std::to_string(XML_GetCurrentLineNumber(p)) + ": " +
                       XML_ErrorString(XML_GetErrorCode(p)));
  }
}

const char* attr(const char** atts, std::string_view local) {
  for (; *atts; atts += 2) {
    if (local_name(atts[0]) == local) return atts[1];
  }
  return nullptr;
}

bool truthy(const char* v) { return v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0); }

// Text of string items and inline strings: "_x000D_" style escapes become their characters.
void unescape_ooxml(std::string& s) {
  if (s.find("_x") == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (i < s.size()) {
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      int a = hex(s[i + 2]), b = hex(s[i + 3]), c = hex(s[i + 4]), d = hex(s[i + 5]);
      if (a >= 0 && b >= 0 && c >= 0 && d >= 0) {
        char32_t cp = static_cast<char32_t>((a << 12) | (b << 8) | (c << 4) | d);
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        i += 7;
        continue;
      }
    }
    out += s[i++];
  }
  s.swap(out);
}

// ---------------------------------------------------------------------------------------
// Relationships and the workbook part

struct Relationship {
  std::string type;  // last segment of the type URI ("worksheet", "styles" ...)
  std::string target;
  bool external = false;
};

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
    Relationship rel{std::string(slash == std::string_view::npos ? t : t.substr(slash + 1)),
                     target, mode && std::strcmp(mode, "External") == 0};
    if (by_id.emplace(id, std::move(rel)).second) order.emplace_back(id);
  }
  void end(const char*) override {}
  void text(const char*, int) override {}
};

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
    if (depth == 2 && matches(name, "sheets")) {
      sheets_depth = depth;
    } else if (sheets_depth && depth == sheets_depth + 1 && matches(name, "sheet")) {
      WorkbookSheet s;
      for (const char** a = atts; *a; a += 2) {
        std::string_view ns = name_space(a[0]);
        const char* local = local_name(a[0]);
        if (ns.empty() && std::strcmp(local, "name") == 0) s.name = a[1];
        if ((ns == kRelNs || ns == kStrictRelNs) && std::strcmp(local, "id") == 0) s.rel_id = a[1];
      }
      sheets.push_back(std::move(s));
    } else if (depth == 2 && matches(name, "workbookPr")) {
      date1904 = truthy(attr(atts, "date1904"));
    }
  }
  void end(const char*) override {
    if (depth == sheets_depth) sheets_depth = 0;
    --depth;
  }
  void text(const char*, int) override {}
};

// ---------------------------------------------------------------------------------------
// Shared strings and styles

struct SharedStringsHandler : XmlHandler {
  std::vector<std::string>* out = nullptr;
  std::string current;
  bool in_si = false;
  bool in_t = false;
  int phonetic_depth = 0;  // inside <rPh>: reading aids, not part of the text

  void start(const char* name, const char**) override {
    const char* l = local_name(name);
    if (std::strcmp(l, "si") == 0) {
      in_si = true;
      current.clear();
    } else if (in_si) {
      if (std::strcmp(l, "rPh") == 0) ++phonetic_depth;
      else if (std::strcmp(l, "t") == 0 && phonetic_depth == 0) in_t = true;
    }
  }
  void end(const char* name) override {
    const char* l = local_name(name);
    if (std::strcmp(l, "t") == 0) {
      in_t = false;
    } else if (std::strcmp(l, "rPh") == 0) {
      if (phonetic_depth > 0) --phonetic_depth;
    } else if (std::strcmp(l, "si") == 0 && in_si) {
      unescape_ooxml(current);
      out->push_back(std::move(current));
      current.clear();
      in_si = false;
    }
  }
  void text(const char* s, int len) override {
    if (in_t) current.append(s, static_cast<std::size_t>(len));
  }
};

struct StylesHandler : XmlHandler {
  std::unordered_map<std::uint32_t, std::string> formats;
  std::vector<std::uint32_t> xf_formats;
  bool in_cell_xfs = false;
  int depth = 0;
  int cell_xfs_depth = 0;

  static std::uint32_t to_u32(const char* v) {
    std::uint32_t out = 0;
    if (v) std::from_chars(v, v + std::strlen(v), out);
    return out;
  }
  void start(const char* name, const char** atts) override {
    ++depth;
    const char* l = local_name(name);
    if (std::strcmp(l, "numFmt") == 0) {
      const char* id = attr(atts, "numFmtId");
      const char* code = attr(atts, "formatCode");
      if (id && code) formats[to_u32(id)] = code;
    } else if (std::strcmp(l, "cellXfs") == 0) {
      cell_xfs_depth = depth;
    } else if (cell_xfs_depth && depth == cell_xfs_depth + 1 && std::strcmp(l, "xf") == 0) {
      xf_formats.push_back(to_u32(attr(atts, "numFmtId")));
    }
  }
  void end(const char*) override {
    if (depth == cell_xfs_depth) cell_xfs_depth = 0;
    --depth;
  }
  void text(const char*, int) override {}
};

// ---------------------------------------------------------------------------------------
// Cell values

bool parse_int64(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e;
}

bool parse_double(std::string_view s, double& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e;
}

// "2024-03-05", "2024-03-05T10:20:30", "2024-03-05T10:20:30.250Z", "10:20:30".
bool parse_iso_datetime(std::string_view s, DateTime& out) {
  auto digits = [&](std::size_t pos, std::size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  DateTime dt;
  std::size_t pos = 0;
  if (s.size() >= 10 && s[4] == '-') {
    if (!digits(0, 4, dt.year) || s[4] != '-' || !digits(5, 2, dt.month) || s[7] != '-' ||
        !digits(8, 2, dt.day)) {
      return false;
    }
    if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > 31) return false;
    pos = 10;
    if (pos == s.size()) {
      out = dt;
      return true;
    }
    if (s[pos] != 'T' && s[pos] != ' ') return false;
    ++pos;
  } else {
    dt.year = 1899;
    dt.month = 12;
    dt.day = 30;
  }
  if (!digits(pos, 2, dt.hour) || pos + 2 >= s.size() || s[pos + 2] != ':' ||
      !digits(pos + 3, 2, dt.minute)) {
    return false;
  }
  pos += 5;
  if (pos < s.size() && s[pos] == ':') {
    if (!digits(pos + 1, 2, dt.second)) return false;
    pos += 3;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int micro = 0, scale = 100000;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        micro += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      dt.microsecond = micro;
    }
  }
  if (pos < s.size() && s[pos] == 'Z') ++pos;
  if (pos != s.size() || dt.hour > 23 || dt.minute > 59 || dt.second > 59) return false;
  out = dt;
  return true;
}

enum class CellType { Number, SharedString, InlineString, FormulaString, Boolean, Error, Date };

CellType cell_type(const char* t) {
  if (!t) return CellType::Number;
  switch (t[0]) {
    case 's':
      return t[1] == 0 ? CellType::SharedString : CellType::FormulaString;  // "s" / "str"
    case 'i':
      return CellType::InlineString;
    case 'b':
      return CellType::Boolean;
    case 'e':
      return CellType::Error;
    case 'd':
      return CellType::Date;
    default:
      return CellType::Number;
  }
}

// Largest serial with a four-digit year (9999-12-31).
constexpr double kMaxSerial = 2958465.0;

// ---------------------------------------------------------------------------------------
// The sheet parser

struct SheetHandler : XmlHandler {
  // Inputs
  const std::vector<std::string>* shared = nullptr;
  const std::vector<char>* date_xf = nullptr;
  bool date1904 = false;
  int first_row = 1;
  std::vector<char> wanted;  // by column; empty means every column
  const RowCallback* callback = nullptr;

  // State
  int depth = 0;
  int sheet_data_depth = 0;
  bool in_row = false;
  bool skip_row = false;
  bool row_has_cells = false;
  int last_row = 0;
  int last_column = 0;
  Row row;

  bool in_cell = false;
  bool cell_wanted = false;
  CellType type = CellType::Number;
  std::uint32_t style = 0;
  int column = 0;
  bool has_value = false;
  bool collecting = false;   // inside <v>, or <t> of an inline string
  int inline_depth = 0;      // inside <is>
  int phonetic_depth = 0;    // inside <rPh> of an inline string
  std::string text_buf;

  bool column_wanted(int c) const {
    if (wanted.empty()) return true;
    return c < static_cast<int>(wanted.size()) && wanted[static_cast<std::size_t>(c)];
  }

  void start(const char* name, const char** atts) override {
    ++depth;
    const char* l = local_name(name);
    if (!sheet_data_depth) {
      if (std::strcmp(l, "sheetData") == 0) sheet_data_depth = depth;
      return;
    }
    if (in_cell) {
      if (!cell_wanted) return;
      if (l[0] == 'v' && l[1] == 0 && depth == cell_depth() + 1) {
        collecting = true;
        has_value = true;
      } else if (std::strcmp(l, "is") == 0) {
        ++inline_depth;
        has_value = true;
      } else if (inline_depth) {
        if (std::strcmp(l, "rPh") == 0) ++phonetic_depth;
        else if (l[0] == 't' && l[1] == 0 && phonetic_depth == 0) collecting = true;
      }
      return;
    }
    if (in_row && l[0] == 'c' && l[1] == 0) {
      start_cell(atts);
    } else if (!in_row && depth == sheet_data_depth + 1 && std::strcmp(l, "row") == 0) {
      start_row(atts);
    }
  }

  int cell_depth_ = 0;
  int cell_depth() const { return cell_depth_; }

  void start_row(const char** atts) {
    in_row = true;
    row_has_cells = false;
    last_column = 0;
    int number = last_row + 1;
    if (const char* r = attr(atts, "r")) {
      std::int64_t v = 0;
      if (!parse_int64(r, v) || v < 1 || v > kMaxRows) {
        throw std::invalid_argument("invalid row number \"" + std::string(r) + "\"");
      }
      number = static_cast<int>(v);
    }
    if (number > kMaxRows) throw std::invalid_argument("row number beyond the sheet's last row");
    last_row = number;
    skip_row = number < first_row;
    row.number = number;
    row.values.clear();
  }

  void start_cell(const char** atts) {
    in_cell = true;
    cell_depth_ = depth;
    row_has_cells = true;
    const char* r = nullptr;
    const char* t = nullptr;
    const char* s = nullptr;
    for (const char** a = atts; *a; a += 2) {
      const char* n = a[0];
      if (n[0] != 0 && n[1] == 0) {
        if (n[0] == 'r') r = a[1];
        else if (n[0] == 't') t = a[1];
        else if (n[0] == 's') s = a[1];
      }
    }
    if (r) {
      CellRef ref = parse_cell_ref(r);
      column = ref.column;
    } else {
      column = last_column + 1;
      if (column > kMaxColumns) throw std::invalid_argument("cell beyond the sheet's last column");
    }
    last_column = column;
    cell_wanted = !skip_row && column_wanted(column);
    if (!cell_wanted) return;
    type = cell_type(t);
    style = 0;
    if (s) std::from_chars(s, s + std::strlen(s), style);
    has_value = false;
    text_buf.clear();
  }

  void end(const char* name) override {
    if (in_cell) {
      if (depth == cell_depth_) {
        if (cell_wanted) finish_cell();
        in_cell = false;
        collecting = false;
        inline_depth = 0;
        phonetic_depth = 0;
      } else if (cell_wanted) {
        const char* l = local_name(name);
        if (l[0] == 'v' && l[1] == 0) collecting = false;
        else if (l[0] == 't' && l[1] == 0) collecting = false;
        else if (std::strcmp(l, "rPh") == 0 && phonetic_depth) --phonetic_depth;
        else if (std::strcmp(l, "is") == 0 && inline_depth) --inline_depth;
      }
    } else if (in_row && depth == sheet_data_depth + 1) {
      in_row = false;
      if (row_has_cells && !skip_row) {
        if (!(*callback)(row)) stop();
      }
    } else if (depth == sheet_data_depth) {
      // Nothing follows sheetData that the reader needs.
      stop();
    }
    --depth;
  }

  void text(const char* s, int len) override {
    if (collecting) text_buf.append(s, static_cast<std::size_t>(len));
  }

  void finish_cell() {
    if (!has_value) return;  // a formula without a cached value, or a styled blank
    CellValue value;
    switch (type) {
      case CellType::SharedString: {
        std::int64_t index = 0;
        if (!parse_int64(text_buf, index)) {
          if (text_buf.empty()) return;
          throw std::invalid_argument("invalid shared string index \"" + text_buf + "\"");
        }
        if (index < 0 || static_cast<std::uint64_t>(index) >= shared->size()) {
          throw std::invalid_argument("shared string index " + std::to_string(index) +
                                      " out of range");
        }
        value = (*shared)[static_cast<std::size_t>(index)];
        break;
      }
      case CellType::InlineString:
        unescape_ooxml(text_buf);
        value = text_buf;
        break;
      case CellType::FormulaString:
      case CellType::Error:
        value = text_buf;
        break;
      case CellType::Boolean:
        if (text_buf.empty()) return;
        value = text_buf == "1" || text_buf == "true";
        break;
      case CellType::Date: {
        if (text_buf.empty()) return;
        DateTime dt;
        if (parse_iso_datetime(text_buf, dt)) value = dt;
        else value = text_buf;
        break;
      }
      case CellType::Number: {
        if (text_buf.empty()) return;
        std::int64_t i = 0;
        double d = 0;
        bool is_date = style < date_xf->size() && (*date_xf)[style];
        if (!is_date && parse_int64(text_buf, i)) {
          value = i;
        } else if (parse_double(text_buf, d)) {
          if (is_date && std::isfinite(d) && d >= 0 && d <= kMaxSerial) {
            value = DateTime::from_serial(d, date1904);
          } else if (is_date && parse_int64(text_buf, i)) {
            value = i;
          } else {
            value = d;
          }
        } else {
          value = text_buf;
        }
        break;
      }
    }
    auto slot = static_cast<std::size_t>(column - 1);
    if (row.values.size() <= slot) row.values.resize(slot + 1);
    row.values[slot] = std::move(value);
  }
};

}  // namespace

const CellValue& Row::at(int column) const {
  static const CellValue empty{};
  if (column < 1 || static_cast<std::size_t>(column) > values.size()) return empty;
  return values[static_cast<std::size_t>(column - 1)];
}

struct StreamReader::Impl {
  Package package;
  std::vector<std::string> names;
  std::vector<std::string> parts;
  bool date1904 = false;
  std::string shared_strings_part;
  std::string styles_part;

  // Loaded on the first read of a sheet.
  mutable bool loaded = false;
  mutable std::vector<std::string> shared;
  mutable std::vector<char> date_xf;

  Impl(const std::filesystem::path& path, PackageLimits limits) : package(path, limits) {}

  void load_tables() const {
    if (loaded) return;
    if (!shared_strings_part.empty() && package.has(shared_strings_part)) {
      SharedStringsHandler h;
      h.out = &shared;
      parse_part(package, shared_strings_part, h, false);
    }
    if (!styles_part.empty() && package.has(styles_part)) {
      StylesHandler h;
      parse_part(package, styles_part, h, false);
      date_xf.resize(h.xf_formats.size());
      for (std::size_t i = 0; i < h.xf_formats.size(); ++i) {
        std::uint32_t id = h.xf_formats[i];
        auto it = h.formats.find(id);
        date_xf[i] = is_date_format(id, it == h.formats.end() ? std::string_view() : it->second);
      }
    }
    loaded = true;
  }
};

StreamReader::StreamReader(const std::filesystem::path& path, PackageLimits limits)
    : impl_(std::make_unique<Impl>(path, limits)) {
  Impl& im = *impl_;
  const Package& pkg = im.package;
  std::string file = path_text(path);

  std::string workbook_part = "xl/workbook.xml";
  RelsHandler root = read_rels(pkg, "");
  for (const auto& id : root.order) {
    const Relationship& rel = root.by_id[id];
    if (rel.type == "officeDocument" && !rel.external) {
      workbook_part = resolve_part_target("", rel.target);
      break;
    }
  }
  if (!pkg.has(workbook_part)) {
    throw PackageError("not a valid xlsx file: " + file + " (missing part '" + workbook_part +
                       "')");
  }
  WorkbookHandler wb;
  parse_part(pkg, workbook_part, wb, true);
  im.date1904 = wb.date1904;

  RelsHandler rels = read_rels(pkg, workbook_part);
  for (const auto& id : rels.order) {
    const Relationship& rel = rels.by_id[id];
    if (rel.external) continue;
    if (rel.type == "sharedStrings" && im.shared_strings_part.empty()) {
      im.shared_strings_part = resolve_part_target(workbook_part, rel.target);
    } else if (rel.type == "styles" && im.styles_part.empty()) {
      im.styles_part = resolve_part_target(workbook_part, rel.target);
    }
  }
  for (const auto& sheet : wb.sheets) {
    auto it = rels.by_id.find(sheet.rel_id);
    if (it == rels.by_id.end() || it->second.external) {
      throw PackageError("not a valid xlsx file: " + file + " (sheet '" + sheet.name +
                         "' has no relationship '" + sheet.rel_id + "')");
    }
    im.names.push_back(sheet.name);
    im.parts.push_back(resolve_part_target(workbook_part, it->second.target));
  }
}

StreamReader::~StreamReader() = default;
StreamReader::StreamReader(StreamReader&&) noexcept = default;

const std::vector<std::string>& StreamReader::sheet_names() const { return impl_->names; }

bool StreamReader::has_sheet(std::string_view name) const {
  for (const auto& n : impl_->names) {
    if (n == name) return true;
  }
  return false;
}

void StreamReader::for_each_row(std::size_t sheet_index, const RowCallback& callback,
                                const ReadOptions& options) const {
  const Impl& im = *impl_;
  if (sheet_index >= im.parts.size()) {
    throw std::out_of_range("sheet index " + std::to_string(sheet_index) +
                            " is out of range: the workbook has " +
                            std::to_string(im.parts.size()) + " sheets");
  }
  im.load_tables();
  SheetHandler h;
  h.shared = &im.shared;
  h.date_xf = &im.date_xf;
  h.date1904 = im.date1904;
  h.first_row = options.first_row;
  h.callback = &callback;
  if (!options.columns.empty()) {
    int max_col = 0;
    for (int c : options.columns) {
      if (c >= 1 && c <= kMaxColumns) max_col = std::max(max_col, c);
    }
    h.wanted.assign(static_cast<std::size_t>(max_col) + 1, 0);
    for (int c : options.columns) {
      if (c >= 1 && c <= kMaxColumns) h.wanted[static_cast<std::size_t>(c)] = 1;
    }
  }
  parse_part(im.package, im.parts[sheet_index], h, false);
}

void StreamReader::for_each_row(std::string_view sheet_name, const RowCallback& callback,
                                const ReadOptions& options) const {
  const auto& names = impl_->names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == sheet_name) return for_each_row(i, callback, options);
  }
  throw std::out_of_range("Worksheet " + std::string(sheet_name) + " does not exist.");
}

std::vector<std::string> fast_xlsx_sheet_names(const std::filesystem::path& path) {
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

}  // namespace tarnwick::xlsx
