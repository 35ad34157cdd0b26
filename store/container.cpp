/*
 * Builds and opens the encrypted container. container_head lays out the 8-byte magic, a 4-byte
 * big-endian header length and the compact JSON header, which carries a fresh random nonce and the
 * metadata. The body is the AES-256-GCM ciphertext followed by the tag, sealed with the sorted
 * compact metadata as additional data. Encryption fills one output buffer (encrypt_bytes_into), or
 * turns the caller's buffer into ciphertext and returns head and tag apart (encrypt_in_place).
 * Decryption parses the header back, rebuilds the additional data from the header's metadata and
 * only then authenticates. The file forms read the whole source and write the whole destination.
 */
#include "store/container.h"

#include <climits>
#include <memory>

#include "common/errors.h"
#include "common/utf8.h"
#include "store/atomic_file.h"
#include "store/crypto.h"

namespace tarnwick {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kPrefixBytes = 12;  // magic + header length

void check_key(std::string_view key) {
  if (key.size() != kKeyBytes) throw ValueError("file master key must be 32 bytes");
}

// Magic, header length and header of a container with this nonce and metadata.
std::string container_head(std::string_view nonce, const Json& metadata) {
  Json header = Json::object();
  header["v"] = 1;
  header["alg"] = "AES-256-GCM";
  header["nonce"] = b64_encode(nonce);
  // A null metadata is stored in the header as an empty object.
  header["metadata"] = metadata.is_null() ? Json::object() : metadata;
  const std::string header_text = json_compact(header);
  // The length field has four bytes, so a longer header could not be described.
  if (header_text.size() > 0xFFFFFFFFu) throw ValueError("container header too large");
  const auto n = static_cast<std::uint32_t>(header_text.size());
  std::string head;
  head.reserve(kPrefixBytes + header_text.size());
  // The length follows big-endian: a 300-byte header gives the bytes 00 00 01 2C.
  head.append(ENCRYPTED_MAGIC);
  head += static_cast<char>((n >> 24) & 0xFF);
  head += static_cast<char>((n >> 16) & 0xFF);
  head += static_cast<char>((n >> 8) & 0xFF);
  head += static_cast<char>(n & 0xFF);
  head += header_text;
  return head;
}

}  // namespace

std::string encryption_key(const HostConfig& config) {
  if (!config.file_master_key) throw ValueError("configuration has no fileMasterKey");
  std::string key = b64_decode(*config.file_master_key);
  check_key(key);
  return key;
}

std::string container_aad(const Json& metadata) { return json_sorted_compact(metadata); }

std::string encrypt_bytes(std::string_view data, std::string_view key, const Json& metadata) {
  std::string out;
  encrypt_bytes_into(out, data, key, metadata);
  return out;
}

void encrypt_bytes_into(std::string& out, std::string_view data, std::string_view key, const Json& metadata) {
  check_key(key);
  const std::string nonce = random_bytes(CONTAINER_NONCE_BYTES);
  // Clearing rather than reassigning lets callers that encrypt repeatedly reuse the allocation;
  // out then holds exactly one container.
  out.clear();  // keeps the capacity
  out += container_head(nonce, metadata);
  const std::size_t body = out.size();
  // Room for ciphertext and tag is made up front, and the cipher writes straight into it. A
  // 100-byte header and 5 data bytes give 112 + 5 + 16 = 133 bytes.
  out.resize(body + data.size() + CONTAINER_TAG_BYTES);
  aes256_gcm_encrypt(key, nonce, container_aad(metadata), data, out.data() + body,
                     out.data() + body + data.size());
}

SealedInPlace encrypt_in_place(std::span<char> data, std::string_view key, const Json& metadata) {
  check_key(key);
  const std::string nonce = random_bytes(CONTAINER_NONCE_BYTES);
  // The tag string is sized here so the cipher can write the tag into it.
  SealedInPlace sealed{container_head(nonce, metadata), std::string(GCM_TAG_BYTES, '\0')};
  aes256_gcm_encrypt(key, nonce, container_aad(metadata), std::string_view(data.data(), data.size()),
                     data.data(), sealed.tag.data());
  return sealed;
}

void write_encrypted_in_place(const std::filesystem::path& path, std::span<char> data,
                              std::string_view key, const Json& metadata) {
  // Encryption happens before the write is tried, so `data` holds ciphertext whether or not the
  // write succeeds.
  const SealedInPlace sealed = encrypt_in_place(data, key, metadata);
  try {
    write_whole_file(path, sealed.head);
    // Head, ciphertext and tag are written in the order of the container layout, so the file
    // equals what encrypt_bytes would produce.
    append_to_file(path, std::string_view(data.data(), data.size()));
    append_to_file(path, sealed.tag);
  } catch (...) {
    // No partial container is left by a failed write (a full disk).
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    throw;
  }
}

DecryptedContainer decrypt_bytes(std::string_view blob, std::string_view key) {
  DecryptedContainer result;
  decrypt_bytes_into(result, blob, key);
  return result;
}

void decrypt_bytes_into(DecryptedContainer& result, std::string_view blob, std::string_view key) {
  result.plaintext.clear();
  // The magic is checked before the length, and the length can only be read once the blob has all
  // 12 prefix bytes.
  if (blob.size() < ENCRYPTED_MAGIC.size() || blob.substr(0, ENCRYPTED_MAGIC.size()) != ENCRYPTED_MAGIC)
    throw ValueError("invalid encrypted file");
  if (blob.size() < kPrefixBytes) throw ValueError("encrypted file header is cut short");
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(blob[i])); };
  std::size_t n = (b(8) << 24) | (b(9) << 16) | (b(10) << 8) | b(11);
  // The blob holds at least 12 bytes here, so the subtraction cannot wrap; the check keeps the
  // header inside the blob.
  if (blob.size() - kPrefixBytes < n) throw ValueError("encrypted file header is cut short");
  std::string_view header_text = blob.substr(kPrefixBytes, n);
  if (!utf8::is_valid(header_text)) throw ValueError("encrypted file header is not UTF-8");
  Json header = json_parse(header_text);
  if (!header.is_object()) throw ValueError("encrypted file header is not an object");

  // A missing metadata field counts as an empty object. Any change to the metadata in the header
  // changes the additional data, so the tag fails.
  result.metadata = header.contains("metadata") ? header["metadata"] : Json::object();
  std::string aad = container_aad(result.metadata);
  if (!header.contains("nonce") || !header["nonce"].is_string())
    throw ValueError("encrypted file header has no nonce");
  std::string nonce = b64_decode(header["nonce"].get_ref<const std::string&>());
  if (nonce.empty()) throw ValueError("encrypted file nonce is empty");
  // The key is checked only after the header, so a malformed file reports its header error even
  // when the key has the wrong length.
  check_key(key);

  std::string_view sealed = blob.substr(kPrefixBytes + n);
  // Fewer bytes than a tag after the header are reported like a failed tag, as DecryptionError
  // rather than ValueError.
  if (sealed.size() < CONTAINER_TAG_BYTES) throw DecryptionError();
  std::string_view ciphertext = sealed.substr(0, sealed.size() - CONTAINER_TAG_BYTES);
  std::string_view tag = sealed.substr(ciphertext.size());

  result.plaintext.resize(ciphertext.size());
  // Decryption writes plaintext before the tag is verified; clearing it on failure leaves no
  // unauthenticated bytes in the result.
  if (!aes256_gcm_decrypt(key, nonce, aad, ciphertext, tag, result.plaintext.data())) {
    result.plaintext.clear();
    throw DecryptionError();
  }
}

void encrypt_file(const std::filesystem::path& src, const std::filesystem::path& dst,
                  std::string_view key, const Json& metadata) {
  std::string data = read_whole_file(src);
  std::string blob = encrypt_bytes(data, key, metadata);
  // The plaintext copy is released before the write, so only the container is kept in memory
  // (shrink_to_fit is a request, not a guarantee).
  data.clear();
  data.shrink_to_fit();
  write_whole_file(dst, blob);
}

Json decrypt_file(const std::filesystem::path& src, const std::filesystem::path& dst,
                  std::string_view key) {
  DecryptedContainer opened;
  {
    std::string blob = read_whole_file(src);
    opened = decrypt_bytes(blob, key);
  }
  write_whole_file(dst, opened.plaintext);
  return std::move(opened.metadata);
}

}  // namespace tarnwick
