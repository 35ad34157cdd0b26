// SHA-256 and AES-256-GCM throughput of the host's own primitives over one buffer of the
// given size (MiB, default 200), as the upload path uses them: one hash, one container (into
// a buffer of its own, and in place over the bytes as an upload is stored).
// Prints one JSON line with throughput by wall time and by CPU time of this (single-threaded)
// process: on a loaded machine the CPU-time figure is the primitive's own speed.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/container.h"
#include "store/crypto.h"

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
  auto cpu_seconds = [](std::clock_t start) { return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC; };
  std::string blob;
  DecryptedContainer opened;
  double best_sha = 1e9, best_enc = 1e9, best_dec = 1e9;
  double cpu_sha = 1e9, cpu_enc = 1e9, cpu_dec = 1e9;
  std::string digest;
  double first_enc = 0, first_dec = 0;
  for (int round = 0; round < 4; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    std::clock_t c0 = std::clock();
    digest = sha256_hex(data);
    best_sha = std::min(best_sha, seconds(t0));
    cpu_sha = std::min(cpu_sha, cpu_seconds(c0));
    t0 = std::chrono::steady_clock::now();
    c0 = std::clock();
    // Round 0 allocates fresh buffers (as one upload does); later rounds reuse them, which
    // shows the cipher's own speed apart from the first touch of new memory.
    encrypt_bytes_into(blob, data, key, Json{{"kind", "merge"}, {"size", bytes}});
    best_enc = std::min(best_enc, seconds(t0));
    cpu_enc = std::min(cpu_enc, cpu_seconds(c0));
    t0 = std::chrono::steady_clock::now();
    c0 = std::clock();
    decrypt_bytes_into(opened, blob, key);
    best_dec = std::min(best_dec, seconds(t0));
    cpu_dec = std::min(cpu_dec, cpu_seconds(c0));
    if (opened.plaintext.size() != bytes) return 1;
    if (round == 0) {
      first_enc = best_enc, first_dec = best_dec;
      best_enc = best_dec = cpu_enc = cpu_dec = 1e9;
    }
  }
  // The upload path: the received bytes become the ciphertext in place (no second buffer).
  double best_in_place = 1e9, cpu_in_place = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    std::clock_t c0 = std::clock();
    const SealedInPlace sealed = encrypt_in_place(data, key, Json{{"kind", "merge"}, {"size", bytes}});
    best_in_place = std::min(best_in_place, seconds(t0));
    cpu_in_place = std::min(cpu_in_place, cpu_seconds(c0));
    if (sealed.tag.size() != CONTAINER_TAG_BYTES) return 1;
  }
  const double gb = static_cast<double>(bytes) / 1e9;
  std::printf("{\"bytes\": %zu, \"sha256GBps\": %.2f, \"aesGcmEncryptGBps\": %.2f, \"aesGcmDecryptGBps\": %.2f, "
              "\"cpuSha256GBps\": %.2f, \"cpuAesGcmEncryptGBps\": %.2f, \"cpuAesGcmDecryptGBps\": %.2f, "
              "\"freshBuffersAesGcmEncryptGBps\": %.2f, \"freshBuffersAesGcmDecryptGBps\": %.2f, "
              "\"inPlaceAesGcmEncryptGBps\": %.2f, \"cpuInPlaceAesGcmEncryptGBps\": %.2f}\n",
              bytes, gb / best_sha, gb / best_enc, gb / best_dec, gb / cpu_sha, gb / cpu_enc, gb / cpu_dec,
              gb / first_enc, gb / first_dec, gb / best_in_place, gb / cpu_in_place);
  return 0;
}
