#pragma once
// Number format codes: whether a code shows dates (for the readers) and the text a number
// shows in a code (for the formula evaluator's TEXT and number-to-text conversions).
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::xlsx {

// Rounds half away from zero at `digits` decimals (negative: tens, hundreds, ...), as
// spreadsheets do: the scaled value is first taken to 15 significant digits, so that 2.675
// (stored as 2.67499999...) rounds to 2.68.
double round_decimal(double value, int digits);

// A number as a formula turns it into text ("&", TEXT with "General"): up to 15 significant
// digits, no trailing zeros, exponent form ("1E+16", "1E-05") where plain digits would not fit.
std::string general_number_text(double value);

// The text of `value` in the format code, as TEXT(value, code) gives it: sections for
// positive, negative and zero values, literals, digit placeholders 0 # ?, decimal point,
// thousands separator and scaling commas, percent, and date and time codes (serial numbers).
// nullopt for what this does not cover: conditions, fractions, exponents and negative dates.
std::optional<std::string> format_number(double value, std::string_view format_code,
                                         bool date1904 = false);

}  // namespace tarnwick::xlsx
