/*
 * Wraps OpenSSL for the store's primitives: one-shot AES-256-GCM built from gcm_begin and gcm_run,
 * an incremental SHA-256 whose EVP context sits behind Sha256::State, HMAC-SHA256,
 * PBKDF2-HMAC-SHA256, random bytes, constant-time comparison and version-4 UUIDs. It also provides
 * lower-case hex and padded base64 in the URL-safe alphabet. OpenSSL failures become
 * std::runtime_error through fail, which appends the text of the earliest queued OpenSSL error.
 * Malformed base64 becomes ValueError. Cipher input is fed in 1 MiB slices, since the EVP update
 * functions take int lengths.
 */
#include "store/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "common/errors.h"

namespace tarnwick {
namespace {

[[noreturn]] void fail(const char* what) {
  // ERR_get_error removes the earliest error from OpenSSL's queue; a code of 0 means none was
  // queued, and then only `what` is reported.
  unsigned long code = ERR_get_error();
  std::string text = what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  throw std::runtime_error(text);
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The URL-safe alphabet puts '-' and '_' at 62 and 63, so encoded keys and nonces can sit in JSON
// and URLs unescaped.
constexpr char kB64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// This inverts kB64Alphabet; any other byte, including '+', '/' and '=', gives -1.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// EVP update calls take an int length; large buffers go through in slices.
constexpr std::size_t kSlice = std::size_t{1} << 20;

// Owns one cipher context, freed when a call ends even if it returns early. Copying is deleted so
// the context is freed only once. A failed allocation leaves ctx null, which gcm_begin rejects.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

unsigned char* ubytes(char* p) { return reinterpret_cast<unsigned char*>(p); }

// Sets up AES-256-GCM for one message: key, nonce of any length, additional data.
bool gcm_begin(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view key, std::string_view nonce,
               std::string_view aad) {
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // The order matters: the cipher is chosen without a key, the nonce length is set next, and only
  // then are key and nonce loaded. A key that is not 32 bytes fails here, before OpenSSL sees it.
  if (!ctx || key.size() != 32 || init(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      init(ctx, nullptr, nullptr, bytes(key), bytes(nonce)) != 1)
    return false;
  // An update with a null output pointer feeds additional data in GCM, and it must come before any
  // ciphertext or plaintext.
  for (std::size_t done = 0; done < aad.size();) {
    std::size_t n = std::min(kSlice, aad.size() - done);
    int outl = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &outl, bytes(aad.substr(done)), static_cast<int>(n))
                     : EVP_DecryptUpdate(ctx, nullptr, &outl, bytes(aad.substr(done)), static_cast<int>(n));
    if (ok != 1) return false;
    done += n;
  }
  return true;
}

// Runs `data` through the cipher into `out` (same length).
bool gcm_run(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view data, char* out) {
  for (std::size_t done = 0; done < data.size();) {
    std::size_t n = std::min(kSlice, data.size() - done);
    int outl = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, ubytes(out + done), &outl, bytes(data.substr(done)),
                                         static_cast<int>(n))
                     : EVP_DecryptUpdate(ctx, ubytes(out + done), &outl, bytes(data.substr(done)),
                                         static_cast<int>(n));
    // GCM is a stream mode, so every update must return exactly as many bytes as it took; any
    // other count is treated as failure.
    if (ok != 1 || static_cast<std::size_t>(outl) != n) return false;
    done += n;
  }
  return true;
}

}  // namespace

void aes256_gcm_encrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                        std::string_view plaintext, char* out, char* tag) {
  CipherCtx c;
  int outl = 0;
  unsigned char final_block[32];
  // GCM's final step emits no bytes (outl must stay 0); the tag can be read only after it.
  if (!gcm_begin(c.ctx, true, key, nonce, aad) || !gcm_run(c.ctx, true, plaintext, out) ||
      EVP_EncryptFinal_ex(c.ctx, final_block, &outl) != 1 || outl != 0 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(GCM_TAG_BYTES), tag) != 1)
    fail("AES-256-GCM encryption failed");
}

bool aes256_gcm_decrypt(std::string_view key, std::string_view nonce, std::string_view aad,
                        std::string_view ciphertext, std::string_view tag, char* out) {
  // A wrong tag length is rejected before any context is made.
  if (tag.size() != GCM_TAG_BYTES) return false;
  std::string tag_copy(tag);  // the control call takes a mutable pointer
  CipherCtx c;
  int outl = 0;
  unsigned char final_block[32];
  // The expected tag must be set before DecryptFinal_ex, which is where verification happens.
  // `out` already holds unverified plaintext when this returns false, so callers must discard it.
  return gcm_begin(c.ctx, false, key, nonce, aad) && gcm_run(c.ctx, false, ciphertext, out) &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(GCM_TAG_BYTES),
                             tag_copy.data()) == 1 &&
         EVP_DecryptFinal_ex(c.ctx, final_block, &outl) == 1;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // A constructor that throws never runs the destructor, so the context is freed here before fail
  // throws.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(state_->ctx);
    fail("SHA-256 init failed");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(std::string_view data) {
  // Empty input skips the OpenSSL call, so a possibly null data pointer is never passed.
  if (!data.empty() && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1)
    fail("SHA-256 update failed");
}

std::string Sha256::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out, &len) != 1) fail("SHA-256 final failed");
  // For SHA-256 len is 32, so the result is 32 raw bytes; finish_hex turns them into 64 hex
  // characters.
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Sha256::finish_hex() { return hex_encode(finish()); }

std::string sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC returns a null pointer on failure, and that is what is tested here.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), out,
            &len))
    fail("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                          std::size_t length) {
  std::string out(length, '\0');
  // The output size is fixed by `length`; all sizes pass to OpenSSL as int.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes(salt),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())) != 1)
    fail("PBKDF2 failed");
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // Asking for zero bytes returns an empty string without calling RAND_bytes.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    fail("secure random source failed");
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Only the lengths can leak through timing. CRYPTO_memcmp takes the same time wherever the bytes
  // differ, and the empty case skips it.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string uuid4_hex() {
  std::string raw = random_bytes(16);
  // Byte 6 gets the version nibble 4 and byte 8 gets the top bits 10, marking a random UUID. The
  // result is 32 hex characters without hyphens.
  raw[6] = static_cast<char>((static_cast<unsigned char>(raw[6]) & 0x0F) | 0x40);
  raw[8] = static_cast<char>((static_cast<unsigned char>(raw[8]) & 0x3F) | 0x80);
  return hex_encode(raw);
}

std::string hex_encode(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    // Each byte gives two digits, high nibble first: 0xA5 becomes "a5".
    out[2 * i] = digits[c >> 4];
    out[2 * i + 1] = digits[c & 0x0F];
  }
  return out;
}

std::string b64_encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each three input bytes form a 24-bit value split into four 6-bit indexes.
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
    out += kB64Alphabet[(v >> 6) & 63];
    out += kB64Alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  // One leftover byte gives two characters plus "==", two give three plus "=". Four input bytes
  // thus encode to 8 characters.
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
    out += kB64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string b64_decode(std::string_view text) {
  // Only padded input is accepted; an unpadded remainder fails on length.
  if (text.size() % 4 != 0) throw ValueError("Invalid base64-encoded string: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // '=' is accepted only at positions 2 or 3 of the final group. A later non-'=' then throws
      // misplaced padding, and '=' elsewhere fails as an invalid character.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) throw ValueError("Invalid base64-encoded string: misplaced padding");
      v[k] = b64_value(c);
      if (v[k] < 0) throw ValueError("Invalid base64-encoded string: invalid character");
    }
    // Padded positions add zero bits. One '=' drops the last byte and two drop the last two, so an
    // 8-character input ending in "==" gives 4 bytes. Empty input gives an empty result.
    unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

}  // namespace tarnwick
