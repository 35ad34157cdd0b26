/*
 * Turns the stored text of cells into values. The type attribute picks a CellKind, and decode_cell
 * dispatches on it. The helpers it calls undo "_xHHHH_" escapes, parse whole-input integers and
 * doubles, read ISO dates, times and durations, and turn date-formatted serial numbers into a
 * DateTime with a year no later than 9999. Shared-string cells carry only an index, which
 * shared_string_index reads; decode_cell leaves their text to the caller. Failures come back as
 * nullopt, as false, or as the text kept as a string; only a malformed shared-string index throws.
 */
#include "xlsx/cell_decoder.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "common/integer.h"
#include "common/utf8.h"

namespace tarnwick::xlsx::detail {

// "_xHHHH_" at s[i]: the code unit, or -1.
int escape_at(std::string_view s, std::size_t i) {
  // All seven bytes must be in range. "_x0041_" gives 0x41, while "_x004G_" or a too-short
  // "_x0041" gives -1.
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    // The four hex digits are read most significant first, so the result is always within
    // 0..0xFFFF.
    int h = utf8::hex_value(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

namespace {

// Reads exactly n decimal digits at pos into v. Returns false when the text is too short or any
// byte is not a digit; v may then hold a partial value.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// ".ffffff" at s[pos] (after the point): microseconds, rounded down past the sixth digit.
int fraction_micros(std::string_view s, std::size_t& pos) {
  // The k-th digit after the point weighs 10^(5-k) microseconds. From the seventh digit on, scale
  // is 0, so those digits are consumed but add nothing: ".1234567" gives 123456.
  int micro = 0, scale = 100000;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    micro += (s[pos] - '0') * scale;
    scale /= 10;
    ++pos;
  }
  return micro;
}

// 1899-12-30 00:00, the zero of time values, plus a non-negative span.
std::optional<DateTime> after_time_zero(std::int64_t days, std::int64_t micros) {
  using namespace std::chrono;
  // Carries whole days out of the microseconds. For example, 90000000000 micros (25 hours) becomes
  // one more day plus 3600000000 micros (one hour).
  days += micros / 86400000000LL;
  micros %= 86400000000LL;
  if (days > 2958465) return std::nullopt;  // past 9999-12-31
  // std::chrono calendar arithmetic handles month lengths and leap years; a days value of 1 gives
  // 1899-12-31.
  year_month_day ymd{sys_days{year{1899} / 12 / 30} + std::chrono::days{days}};
  DateTime dt;
  dt.year = static_cast<int>(ymd.year());
  dt.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  dt.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  std::int64_t secs = micros / 1000000;
  dt.microsecond = static_cast<int>(micros % 1000000);
  dt.hour = static_cast<int>(secs / 3600);
  dt.minute = static_cast<int>(secs / 60 % 60);
  dt.second = static_cast<int>(secs % 60);
  return dt;
}

// "P[nD][T[nH][nM][n[.f]S]]": days, hours, minutes and seconds only (years and months have
// no fixed length).
std::optional<DateTime> parse_duration(std::string_view s) {
  // The shortest form this accepts is three bytes, such as "P1D".
  if (s.size() < 3 || s[0] != 'P') return std::nullopt;
  std::size_t pos = 1;
  bool in_time = false, any = false;
  std::int64_t days = 0, micros = 0;
  char last_unit = 0;
  static constexpr std::string_view kDateUnits = "D", kTimeUnits = "HMS";
  while (pos < s.size()) {
    if (s[pos] == 'T') {
      if (in_time) return std::nullopt;
      in_time = true;
      // Unit order restarts after 'T', so "P1DT1H" is accepted; a second 'T' is rejected.
      last_unit = 0;
      ++pos;
      continue;
    }
    std::size_t start = pos;
    std::int64_t n = 0;
    // A thirteenth digit stops this loop and is then read as the unit, which fails the lookup
    // below.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 12) {
      n = n * 10 + (s[pos] - '0');
      ++pos;
    }
    // A number needs at least one digit and a unit after it, so "P1" and "PTD" fail here.
    if (pos == start || pos == s.size()) return std::nullopt;
    int micro = 0;
    if (s[pos] == '.') {
      ++pos;
      micro = fraction_micros(s, pos);
      // A fraction is allowed only on seconds, as in "PT4.5S".
      if (pos == s.size() || s[pos] != 'S' || !in_time) return std::nullopt;
    }
    char unit = s[pos++];
    std::string_view units = in_time ? kTimeUnits : kDateUnits;
    auto rank = units.find(unit);
    // Within its part, each unit must come strictly after the previous one in D, then H, M, S
    // order, so "PT1M1H" and "PT1H1H" fail.
    if (rank == std::string_view::npos || (last_unit && rank <= units.find(last_unit))) {
      return std::nullopt;
    }
    last_unit = unit;
    any = true;
    switch (unit) {
      case 'D': days += n; break;
      case 'H': micros += n * 3600000000LL; break;
      case 'M': micros += n * 60000000LL; break;
      case 'S': micros += n * 1000000LL + micro; break;
    }
  }
  // A trailing 'T' with no time unit, as in "P1DT", is rejected. Example: "P1DT2H3M4.5S" gives
  // days 1 and micros 7384500000, which reads back as 1899-12-31 02:03:04.500000.
  if (!any || (in_time && last_unit == 0)) return std::nullopt;
  return after_time_zero(days, micros);
}

}  // namespace

CellKind cell_kind(std::string_view t) {
  // A missing t attribute means a number. Only the first byte is examined, so an unknown type also
  // reads as Number.
  if (t.empty()) return CellKind::Number;
  switch (t[0]) {
    case 's':
      return t.size() == 1 ? CellKind::SharedString : CellKind::FormulaString;  // "s" / "str"
    case 'i':
      return CellKind::InlineString;
    case 'b':
      return CellKind::Boolean;
    case 'e':
      return CellKind::Error;
    case 'd':
      return CellKind::Date;
    default:
      return CellKind::Number;
  }
}

std::string decode_text(std::string_view s) {
  std::string out;
  append_decoded_text(out, s);
  return out;
}

void append_decoded_text(std::string& out, std::string_view s) {
  // Fast path: text without "_x" cannot hold an escape and is copied as it is.
  if (s.find("_x") == std::string_view::npos) {
    out.append(s);
    return;
  }
  for (std::size_t i = 0; i < s.size();) {
    int v = escape_at(s, i);
    if (v < 0) {
      // A byte that does not start a full escape is copied unchanged; this includes a "_x" not
      // followed by four hex digits and '_'.
      out += s[i++];
      continue;
    }
    i += 7;
    char32_t cp = static_cast<char32_t>(v);
    // A high surrogate joins a following low-surrogate escape, so "_xD83D__xDE00_" becomes
    // U+1F600. Without one it becomes U+FFFD, and the next escape, if any, is decoded on its own.
    if (v >= 0xD800 && v <= 0xDBFF) {
      int low = escape_at(s, i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<char32_t>(v) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        i += 7;
      } else {
        cp = 0xFFFD;
      }
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      cp = 0xFFFD;
    }
    utf8::append(out, cp);
  }
}

bool parse_int64(std::string_view s, std::int64_t& out) {
  const auto value = parse_integer<std::int64_t>(s, {.plus = true, .minus = true});
  if (value) out = *value;
  return value.has_value();
}

bool parse_double(std::string_view s, double& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  // std::from_chars rejects a leading '+', so it is skipped here; an input of just "+" then fails
  // inside from_chars.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, out);
  // The whole input must be consumed, so "1.5x" fails.
  return ec == std::errc() && p == e;
}

std::optional<DateTime> parse_iso_datetime(std::string_view s) {
  if (!s.empty() && s[0] == 'P') return parse_duration(s);
  DateTime dt;
  std::size_t pos = 0;
  // A date part is recognised by a '-' at byte 4; any other input is taken as a bare time of day.
  if (s.size() >= 10 && s[4] == '-') {
    if (!digits(s, 0, 4, dt.year) || !digits(s, 5, 2, dt.month) || s[7] != '-' ||
        !digits(s, 8, 2, dt.day)) {
      return std::nullopt;
    }
    using namespace std::chrono;
    year_month_day ymd{year{dt.year}, month{static_cast<unsigned>(dt.month)},
                       day{static_cast<unsigned>(dt.day)}};
    // Rejects impossible dates such as 2023-02-29, which the digit checks alone let through.
    if (!ymd.ok()) return std::nullopt;
    pos = 10;
    if (pos == s.size()) return dt;
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    ++pos;
  } else {
    // A bare time is dated 1899-12-30, the day of serial 0.
    dt.year = 1899;
    dt.month = 12;
    dt.day = 30;
  }
  // Hours and minutes are required. The pos + 2 >= size test guards the read of the ':'.
  if (!digits(s, pos, 2, dt.hour) || pos + 2 >= s.size() || s[pos + 2] != ':' ||
      !digits(s, pos + 3, 2, dt.minute)) {
    return std::nullopt;
  }
  pos += 5;
  if (pos < s.size() && s[pos] == ':') {
    if (!digits(s, pos + 1, 2, dt.second)) return std::nullopt;
    pos += 3;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      dt.microsecond = fraction_micros(s, pos);
    }
  }
  // A trailing 'Z' is accepted and dropped; no other offset is read.
  if (pos < s.size() && s[pos] == 'Z') ++pos;
  // Field ranges are checked only after the full parse, so "24:00" and "10:60" are rejected here.
  if (pos != s.size() || dt.hour > 23 || dt.minute > 59 || dt.second > 59) return std::nullopt;
  return dt;
}

std::optional<DateTime> serial_to_datetime(double serial, bool date1904) {
  // 2958466 is one past the last serial day allowed. The year test after from_serial also catches
  // dates that the date1904 base carries past 9999.
  if (!std::isfinite(serial) || serial < 0 || serial >= 2958466.0) return std::nullopt;
  DateTime dt = DateTime::from_serial(serial, date1904);
  if (dt.year > 9999) return std::nullopt;
  return dt;
}

std::optional<std::size_t> shared_string_index(std::string_view text) {
  // Some writers leave white space around the index ("2 ").
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  std::int64_t index = 0;
  // White space is trimmed first. An empty value gives nullopt, while "-1" or "x" throws with the
  // trimmed text.
  if (!parse_int64(text, index) || index < 0) {
    if (text.empty()) return std::nullopt;
    throw std::invalid_argument("invalid shared string index \"" + std::string(text) + "\"");
  }
  return static_cast<std::size_t>(index);
}

CellValue decode_cell(CellKind kind, std::string_view text, bool date_style, bool date1904) {
  switch (kind) {
    case CellKind::SharedString:
      break;  // resolved by the caller
    case CellKind::InlineString:
    case CellKind::FormulaString:
    case CellKind::Error:
      return decode_text(text);
    case CellKind::Boolean:
      if (text.empty()) return Empty{};
      // Only "1" and "true" read as true; any other text, such as "0" or "yes", reads as false.
      return text == "1" || text == "true";
    case CellKind::Date:
      if (text.empty()) return Empty{};
      if (auto dt = parse_iso_datetime(text)) return *dt;
      // A date cell whose text does not parse keeps that text as a string.
      return std::string(text);
    case CellKind::Number: {
      if (text.empty()) return Empty{};
      std::int64_t i = 0;
      double d = 0;
      // Integers are tried before doubles so that "42" stays an int64. A date style skips this
      // step so that a serial such as "45000" becomes a date.
      if (!date_style && parse_int64(text, i)) return i;
      if (!parse_double(text, d)) return std::string(text);
      if (date_style) {
        // A serial outside the date range falls back to an integer when the text is one ("-1"),
        // and otherwise to the double. Text that is not a number at all was already kept as a
        // string above.
        if (auto dt = serial_to_datetime(d, date1904)) return *dt;
        if (parse_int64(text, i)) return i;
      }
      return d;
    }
  }
  return Empty{};
}

}  // namespace tarnwick::xlsx::detail
