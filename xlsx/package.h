#pragma once
// A zip package (an .xlsx file) read with caps for untrusted input, and written back with
// untouched members copied as they were.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::xlsx {

// Caps applied to every package we open. Sizes count bytes actually inflated; a size the
// archive declares beyond a cap refuses the part before it is inflated.
struct PackageLimits {
  std::size_t max_entries = 10000;
  // A part may inflate past `ratio_free_bytes` only while it stays within `max_inflate_ratio`
  // times its compressed size: a big part that compresses as real content does still reads,
  // a small file that unpacks to a huge one does not.
  std::uint64_t ratio_free_bytes = 64ULL << 20;
  std::uint64_t max_inflate_ratio = 100;
  std::uint64_t max_part_bytes = 1ULL << 30;      // one decompressed part, whatever its ratio
  std::uint64_t max_total_bytes = 4ULL << 30;     // all parts read from one package
  // The shared string table held in memory: its text and 4 bytes per item.
  std::uint64_t max_shared_string_bytes = 256ULL << 20;
  // A part parsed whole into memory (the workbook, relationships, styles), whatever its ratio.
  std::uint64_t max_structure_part_bytes = 64ULL << 20;
  // The text of one cell.
  std::uint64_t max_cell_text_bytes = 16ULL << 20;
};

// The one error of the xlsx layer: every failure to read or write a package. what() is the
// whole message; the file, the part at fault (empty when the package as a whole is), the
// byte offset in that part (when known) and the bare reason are kept apart for callers.
class PackageError : public std::runtime_error {
 public:
  explicit PackageError(const std::string& message) : std::runtime_error(message) {}
  // "<reason> (<file>, part <part>, byte <offset>)"; empty pieces are left out.
  PackageError(std::string file, std::string part, std::optional<std::uint64_t> offset,
               std::string reason);

  const std::string& file() const { return file_; }
  const std::string& part() const { return part_; }
  std::optional<std::uint64_t> offset() const { return offset_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string file_, part_;
  std::optional<std::uint64_t> offset_;
  std::string reason_;
};

// A part, or the text read from one, that would expand beyond the package's limits: the file
// is refused as a whole (a compression bomb, or far more content than the file suggests).
class ExpansionLimitError : public PackageError {
 public:
  using PackageError::PackageError;
};

class Package {
 public:
  // Opens the archive at path; throws PackageError ("not a valid xlsx/zip file: ...").
  explicit Package(const std::filesystem::path& path, PackageLimits limits = {});
  // Reads the whole file into memory first, so no file handle stays open: the package can
  // then be saved over its own file on every platform (Windows refuses to replace an open
  // file). Meant for small packages such as templates and drafts.
  static Package open_in_memory(const std::filesystem::path& path, PackageLimits limits = {});
  // The archive held in `bytes`, read where it lies (no copy): the bytes must outlive the
  // package. `name` stands for the file in messages.
  static Package over_bytes(std::string_view bytes, const std::string& name, PackageLimits limits = {});
  ~Package();
  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;

  const std::filesystem::path& path() const;
  const PackageLimits& limits() const;
  std::vector<std::string> entry_names() const;  // in archive order
  bool has(std::string_view name) const;
  // Decompressed size the archive declares for a member (0 when missing); the archive's word,
  // so a hint for buffer sizes, and a limit only together with counting what inflates.
  std::uint64_t declared_size(std::string_view name) const;
  // The most a member may inflate to under the limits (0 when missing).
  std::uint64_t inflate_bound(std::string_view name) const;
  // Whole decompressed member; throws PackageError when missing or over a cap.
  std::string read(std::string_view name) const;
  // Streams a member in decompressed chunks; the callback returns false to stop early.
  void stream(std::string_view name,
              const std::function<bool(const char* data, std::size_t size)>& sink) const;
  // The same, inflating into `buffers` buffers of kStreamChunk bytes at `storage`, taken in
  // turn: a chunk stays unchanged until the callback has returned from the next
  // `buffers - 1` ones, and the memory is the caller's, so a consumer on another thread can
  // read chunks in place, even after this returns.
  static constexpr std::size_t kStreamChunk = 256 * 1024;
  void stream(std::string_view name,
              const std::function<bool(const char* data, std::size_t size)>& sink, char* storage,
              std::size_t buffers) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Package(const std::filesystem::path& path, PackageLimits limits, bool in_memory);
  Package(const std::filesystem::path& name, PackageLimits limits, std::string_view bytes);
  void open_buffer(std::string_view bytes);
  void list_entries();
  friend void write_package(const Package&, const std::filesystem::path&,
                            const std::map<std::string, std::string>&,
                            const std::vector<std::string>&,
                            const std::vector<std::pair<std::string, std::string>>&);
};

// Writes a new package at `target` (through a temporary file, then a replace): every member
// of `source` in its original order, except those in `drop`, with the contents of `replace`
// substituted, then any members of `add` that `source` lacks. Members neither replaced nor
// dropped are copied without recompression.
void write_package(const Package& source, const std::filesystem::path& target,
                   const std::map<std::string, std::string>& replace,
                   const std::vector<std::string>& drop = {},
                   const std::vector<std::pair<std::string, std::string>>& add = {});

// Part-name helpers for OOXML relationships: resolve a relationship target against the
// folder of the part that owns the .rels ("xl/workbook.xml" + "worksheets/sheet1.xml").
std::string resolve_part_target(std::string_view owner_part, std::string_view target);
// "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels"
std::string rels_path_for(std::string_view part);

}  // namespace tarnwick::xlsx
