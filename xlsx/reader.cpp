// Streaming reader of stored cell values: the workbook map, the shared strings and styles it
// needs, and the sheet handler that turns cells into values as the sheet part streams. Only
// the cells the caller asked for are decoded.
#include "xlsx/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "common/path_text.h"
#include "xlsx/cellref.h"
#include "xlsx/part_stream.h"
#include "xlsx/workbook.h"

namespace tarnwick::xlsx {

namespace {

using namespace detail;

constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kStrictMainNs = "http://purl.oclc.org/ooxml/spreadsheetml/main";
constexpr std::string_view kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kStrictRelNs = "http://purl.oclc.org/ooxml/officeDocument/relationships";

inline bool is_main_ns(std::string_view ns) { return ns == kMainNs || ns == kStrictMainNs; }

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

// The shared string table: every item back to back in one buffer, so that a table of a
// million short strings costs little more than their bytes.
struct SharedStrings {
  std::string text;
  std::vector<std::size_t> ends;  // end of item i in text

  std::size_t size() const { return ends.size(); }
  std::string_view at(std::size_t i) const {
    std::size_t begin = i ? ends[i - 1] : 0;
    return std::string_view(text.data() + begin, ends[i] - begin);
  }
  void clear() {
    text.clear();
    ends.clear();
  }
};

struct SharedStringsHandler final : XmlHandler {
  SharedStrings* out = nullptr;
  std::string current;
  bool in_si = false;
  bool in_t = false;
  int phonetic_depth = 0;  // inside <rPh>: reading aids, not part of the text

  bool wants_text() const { return in_t; }
  bool skip_content() const { return false; }
  // Whether an item start here would begin a new item.
  bool plain_item_ok() const { return !in_si; }

  // A whole item of one plain text run, handed over by the tokenizer in one call.
  void plain_item(std::string_view text) {
    current.assign(text);
    unescape_ooxml(current);
    out->text += current;
    out->ends.push_back(out->text.size());
    current.clear();
  }

  // `<si><t>..</t></si>` (optionally with xml:space="preserve"): a shared string item of one
  // plain run, matched in one pass. Returns the end of the item, or nullptr for anything
  // else, which then takes the general path.
  const char* shortcut(const char* p, const char* e) {
    if (p[1] != 's' || !plain_item_ok()) return nullptr;
    static constexpr std::string_view kOpen = "<si><t>";
    static constexpr std::string_view kOpenPreserve = "<si><t xml:space=\"preserve\">";
    static constexpr std::string_view kClose = "</t></si>";
    std::string_view rest(p, static_cast<std::size_t>(e - p));
    const char* q;
    if (rest.starts_with(kOpen)) q = p + kOpen.size();
    else if (rest.starts_with(kOpenPreserve)) q = p + kOpenPreserve.size();
    else return nullptr;
    const char* lt = static_cast<const char*>(std::memchr(q, '<', static_cast<std::size_t>(e - q)));
    if (!lt || static_cast<std::size_t>(e - lt) < kClose.size() ||
        std::memcmp(lt, kClose.data(), kClose.size()) != 0) {
      return nullptr;
    }
    if (std::memchr(q, '&', static_cast<std::size_t>(lt - q))) return nullptr;
    plain_item(std::string_view(q, static_cast<std::size_t>(lt - q)));
    return lt + kClose.size();
  }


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
      out->text += current;
      out->ends.push_back(out->text.size());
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

CellType cell_type(std::string_view t) {
  if (t.empty()) return CellType::Number;
  switch (t[0]) {
    case 's':
      return t.size() == 1 ? CellType::SharedString : CellType::FormulaString;  // "s" / "str"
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

struct SheetHandler final : XmlHandler {
  // Inputs
  const SharedStrings* shared = nullptr;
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
  std::uint64_t elements = 0;  // rows and cells seen
  std::uint64_t padding = 0;   // empty slots added before cells
  static constexpr std::uint64_t kPaddingPerElement = 1024;
  static constexpr std::uint64_t kPaddingAllowance = 1 << 22;

  bool wants_text() const { return collecting; }
  // Whether a cell start here would open a cell of the current row.
  bool plain_cell_ok() const { return in_row && !in_cell; }
  // Right after a start tag: nothing inside the element matters (an unneeded cell, or a row
  // above the first row wanted).
  bool skip_content() const { return in_cell ? !cell_wanted : (in_row && skip_row); }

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
    ++elements;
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
    ++elements;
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
    type = cell_type(t ? std::string_view(t) : std::string_view());
    style = 0;
    if (s) std::from_chars(s, s + std::strlen(s), style);
    has_value = false;
    text_buf.clear();
  }

  // A whole cell of the plain shape, handed over by the tokenizer in one call: the same
  // effect as its start tag, its <v> text and its end tag through the general path. An
  // absent attribute has a null data pointer.
  void plain_cell(std::string_view r, std::string_view s, std::string_view t, bool has_v,
                  std::string_view v) {
    ++elements;
    row_has_cells = true;
    if (r.data()) {
      column = parse_cell_ref(r).column;
    } else {
      column = last_column + 1;
      if (column > kMaxColumns) throw std::invalid_argument("cell beyond the sheet's last column");
    }
    last_column = column;
    if (skip_row || !column_wanted(column) || !has_v) return;
    type = cell_type(t);
    style = 0;
    if (!s.empty()) std::from_chars(s.data(), s.data() + s.size(), style);
    finish_cell(v);
  }

  // `<c r=".." s=".." t=".."><v>..</v></c>`, `<c ../>` and `<c ..></c>`: the cell shape
  // sheet writers produce, matched in one pass without copying the tag or touching the
  // element stack. Returns the end of the cell, or nullptr for anything else (another
  // attribute, a reference or white space to normalise, a formula, an inline string, a cell
  // cut by the end of the input), which then takes the general path.
  // Offered by the tokenizer at every '<': takes a whole plain cell (see below).
  const char* shortcut(const char* p, const char* e) {
    if (p[1] != 'c' || !plain_cell_ok()) return nullptr;
    const char* q = p + 2;  // past "<c"
    std::string_view att[3];  // r, s, t
    bool empty = false;
    for (;;) {
      if (q >= e) return nullptr;
      char c = *q;
      if (c == '>') {
        ++q;
        break;
      }
      if (c == '/') {
        if (e - q < 2 || q[1] != '>') return nullptr;
        q += 2;
        empty = true;
        break;
      }
      if (c != ' ' || e - q < 4 || q[2] != '=' || q[3] != '"') return nullptr;
      int which;
      switch (q[1]) {
        case 'r': which = 0; break;
        case 's': which = 1; break;
        case 't': which = 2; break;
        default: return nullptr;
      }
      const char* v = q + 4;
      const char* v_end = static_cast<const char*>(std::memchr(v, '"', static_cast<std::size_t>(e - v)));
      if (!v_end) return nullptr;
      for (const char* x = v; x < v_end; ++x) {
        char ch = *x;
        if (static_cast<unsigned char>(ch) > '<') continue;
        if (ch == '&' || ch == '<' || ch == '\t' || ch == '\n' || ch == '\r') return nullptr;
      }
      att[which] = std::string_view(v, static_cast<std::size_t>(v_end - v));
      q = v_end + 1;
    }
    bool has_v = false;
    std::string_view value;
    if (!empty) {
      if (e - q >= 4 && std::memcmp(q, "</c>", 4) == 0) {
        q += 4;
      } else if (e - q >= 3 && std::memcmp(q, "<v>", 3) == 0) {
        const char* v = q + 3;
        const char* lt = static_cast<const char*>(std::memchr(v, '<', static_cast<std::size_t>(e - v)));
        if (!lt || e - lt < 8 || std::memcmp(lt, "</v></c>", 8) != 0) return nullptr;
        if (std::memchr(v, '&', static_cast<std::size_t>(lt - v))) return nullptr;
        value = std::string_view(v, static_cast<std::size_t>(lt - v));
        has_v = true;
        q = lt + 8;
      } else {
        return nullptr;
      }
    }
    plain_cell(att[0], att[1], att[2], has_v, value);
    return q;
  }


  void end(const char* name) override {
    if (in_cell) {
      if (depth == cell_depth_) {
        if (cell_wanted && has_value) finish_cell(text_buf);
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
        // The caller's own exceptions pass through unchanged, never as parse errors.
        bool go_on = false;
        try {
          go_on = (*callback)(row);
        } catch (...) {
          caller_error = std::current_exception();
        }
        if (!go_on) stop();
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

  // Stores the value of a wanted cell that has one (a formula without a cached value, or a
  // styled blank, has none).
  void finish_cell(std::string_view text) {
    CellValue value;
    switch (type) {
      case CellType::SharedString: {
        std::int64_t index = 0;
        if (!parse_int64(text, index)) {
          if (text.empty()) return;
          throw std::invalid_argument("invalid shared string index \"" + std::string(text) + "\"");
        }
        if (index < 0 || static_cast<std::uint64_t>(index) >= shared->size()) {
          throw std::invalid_argument("shared string index " + std::to_string(index) +
                                      " out of range");
        }
        value = std::string(shared->at(static_cast<std::size_t>(index)));
        break;
      }
      case CellType::InlineString: {
        std::string unescaped(text);
        unescape_ooxml(unescaped);
        value = std::move(unescaped);
        break;
      }
      case CellType::FormulaString:
      case CellType::Error:
        value = std::string(text);
        break;
      case CellType::Boolean:
        if (text.empty()) return;
        value = text == "1" || text == "true";
        break;
      case CellType::Date: {
        if (text.empty()) return;
        DateTime dt;
        if (parse_iso_datetime(text, dt)) value = dt;
        else value = std::string(text);
        break;
      }
      case CellType::Number: {
        if (text.empty()) return;
        std::int64_t i = 0;
        double d = 0;
        bool is_date = style < date_xf->size() && (*date_xf)[style];
        if (!is_date && parse_int64(text, i)) {
          value = i;
        } else if (parse_double(text, d)) {
          if (is_date && std::isfinite(d) && d >= 0 && d <= kMaxSerial) {
            value = DateTime::from_serial(d, date1904);
          } else if (is_date && parse_int64(text, i)) {
            value = i;
          } else {
            value = d;
          }
        } else {
          value = std::string(text);
        }
        break;
      }
    }
    auto slot = static_cast<std::size_t>(column - 1);
    if (row.values.size() <= slot) {
      // Empty slots before a far cell cost work per row; a sheet made of far-right cells
      // alone would make that work huge for a small part, so it is capped.
      padding += slot - row.values.size();
      if (padding > kPaddingPerElement * elements + kPaddingAllowance) {
        throw std::invalid_argument("too sparse a sheet (row " + std::to_string(row.number) +
                                    ": cells far beyond the previous ones)");
      }
      row.values.resize(slot + 1);
    }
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
  mutable SharedStrings shared;
  mutable std::vector<char> date_xf;

  Impl(const std::filesystem::path& path, PackageLimits limits) : package(path, limits) {}

  void load_tables() const {
    if (loaded) return;
    shared.clear();  // a failed earlier attempt may have left part of the table
    date_xf.clear();
    if (!shared_strings_part.empty() && package.has(shared_strings_part)) {
      SharedStringsHandler h;
      h.out = &shared;
      parse_fast(package, shared_strings_part, h);
      shared.text.shrink_to_fit();
      shared.ends.shrink_to_fit();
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
  std::string file = path_to_utf8(path);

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
  parse_fast(im.package, im.parts[sheet_index], h);
}

void StreamReader::for_each_row(std::string_view sheet_name, const RowCallback& callback,
                                const ReadOptions& options) const {
  const auto& names = impl_->names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == sheet_name) return for_each_row(i, callback, options);
  }
  throw std::out_of_range("Worksheet " + std::string(sheet_name) + " does not exist.");
}

std::size_t StreamReader::shared_string_count() const { return impl_->shared.size(); }

std::size_t StreamReader::shared_string_bytes() const {
  const auto& shared = impl_->shared;
  return shared.text.capacity() + shared.ends.capacity() * sizeof(std::size_t);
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
