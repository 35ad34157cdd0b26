// Streaming reader of stored cell values: the workbook map, the shared strings and styles it
// needs, and the sheet handler that turns cells into values as the sheet part streams. Only
// the cells the caller asked for are decoded.
#include "xlsx/reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "common/path_text.h"
#include "xlsx/byte_scan.h"
#include "xlsx/cell_decoder.h"
#include "xlsx/cellref.h"
#include "xlsx/package_map.h"
#include "xlsx/part_stream.h"
#include "xlsx/workbook.h"

namespace tarnwick::xlsx {

namespace {

using namespace detail;

// Elements taken by `take` (which returns an element's end, or nullptr when it does not take
// it) for as long as they follow one another, each opening with '<' and `first`: the end of
// the last, or nullptr when the one at p is not taken. `token` follows each element, so that
// an error is placed at the one at fault.
template <class Take>
const char* take_run(const char* p, const char* e, char first, const char*& token, Take take) {
  const char* end = take(p);
  if (!end) return nullptr;
  while (e - end >= 2 && end[0] == '<' && end[1] == first) {
    token = end;
    const char* next = take(end);
    if (!next) break;
    end = next;
  }
  return end;
}

// ---------------------------------------------------------------------------------------
// Shared strings and styles

// Makes room for `more` elements, growing as a vector would but never past `most` elements
// (the caller has checked that size() + more stays within it).
template <class Buffer>
void grow_within(Buffer& buffer, std::size_t more, std::size_t most) {
  const std::size_t need = buffer.size() + more;
  if (need > buffer.capacity()) buffer.reserve(std::max(need, std::min(most, 2 * buffer.capacity())));
}

// The shared string table: every item back to back in one buffer, so that a table of a
// million short strings costs little more than their bytes. It holds at most `limit` bytes,
// counting its text and 4 bytes per item.
struct SharedStrings {
  std::string text;
  std::vector<std::uint32_t> ends;  // end of item i in text
  std::uint64_t limit = UINT32_MAX;

  std::size_t size() const { return ends.size(); }
  std::string_view at(std::size_t i) const {
    std::size_t begin = i ? ends[i - 1] : 0;
    return std::string_view(text.data() + begin, ends[i] - begin);
  }
  // Whether `more` bytes of text and one item more stay within the limit.
  bool fits(std::uint64_t more) const {
    return text.size() + more + sizeof(std::uint32_t) * (ends.size() + 1) <= limit;
  }
  // Room for `more` bytes of text, within the limit.
  void reserve_text(std::size_t more) { grow_within(text, more, static_cast<std::size_t>(limit)); }
  // Ends the item whose text was appended last.
  void end_item() {
    grow_within(ends, 1, static_cast<std::size_t>(limit / sizeof(std::uint32_t)));
    ends.push_back(static_cast<std::uint32_t>(text.size()));
  }
  void clear() {
    text.clear();
    ends.clear();
  }
};

struct SharedStringsHandler final : XmlHandler {
  SharedStrings* out = nullptr;
  std::uint64_t part_size = 0;  // as the package declares it
  std::size_t limit = SIZE_MAX;  // items wanted; the parse stops once the table holds them
  std::string current;
  bool in_si = false;
  bool in_t = false;
  int phonetic_depth = 0;  // inside <rPh>: reading aids, not part of the text

  // Refuses the table before it would hold `more` bytes of text beyond what it has.
  void charge(std::uint64_t more) const {
    if (out->fits(more)) return;
    throw ExpansionRefused("the shared strings exceed the limit of " + std::to_string(out->limit) + " bytes");
  }

  bool wants_text() const { return in_t; }
  bool skip_content() const { return false; }
  // Whether an item start here would begin a new item.
  bool plain_item_ok() const { return !in_si; }

  // A whole item of one plain text run, handed over by the tokenizer in one call.
  void plain_item(std::string_view text) {
    charge(text.size());
    out->reserve_text(text.size());
    append_decoded_text(out->text, text);
    out->end_item();
  }

  // Offered by the tokenizer at every '<': takes the plain items that follow one another
  // there (see take_item).
  const char* shortcut(const char* p, const char* e, const char*& token) {
    if (p[1] != 's' || !plain_item_ok()) return nullptr;
    return take_run(p, e, 's', token, [&](const char* at) { return take_item(at, e); });
  }

  // `<si><t>..</t></si>` (optionally with xml:space="preserve"): a shared string item of one
  // plain run, matched in one pass. Returns the end of the item, or nullptr for anything
  // else, which then takes the general path.
  const char* take_item(const char* p, const char* e) {
    if (out->size() >= limit) return nullptr;  // the general path stops at the item's start
    static constexpr char kOpen[] = "<si><t>";
    static constexpr char kOpenPreserve[] = "<si><t xml:space=\"preserve\">";
    static constexpr std::string_view kClose = "</t></si>";
    const char* q;
    constexpr std::ptrdiff_t kOpenSize = sizeof kOpen - 1, kOpenPreserveSize = sizeof kOpenPreserve - 1;
    if (e - p >= kOpenSize && starts_with_literal(p, kOpen)) q = p + kOpenSize;
    else if (e - p >= kOpenPreserveSize && starts_with_literal(p, kOpenPreserve)) q = p + kOpenPreserveSize;
    else return nullptr;
    // The item's text up to its '<'; references and line ends to normalise take the general
    // path, and "_x" may start an escape to decode.
    const char* lt = q;
    bool escapes = false;
    for (;;) {
      lt = find_first_of(lt, e, '<', '&', '\r', '_');
      if (lt == e || *lt != '_') break;
      if (e - lt >= 2 && lt[1] == 'x') escapes = true;
      ++lt;
    }
    if (lt == e || *lt != '<' || static_cast<std::size_t>(e - lt) < kClose.size() ||
        !starts_with_literal(lt, "</t></si>")) {
      return nullptr;
    }
    const std::string_view text(q, static_cast<std::size_t>(lt - q));
    if (escapes) {
      plain_item(text);
    } else {
      charge(text.size());
      out->reserve_text(text.size());
      out->text.append(text);
      out->end_item();
    }
    return lt + kClose.size();
  }


  void start(const char* name, const char** atts) override {
    const char* l = local_name(name);
    if (std::strcmp(l, "sst") == 0) {
      // Room for the items the table announces and for their text (the part less the markup
      // of so many items), within reason: both figures are the writer's word, so growing
      // past them stays possible and the reservation is capped.
      std::uint64_t count = 0;
      if (const char* n = attr(atts, "uniqueCount")) std::from_chars(n, n + std::strlen(n), count);
      count = std::min<std::uint64_t>({count, 1u << 22, limit});
      out->ends.reserve(static_cast<std::size_t>(count));
      constexpr std::uint64_t kItemMarkup = sizeof("<si><t></t></si>") - 1;
      if (count && part_size > kItemMarkup * count) {
        out->text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
            {part_size - kItemMarkup * count, 256u << 20, out->limit})));
      }
    } else if (std::strcmp(l, "si") == 0) {
      if (out->size() >= limit) {
        stop();
        return;
      }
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
      out->reserve_text(current.size());
      append_decoded_text(out->text, current);
      out->end_item();
      current.clear();
      in_si = false;
    }
  }
  void text(const char* s, int len) override {
    if (!in_t) return;
    const auto size = static_cast<std::size_t>(len);
    charge(current.size() + size);
    grow_within(current, size, static_cast<std::size_t>(out->limit));
    current.append(s, size);
  }
};

struct StylesHandler : XmlHandler {
  // Number formats and cell formats kept, far more than any workbook has (Excel allows some
  // 64,000): each costs memory beyond the bytes of its element.
  static constexpr std::size_t kMaxRecords = 1u << 20;
  std::unordered_map<std::uint32_t, std::string> formats;
  std::vector<std::uint32_t> xf_formats;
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
    if (formats.size() + xf_formats.size() > kMaxRecords) {
      throw ExpansionRefused("more than " + std::to_string(kMaxRecords) + " formats");
    }
  }
  void end(const char*) override {
    if (depth == cell_xfs_depth) cell_xfs_depth = 0;
    --depth;
  }
  void text(const char*, int) override {}
};

// ---------------------------------------------------------------------------------------
// The sheet parser

// Bytes an attribute value of a plain cell may hold as they stand: not its closing quote, no
// reference to decode, no white space to normalise, no stray '<'.
constexpr auto kPlainAttributeByte = [] {
  std::array<bool, 256> plain{};
  for (int b = 0; b < 256; ++b) plain[static_cast<std::size_t>(b)] = true;
  for (unsigned char b : {'"', '&', '<', '\t', '\n', '\r'}) plain[b] = false;
  return plain;
}();

// Stores text in a cell value, reusing the string a previous row left there.
void assign_text(CellValue& slot, std::string_view text) {
  if (auto* str = std::get_if<std::string>(&slot)) {
    str->clear();
    str->append(text.data(), text.size());
  } else {
    slot.emplace<std::string>(text);
  }
}

// "123.45" with at most 15 significant digits in all, as the nearest double: the digits and
// the power of ten are both exact, so one division rounds correctly, as a full parser
// would. Anything else (signs, exponents, longer numbers) is left to the full parser.
bool plain_decimal(std::string_view text, double& out) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  if (text.size() < 3 || text.size() > 16) return false;
  std::uint64_t mantissa = 0;
  std::size_t point = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && point == text.size() && i > 0 && i + 1 < text.size()) {
      point = i;
      continue;
    }
    const auto d = static_cast<unsigned char>(c - '0');
    if (d >= 10) return false;
    mantissa = mantissa * 10 + d;
  }
  if (point == text.size()) return false;
  out = static_cast<double>(mantissa) / kPowers[text.size() - point - 1];
  return true;
}

// A plain run of decimal digits (at most 18, so it cannot overflow) as a number.
bool plain_digits(std::string_view text, std::int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

struct SheetHandler final : XmlHandler {
  // Inputs
  const SharedStrings* shared = nullptr;
  const std::vector<char>* date_xf = nullptr;
  const std::vector<std::string>* padding_xf = nullptr;  // by xf: a zero-padding format, or ""
  std::vector<char> code_wanted;  // by column; empty means no code columns
  bool date1904 = false;
  int first_row = 1;
  int last_row_wanted = kMaxRows;  // the parse stops at the start of a row below it
  bool mark_errors = false;
  std::vector<char> wanted;  // by column; empty means every column
  std::vector<std::pair<int, int>>* hidden = nullptr;  // receives the hidden column spans
  const RowCallback* callback = nullptr;
  // When set, a shared string beyond the table is not refused: the table size it would need
  // (highest index + 1) is kept here and the cell reads as empty.
  std::size_t* shared_needed = nullptr;
  std::uint64_t max_cell_text = UINT64_MAX;
  // Text the cells take from the shared strings, counted against the sheet part's own bound:
  // many cells that name one long string expand the sheet as inflating it would.
  std::uint64_t max_referenced = UINT64_MAX;
  std::uint64_t referenced = 0;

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
  CellKind kind = CellKind::Number;
  std::uint32_t style = 0;
  int column = 0;
  bool has_v = false;        // the cell has a <v>
  bool has_f = false;        // the cell has an <f>
  bool has_is = false;       // the cell has an <is> (inline string)
  bool collecting = false;   // inside <v>, or <t> of an inline string
  int inline_depth = 0;      // inside <is>
  int phonetic_depth = 0;    // inside <rPh> of an inline string
  std::string v_text, is_text;
  std::string* sink = &v_text;
  bool far_unsorted = false;  // row.far holds columns out of order or twice
  std::size_t width = 0;        // dense cells of the current row: row.values[0, width)
  std::vector<std::uint32_t> written;  // by slot: the row generation that last wrote it
  std::uint32_t generation = 0;        // counts rows
  // A cell this far beyond the dense part of its row is kept apart, so that a sparse row
  // costs what it stores, not the width of the sheet.
  static constexpr std::size_t kDenseGap = 256;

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
      else if (hidden && std::strcmp(l, "col") == 0) hidden_span(atts);
      return;
    }
    if (in_cell) {
      if (!cell_wanted) return;
      if (l[0] == 'v' && l[1] == 0 && depth == cell_depth() + 1) {
        collecting = true;
        has_v = true;
        sink = &v_text;
      } else if (l[0] == 'f' && l[1] == 0 && depth == cell_depth() + 1) {
        has_f = true;
      } else if (std::strcmp(l, "is") == 0) {
        ++inline_depth;
        has_is = true;
      } else if (inline_depth) {
        if (std::strcmp(l, "rPh") == 0) {
          ++phonetic_depth;
        } else if (l[0] == 't' && l[1] == 0 && phonetic_depth == 0) {
          collecting = true;
          sink = &is_text;
        }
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

  // <col min=".." max=".." hidden="1"/>: a span of hidden columns.
  void hidden_span(const char** atts) {
    if (!truthy(attr(atts, "hidden"))) return;
    std::int64_t first = 0, last = 0;
    const char* min = attr(atts, "min");
    const char* max = attr(atts, "max");
    if (!min || !max || !parse_int64(min, first) || !parse_int64(max, last)) return;
    first = std::max<std::int64_t>(first, 1);
    last = std::min<std::int64_t>(last, kMaxColumns);
    if (first <= last) hidden->emplace_back(static_cast<int>(first), static_cast<int>(last));
  }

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
    if (number > last_row_wanted) {
      skip_row = true;
      stop();
    }
    row.number = number;
    ++generation;
    width = 0;
    row.far.clear();
    row.error_columns.clear();
    row.uncached_formulas.clear();
    far_unsorted = false;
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
    kind = cell_kind(t ? std::string_view(t) : std::string_view());
    style = 0;
    if (s) std::from_chars(s, s + std::strlen(s), style);
    has_v = has_is = has_f = false;
    v_text.clear();
    is_text.clear();
  }

  // The column of a reference written the usual way (1-3 capital letters, then a row number),
  // or 0 for anything else, which parse_cell_ref then judges. `limit` bounds what may be read
  // past `e`, so that the row number's digits can be checked eight bytes at a time.
  static int plain_ref_column(const char* b, const char* e, const char* limit) {
    // Letters, unrolled: one or two in all but the widest sheets.
    auto letter = [e](const char* at) { return at < e ? static_cast<unsigned char>(*at - 'A') : 26u; };
    unsigned l = letter(b);
    if (l >= 26) return 0;
    int col = static_cast<int>(l) + 1;
    const char* x = b + 1;
    if ((l = letter(x)) < 26) {
      col = col * 26 + static_cast<int>(l) + 1;
      ++x;
      if ((l = letter(x)) < 26) {
        col = col * 26 + static_cast<int>(l) + 1;
        ++x;
      }
    }
    const auto digits = e - x;
    if (digits == 0 || digits > 7 || col > kMaxColumns) return 0;
    if (std::endian::native == std::endian::little && digits < 7 && limit - x >= 8) {
      // Up to six digits, not all zeros: a row number from 1 to 999999.
      std::uint64_t word;
      std::memcpy(&word, x, 8);
      const std::uint64_t mask = (std::uint64_t{1} << (8 * digits)) - 1;
      const std::uint64_t ones = 0x0101010101010101ULL & mask;
      const std::uint64_t w = word & mask;
      const bool all_digits = (((w - ones * '0') | (w + ones * (0x7F - '9'))) & (ones << 7)) == 0;
      return all_digits && w != (ones * '0') ? col : 0;
    }
    int row_number = 0;
    for (; x < e; ++x) {
      const auto d = static_cast<unsigned char>(*x - '0');
      if (d >= 10) return 0;
      row_number = row_number * 10 + d;
    }
    return row_number >= 1 && row_number <= kMaxRows ? col : 0;
  }

  // Offered by the tokenizer at every '<': takes the plain cells that follow one another
  // there (see take_cell), so that a row costs one call.
  const char* shortcut(const char* p, const char* e, const char*& token) {
    if (p[1] != 'c' || !plain_cell_ok()) return nullptr;
    return take_run(p, e, 'c', token, [&](const char* at) { return take_cell(at, e); });
  }

  // `<c r=".." s=".." t=".."><v>..</v></c>`, `<c ../>`, `<c ..></c>` and inline strings of
  // one plain run: the cell shapes sheet writers produce, matched in one pass without copying
  // the tag or touching the element stack. Returns the end of the cell, or nullptr for
  // anything else (another attribute, a reference or white space to normalise, a formula,
  // rich text, a cell cut by the end of the input), which then takes the general path with
  // the same effect.
  const char* take_cell(const char* p, const char* e) {
    const char* q = p + 2;  // past "<c"
    std::string_view ref, type;
    int ref_column = 0;  // from a reference written the usual way
    std::uint32_t style_index = 0;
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
      const char name = q[1];
      if (name != 'r' && name != 's' && name != 't') return nullptr;
      const char* v = q + 4;
      const char* x = v;
      if (name == 'r') {
        x = find_byte(v, e, '"');
        if (x == e) return nullptr;
        ref_column = plain_ref_column(v, x, e);
      } else if (name == 't') {
        // The types writers use, without a byte-by-byte look.
        if (e - v >= 10 && starts_with_literal(v, "inlineStr\"")) x = v + 9;
        else if (e - v >= 2 && v[1] == '"' && v[0] >= 'a' && v[0] <= 'z') x = v + 1;
      } else if (name == 's') {
        std::uint32_t n = 0;
        while (x < e && x - v < 9 && static_cast<unsigned char>(*x - '0') < 10) n = n * 10 + static_cast<std::uint32_t>(*x++ - '0');
        style_index = n;
      }
      if (x >= e || *x != '"') {
        // Anything else: the value up to its quote, judged as the general path would.
        while (x < e && kPlainAttributeByte[static_cast<unsigned char>(*x)]) ++x;
        if (x >= e || *x != '"') return nullptr;
        if (name == 's') {
          style_index = 0;
          std::from_chars(v, x, style_index);
        }
      }
      const std::string_view value(v, static_cast<std::size_t>(x - v));
      if (name == 'r') ref = value;
      else if (name == 't') type = value;
      q = x + 1;
    }
    bool with_v = false;
    std::string_view value;
    if (!empty) {
      if (e - q >= 4 && starts_with_literal(q, "</c>")) {
        q += 4;
      } else if (e - q >= 3 && starts_with_literal(q, "<v>")) {
        const char* v = q + 3;
        const char* lt = find_markup(v, e);
        if (e - lt < 8 || !starts_with_literal(lt, "</v></c>")) return nullptr;
        value = std::string_view(v, static_cast<std::size_t>(lt - v));
        with_v = true;
        q = lt + 8;
      } else if (type.size() == 9 && e - q >= 7 && starts_with_literal(q, "<is><t") &&
                 type == "inlineStr") {
        // `<is><t>..</t></is>`, as .NET and streaming writers store text.
        static constexpr std::string_view kPreserve = " xml:space=\"preserve\">";
        const char* v = q + 6;
        if (*v == '>') ++v;
        else if (static_cast<std::size_t>(e - v) >= kPreserve.size() && std::memcmp(v, kPreserve.data(), kPreserve.size()) == 0) v += kPreserve.size();
        else return nullptr;
        const char* lt = find_markup(v, e);
        if (e - lt < 13 || !starts_with_literal(lt, "</t></is></c>")) return nullptr;
        value = std::string_view(v, static_cast<std::size_t>(lt - v));
        with_v = true;
        q = lt + 13;
      } else {
        return nullptr;
      }
    }
    // From here on, the effect of the start tag, the <v> text and the end tag.
    row_has_cells = true;
    if (ref_column) {
      column = ref_column;
    } else if (ref.data()) {
      column = parse_cell_ref(ref).column;
    } else {
      column = last_column + 1;
      if (column > kMaxColumns) throw std::invalid_argument("cell beyond the sheet's last column");
    }
    last_column = column;
    if (skip_row || !column_wanted(column) || !with_v) return q;
    kind = type.empty() ? CellKind::Number
           : (type.size() == 1 && type[0] == 's') ? CellKind::SharedString
                                                   : cell_kind(type);
    style = style_index;
    finish_cell(value);
    return q;
  }

  void end(const char* name) override {
    if (in_cell) {
      if (depth == cell_depth_) {
        if (cell_wanted) {
          // An inline string's value is its <is> text, whatever a <v> beside it holds.
          if (kind == CellKind::InlineString && has_is) finish_cell(is_text);
          else if (has_v) finish_cell(v_text);
          // A formula whose result was never stored: no <v>, or an empty one that is not an
          // empty text result.
          if (has_f && !(kind == CellKind::InlineString && has_is) &&
              (!has_v || (v_text.empty() && kind != CellKind::FormulaString))) {
            row.uncached_formulas.push_back(column);
          }
        }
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
        close_row();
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
    if (!collecting) return;
    if (sink->size() + static_cast<std::size_t>(len) > max_cell_text) {
      throw ExpansionRefused("a cell's text exceeds the limit of " + std::to_string(max_cell_text) + " bytes");
    }
    sink->append(s, static_cast<std::size_t>(len));
  }

  // Stores the value of a wanted cell that has one (a formula without a cached value, or a
  // styled blank, has none). Shared strings and plain integers, most cells of a large sheet,
  // go straight into the row's slot.
  void finish_cell(std::string_view text) {
    v_text_view = text;
    if (kind == CellKind::SharedString) {
      std::int64_t digits = 0;
      std::size_t index;
      if (plain_digits(text, digits)) {
        index = static_cast<std::size_t>(digits);
      } else {
        auto parsed = shared_string_index(text);
        if (!parsed) return;
        index = *parsed;
      }
      if (index >= shared->size()) {
        if (shared_needed) {
          *shared_needed = std::max(*shared_needed, index + 1);
          return;
        }
        throw std::invalid_argument("shared string index " + std::to_string(index) + " out of range");
      }
      referenced += shared->at(index).size();
      if (referenced > max_referenced) {
        throw ExpansionRefused("the shared strings its cells take exceed the limit of " +
                               std::to_string(max_referenced) + " bytes");
      }
      if (CellValue* slot = dense_slot()) assign_text(*slot, shared->at(index));
      else store_far(std::string(shared->at(index)));
      return;
    }
    const bool date_style = style < date_xf->size() && (*date_xf)[style];
    if (!code_wanted.empty() && kind == CellKind::Number && padded_code()) return;
    std::int64_t number = 0;
    if (kind == CellKind::Number && !date_style) {
      double real = 0;
      if (plain_digits(text, number)) {
        if (CellValue* slot = dense_slot()) *slot = number;
        else store_far(number);
        return;
      }
      if (plain_decimal(text, real) || (text.find('.') != std::string_view::npos && parse_double(text, real))) {
        if (CellValue* slot = dense_slot()) *slot = real;
        else store_far(real);
        return;
      }
    }
    CellValue value = decode_cell(kind, text, date_style, date1904);
    if (is_empty(value)) return;
    if (mark_errors && kind == CellKind::Error) row.error_columns.push_back(column);
    if (CellValue* slot = dense_slot()) *slot = std::move(value);
    else store_far(std::move(value));
  }

  // A number in a code column whose format pads it: stored as the text the format shows.
  bool padded_code() {
    if (static_cast<std::size_t>(column) >= code_wanted.size() || !code_wanted[static_cast<std::size_t>(column)] ||
        style >= padding_xf->size() || (*padding_xf)[style].empty()) {
      return false;
    }
    double real = 0;
    if (!parse_double(v_text_view, real)) return false;
    std::optional<std::string> text = zero_padded_text((*padding_xf)[style], real);
    if (!text) return false;
    if (CellValue* slot = dense_slot()) *slot = std::move(*text);
    else store_far(std::move(*text));
    return true;
  }
  std::string_view v_text_view;

  // The row's slot for the current column when it belongs to the dense part (marked as
  // written in this row), or nullptr for a far cell. Slots keep what earlier rows stored, so
  // a string reuses its buffer; those not written in this row are emptied when it ends.
  TARNWICK_ALWAYS_INLINE CellValue* dense_slot() {
    const auto slot = static_cast<std::size_t>(column - 1);
    if (slot < width) {
      written[slot] = generation;
      return &row.values[slot];
    }
    return widen(slot);
  }

  // A slot at or beyond the row's dense width: widens it, or nullptr for a far cell.
  CellValue* widen(std::size_t slot) {
    if (slot - width > kDenseGap) return nullptr;
    width = slot + 1;
    if (row.values.size() < width) {
      row.values.resize(width);
      written.resize(width, 0);
    }
    written[slot] = generation;
    return &row.values[slot];
  }

  void store_far(CellValue&& value) {
    auto& far = row.far;
    if (!far.empty() && column <= far.back().first) far_unsorted = true;
    far.emplace_back(column, std::move(value));
    // Repeated cells cannot make a row grow beyond twice the sheet's width.
    if (far.size() > 2 * static_cast<std::size_t>(kMaxColumns)) settle_far();
  }

  // The row as the caller sees it: exactly its dense width, slots not written in this row
  // empty, far cells settled.
  void close_row() {
    auto& values = row.values;
    for (std::size_t i = 0; i < width; ++i) {
      if (written[i] != generation && !is_empty(values[i])) values[i] = Empty{};
    }
    values.resize(width);
    written.resize(width);
    settle_far();
  }

  // Far cells in column order, each column once (the last one read wins), and none that the
  // dense part has grown over.
  void settle_far() {
    auto& far = row.far;
    if (far.empty()) return;
    if (far_unsorted) {
      std::stable_sort(far.begin(), far.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::size_t out = 0;
      for (std::size_t i = 0; i < far.size(); ++i) {
        if (i + 1 < far.size() && far[i + 1].first == far[i].first) continue;
        if (out != i) far[out] = std::move(far[i]);
        ++out;
      }
      far.resize(out);
      far_unsorted = false;
    }
    std::size_t covered = 0;
    while (covered < far.size() && static_cast<std::size_t>(far[covered].first) <= width) {
      const auto slot = static_cast<std::size_t>(far[covered].first - 1);
      row.values[slot] = std::move(far[covered].second);
      written[slot] = generation;
      ++covered;
    }
    far.erase(far.begin(), far.begin() + static_cast<std::ptrdiff_t>(covered));
  }
};

}  // namespace

bool in_spans(const std::vector<std::pair<int, int>>& spans, int column) {
  return std::any_of(spans.begin(), spans.end(),
                     [column](const auto& span) { return column >= span.first && column <= span.second; });
}

const CellValue& Row::at(int column) const {
  static const CellValue empty{};
  if (column < 1) return empty;
  if (static_cast<std::size_t>(column) <= values.size()) return values[static_cast<std::size_t>(column - 1)];
  auto it = std::lower_bound(far.begin(), far.end(), column,
                             [](const auto& cell, int c) { return cell.first < c; });
  return it != far.end() && it->first == column ? it->second : empty;
}

struct StreamReader::Impl {
  Package package;
  PackageMap map;
  std::vector<std::string> names;

  // Loaded on the first read of a sheet.
  mutable bool loaded = false;
  mutable bool styles_loaded = false;
  mutable SharedStrings shared;
  mutable std::vector<char> date_xf;
  mutable std::vector<std::string> padding_xf;  // by xf: its format code when it pads codes

  explicit Impl(Package opened) : package(std::move(opened)), map(PackageMap::read(package)) {
    for (const auto& sheet : map.sheets) names.push_back(sheet.name);
  }

  // The first `limit` items of the shared string table into `table` (all of them by default).
  void load_shared(SharedStrings& table, std::size_t limit = SIZE_MAX) const {
    table.clear();  // a failed earlier attempt may have left part of the table
    table.limit = std::min<std::uint64_t>(package.limits().max_shared_string_bytes, UINT32_MAX);
    if (map.shared_strings_part.empty() || !package.has(map.shared_strings_part) || limit == 0) return;
    SharedStringsHandler h;
    h.out = &table;
    h.limit = limit;
    h.part_size = limit == SIZE_MAX ? package.declared_size(map.shared_strings_part) : 0;
    parse_fast(package, map.shared_strings_part, h);
    // Slack is given back when there is much of it; a copy of the whole table costs time.
    auto slack = [](std::size_t capacity, std::size_t size) { return capacity - size > size / 8 + (64u << 10); };
    if (slack(table.text.capacity(), table.text.size())) table.text.shrink_to_fit();
    if (slack(table.ends.capacity() * sizeof(std::uint32_t), table.ends.size() * sizeof(std::uint32_t))) table.ends.shrink_to_fit();
  }

  void load_styles() const {
    if (styles_loaded) return;
    date_xf.clear();
    padding_xf.clear();
    if (!map.styles_part.empty() && package.has(map.styles_part)) {
      StylesHandler h;
      parse_part(package, map.styles_part, h, false);
      date_xf.resize(h.xf_formats.size());
      for (std::size_t i = 0; i < h.xf_formats.size(); ++i) {
        std::uint32_t id = h.xf_formats[i];
        auto it = h.formats.find(id);
        date_xf[i] = is_date_format(id, it == h.formats.end() ? std::string_view() : it->second);
      }
      padding_xf.resize(h.xf_formats.size());
      for (std::size_t i = 0; i < h.xf_formats.size(); ++i) {
        auto it = h.formats.find(h.xf_formats[i]);
        if (it != h.formats.end() && !date_xf[i] && is_zero_padding_format(it->second)) {
          padding_xf[i] = it->second;
        }
      }
    }
    styles_loaded = true;
  }

  void load_tables() const {
    if (loaded) return;
    load_shared(shared);
    load_styles();
    loaded = true;
  }

  const SheetEntry& sheet_entry(std::size_t sheet_index) const {
    if (sheet_index >= map.sheets.size()) {
      throw std::out_of_range("sheet index " + std::to_string(sheet_index) +
                              " is out of range: the workbook has " +
                              std::to_string(map.sheets.size()) + " sheets");
    }
    const SheetEntry& sheet = map.sheets[sheet_index];
    if (sheet.part.empty() || !package.has(sheet.part)) throw missing_sheet_part(package, sheet);
    return sheet;
  }

  // A handler of `sheet` over the tables loaded so far, for the rows the options ask for.
  SheetHandler handler(const SharedStrings& table, const RowCallback& callback, const ReadOptions& options,
                       const SheetEntry& sheet) const {
    SheetHandler h;
    h.max_cell_text = package.limits().max_cell_text_bytes;
    h.max_referenced = package.inflate_bound(sheet.part);
    h.shared = &table;
    h.date_xf = &date_xf;
    h.padding_xf = &padding_xf;
    for (int c : options.code_columns) {
      if (c < 1 || c > kMaxColumns) continue;
      if (h.code_wanted.size() <= static_cast<std::size_t>(c)) h.code_wanted.resize(static_cast<std::size_t>(c) + 1, 0);
      h.code_wanted[static_cast<std::size_t>(c)] = 1;
    }
    h.date1904 = map.date1904;
    h.first_row = options.first_row;
    h.mark_errors = options.mark_errors;
    h.hidden = options.hidden_columns;
    if (h.hidden) h.hidden->clear();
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
    return h;
  }
};

StreamReader::StreamReader(const std::filesystem::path& path, PackageLimits limits)
    : impl_(std::make_unique<Impl>(Package(path, limits))) {}

StreamReader::StreamReader(Package package) : impl_(std::make_unique<Impl>(std::move(package))) {}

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
  const SheetEntry& sheet = im.sheet_entry(sheet_index);
  im.load_tables();
  SheetHandler h = im.handler(im.shared, callback, options, sheet);
  parse_fast(im.package, sheet.part, h);
}

std::vector<Row> StreamReader::first_rows(std::size_t sheet_index, int max_rows) const {
  const Impl& im = *impl_;
  const SheetEntry& sheet = im.sheet_entry(sheet_index);
  std::vector<Row> rows;
  const RowCallback collect = [&](const Row& row) {
    rows.push_back(row);
    return true;
  };
  // The parse stops at the first row below; its cells are never decoded.
  const auto handler = [&](const SharedStrings& table) {
    SheetHandler h = im.handler(table, collect, {}, sheet);
    h.last_row_wanted = max_rows;
    return h;
  };
  if (im.loaded) {
    SheetHandler h = handler(im.shared);
    parse_fast(im.package, sheet.part, h);
    return rows;
  }
  im.load_styles();
  // First the size of table these rows need, then the rows over that much of it.
  SharedStrings table;
  std::size_t needed = 0;
  SheetHandler look = handler(table);
  look.shared_needed = &needed;
  parse_fast(im.package, sheet.part, look);
  if (needed == 0) return rows;
  rows.clear();
  im.load_shared(table, needed);
  SheetHandler h = handler(table);
  parse_fast(im.package, sheet.part, h);
  return rows;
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
  return shared.text.capacity() + shared.ends.capacity() * sizeof(std::uint32_t);
}

std::vector<std::string> fast_xlsx_sheet_names(const std::filesystem::path& path) {
  return quick_sheet_names(path);
}

}  // namespace tarnwick::xlsx
