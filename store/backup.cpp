/*
 * Writes and reads encrypted backups of the data folder. snapshot_data_dir walks the folder into a
 * list of files to copy and entries to skip. write_backup emits a plain prefix (magic, header
 * length, JSON header and its SHA-256), then AES-256-GCM chunks holding a configuration record,
 * one record per file and a closing manifest record. Reading reverses this: read_header checks the
 * prefix, open_key checks the passphrase, ChunkReader authenticates each chunk before handing out
 * bytes, and read_records compares the records with the manifest. A restore reads the backup
 * twice, first only checking it, then writing into a hidden staging folder that is renamed onto
 * the target.
 */
#include "store/backup.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include "common/errors.h"
#include "common/path_text.h"
#include "common/time.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "store/atomic_file.h"
#include "store/crypto.h"
#include "store/datastore.h"

namespace tarnwick {
namespace fs = std::filesystem;
namespace {

// Byte lengths: the header reader accepts a KDF salt of 16 to 64 bytes, but wants exactly these
// lengths for the file salt and the key check.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kFileSaltBytes = 32;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kDigestBytes = 32;
// Caps checked on reading before anything is allocated: a header, configuration or manifest longer
// than these counts as damage.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::uint64_t kMaxConfigBytes = 64ull << 20;
constexpr std::uint32_t kMaxManifestBytes = 256u << 20;
// Longest relative path, in bytes, that is_safe_backup_path accepts.
constexpr std::size_t kMaxPathBytes = 1024;
// The top bit of a chunk's 4-byte length word marks the last chunk; the remaining bits carry the
// plaintext length.
constexpr std::uint32_t kLastChunkFlag = 0x80000000u;
// Size of the read buffer when a file is streamed from disk into the backup.
constexpr std::size_t kCopyBytes = 64 * 1024;

// Written into every header and compared exactly on reading; any other value makes the file count
// as damaged.
constexpr const char* kFormat = "tarnwick-backup";
constexpr const char* kKdf = "PBKDF2-HMAC-SHA256";
constexpr const char* kCipher = "AES-256-GCM";
// Separate labels make the file key and the key check unrelated HMAC outputs of the same
// passphrase key, so the stored key check reveals nothing about the file key.
constexpr std::string_view kFileKeyLabel = "tarnwick-backup file key";
constexpr std::string_view kKeyCheckLabel = "tarnwick-backup key check";

// Record types of the plaintext.
constexpr char kConfigRecord = 'C';
// Records follow one another in the plaintext: one configuration record, any number of file
// records, then one manifest record.
constexpr char kFileRecord = 'F';
constexpr char kManifestRecord = 'M';

// Backup names are the prefix, a 15-character local timestamp and the suffix; prune_backups
// recognises only names of exactly this shape.
constexpr std::string_view kBackupPrefix = "tarnwick-backup-";
constexpr std::string_view kBackupSuffix = ".twbk";

// Every structural flaw raises the same ValueError, so a reader learns only that the backup is
// damaged, not which check failed.
[[noreturn]] void damaged() { throw ValueError(BACKUP_DAMAGED); }

// Appends the low `bytes` bytes of `value`, most significant first; put_be(out, 258, 4) appends 00
// 00 01 02, and higher bits are dropped.
void put_be(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Reads all of `in` as one big-endian unsigned number, so callers pass at most 8 bytes; 00 00 01
// 02 gives 258.
std::uint64_t get_be(std::string_view in) {
  std::uint64_t value = 0;
  for (char c : in) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

// The per-backup key and the key check value, both from the passphrase's key: a fresh file salt
// gives every backup its own encryption key, so chunk nonces never repeat under one key although
// a stored BackupKey writes many backups.
std::string file_key(std::string_view key, std::string_view file_salt) {
  // The file key is HMAC-SHA256 of the label followed by the file salt, keyed with the passphrase
  // key.
  std::string data(kFileKeyLabel);
  data += file_salt;
  return hmac_sha256(key, data);
}

// Stored in the header so that a reader can tell a wrong passphrase from damaged chunks without
// decrypting any of them.
std::string key_check(std::string_view key) { return hmac_sha256(key, kKeyCheckLabel); }

// Nonce: chunk index (8 bytes) and last flag (4 bytes). Additional data: header digest, chunk
// index (8 bytes), last flag (1 byte).
std::string chunk_nonce(std::uint64_t index, bool last) {
  // A 12-byte nonce; chunk 3 not last gives eight bytes ending in 03, then 00 00 00 00. Putting
  // the last flag in the nonce and the additional data keeps a chunk from passing as the last one
  // to cut the stream short.
  std::string nonce;
  put_be(nonce, index, 8);
  put_be(nonce, last ? 1 : 0, 4);
  return nonce;
}

// Binds each chunk to its header and position: a chunk moved between backups, reordered or
// relabelled fails its tag. With a 32-byte digest the result is 41 bytes.
std::string chunk_aad(std::string_view header_digest, std::uint64_t index, bool last) {
  std::string aad(header_digest);
  put_be(aad, index, 8);
  aad += static_cast<char>(last ? 1 : 0);
  return aad;
}

// Magic, header length, compact JSON header and the SHA-256 of those three.
struct Prefix {
  // Magic, 4-byte header length, header text and the digest appended after it.
  std::string bytes;   // everything before the first chunk
  // Also goes into each chunk's additional data.
  std::string digest;  // SHA-256 of magic, length and header
};

// The header carries the KDF salt and iterations so a reader can derive the passphrase key again,
// and the key check so it can test that key first.
Prefix make_prefix(const BackupKey& key, std::string_view file_salt, std::size_t chunk_size) {
  Json header = Json::object();
  header["format"] = kFormat;
  header["version"] = 1;
  header["kdf"] = Json{{"name", kKdf}, {"salt", b64_encode(key.salt)}, {"iterations", key.iterations}};
  header["cipher"] = kCipher;
  header["chunkSize"] = chunk_size;
  header["fileSalt"] = b64_encode(file_salt);
  header["keyCheck"] = b64_encode(key_check(key.key));
  header["createdAt"] = utc_timestamp();
  const std::string text = json_compact(header);
  Prefix prefix;
  prefix.bytes.append(BACKUP_MAGIC);
  put_be(prefix.bytes, text.size(), 4);
  prefix.bytes += text;
  // The digest covers everything before it and is then appended; read_header recomputes it over
  // the same bytes.
  prefix.digest = sha256(prefix.bytes);
  prefix.bytes += prefix.digest;
  return prefix;
}

// Cuts the plaintext into chunks and sends each one sealed to the sink. A chunk is sent once
// it is full and more data follows, so the last one is known when finish() is called.
class ChunkWriter {
 public:
  // The sink is held by reference and must outlive the writer; write_backup passes its local
  // `counted` wrapper.
  ChunkWriter(const BackupSink& sink, std::string key, std::string header_digest, std::size_t chunk_size)
      : sink_(sink), key_(std::move(key)), header_digest_(std::move(header_digest)), chunk_size_(chunk_size) {
    plain_.reserve(chunk_size_);
  }

  // A full chunk is sealed only when more data arrives. With chunk size 4, writing 10 bytes seals
  // after 4 and 8 and keeps 2; if exactly 8 were written the second full chunk waits, and finish
  // seals it as the last, so no empty chunk trails.
  void write(std::string_view data) {
    while (!data.empty()) {
      if (plain_.size() == chunk_size_) seal(false);
      const std::size_t n = std::min(chunk_size_ - plain_.size(), data.size());
      plain_.append(data.substr(0, n));
      data.remove_prefix(n);
    }
  }

  // Must be called once after the last write; with nothing written it seals an empty last chunk.
  void finish() { seal(true); }

 private:
  // A frame is the 4-byte length word, the n ciphertext bytes and the GCM tag, encrypted straight
  // into frame_ after the length word.
  void seal(bool last) {
    const std::size_t n = plain_.size();
    frame_.clear();
    put_be(frame_, n | (last ? kLastChunkFlag : 0), 4);
    frame_.resize(4 + n + GCM_TAG_BYTES);
    aes256_gcm_encrypt(key_, chunk_nonce(index_, last), chunk_aad(header_digest_, index_, last), plain_,
                       frame_.data() + 4, frame_.data() + 4 + n);
    sink_(frame_);
    // The index rises after every chunk so no nonce repeats under this backup's file key.
    ++index_;
    plain_.clear();
  }

  const BackupSink& sink_;
  std::string key_;
  std::string header_digest_;
  std::size_t chunk_size_;
  std::string plain_;
  std::string frame_;
  std::uint64_t index_ = 0;
};

// Layout: type byte, for file records a 2-byte path length and the path, then an 8-byte size. A
// file "a/b" of 5 bytes gives 'F', 00 03, "a/b" and 00…05, 14 bytes; the configuration head is 9
// bytes.
std::string record_head(char type, std::string_view path, std::uint64_t size) {
  std::string head(1, type);
  if (type == kFileRecord) {
    put_be(head, path.size(), 2);
    head += path;
  }
  put_be(head, size, 8);
  return head;
}

// A file's modification time in nanoseconds since the Unix epoch, when it can be read.
std::optional<std::int64_t> modified_ns(const fs::path& file) {
  // Any error leaves the time out, and the manifest entry then has no "modified" field.
  std::error_code ec;
  const fs::file_time_type t = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(t).time_since_epoch())
      .count();
}

void set_modified(const fs::path& file, std::int64_t ns) {
  // Converts nanoseconds since the Unix epoch back through file_clock, the reverse of modified_ns.
  const std::chrono::sys_time<std::chrono::nanoseconds> t{std::chrono::nanoseconds(ns)};
  std::error_code ec;  // a time that cannot be set leaves the time of writing
  fs::last_write_time(file, std::chrono::file_clock::from_sys(t), ec);
}

Json manifest_entry(std::string_view path, std::uint64_t size, const std::string& digest_hex,
                    std::optional<std::int64_t> modified) {
  // The entry read_records compares against: path, size and SHA-256 of the bytes actually copied.
  Json entry{{"path", path}, {"size", size}, {"sha256", digest_hex}};
  if (modified) entry["modified"] = *modified;
  return entry;
}

// Copies one file of the snapshot into the backup; false when it vanished before it was opened.
bool copy_file(ChunkWriter& out, const SnapshotFile& file, Json& manifest_files, BackupReport& report) {
  // A limit keeps bytes appended after the snapshot out of the copy; the operation log is limited
  // to the length it had when the snapshot began.
  std::uint64_t limit = file.limit.value_or(UINT64_MAX);
  const std::optional<std::int64_t> modified = modified_ns(file.source);
  Sha256 digest;
  std::uint64_t size = 0;
  // Bytes already read at snapshot time (the source pointer) are copied from memory, not from
  // disk.
  if (file.content) {
    size = std::min<std::uint64_t>(file.content->size(), limit);
    const std::string_view bytes = std::string_view(*file.content).substr(0, size);
    out.write(record_head(kFileRecord, file.path, size));
    out.write(bytes);
    digest.update(bytes);
  } else {
    std::ifstream in(file.source, std::ios::binary);
    if (!in) {
      std::error_code ec;
      // Only a file that does not exist, with no error asking, counts as vanished; any other open
      // failure aborts the whole backup.
      if (!fs::exists(file.source, ec) && !ec) return false;
      throw std::runtime_error("cannot open " + file.path + " for the backup");
    }
    // The size must be known before copying because the record head, which carries it, precedes
    // the data; a 100-byte file with a limit of 60 is recorded and copied as 60 bytes.
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(0, std::ios::beg);
    if (end < 0 || !in) throw std::runtime_error("cannot read " + file.path + " for the backup");
    size = std::min<std::uint64_t>(static_cast<std::uint64_t>(end), limit);
    out.write(record_head(kFileRecord, file.path, size));
    std::string buffer(kCopyBytes, '\0');
    for (std::uint64_t left = size; left > 0;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      in.read(buffer.data(), static_cast<std::streamsize>(want));
      // The record head already promised `size` bytes, so a file that shrank cannot be finished;
      // growth beyond `size` is simply not read.
      if (static_cast<std::size_t>(in.gcount()) != want)
        throw std::runtime_error(file.path + " became shorter while it was backed up");
      const std::string_view piece(buffer.data(), want);
      out.write(piece);
      digest.update(piece);
      left -= want;
    }
  }
  manifest_files.push_back(manifest_entry(file.path, size, digest.finish_hex(), modified));
  ++report.files;
  report.bytes += size;
  return true;
}

// ---- reading --------------------------------------------------------------------------------

struct Header {
  // SHA-256 of the whole prefix, used in each chunk's additional data and compared between restore
  // passes.
  std::string digest;
  std::string salt;
  int iterations = 0;
  std::size_t chunk_size = 0;
  std::string file_salt;
  std::string key_check;
  std::string created_at;
};

// A short read means the file ended early, which is damage.
void read_exact(std::istream& in, char* out, std::size_t n) {
  in.read(out, static_cast<std::streamsize>(n));
  if (static_cast<std::size_t>(in.gcount()) != n) damaged();
}

std::string read_exact(std::istream& in, std::size_t n) {
  std::string out(n, '\0');
  read_exact(in, out.data(), n);
  return out;
}

// Decoded bytes outside the length range count as damage; a bad Base64 text is expected to fail
// inside b64_decode.
std::string b64_field(const Json& object, const char* key, std::size_t min_bytes, std::size_t max_bytes) {
  const std::string bytes = b64_decode(object.at(key).get<std::string>());
  if (bytes.size() < min_bytes || bytes.size() > max_bytes) damaged();
  return bytes;
}

// Reads and checks everything before the first chunk. Any flaw is damage: a changed header
// would change the key or the additional data of every chunk anyway, and the stored digest
// tells a damaged header from a wrong passphrase.
Header read_header(std::istream& in) {
  // Magic and 4-byte length are read first, and the length is capped before the header text is
  // read.
  std::string prefix = read_exact(in, BACKUP_MAGIC.size() + 4);
  if (std::string_view(prefix).substr(0, BACKUP_MAGIC.size()) != BACKUP_MAGIC) damaged();
  const std::uint64_t n = get_be(std::string_view(prefix).substr(BACKUP_MAGIC.size()));
  if (n > kMaxHeaderBytes) damaged();
  const std::string text = read_exact(in, static_cast<std::size_t>(n));
  prefix += text;
  Header header;
  header.digest = sha256(prefix);
  // The stored digest must match the recomputed one; compared in constant time.
  if (!constant_time_equal(read_exact(in, kDigestBytes), header.digest)) damaged();
  try {
    // Missing keys or wrong types throw Json exceptions, which are turned into damage below, just
    // like wrong values.
    const Json h = json_parse(text);
    const Json& kdf = h.at("kdf");
    if (h.at("format") != kFormat || h.at("version") != 1 || kdf.at("name") != kKdf ||
        h.at("cipher") != kCipher)
      damaged();
    const auto iterations = kdf.at("iterations").get<std::int64_t>();
    const auto chunk_size = h.at("chunkSize").get<std::int64_t>();
    // Iterations must stay in the range derive_backup_key accepts, so the header cannot demand an
    // unbounded derivation; the chunk size bounds every chunk read later.
    if (iterations < BACKUP_ITERATIONS || iterations > BACKUP_MAX_ITERATIONS || chunk_size < 1 ||
        chunk_size > static_cast<std::int64_t>(BACKUP_CHUNK_BYTES))
      damaged();
    header.iterations = static_cast<int>(iterations);
    header.chunk_size = static_cast<std::size_t>(chunk_size);
    header.salt = b64_field(kdf, "salt", kSaltBytes, 64);
    header.file_salt = b64_field(h, "fileSalt", kFileSaltBytes, kFileSaltBytes);
    header.key_check = b64_field(h, "keyCheck", kDigestBytes, kDigestBytes);
    header.created_at = h.at("createdAt").get<std::string>();
  } catch (const ValueError&) {
    damaged();
  } catch (const Json::exception&) {
    damaged();
  }
  return header;
}

// The key of the file's chunks, once the passphrase's key passes the key check.
std::string open_key(const Header& header, std::string_view passphrase_key) {
  // A mismatch here can only be the passphrase, since read_header has already checked the header's
  // digest.
  if (!constant_time_equal(key_check(passphrase_key), header.key_check))
    throw ValueError(BACKUP_WRONG_PASSPHRASE);
  return file_key(passphrase_key, header.file_salt);
}

// Hands out the plaintext of the chunks in order, each chunk authenticated before any of its
// bytes leave.
class ChunkReader {
 public:
  // Keeps a reference to the header, which must outlive the reader.
  ChunkReader(std::istream& in, std::string key, const Header& header)
      : in_(in), key_(std::move(key)), header_(header) {}

  // Up to `max` (at least 1) next plaintext bytes; the view lasts until the next call.
  std::string_view next(std::size_t max) {
    while (pos_ == plain_.size()) load();
    // The loop above skips empty chunks; load throws once the last chunk has been used, so it
    // cannot run forever.
    const std::size_t n = std::min(max, plain_.size() - pos_);
    std::string_view piece(plain_.data() + pos_, n);
    pos_ += n;
    return piece;
  }

  // Collects exactly n bytes across chunk boundaries; the reservation is capped so a large length
  // taken from the file does not allocate up front.
  std::string read(std::size_t n) {
    std::string out;
    out.reserve(std::min<std::size_t>(n, BACKUP_CHUNK_BYTES));
    while (out.size() < n) out += next(n - out.size());
    return out;
  }

  std::uint64_t read_be(int bytes) { return get_be(read(static_cast<std::size_t>(bytes))); }

  // The plaintext ends here: the last chunk is used up and nothing follows it in the file.
  void expect_end() {
    // All three must hold: the last chunk was seen, its bytes are used up, and no byte follows it
    // in the file.
    if (!last_seen_ || pos_ != plain_.size() || in_.peek() != std::char_traits<char>::eof()) damaged();
  }

 private:
  // Reads the length word, the ciphertext and the tag, then decrypts into plain_ and only then
  // resets the position.
  void load() {
    if (last_seen_) damaged();  // the plaintext ended before its records did
    const std::uint64_t frame = get_be(read_exact(in_, 4));
    const bool last = (frame & kLastChunkFlag) != 0;
    const std::size_t n = static_cast<std::size_t>(frame & ~std::uint64_t{kLastChunkFlag});
    // A chunk longer than the header's chunk size is damage; this also bounds the buffer sizes
    // below.
    if (n > header_.chunk_size) damaged();
    sealed_.resize(n + GCM_TAG_BYTES);
    read_exact(in_, sealed_.data(), sealed_.size());
    plain_.resize(n);
    const std::string_view sealed(sealed_);
    // Nonce and additional data are rebuilt from this reader's own count and the flag read, so a
    // missing, repeated or reordered chunk fails its tag.
    if (!aes256_gcm_decrypt(key_, chunk_nonce(index_, last), chunk_aad(header_.digest, index_, last),
                            sealed.substr(0, n), sealed.substr(n), plain_.data()))
      damaged();
    ++index_;
    pos_ = 0;
    last_seen_ = last;
  }

  std::istream& in_;
  std::string key_;
  const Header& header_;
  std::string sealed_;
  std::string plain_;
  std::size_t pos_ = 0;
  std::uint64_t index_ = 0;
  bool last_seen_ = false;
};

// Receives the files of a backup while it is read (restore writes them; a check does not).
class FileSink {
 public:
  // For each file in turn: begin, then data zero or more times, then end.
  virtual ~FileSink() = default;
  virtual void begin(const std::string& path) = 0;
  virtual void data(std::string_view bytes) = 0;
  virtual void end() = 0;
};

// Checks top/one component/name: ("sources/x/manifest.json", "sources", "manifest.json") is true,
// while "sources/x/y/manifest.json" is false because the middle holds a slash; the size test
// requires a non-empty middle.
bool is_file_path(std::string_view path, std::string_view top, std::string_view name) {
  // top/{one component}/name
  if (path.size() <= top.size() + name.size() + 2 || path.substr(0, top.size()) != top ||
      path[top.size()] != '/' || path.substr(path.size() - name.size()) != name ||
      path[path.size() - name.size() - 1] != '/')
    return false;
  const std::string_view middle = path.substr(top.size() + 1, path.size() - top.size() - name.size() - 2);
  return middle.find('/') == std::string_view::npos;
}

// Reads the records after the header, checks them against the manifest and the configuration
// and returns the contents.
BackupContents read_records(ChunkReader& in, const Header& header, FileSink* sink) {
  BackupContents contents;
  contents.created_at = header.created_at;
  // The configuration record must come first.
  if (in.read(1)[0] != kConfigRecord) damaged();
  const std::uint64_t config_size = in.read_be(8);
  if (config_size > kMaxConfigBytes) damaged();
  contents.config = in.read(static_cast<std::size_t>(config_size));

  // Paths already seen; a repeated path is damage.
  std::set<std::string> seen;
  std::string manifest_text;
  for (;;) {
    const char type = in.read(1)[0];
    // The manifest record ends the record sequence; expect_end then requires the plaintext to stop
    // right there.
    if (type == kManifestRecord) {
      const std::uint64_t n = in.read_be(4);
      if (n > kMaxManifestBytes) damaged();
      manifest_text = in.read(static_cast<std::size_t>(n));
      break;
    }
    if (type != kFileRecord) damaged();
    BackupEntry entry;
    // 2-byte path length, then the path.
    entry.path = in.read(static_cast<std::size_t>(in.read_be(2)));
    // A path failing is_safe_backup_path, or one seen before, is damage before any byte of it
    // reaches the sink.
    if (!is_safe_backup_path(entry.path) || !seen.insert(entry.path).second) damaged();
    entry.size = in.read_be(8);
    if (sink) sink->begin(entry.path);
    Sha256 digest;
    // Data goes to the sink in pieces of at most one chunk; the sink gets bytes before the
    // manifest is checked, which is why a restore writes into a staging folder.
    for (std::uint64_t left = entry.size; left > 0;) {
      const std::string_view piece = in.next(static_cast<std::size_t>(std::min<std::uint64_t>(left, BACKUP_CHUNK_BYTES)));
      digest.update(piece);
      if (sink) sink->data(piece);
      left -= piece.size();
    }
    if (sink) sink->end();
    entry.sha256 = digest.finish_hex();
    contents.files.push_back(std::move(entry));
  }
  in.expect_end();

  try {
    const Json manifest = json_parse(manifest_text);
    const Json& config = manifest.at("config");
    // The configuration's size and digest must match the manifest's.
    if (config.at("size") != contents.config.size() || config.at("sha256") != sha256_hex(contents.config))
      damaged();
    const Json& files = manifest.at("files");
    // File entries must match one for one and in the same order, by path, size and digest.
    if (!files.is_array() || files.size() != contents.files.size()) damaged();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const BackupEntry& e = contents.files[i];
      if (files[i].at("path") != e.path || files[i].at("size") != e.size || files[i].at("sha256") != e.sha256)
        damaged();
      // The modification time is optional and used only when it is an integer.
      if (const auto m = files[i].find("modified"); m != files[i].end() && m->is_number_integer())
        contents.files[i].modified_ns = m->get<std::int64_t>();
      // Counts for the report: one per sources/X/manifest.json and one per jobs/X result file.
      if (is_file_path(e.path, "sources", "manifest.json")) ++contents.sources;
      if (is_file_path(e.path, "jobs", JOB_RESULT_FILE)) ++contents.exports;
    }
    // Skipped entries are listed as the writer recorded them; they are not checked against
    // anything.
    for (const Json& s : manifest.at("skipped"))
      contents.skipped.push_back({s.at("path").get<std::string>(), s.at("reason").get<std::string>()});
    // The configuration must parse as a JSON object; a "users" array, if present, is counted.
    const Json cfg = json_parse(contents.config);
    if (!cfg.is_object()) damaged();
    if (cfg.contains("users") && cfg["users"].is_array()) contents.users = cfg["users"].size();
  } catch (const ValueError&) {
    damaged();
  } catch (const Json::exception&) {
    damaged();
  }
  return contents;
}

// Checks the passphrase, then reads every record through authenticated chunks.
BackupContents read_backup(std::istream& in, std::string_view passphrase_key, const Header& header,
                           FileSink* sink) {
  ChunkReader chunks(in, open_key(header, passphrase_key), header);
  return read_records(chunks, header, sink);
}

// Derived again from the header's own salt and iterations, so a backup opens with any passphrase
// key setup that wrote it.
std::string passphrase_key(const Header& header, std::string_view passphrase) {
  return pbkdf2_sha256(passphrase, header.salt, header.iterations, kKeyBytes);
}

// Opens the backup afresh for each pass of a restore.
using BackupSource = std::function<std::unique_ptr<std::istream>()>;

// Throws NotFoundError when the file cannot be opened.
std::unique_ptr<std::istream> open_backup(const fs::path& file) {
  auto in = std::make_unique<std::ifstream>(file, std::ios::binary);
  if (!*in) throw NotFoundError("backup file not found: " + path_to_utf8(file));
  return in;
}

// An input stream over bytes in memory, without a copy.
class MemoryStream : public std::istream {
 public:
  // The base is built with no buffer, because buffer_ does not exist yet; it is attached once
  // constructed.
  explicit MemoryStream(std::string_view bytes) : std::istream(nullptr), buffer_(bytes) { rdbuf(&buffer_); }

 private:
  struct Buffer : std::streambuf {
    explicit Buffer(std::string_view bytes) {
      char* p = const_cast<char*>(bytes.data());  // only ever read
      setg(p, p, p + bytes.size());
    }
  };
  Buffer buffer_;
};

// Writes the files of a backup below a folder, each through the private-file writer.
class TreeWriter final : public FileSink {
 public:
  // Every call reopens the file through write_private_file, so files and folders are created
  // private.
  explicit TreeWriter(fs::path root) : root_(std::move(root)) {}
  void begin(const std::string& path) override {
    current_ = root_ / path_from_utf8(path);
    platform::create_private_directories(current_.parent_path());
    // Truncating first creates the file even when it has no data, so zero-byte files are restored
    // too.
    platform::write_private_file(current_, "", platform::WriteMode::truncate);
  }
  void data(std::string_view bytes) override {
    platform::write_private_file(current_, bytes, platform::WriteMode::append);
  }
  // An empty append with sync flushes the finished file to the disk.
  void end() override { platform::write_private_file(current_, "", platform::WriteMode::append, /*sync=*/true); }

 private:
  fs::path root_;
  fs::path current_;
};

// ---- the snapshot ----------------------------------------------------------------------------

std::vector<fs::path> sorted_children(const fs::path& dir) {
  // Sorted so that the snapshot, and so the backup, lists files in a stable order;
  // directory_iterator throws on errors.
  std::vector<fs::path> out;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Relative paths always use '/', whatever the platform.
std::string join(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// symlink_status does not follow links, so a link to a file is not regular; an error gives false.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Adds a file, or a folder with everything in it, or records why not.
void add_entry(const fs::path& path, const std::string& rel, DataSnapshot& snap) {
  // Names are checked first, then the type; links and special files fall into "not a regular
  // file".
  const fs::file_type type = fs::symlink_status(path).type();
  if (!is_portable_name(path_to_utf8(path.filename()))) {
    snap.skipped.push_back({rel, "name not portable"});
  } else if (type == fs::file_type::directory) {
    for (const fs::path& child : sorted_children(path)) add_entry(child, join(rel, path_to_utf8(child.filename())), snap);
  } else if (type != fs::file_type::regular) {
    snap.skipped.push_back({rel, "not a regular file"});
  } else if (ends_with(rel, ".tmp")) {
    snap.skipped.push_back({rel, "temporary file"});
  } else {
    snap.files.push_back({rel, path, std::nullopt, std::nullopt});
  }
}

// Why a job folder stays out of the backup, or nothing when its job has finished.
std::optional<std::string> unfinished_job(const fs::path& dir) {
  const fs::path progress = dir / JOB_PROGRESS_FILE;
  if (is_regular(progress)) {
    try {
      const Json record = read_json_file(progress);
      // Only a status of "completed" or "failed" counts as finished; a missing or other status
      // keeps the job out.
      const Json status = record.is_object() ? record.value("status", Json()) : Json();
      if (status == "completed" || status == "failed") return std::nullopt;
      return "job not finished";
    } catch (const std::exception&) {
      return "job progress unreadable";
    }
  }
  // A synchronous export writes no progress: it has finished once it left its result or error.
  if (is_regular(dir / JOB_RESULT_FILE) || is_regular(dir / "error.log")) return std::nullopt;
  return "job not finished";
}

}  // namespace

// Second resolution: the 15-character stamp prune_backups expects between prefix and suffix.
std::string backup_file_name(std::chrono::system_clock::time_point t) {
  return std::string(kBackupPrefix) + local_time_text("%Y%m%d-%H%M%S", t) + std::string(kBackupSuffix);
}

void check_backup_passphrase(std::string_view passphrase) {
  // Counts UTF-8 characters, not bytes.
  if (utf8::length(passphrase) < BACKUP_MIN_PASSPHRASE_CHARS) throw ValueError(BACKUP_PASSPHRASE_TOO_SHORT);
}

// A fresh salt for every key, so the same passphrase gives different keys.
BackupKey derive_backup_key(std::string_view passphrase, int iterations) {
  check_backup_passphrase(passphrase);
  if (iterations < BACKUP_ITERATIONS || iterations > BACKUP_MAX_ITERATIONS)
    throw ValueError("backup key iterations out of range");
  BackupKey key;
  key.salt = random_bytes(kSaltBytes);
  key.iterations = iterations;
  key.key = pbkdf2_sha256(passphrase, key.salt, iterations, kKeyBytes);
  return key;
}

// The record holds the derived key itself, so whoever stores it can write backups without the
// passphrase.
Json backup_key_to_json(const BackupKey& key) {
  return Json{{"kdf", kKdf}, {"salt", b64_encode(key.salt)}, {"iterations", key.iterations}, {"key", b64_encode(key.key)}};
}

BackupKey backup_key_from_json(const Json& record) {
  try {
    BackupKey key;
    // The empty ValueErrors only jump to the catch below, which reports every problem as an
    // invalid key.
    if (record.at("kdf") != kKdf) throw ValueError("");
    key.salt = b64_decode(record.at("salt").get<std::string>());
    key.iterations = record.at("iterations").get<int>();
    key.key = b64_decode(record.at("key").get<std::string>());
    if (key.salt.size() < kSaltBytes || key.key.size() != kKeyBytes || key.iterations < BACKUP_ITERATIONS ||
        key.iterations > BACKUP_MAX_ITERATIONS)
      throw ValueError("");
    return key;
  } catch (const std::exception&) {
    throw ValueError("invalid backup key");
  }
}

// Splits on '/' and checks every component with is_portable_name; "jobs/7/result" checks three
// components.
bool is_safe_backup_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!is_portable_name(name)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// A data folder that is missing or not a folder gives an empty snapshot.
DataSnapshot snapshot_data_dir(const fs::path& data_dir) {
  DataSnapshot snap;
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) return snap;
  const DataDir layout{data_dir};
  const fs::path log = operation_log_file(layout);
  const fs::path pointer = current_source_file(layout);

  // What the host changes in place is taken first: the log's length and the pointer's bytes.
  std::optional<std::uint64_t> log_size;
  if (is_regular(log)) log_size = fs::file_size(log);
  std::optional<std::string> pointer_bytes;
  if (is_regular(pointer)) {
    try {
      pointer_bytes = read_whole_file(pointer);
    } catch (const NotFoundError&) {
    }
  }

  const fs::path jobs = jobs_root(layout), sources = sources_root(layout), uploads = uploads_root(layout),
                 audit = audit_root(layout);
  // Joins the parts relative to the data folder with '/'.
  auto rel_of = [&](const fs::path& p) {
    std::string rel;
    for (const fs::path& part : p.lexically_relative(data_dir)) rel = join(rel, path_to_utf8(part));
    return rel;
  };
  // A root that is missing or not a folder yields no children.
  auto children = [&](const fs::path& dir) {
    return fs::symlink_status(dir, ec).type() == fs::file_type::directory ? sorted_children(dir)
                                                                         : std::vector<fs::path>{};
  };

  // An unfinished job folder is skipped whole; entries in jobs that are not folders are added as
  // usual.
  for (const fs::path& job : children(jobs)) {
    std::optional<std::string> reason;
    if (fs::symlink_status(job).type() == fs::file_type::directory) reason = unfinished_job(job);
    if (reason)
      snap.skipped.push_back({rel_of(job), *reason});
    else
      add_entry(job, rel_of(job), snap);
  }
  // The pointer goes in from the bytes read at the start; the sources walk below skips it by name.
  if (pointer_bytes) snap.files.push_back({rel_of(pointer), pointer, std::nullopt, std::move(pointer_bytes)});
  for (const fs::path& child : children(sources))
    if (child.filename() != pointer.filename()) add_entry(child, rel_of(child), snap);
  // An upload folder without its manifest.json is skipped as incomplete.
  for (const fs::path& entry : children(uploads)) {
    if (fs::symlink_status(entry).type() == fs::file_type::directory && !is_regular(entry / "manifest.json"))
      snap.skipped.push_back({rel_of(entry), "library entry incomplete"});
    else
      add_entry(entry, rel_of(entry), snap);
  }
  // The operation log is copied only up to the length taken at the start, or 0 bytes if it was not
  // there then.
  for (const fs::path& child : children(audit)) {
    if (child.filename() == log.filename() && is_regular(child))
      snap.files.push_back({rel_of(child), child, log_size.value_or(0), std::nullopt});
    else
      add_entry(child, rel_of(child), snap);
  }
  // Any other top-level entry of the data folder is added as it is.
  for (const fs::path& child : sorted_children(data_dir)) {
    if (child != jobs && child != sources && child != uploads && child != audit) add_entry(child, rel_of(child), snap);
  }
  return snap;
}

BackupReport write_backup(const BackupSink& sink, const BackupKey& key, std::string_view config,
                          const DataSnapshot& snapshot, const BackupOptions& options) {
  // Inputs are checked before any byte reaches the sink.
  if (key.key.size() != kKeyBytes) throw ValueError("backup key must be 32 bytes");
  if (options.chunk_size < 1 || options.chunk_size > BACKUP_CHUNK_BYTES)
    throw ValueError("backup chunk size out of range");
  if (config.size() > kMaxConfigBytes) throw ValueError("configuration too large for a backup");
  BackupReport report;
  report.skipped = snapshot.skipped;
  const std::string file_salt = random_bytes(kFileSaltBytes);
  const Prefix prefix = make_prefix(key, file_salt, options.chunk_size);
  // Every byte goes through this wrapper: the stop flag is checked before each write, so a stop
  // takes effect at the next chunk, and bytes handed to the sink are counted.
  const BackupSink counted = [&](std::string_view bytes) {
    if (options.stop && options.stop->load()) throw std::runtime_error("backup stopped");
    sink(bytes);
    report.written += bytes.size();
  };
  // The prefix is written first and unencrypted.
  counted(prefix.bytes);
  // A fresh file salt per backup gives each backup its own file key.
  ChunkWriter out(counted, file_key(key.key, file_salt), prefix.digest, options.chunk_size);

  out.write(record_head(kConfigRecord, {}, config.size()));
  out.write(config);
  Json files = Json::array();
  // Paths that would fail the reader's is_safe_backup_path are skipped here, so every written
  // backup passes that check.
  for (const SnapshotFile& file : snapshot.files) {
    if (!is_safe_backup_path(file.path))
      report.skipped.push_back({file.path, "name not portable"});
    else if (!copy_file(out, file, files, report))
      report.skipped.push_back({file.path, "vanished before it was read"});
  }
  // The manifest lists the snapshot's skipped entries together with those added while copying.
  Json skipped = Json::array();
  for (const SkippedFile& s : report.skipped) skipped.push_back(Json{{"path", s.path}, {"reason", s.reason}});
  Json manifest = Json::object();
  manifest["config"] = Json{{"size", config.size()}, {"sha256", sha256_hex(config)}};
  manifest["files"] = std::move(files);
  manifest["skipped"] = std::move(skipped);
  const std::string text = json_compact(manifest);
  if (text.size() > kMaxManifestBytes) throw std::runtime_error("backup manifest too large");
  // Manifest head: type byte and 4-byte length.
  std::string head(1, kManifestRecord);
  put_be(head, text.size(), 4);
  out.write(head);
  out.write(text);
  // Seals the remaining plaintext as the last chunk.
  out.finish();
  return report;
}

// The backup is built in a ".part" file beside the final name, appended chunk by chunk, synced,
// then moved onto the final name; any failure removes the ".part" file.
BackupFile write_backup_file(const fs::path& folder, const BackupKey& key, std::string_view config,
                             const DataSnapshot& snapshot, const BackupOptions& options) {
  BackupFile result;
  result.path = folder / path_from_utf8(backup_file_name());
  fs::path temp = result.path;
  temp += ".part";
  try {
    platform::write_private_file(temp, "", platform::WriteMode::truncate);
    result.report = write_backup(
        [&](std::string_view bytes) { platform::write_private_file(temp, bytes, platform::WriteMode::append); },
        key, config, snapshot, options);
    platform::write_private_file(temp, "", platform::WriteMode::append, /*sync=*/true);
    platform::replace_file(temp, result.path);
  } catch (...) {
    std::error_code ec;
    fs::remove(temp, ec);
    throw;
  }
  return result;
}

std::vector<fs::path> prune_backups(const fs::path& folder, std::size_t keep) {
  // Only names this system makes: the prefix, YYYYMMDD-HHMMSS and the suffix.
  auto is_backup_name = [](std::string_view name) {
    // 15 is the length of YYYYMMDD-HHMMSS.
    if (name.size() != kBackupPrefix.size() + 15 + kBackupSuffix.size() ||
        name.substr(0, kBackupPrefix.size()) != kBackupPrefix || !ends_with(name, kBackupSuffix))
      return false;
    const std::string_view stamp = name.substr(kBackupPrefix.size(), 15);
    for (std::size_t i = 0; i < stamp.size(); ++i)
      if (i == 8 ? stamp[i] != '-' : (stamp[i] < '0' || stamp[i] > '9')) return false;
    return true;
  };
  std::vector<fs::path> backups;
  for (const fs::path& path : sorted_children(folder))
    if (is_backup_name(path_to_utf8(path.filename())) && is_regular(path)) backups.push_back(path);
  std::vector<fs::path> deleted;
  if (backups.size() <= keep) return deleted;
  // Sorted by name, and the stamp sorts by time, so the first entries are the oldest; with 5
  // backups and keep 2 the first 3 are deleted, and keep 0 deletes all.
  deleted.assign(backups.begin(), backups.end() - static_cast<std::ptrdiff_t>(keep));  // oldest first
  for (const fs::path& path : deleted) fs::remove(path);
  return deleted;
}

// Reads and checks the whole backup without writing anything.
BackupContents verify_backup(std::istream& in, std::string_view passphrase) {
  const Header header = read_header(in);
  return read_backup(in, passphrase_key(header, passphrase), header, nullptr);
}

BackupContents verify_backup(const fs::path& file, std::string_view passphrase) {
  return verify_backup(*open_backup(file), passphrase);
}

namespace {

// First pass: read and check everything, sink-less, before the target is touched.
BackupContents restore_from(const BackupSource& open, std::string_view passphrase, const fs::path& data_dir,
                            const ConfigWriter& write_config) {
  const std::unique_ptr<std::istream> in = open();
  const Header header = read_header(*in);
  const std::string key = passphrase_key(header, passphrase);
  const BackupContents contents = read_backup(*in, key, header, nullptr);

  // The target must not exist or be an empty folder.
  const fs::path target = fs::absolute(data_dir).lexically_normal();
  std::error_code ec;
  const bool target_existed = fs::exists(target, ec);
  if (target_existed && (!fs::is_directory(target) || !fs::is_empty(target)))
    throw ValueError(BACKUP_TARGET_NOT_EMPTY);
  if (target.filename().empty()) throw ValueError("invalid path");
  // The folders above the target that the restore makes, deepest first, to take back on failure.
  std::vector<fs::path> made_parents;
  // Records missing parents, deepest first; for target /a/b/data with only / present this gives
  // /a/b then /a.
  for (fs::path p = target.parent_path(); !fs::exists(p) && p != p.parent_path(); p = p.parent_path())
    made_parents.push_back(p);
  platform::create_private_directories(target.parent_path());
  // A hidden private folder beside the target: the same volume, so the final move is a rename.
  fs::path staging;
  // Retries with another random name until a private folder is actually created.
  do {
    std::string name(1, '.');
    name += path_to_utf8(target.filename());
    name += ".restore-";
    name += hex_encode(random_bytes(4));
    staging = target.parent_path() / path_from_utf8(name);
  } while (!platform::create_private_directory(staging));

  fs::path placed;  // what to remove when a later step fails
  try {
    // The second pass writes what the first one checked; a file changed in between is refused.
    const std::unique_ptr<std::istream> again = open();
    const Header second = read_header(*again);
    if (second.digest != header.digest) damaged();
    TreeWriter tree(staging);
    const BackupContents written = read_backup(*again, key, second, &tree);
    // What was written must match what was checked, by configuration, paths and digests.
    if (written.config != contents.config || written.files.size() != contents.files.size() ||
        !std::equal(written.files.begin(), written.files.end(), contents.files.begin(),
                    [](const BackupEntry& a, const BackupEntry& b) { return a.path == b.path && a.sha256 == b.sha256; }))
      damaged();
    // Times are set after all writing, since writing changes them.
    for (const BackupEntry& entry : written.files)
      if (entry.modified_ns) set_modified(staging / path_from_utf8(entry.path), *entry.modified_ns);
    ensure_data_dirs(DataDir{staging});
    // The empty target folder is removed so that the staging folder can take its name.
    if (target_existed) fs::remove(target);
    fs::rename(staging, target);
    placed = target;
    // The configuration is written last; if that fails the placed tree is removed.
    write_config(contents.config);
  } catch (...) {
    // Removes the placed tree, or the staging folder if nothing was placed yet, recreates an empty
    // target that existed, and removes the parents this restore made.
    fs::remove_all(placed.empty() ? staging : placed, ec);
    if (target_existed && !placed.empty()) fs::create_directory(target, ec);
    for (const fs::path& p : made_parents) fs::remove(p, ec);  // only while empty
    throw;
  }
  return contents;
}

}  // namespace

// Opens the file again for each pass.
BackupContents restore_backup(const fs::path& file, std::string_view passphrase, const fs::path& data_dir,
                              const ConfigWriter& write_config) {
  return restore_from([&] { return open_backup(file); }, passphrase, data_dir, write_config);
}

// Both passes read the same bytes in memory.
BackupContents restore_backup(std::string_view backup, std::string_view passphrase, const fs::path& data_dir,
                              const ConfigWriter& write_config) {
  return restore_from([&] { return std::make_unique<MemoryStream>(backup); }, passphrase, data_dir,
                      write_config);
}

}  // namespace tarnwick
