// SHA-256 and AES-256-GCM throughput of the host's own primitives over one buffer of the
// given size (MiB, default 200), as the upload path uses them: one hash, one container.
// Prints one JSON line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/core/container.h"
#include "host/core/crypto.h"

using namespace tarnwick;

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const std::size_t bytes = mib << 20;
  std::string data = random_bytes(1 << 20);
  data.reserve(bytes);
  while (data.size() < bytes) data.append(data, 0, std::min(data.size(), bytes - data.size()));
  const std::string key = random_bytes(32);
  auto seconds = [](auto start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double best_sha = 1e9, best_enc = 1e9, best_dec = 1e9;
  std::string digest;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    digest = sha256_hex(data);
    best_sha = std::min(best_sha, seconds(t0));
    t0 = std::chrono::steady_clock::now();
    std::string blob = encrypt_bytes(data, key, Json{{"kind", "merge"}, {"size", bytes}});
    best_enc = std::min(best_enc, seconds(t0));
    t0 = std::chrono::steady_clock::now();
    auto opened = decrypt_bytes(blob, key);
    best_dec = std::min(best_dec, seconds(t0));
    if (opened.plaintext.size() != bytes) return 1;
  }
  const double gb = static_cast<double>(bytes) / 1e9;
  std::printf("{\"bytes\": %zu, \"sha256GBps\": %.2f, \"aesGcmEncryptGBps\": %.2f, \"aesGcmDecryptGBps\": %.2f}\n",
              bytes, gb / best_sha, gb / best_enc, gb / best_dec);
  return 0;
}
