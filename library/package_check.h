#pragma once
// A quick look at the bytes of an uploaded workbook, before anything is stored: is it a zip
// package with the parts every .xlsx file has?
#include <string_view>

namespace tarnwick {

// True when `bytes` is a zip archive whose central directory can be read and that holds
// "[Content_Types].xml" and a workbook part ("xl/workbook.xml"; names compared without case).
bool is_xlsx_package(std::string_view bytes);

}  // namespace tarnwick
