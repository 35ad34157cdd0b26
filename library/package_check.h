#pragma once
// A quick look at the bytes of an uploaded workbook, before anything is stored: is it a zip
// package with the parts every .xlsx file has?
#include <string>
#include <string_view>

namespace tarnwick {

// True when `bytes` is a zip archive whose central directory can be read and that holds
// "[Content_Types].xml" and a workbook part ("xl/workbook.xml"; names compared without case).
bool is_xlsx_package(std::string_view bytes);

// Refuses (ValueError) an uploaded workbook that does not look like the source `kind`, judged
// by the headers of its first rows with the generator's own recognition: another source's
// workbook, one without any of the kind's headers, an empty one, or one that cannot be read
// as a workbook. `name` is the file name the message shows.
void check_source_workbook(std::string_view kind, std::string_view name, std::string_view bytes);

}  // namespace tarnwick
