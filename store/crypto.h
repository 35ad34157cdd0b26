#pragma once
// Cryptographic primitives of the host, all through OpenSSL EVP. Byte strings are carried in
// std::string (binary-safe); texts returned as hex or base64 are ASCII.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick {

// SHA-256 of the data: 32 raw bytes, or 64 lower-case hexadecimal digits.
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string finish();      // 32 raw bytes; the object cannot be updated afterwards
  std::string finish_hex();  // lower-case hex

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// HMAC-SHA256 of data under key: 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

// PBKDF2-HMAC-SHA256 derived key of `length` bytes.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                          std::size_t length = 32);

// AES-256-GCM under a 32-byte key with a caller-chosen nonce (12 bytes in this system) and
// additional data. Encryption writes the ciphertext (as long as the plaintext; `out` may be the
// plaintext itself) and the 16-byte tag. Decryption writes the plaintext to `out` and returns
// false when the tag does not verify; `out` then holds nothing usable.
inline constexpr std::size_t GCM_TAG_BYTES = 16;
void aes256_gcm_encrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                        std::string_view plaintext, char* out, char* tag);
bool aes256_gcm_decrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                        std::string_view ciphertext, std::string_view tag, char* out);

// `n` bytes from the operating system's secure random source.
std::string random_bytes(std::size_t n);

// Equality in time that does not depend on where the texts differ (lengths may leak).
bool constant_time_equal(std::string_view a, std::string_view b);

// A random version-4 UUID as 32 lower-case hexadecimal digits without hyphens.
std::string uuid4_hex();

// Lower-case hexadecimal text of raw bytes.
std::string hex_encode(std::string_view data);

// URL-safe base64 ("-" and "_") with "=" padding. Decoding accepts only that alphabet with
// correct padding and throws ValueError on anything else (non-ASCII included).
std::string b64_encode(std::string_view data);
std::string b64_decode(std::string_view text);

}  // namespace tarnwick
