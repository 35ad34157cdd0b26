#include "library/package_check.h"

#include <cstdint>
#include <optional>

#include "common/errors.h"
#include "common/utf8.h"
#include "generator/readers.h"
#include "xlsx/package.h"

namespace tarnwick {
namespace {

constexpr std::uint32_t END_OF_DIRECTORY = 0x06054b50;
constexpr std::uint32_t DIRECTORY_ENTRY = 0x02014b50;
constexpr std::size_t END_RECORD_BYTES = 22;
constexpr std::size_t ENTRY_FIXED_BYTES = 46;
constexpr std::size_t MAX_COMMENT_BYTES = 0xffff;

std::uint32_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

std::uint32_t u32(std::string_view b, std::size_t at) { return u16(b, at) | u16(b, at + 2) << 16; }

}  // namespace

bool is_xlsx_package(std::string_view bytes) {
  if (bytes.size() < END_RECORD_BYTES) return false;
  // The end record sits at the end, after an archive comment of at most 64 KiB.
  std::size_t end_record = std::string_view::npos;
  const std::size_t lowest = bytes.size() > END_RECORD_BYTES + MAX_COMMENT_BYTES
                                 ? bytes.size() - END_RECORD_BYTES - MAX_COMMENT_BYTES
                                 : 0;
  for (std::size_t at = bytes.size() - END_RECORD_BYTES + 1; at-- > lowest;) {
    if (u32(bytes, at) == END_OF_DIRECTORY) {
      end_record = at;
      break;
    }
  }
  if (end_record == std::string_view::npos) return false;
  const std::size_t entries = u16(bytes, end_record + 10);
  const std::size_t directory_size = u32(bytes, end_record + 12);
  const std::size_t directory_offset = u32(bytes, end_record + 16);
  // Archives beyond the classic limits (zip64) are far larger than any source workbook.
  if (directory_offset > end_record || directory_size > end_record - directory_offset) return false;

  bool content_types = false, workbook = false;
  std::size_t at = directory_offset;
  const std::size_t directory_end = directory_offset + directory_size;
  for (std::size_t i = 0; i < entries; ++i) {
    if (directory_end - at < ENTRY_FIXED_BYTES || u32(bytes, at) != DIRECTORY_ENTRY) return false;
    const std::size_t name_length = u16(bytes, at + 28);
    const std::size_t rest = name_length + u16(bytes, at + 30) + u16(bytes, at + 32);
    if (directory_end - at - ENTRY_FIXED_BYTES < rest) return false;
    const std::string_view name = bytes.substr(at + ENTRY_FIXED_BYTES, name_length);
    if (utf8::iequals_ascii(name, "[Content_Types].xml")) content_types = true;
    if (utf8::iequals_ascii(name, "xl/workbook.xml")) workbook = true;
    at += ENTRY_FIXED_BYTES + rest;
  }
  return content_types && workbook;
}

void check_source_workbook(std::string_view kind, std::string_view name, std::string_view bytes) {
  // The first sheet settles most uploads; the others are read only to refuse. (A later sheet
  // may need most of the shared strings: in a record master they follow the summary sheet's.)
  std::optional<std::string> refusal;
  try {
    refusal = gen::source_kind_refusal(kind, name, gen::workbook_heads(bytes, std::string(name), 1));
    if (refusal) refusal = gen::source_kind_refusal(kind, name, gen::workbook_heads(bytes, std::string(name)));
  } catch (const xlsx::ExpansionLimitError&) {
    return;  // not judged here: the export refuses it, naming the file, before inflating it
  } catch (const std::exception&) {
    // A damaged package, or XML the reader refuses: the export could not read it either.
    throw ValueError("「" + std::string(name) + "」不是有效的 Excel 文件，请用 Excel 打开后另存为 .xlsx 再上传");
  }
  if (refusal) throw ValueError(*refusal);
}

}  // namespace tarnwick
