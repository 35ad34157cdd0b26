/*
 * Opens a zip archive with libzip, from a path, from the file's bytes read into memory, or over
 * bytes the caller holds. It indexes the member names once and inflates members on demand, under
 * caps on each part's size, on its inflation ratio and on the total read from the package. Each
 * constructor fills Impl with the path and limits, opens the archive, then calls list_entries to
 * build the name lookups. Every later query resolves a name through Impl::find, trying the exact
 * name before its ASCII-lowercased form. stream is the one inflating path that read and the
 * one-buffer overload both use, and write_package rebuilds an archive in a temporary file and then
 * replaces the target with it.
 */
#include "xlsx/package.h"

#include "common/path_text.h"
#include "platform/files.h"

#include <zip.h>

#ifdef TARNWICK_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <unordered_map>

namespace tarnwick::xlsx {

namespace {
// Builds "reason (file, part P, byte N)" and leaves out empty pieces. For example, file "a.xlsx",
// no part and offset 12 give "bad (a.xlsx, byte 12)". When no piece is known, the reason stands
// alone.
std::string error_message(const std::string& file, const std::string& part,
                          std::optional<std::uint64_t> offset, const std::string& reason) {
  std::string where = file;
  if (!part.empty()) where += (where.empty() ? "part " : ", part ") + part;
  if (offset) where += (where.empty() ? "byte " : ", byte ") + std::to_string(*offset);
  return where.empty() ? reason : reason + " (" + where + ")";
}
}  // namespace

// The pieces are stored beside the composed what() text, so callers can read the part or offset
// without parsing the message.
PackageError::PackageError(std::string file, std::string part, std::optional<std::uint64_t> offset,
                           std::string reason)
    : std::runtime_error(error_message(file, part, offset, reason)),
      file_(std::move(file)),
      part_(std::move(part)),
      offset_(offset),
      reason_(std::move(reason)) {}

namespace {

// Turns the code that zip_open reports through its out parameter into libzip's text, then releases
// the temporary error object.
std::string zip_code_text(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

// Folds only the bytes A to Z, and any other byte passes unchanged, so names that differ only in
// the case of non-ASCII letters do not match.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Sizes both the default inflate buffer and the raw input buffer used on the ISA-L path.
constexpr std::size_t kChunk = Package::kStreamChunk;

// Deflate level of the parts we write. libzip's default is zlib's best (9), which spent about
// a third of a large export compressing; level 3 deflates eight to ten times faster, for
// output some 15 % larger.
constexpr zip_uint32_t kWriteDeflateLevel = 3;

}  // namespace

// names and indexes are parallel vectors, and the slot stored in either map indexes both of them.
// total_read is mutable so that const stream calls can count toward the package-wide cap; it is
// never reset, so reading a part again counts again.
struct Package::Impl {
  std::filesystem::path path;
  std::string path_utf8;
  PackageLimits limits;
  // Stays null until an open succeeds; the destructor discards the archive, which closes it
  // without writing anything.
  zip_t* za = nullptr;
  // When filled, this must outlive za, because the buffer source reads these bytes in place; the
  // destructor body discards za before the members are destroyed.
  std::string memory;  // the file's bytes when opened in memory (zip reads them in place)
  std::vector<std::string> names;                  // archive order, first of each name
  std::vector<zip_uint64_t> indexes;               // zip index of names[i]
  std::unordered_map<std::string, std::size_t> by_name;
  // emplace keeps an existing key, so when two members differ only in case, a case-folded lookup
  // resolves to the one listed first.
  std::unordered_map<std::string, std::size_t> by_lower;  // part names are case-insensitive
  mutable std::uint64_t total_read = 0;

  ~Impl() {
    if (za) zip_discard(za);
  }

  // The exact name is tried first, so a member spelled exactly as asked wins over a case-folded
  // collision.
  const std::size_t* find(std::string_view name) const {
    auto it = by_name.find(std::string(name));
    if (it != by_name.end()) return &it->second;
    auto lt = by_lower.find(lower_ascii(name));
    if (lt != by_lower.end()) return &lt->second;
    return nullptr;
  }

  // Unreadable or corrupt parts raise a plain PackageError, while cap breaches raise
  // ExpansionLimitError through refuse_part, so callers can tell the two apart.
  [[noreturn]] void fail_part(std::string_view name, const std::string& what) const {
    throw PackageError(path_utf8, std::string(name), std::nullopt, "cannot read the part: " + what);
  }
  [[noreturn]] void refuse_part(std::string_view name, const std::string& what) const {
    throw ExpansionLimitError(path_utf8, std::string(name), std::nullopt, "refused part: " + what);
  }

  // What the archive's directory says of a member; nothing when it has no such member.
  std::optional<zip_stat_t> stat(std::string_view name) const {
    const std::size_t* slot = find(name);
    if (!slot) return std::nullopt;
    zip_stat_t st;
    zip_stat_init(&st);
    // A failed stat is reported the same way as a missing member.
    if (zip_stat_index(za, indexes[*slot], 0, &st) != 0) return std::nullopt;
    return st;
  }

  // The most a part of `compressed` bytes may inflate to.
  std::uint64_t part_bound(std::uint64_t compressed) const {
    const std::uint64_t ratio = limits.max_inflate_ratio;
    // The product saturates at UINT64_MAX instead of wrapping. A ratio of 0 gives 0 here, which
    // leaves ratio_free_bytes as the bound.
    const std::uint64_t by_ratio =
        ratio != 0 && compressed > UINT64_MAX / ratio ? UINT64_MAX : compressed * ratio;
    // With the default limits, 1 MiB compressed gives 100 MiB, which exceeds the 64 MiB ratio-free
    // floor and stays under the 1 GiB cap. A 10 KiB part gives 1000 KiB, so the floor of 64 MiB
    // applies instead.
    return std::min(limits.max_part_bytes, std::max(limits.ratio_free_bytes, by_ratio));
  }
};

Package::Package(const std::filesystem::path& path, PackageLimits limits)
    : Package(path, limits, false) {}

Package Package::open_in_memory(const std::filesystem::path& path, PackageLimits limits) {
  return Package(path, limits, true);
}

// The buffer source points at the caller's bytes without copying them, so they must outlive the
// package.
Package Package::over_bytes(std::string_view bytes, const std::string& name, PackageLimits limits) {
  return Package(path_from_utf8(name), limits, bytes);
}

Package::Package(const std::filesystem::path& path, PackageLimits limits, bool in_memory)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  impl_->path_utf8 = path_to_utf8(path);
  impl_->limits = limits;
  if (in_memory) {
    // The stream closes at the end of this branch, so no file handle stays open once the bytes are
    // loaded.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      throw PackageError("not a valid xlsx/zip file: " + impl_->path_utf8 +
                         " (cannot open file)");
    }
    impl_->memory.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    open_buffer(impl_->memory);
  } else {
    int err = 0;
    // Without in_memory, libzip keeps the file open for the package's whole life.
    impl_->za = zip_open(impl_->path_utf8.c_str(), ZIP_RDONLY, &err);
    if (!impl_->za) {
      throw PackageError("not a valid xlsx/zip file: " + impl_->path_utf8 + " (" +
                         zip_code_text(err) + ")");
    }
  }
  list_entries();
}

Package::Package(const std::filesystem::path& name, PackageLimits limits, std::string_view bytes)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = name;
  impl_->path_utf8 = path_to_utf8(name);
  impl_->limits = limits;
  open_buffer(bytes);
  list_entries();
}

// freep 0 tells libzip never to free the bytes. On success the archive takes ownership of src, so
// src is freed here only when the open fails, and ze is finalised on both paths.
void Package::open_buffer(std::string_view bytes) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  if (src) {
    impl_->za = zip_open_from_source(src, ZIP_RDONLY, &ze);
    if (!impl_->za) zip_source_free(src);
  }
  if (!impl_->za) {
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw PackageError("not a valid xlsx/zip file: " + impl_->path_utf8 + " (" + text + ")");
  }
  zip_error_fini(&ze);
}

void Package::list_entries() {
  const PackageLimits& limits = impl_->limits;
  zip_int64_t count = zip_get_num_entries(impl_->za, 0);
  // An archive with no entries, or with more than max_entries, is rejected before any name is
  // read.
  if (count <= 0) {
    throw PackageError("not a valid xlsx/zip file: " + impl_->path_utf8 + " (no entries)");
  }
  if (static_cast<std::uint64_t>(count) > limits.max_entries) {
    throw PackageError("not a valid xlsx/zip file: " + impl_->path_utf8 + " (" +
                       std::to_string(count) + " entries, more than the limit of " +
                       std::to_string(limits.max_entries) + ")");
  }
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* n = zip_get_name(impl_->za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    // Members whose name libzip cannot give are skipped, so entry_names can list fewer entries
    // than the archive holds.
    if (!n) continue;
    std::string name(n);
    // A repeated name keeps its first occurrence, which fixes both its order and its zip index.
    if (impl_->by_name.count(name)) continue;
    std::size_t slot = impl_->names.size();
    impl_->names.push_back(name);
    impl_->indexes.push_back(static_cast<zip_uint64_t>(i));
    impl_->by_name.emplace(name, slot);
    impl_->by_lower.emplace(lower_ascii(name), slot);
  }
}

Package::~Package() = default;
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;

const std::filesystem::path& Package::path() const { return impl_->path; }

const PackageLimits& Package::limits() const { return impl_->limits; }

// Returns a copy, in archive order.
std::vector<std::string> Package::entry_names() const { return impl_->names; }

bool Package::has(std::string_view name) const { return impl_->find(name) != nullptr; }

std::uint64_t Package::declared_size(std::string_view name) const {
  const std::optional<zip_stat_t> st = impl_->stat(name);
  // A size the directory does not mark as valid also reads as 0.
  return st && (st->valid & ZIP_STAT_SIZE) ? st->size : 0;
}

std::uint64_t Package::inflate_bound(std::string_view name) const {
  const std::optional<zip_stat_t> st = impl_->stat(name);
  if (!st) return 0;
  // An unknown compressed size counts as 0, so the bound falls back to ratio_free_bytes, still
  // capped by max_part_bytes.
  return impl_->part_bound((st->valid & ZIP_STAT_COMP_SIZE) ? st->comp_size : 0);
}

std::string Package::read(std::string_view name) const {
  std::string out;
  // The sink never stops early, so the whole member is appended, with the same caps stream
  // applies.
  stream(name, [&](const char* data, std::size_t size) {
    out.append(data, size);
    return true;
  });
  return out;
}

void Package::stream(std::string_view name,
                     const std::function<bool(const char* data, std::size_t size)>& sink) const {
  // A null storage pointer makes the full overload allocate one buffer of its own.
  stream(name, sink, nullptr, 1);
}

void Package::stream(std::string_view name,
                     const std::function<bool(const char* data, std::size_t size)>& sink,
                     char* storage, std::size_t buffers) const {
  const Impl& im = *impl_;
  const std::size_t* slot = im.find(name);
  if (!slot) {
    throw PackageError(im.path_utf8, std::string(name), std::nullopt, "missing part");
  }
  // Messages and later lookups use the archive's own spelling of the name, which can differ in
  // case from the name that was asked for.
  const std::string& real_name = im.names[*slot];
  zip_uint64_t index = im.indexes[*slot];
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(im.za, index, 0, &st) != 0) im.fail_part(real_name, zip_strerror(im.za));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    im.fail_part(real_name, "the part is encrypted");
  }
  // An unknown compressed size counts as 0 here, so the bound is the ratio-free floor.
  const std::uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  const std::uint64_t bound = im.part_bound(compressed);
  const std::string bound_text = std::to_string(bound) + " bytes for " + std::to_string(compressed) +
                                 " compressed bytes";
  // A part that says it is too large is refused before anything is inflated; one that says
  // less than it holds is stopped at the bound as it inflates.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > bound) {
    im.refuse_part(real_name, "it declares " + std::to_string(st.size) +
                                  " bytes inflated, beyond the limit of " + bound_text);
  }

  // Small parts get a small buffer; what they inflate to is still counted against the bound.
  std::size_t buf_size = kChunk;
  if ((st.valid & ZIP_STAT_SIZE) && st.size < kChunk) {
    // A declared 1000 bytes gives a 4096-byte buffer, and a declared 100000 bytes gives 100000,
    // since kChunk is 262144.
    buf_size = std::max<std::size_t>(static_cast<std::size_t>(st.size), 4096);
  }
  // Chunks inflate into the caller's buffers in turn, or into one of our own.
  std::unique_ptr<char[]> own;
  // Caller buffers are spaced kStreamChunk apart even when buf_size is smaller, so only the first
  // buf_size bytes of each buffer are filled.
  std::size_t stride = kStreamChunk;
  if (!storage || buffers == 0) {
    own.reset(new char[buf_size]);
    storage = own.get();
    buffers = 1;
    stride = buf_size;
  }
  std::size_t turn = 0;
  // Rotates through the buffers: with 3 of them, the turns use 0, 1, 2, 0 and so on.
  auto next_buffer = [&] { return storage + stride * (turn++ % buffers); };
  std::uint64_t produced = 0;
  // Counts what inflating produced against the caps, then hands it on.
  auto deliver = [&](const char* data, std::size_t n) {
    produced += n;
    // The chunk is counted before the checks, and a chunk that breaks a cap is never handed to the
    // sink.
    im.total_read += n;
    if (produced > bound) {
      im.refuse_part(real_name, "it inflates beyond the limit of " + bound_text);
    }
    if (im.total_read > im.limits.max_total_bytes) {
      im.refuse_part(real_name, "the package inflates beyond the limit of " +
                                    std::to_string(im.limits.max_total_bytes) + " bytes");
    }
    return sink(data, n);
  };

#ifdef TARNWICK_HAVE_ISAL
  // Deflated members are inflated by ISA-L from their raw data, checked against their CRC.
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_DEFLATE) {
    // ZIP_FL_COMPRESSED yields the member's raw deflate bytes, which ISA-L inflates itself;
    // members that are not deflated fall through to libzip below.
    zip_file_t* raw = zip_fopen_index(im.za, index, ZIP_FL_COMPRESSED);
    if (!raw) im.fail_part(real_name, zip_strerror(im.za));
    // Closes the raw member on every exit, including the throws from fail_part and refuse_part.
    struct Closer {
      zip_file_t* f;
      ~Closer() { zip_fclose(f); }
    } closer{raw};
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    // Raw deflate with no header, while ISA-L still keeps a CRC-32 of the output for the check at
    // the end.
    state->crc_flag = ISAL_GZIP_NO_HDR;
    std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[kChunk]);
    bool input_done = false;
    for (;;) {
      // Input is refilled only once it is used up, and a read of 0 bytes marks its end.
      if (state->avail_in == 0 && !input_done) {
        zip_int64_t n = zip_fread(raw, in.get(), kChunk);
        if (n < 0) im.fail_part(real_name, std::string("corrupt data (") + zip_file_strerror(raw) + ")");
        if (n == 0) input_done = true;
        state->next_in = in.get();
        state->avail_in = static_cast<std::uint32_t>(n > 0 ? n : 0);
      }
      char* buf = next_buffer();
      state->next_out = reinterpret_cast<std::uint8_t*>(buf);
      state->avail_out = static_cast<std::uint32_t>(buf_size);
      int rc = isal_inflate(state.get());
      if (rc < 0) im.fail_part(real_name, "corrupt data (invalid deflate stream)");
      std::size_t n = buf_size - state->avail_out;
      if (n == 0) --turn;  // nothing handed over: the same buffer serves the next round
      if (n > 0 && !deliver(buf, n)) return;
      // A stream is complete only once ISA-L reports its final block.
      if (state->block_state == ISAL_BLOCK_FINISH) break;
      // With no output, no input left and the end of input reached, yet no final block, the data
      // was cut short.
      if (n == 0 && state->avail_in == 0 && input_done) {
        im.fail_part(real_name, "corrupt data (the deflate stream is cut short)");
      }
    }
    // This check runs only after the whole stream has inflated; a sink that stops early returns
    // above, so a partial read is never CRC-checked.
    if ((st.valid & ZIP_STAT_CRC) && state->crc != st.crc) {
      im.fail_part(real_name, "corrupt data (CRC error)");
    }
    return;
  }
#endif

  // Members that are not deflated, or every member when ISA-L is absent, are decompressed by
  // libzip here.
  zip_file_t* zf = zip_fopen_index(im.za, index, 0);
  if (!zf) im.fail_part(real_name, zip_strerror(im.za));
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{zf};
  for (;;) {
    char* buf = next_buffer();
    zip_int64_t n = zip_fread(zf, buf, buf_size);
    if (n < 0) im.fail_part(real_name, std::string("corrupt data (") + zip_file_strerror(zf) + ")");
    if (n == 0) break;
    if (!deliver(buf, static_cast<std::size_t>(n))) break;
  }
}

void write_package(const Package& source, const std::filesystem::path& target,
                   const std::map<std::string, std::string>& replace,
                   const std::vector<std::string>& drop,
                   const std::vector<std::pair<std::string, std::string>>& add) {
  const auto& src = *source.impl_;
  // The clock stamp and the counter together keep temporary names distinct across calls, even
  // within one tick.
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  std::string suffix = ".tmp-";
  suffix += std::to_string(stamp);
  suffix += '-';
  suffix += std::to_string(counter++);
  // The temporary file sits beside the target, in the same directory.
  std::filesystem::path temp = target;
  temp += suffix;
  std::string temp_utf8 = path_to_utf8(temp);
  std::string target_utf8 = path_to_utf8(target);

  int err = 0;
  zip_t* out = zip_open(temp_utf8.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!out) {
    throw PackageError("cannot write " + target_utf8 + ": " + zip_code_text(err));
  }
  // Every failure after the open passes through here: the unfinished archive is discarded, the
  // temporary file is removed, and the error is thrown.
  auto fail = [&](const std::string& what) {
    zip_discard(out);
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    throw PackageError("cannot write " + target_utf8 + ": " + what);
  };

  std::set<std::string> dropped(drop.begin(), drop.end());
  std::set<std::string> written;
  auto add_buffer = [&](const std::string& name, const std::string& data) {
    // The data is read in place at zip_close, so the strings in replace and add must live until
    // then. When zip_file_add fails, libzip has not taken the source, so it is freed here.
    zip_source_t* s = zip_source_buffer(out, data.data(), data.size(), 0);
    if (!s) fail(zip_strerror(out));
    zip_int64_t idx = zip_file_add(out, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(s);
      fail("cannot add '" + name + "': " + zip_strerror(out));
    }
    if (zip_set_file_compression(out, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE,
                                 kWriteDeflateLevel) != 0) {
      fail("cannot add '" + name + "': " + zip_strerror(out));
    }
    written.insert(name);
  };

  for (std::size_t i = 0; i < src.names.size(); ++i) {
    const std::string& name = src.names[i];
    // Dropping wins over replacing, and both match only the exact name, without case folding.
    if (dropped.count(name)) continue;
    if (auto r = replace.find(name); r != replace.end()) {
      add_buffer(name, r->second);
      continue;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(src.za, src.indexes[i], 0, &st) != 0) fail(zip_strerror(src.za));
    // The compressed bytes are copied as they stand; keeping the member's method tells
    // libzip not to inflate and deflate them again.
    zip_source_t* s = zip_source_zip(out, src.za, src.indexes[i], ZIP_FL_COMPRESSED, 0, -1);
    if (!s) fail("cannot copy '" + name + "': " + zip_strerror(out));
    zip_int64_t idx = zip_file_add(out, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(s);
      fail("cannot copy '" + name + "': " + zip_strerror(out));
    }
    if (st.valid & ZIP_STAT_COMP_METHOD) {
      zip_set_file_compression(out, static_cast<zip_uint64_t>(idx),
                               static_cast<zip_int32_t>(st.comp_method), 0);
    }
    written.insert(name);
  }
  // Replacements for members the source lacks are new members too.
  for (const auto& [name, data] : replace) {
    // A name given in both replace and add gets the replace data, because the add loop skips names
    // already written.
    if (!written.count(name) && !dropped.count(name)) add_buffer(name, data);
  }
  for (const auto& [name, data] : add) {
    if (!written.count(name)) add_buffer(name, data);
  }
  // Refuses to write an archive with no members, for example when every member is dropped and
  // nothing is added.
  if (written.empty()) fail("the package would have no members");
  // zip_close is where the members are actually compressed and written to the temporary file.
  if (zip_close(out) != 0) fail(zip_strerror(out));

  // An atomic replace that also works where the target exists on Windows (a plain rename
  // does not replace there).
  try {
    platform::replace_file(temp, target);
  } catch (const std::exception& e) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    throw PackageError("cannot replace " + target_utf8 + ": " + e.what());
  }
}

namespace {

// Joins "a/b" segments, folding "." and "..".
std::string normalise_part(std::string_view path) {
  // "xl/worksheets/../styles.xml" becomes "xl/styles.xml". A ".." at the top is dropped, so "../a"
  // gives "a", and the empty segments left by "//" or a trailing slash are skipped.
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The <= bound lets the segment after the last slash be processed as well.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.emplace_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace

std::string resolve_part_target(std::string_view owner_part, std::string_view target) {
  // A leading slash makes the target absolute from the package root, so "/xl/styles.xml" gives
  // "xl/styles.xml" whatever the owner is.
  if (!target.empty() && target.front() == '/') return normalise_part(target.substr(1));
  auto slash = owner_part.rfind('/');
  std::string base = slash == std::string_view::npos ? std::string()
                                                      : std::string(owner_part.substr(0, slash + 1));
  // An owner of "xl/worksheets/sheet1.xml" with target "../drawings/d1.xml" gives
  // "xl/drawings/d1.xml", and an empty owner resolves from the root.
  return normalise_part(base + std::string(target));
}

std::string rels_path_for(std::string_view part) {
  auto slash = part.rfind('/');
  // The package root, given as "", maps to "_rels/.rels".
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash + 1)) + "_rels/" + std::string(part.substr(slash + 1)) +
         ".rels";
}

}  // namespace tarnwick::xlsx
