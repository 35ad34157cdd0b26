#pragma once
// The encrypted file container of every stored upload and output:
//   "TWKENC1\n" | header length (u32 big-endian) | compact JSON header | ciphertext | 16-byte tag
// The header {"v":1,"alg":"AES-256-GCM","nonce":<b64>,"metadata":{...}} is in the clear; the
// metadata, serialised compactly with sorted keys, is the AES-256-GCM additional data.
// Keys and plaintext are never logged.
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "store/host_config.h"

namespace tarnwick {

inline constexpr std::string_view ENCRYPTED_MAGIC{"TWKENC1\n", 8};
inline constexpr std::size_t CONTAINER_NONCE_BYTES = 12;
inline constexpr std::size_t CONTAINER_TAG_BYTES = 16;

// Raised when the authentication tag does not verify (wrong key, altered metadata, nonce,
// ciphertext or tag, truncated file). Its message is the empty text.
class DecryptionError : public std::runtime_error {
 public:
  DecryptionError() : std::runtime_error("") {}
};

// The 32-byte file master key from "fileMasterKey" of the configuration. Throws ValueError
// "file master key must be 32 bytes" for any other decoded length, and ValueError when the key
// is missing or not valid base64.
std::string encryption_key(const HostConfig& config);

// The additional authenticated data for a metadata record (sorted compact JSON).
std::string container_aad(const Json& metadata);

struct DecryptedContainer {
  std::string plaintext;
  Json metadata;
};

std::string encrypt_bytes(std::string_view data, std::string_view key, const Json& metadata);
// The same into `out`, reusing its capacity (for callers that encrypt repeatedly).
void encrypt_bytes_into(std::string& out, std::string_view data, std::string_view key, const Json& metadata);

// Encrypts `data` in place (its bytes become the ciphertext) and returns what surrounds it in
// the container: head (magic, header length, header) + data + tag is the container that
// encrypt_bytes makes of the same bytes. Large uploads are stored this way without a second
// buffer of their size.
struct SealedInPlace {
  std::string head;
  std::string tag;
};
SealedInPlace encrypt_in_place(std::span<char> data, std::string_view key, const Json& metadata);

// Encrypts `data` in place and writes the container to `path` (plain write, no temporary
// file). `data` holds ciphertext afterwards, also when the write fails.
void write_encrypted_in_place(const std::filesystem::path& path, std::span<char> data,
                              std::string_view key, const Json& metadata);

// Throws ValueError "invalid encrypted file" without the magic, ValueError for a short or
// unparsable header or a missing nonce, DecryptionError when the tag does not verify.
DecryptedContainer decrypt_bytes(std::string_view blob, std::string_view key);
// The same into `out`, reusing the capacity of its plaintext.
void decrypt_bytes_into(DecryptedContainer& out, std::string_view blob, std::string_view key);

// File forms: plain writes of the destination (no temporary file).
void encrypt_file(const std::filesystem::path& src, const std::filesystem::path& dst,
                  std::string_view key, const Json& metadata);
Json decrypt_file(const std::filesystem::path& src, const std::filesystem::path& dst,
                  std::string_view key);

}  // namespace tarnwick
