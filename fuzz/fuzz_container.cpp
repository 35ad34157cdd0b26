// Fuzzes the container reader with arbitrary blobs, and the writer/reader pair with arbitrary
// metadata. A reader must fail with an exception, never crash or read out of bounds; a round
// trip must give back the plaintext and the metadata.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/container.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string key(32, '\x5a');
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const char mode = input.front();
  input.remove_prefix(1);
  if (mode & 1) {
    // Metadata from the input, then a round trip.
    Json metadata;
    try {
      metadata = json_parse(input);
    } catch (const std::exception&) {
      return 0;
    }
    std::string blob = encrypt_bytes("plain bytes", key, metadata);
    DecryptedContainer opened = decrypt_bytes(blob, key);
    Json expected = metadata.is_null() ? Json::object() : metadata;
    if (opened.plaintext != "plain bytes" || container_aad(opened.metadata) != container_aad(expected)) std::abort();
    return 0;
  }
  try {
    DecryptedContainer opened = decrypt_bytes(input, key);
    (void)opened;
  } catch (const std::exception&) {
  }
  return 0;
}
