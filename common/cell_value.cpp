/*
 * Converts cell values between forms: date-times to and from spreadsheet serial numbers by way of
 * day counts from 1970-01-01, any value to text, text to numbers, and arithmetic that keeps
 * integers whole. as_number is built on as_text, then parse_decimal, then parse_integer, with
 * whole_to_int for the final result. to_serial and from_serial share the two epoch constants and
 * mirror each other's 1900 leap-day adjustment, so a change to one must be matched in the other.
 */
#include "common/cell_value.h"

#include "common/integer.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/utf8.h"

namespace tarnwick {
namespace {

// Days from 1970-01-01 for a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(int y, int m, int d) {
  // January and February count as months 13 and 14 of the previous year, so a leap day falls at
  // the end of the shifted year; 1970-01-01 traces to doy 306, doe 135080, era 4, giving 584388 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  // Floors toward minus infinity for negative years, so each era covers exactly 400 years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil: 0 gives 1970-01-01, and the month is mapped back from the
// March-based count.
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

// Serial 0 of the 1900 system is 1899-12-30; the 1904 system counts from 1904-01-01.
const std::int64_t kEpoch1900 = days_from_civil(1899, 12, 30);
const std::int64_t kEpoch1904 = days_from_civil(1904, 1, 1);

}  // namespace

double DateTime::to_serial(bool date1904) const {
  std::int64_t days = days_from_civil(year, month, day) - (date1904 ? kEpoch1904 : kEpoch1900);
  // The 1900 system counts a non-existent 1900-02-29, so dates before March 1900 are one less.
  if (!date1904 && days > 0 && days <= 60) days -= 1;
  // Fraction of a day: 12:00:00 gives 0.5. With the adjustment above, 1900-03-01 is 61 and
  // 1900-02-28 is 60 - 1 = 59.
  double frac = (hour * 3600.0 + minute * 60.0 + second + microsecond / 1e6) / 86400.0;
  return static_cast<double>(days) + frac;
}

DateTime DateTime::from_serial(double serial, bool date1904) {
  DateTime dt;
  // floor puts any negative fraction into a positive time of day: -0.25 is day -1 at 18:00.
  double whole = std::floor(serial);
  std::int64_t days = static_cast<std::int64_t>(whole);
  // Round the time of day to the millisecond: a serial carries about 15 significant digits
  // (LibreOffice writes no more), so finer digits are noise, not microseconds.
  std::int64_t micros = std::llround((serial - whole) * 86400.0 * 1e3) * 1000;
  // Rounding can reach a whole day (0.9999999999 rounds to 86400000 ms); the day is carried so
  // that hour never reaches 24.
  if (micros >= 86400LL * 1000000LL) {
    micros -= 86400LL * 1000000LL;
    days += 1;
  }
  // Undoes the to_serial shift for serials 1 to 59; serial 60 is left as is and reads as
  // 1900-02-28.
  if (!date1904 && days > 0 && days < 60) days += 1;
  civil_from_days(days + (date1904 ? kEpoch1904 : kEpoch1900), dt.year, dt.month, dt.day);
  // micros holds whole milliseconds times 1000, so microsecond is always a multiple of 1000.
  std::int64_t secs = micros / 1000000;
  dt.microsecond = static_cast<int>(micros % 1000000);
  dt.hour = static_cast<int>(secs / 3600);
  dt.minute = static_cast<int>((secs / 60) % 60);
  dt.second = static_cast<int>(secs % 60);
  return dt;
}

// Only the date is filled; the time fields keep their zero defaults.
DateTime DateTime::today_local() {
  std::time_t tt = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  DateTime dt;
  dt.year = tm.tm_year + 1900;
  dt.month = tm.tm_mon + 1;
  dt.day = tm.tm_mday;
  return dt;
}

// Values that are not numbers give 0.0 rather than failing.
double number_of(const CellValue& v) {
  if (is_int(v)) return static_cast<double>(std::get<std::int64_t>(v));
  if (is_double(v)) return std::get<double>(v);
  return 0.0;
}

// Date-times and any value not tested here count as present.
bool is_present(const CellValue& v) {
  if (is_empty(v)) return false;
  if (is_text(v)) return !text_of(v).empty();
  if (is_number(v)) return number_of(v) != 0.0;
  if (is_bool(v)) return std::get<bool>(v);
  return true;
}

std::string format_double_shortest(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is like "-1.2345e+02": split mantissa digits and exponent.
  bool neg = sci[0] == '-';
  std::size_t epos = sci.find('e');
  std::string mant = sci.substr(neg ? 1 : 0, epos - (neg ? 1 : 0));
  // to_chars writes the exponent with its sign, so both signs are accepted here.
  const int exp = *parse_integer<int>(std::string_view(sci).substr(epos + 1), {.plus = true, .minus = true});
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    // At least two exponent digits: 1e-05, 1e+16, 1e+100.
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  } else if (exp < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return out;
}

std::string as_text(const CellValue& v) {
  struct Visitor {
    std::string operator()(const Empty&) const { return {}; }
    std::string operator()(const std::string& s) const { return utf8::trim(s); }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      // Whole finite doubles print with %.0f, so 3.0 gives "3" and 1e20 gives all 21 digits;
      // negative zero gives "-0", which becomes "0".
      if (std::isfinite(d) && d == std::floor(d)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.0f", d);
        std::string s = buf;
        return s == "-0" ? "0" : s;
      }
      return format_double_shortest(d);
    }
    std::string operator()(const DateTime& dt) const {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", dt.year, dt.month, dt.day,
                    dt.hour, dt.minute, dt.second);
      std::string s = buf;
      if (dt.microsecond != 0) {
        std::snprintf(buf, sizeof buf, ".%06d", dt.microsecond);
        s += buf;
      }
      return s;
    }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
  };
  return std::visit(Visitor{}, v);
}

// The grammar check runs first, so texts from_chars would read, such as "inf" or "nan", are
// refused, and so are "", "." and "1e"; "5." and ".5" pass.
std::optional<double> parse_decimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++int_digits; }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++frac_digits; }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++exp_digits; }
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string_view body = s;
  // from_chars takes no leading '+', so it is removed after validation.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double d = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), d);
  // On overflow from_chars gives no value, so strtod is used: "1e400" becomes infinity, which
  // as_number then refuses.
  if (res.ec == std::errc::result_out_of_range) {
    d = std::strtod(std::string(body).c_str(), nullptr);
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return d;
}

CellValue whole_to_int(const CellValue& v) {
  if (is_double(v)) {
    double d = std::get<double>(v);
    // The 9.2e18 bound keeps the cast inside the int64 range (about 9.22e18).
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
      return static_cast<std::int64_t>(d);
  }
  return v;
}

CellValue as_number(const CellValue& v) {
  if (is_empty(v)) return Empty{};
  if (is_text(v) && text_of(v).empty()) return Empty{};
  if (is_number(v)) return v;
  // Booleans and date-times go through as_text, giving "True" or a date text, which do not parse,
  // so they come back unchanged. " 1,234 " is trimmed, loses its comma and gives the integer 1234.
  std::string text = as_text(v);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text)
    if (c != ',') cleaned += c;
  if (auto d = parse_decimal(cleaned)) {
    // "1e400" is no number a cell can hold: it stays the text it was.
    if (!std::isfinite(*d)) return v;
    // Whole texts without point or exponent keep full integer precision.
    bool plain_int = cleaned.find_first_of(".eE") == std::string::npos;
    // When parse_integer gives no value, the double path below is used.
    if (plain_int) {
      if (auto i = parse_integer<std::int64_t>(cleaned, {.plus = true, .minus = true})) return *i;
    }
    return whole_to_int(*d);
  }
  return v;
}

CellValue number_or_empty(const CellValue& v) {
  CellValue n = as_number(v);
  return is_number(n) ? n : CellValue{Empty{}};
}

// Whole numbers stay whole until the result would not fit 64 bits; then the result is a
// double, never a wrapped-around integer.
CellValue add_numbers(const CellValue& a, const CellValue& b) {
  // INT64_MAX + 1 overflows, so the result is the double 9.223372036854775808e18; a double
  // operand, or any value that is not a number (counted as 0), also gives a double.
  std::int64_t sum = 0;
  if (is_int(a) && is_int(b) &&
      !__builtin_add_overflow(std::get<std::int64_t>(a), std::get<std::int64_t>(b), &sum)) {
    return sum;
  }
  return number_of(a) + number_of(b);
}

// Same rule as add_numbers: an int64 product that overflows becomes a double instead.
CellValue multiply_numbers(const CellValue& a, const CellValue& b) {
  std::int64_t product = 0;
  if (is_int(a) && is_int(b) &&
      !__builtin_mul_overflow(std::get<std::int64_t>(a), std::get<std::int64_t>(b), &product)) {
    return product;
  }
  return number_of(a) * number_of(b);
}

}  // namespace tarnwick
