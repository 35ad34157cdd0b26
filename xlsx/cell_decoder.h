#pragma once
// The one decoder of stored cell values, shared by the streaming reader and the editable
// workbook so that both read every cell alike: the cell type attribute, text escapes, ISO
// dates, times and durations, the serial-number range of dates, and numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cell_value.h"

namespace tarnwick::xlsx::detail {

// "_xHHHH_" at s[i]: the UTF-16 code unit it stands for, or -1.
int escape_at(std::string_view s, std::size_t i);

// The t attribute of a cell: "" or "n", "s", "inlineStr", "str", "b", "e", "d".
enum class CellKind { Number, SharedString, InlineString, FormulaString, Boolean, Error, Date };
CellKind cell_kind(std::string_view t);

// Text of strings and string results: every "_xHHHH_" escape becomes its character; a
// surrogate pair written as two escapes becomes one character, and a lone surrogate becomes
// U+FFFD, so the result is always valid UTF-8 when the input is.
std::string decode_text(std::string_view s);
// The same, appended to `out`.
void append_decoded_text(std::string& out, std::string_view s);

// Whole-input number parsing; a leading '+' is allowed.
bool parse_int64(std::string_view s, std::int64_t& out);
bool parse_double(std::string_view s, double& out);

// "2024-03-05", "2024-03-05T10:20[:30[.250]][Z]", "10:20[:30]" (a time of day, dated
// 1899-12-30 as serial times are) and durations "P1DT2H3M4.5S" (that far past 1899-12-30
// 00:00, the zero of times). Anything else, or an impossible date, gives nullopt.
std::optional<DateTime> parse_iso_datetime(std::string_view s);

// A date-formatted number as a date: only finite serials from 0 up to the last moment of
// 9999-12-31; others stay numbers.
std::optional<DateTime> serial_to_datetime(double serial, bool date1904);

// The index of a shared-string cell, surrounding white space allowed; nullopt for an empty
// value. Throws
// std::invalid_argument for text that is not an index.
std::optional<std::size_t> shared_string_index(std::string_view text);

// The value of a cell of any kind but SharedString from its stored text (the <v> text, or
// the <is> text of an inline string). `date_style`: the cell's number format shows a date.
// An empty stored value of a number, boolean or date cell reads as Empty.
CellValue decode_cell(CellKind kind, std::string_view text, bool date_style, bool date1904);

}  // namespace tarnwick::xlsx::detail
