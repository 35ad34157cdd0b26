#pragma once
// One spreadsheet cell value, shared by the readers, the editable workbook, the toolkit and
// the summary, with the two coercions the whole generator uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick {

struct DateTime {
  int year = 1900, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int microsecond = 0;
  bool operator==(const DateTime&) const = default;

  // Spreadsheet serial number (days since 1899-12-30 in the 1900 system) and back.
  double to_serial(bool date1904 = false) const;
  static DateTime from_serial(double serial, bool date1904 = false);
  static DateTime today_local();
};

struct Empty {
  bool operator==(const Empty&) const = default;
};

// Integers stay integers until a double takes part.
using CellValue = std::variant<Empty, std::string, std::int64_t, double, DateTime, bool>;

inline bool is_empty(const CellValue& v) { return std::holds_alternative<Empty>(v); }
inline bool is_text(const CellValue& v) { return std::holds_alternative<std::string>(v); }
inline bool is_int(const CellValue& v) { return std::holds_alternative<std::int64_t>(v); }
inline bool is_double(const CellValue& v) { return std::holds_alternative<double>(v); }
inline bool is_number(const CellValue& v) { return is_int(v) || is_double(v); }
inline bool is_datetime(const CellValue& v) { return std::holds_alternative<DateTime>(v); }
inline bool is_bool(const CellValue& v) { return std::holds_alternative<bool>(v); }
inline const std::string& text_of(const CellValue& v) { return std::get<std::string>(v); }

// A number as double (integer or fraction); the caller checks is_number first.
double number_of(const CellValue& v);

// A value that counts as present: not empty, not "", not the number zero and not false.
bool is_present(const CellValue& v);

// Text form of a cell value: empty -> "", whole doubles as integer digits, other doubles in
// shortest round-trip form (exponent form below 1e-4 and from 1e16), date-times as
// "YYYY-MM-DD HH:MM:SS[.ffffff]", then trimmed of Unicode white space.
std::string as_text(const CellValue& v);

// A cell value as a number: empty or "" -> Empty; numbers unchanged; other values read as
// a decimal number after trimming and removing commas (integer when whole); a value that does
// not read is returned unchanged.
CellValue as_number(const CellValue& v);

// as_number, keeping only numbers (anything else becomes Empty).
CellValue number_or_empty(const CellValue& v);

// Sum of two numbers, keeping integers as integers.
CellValue add_numbers(const CellValue& a, const CellValue& b);
CellValue multiply_numbers(const CellValue& a, const CellValue& b);
// A double with a whole value becomes an integer; other values pass unchanged.
CellValue whole_to_int(const CellValue& v);

// Shortest round-trip text of a double, as Python repr writes it: 12.0, 0.1, 2.75, 1e-05,
// 1e+16 (exponent form when the decimal exponent is below -4 or at least 16).
std::string format_double_shortest(double d);

// Parses optional sign, digits, optional point and digits, optional exponent; whole input.
std::optional<double> parse_decimal(std::string_view s);

}  // namespace tarnwick
