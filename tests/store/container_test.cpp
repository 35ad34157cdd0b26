// Crypto primitives and the encrypted container: known vectors, exact header bytes, and
// tampering of every authenticated piece.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/errors.h"
#include "store/atomic_file.h"
#include "store/container.h"
#include "store/crypto.h"
#include "tests/support/test_util.h"

namespace tarnwick {
namespace {

const std::string kKey(32, '\x42');

TEST(Crypto, KnownDigests) {
  // Well-known SHA-256 digests of the empty string and "abc"; the streaming object must give the
  // same digest however the input is split, empty pieces included.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 streaming;
  streaming.update("a");
  streaming.update("");
  streaming.update("bc");
  EXPECT_EQ(streaming.finish_hex(), sha256_hex("abc"));
  // RFC 4231 test case 2.
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 7914 section 11 PBKDF2-HMAC-SHA256 vector.
  EXPECT_EQ(hex_encode(pbkdf2_sha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(Crypto, RandomAndUuid) {
  EXPECT_EQ(random_bytes(32).size(), 32u);
  // Two 16-byte draws match only with negligible probability, so a failure here means the source
  // repeats.
  EXPECT_NE(random_bytes(16), random_bytes(16));
  std::string u = uuid4_hex();
  ASSERT_EQ(u.size(), 32u);
  // Index 12 is the version nibble and index 16 the variant nibble of a version-4 UUID written as
  // 32 hex digits with no dashes; the variant must be one of 8, 9, a or b.
  EXPECT_EQ(u[12], '4');
  EXPECT_NE(std::string("89ab").find(u[16]), std::string::npos);
  EXPECT_EQ(u.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // Strings of different length compare unequal even when one is a prefix of the other.
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

TEST(Base64, UrlSafeWithPadding) {
  struct Case { std::string raw, text; };
  // Padding is always written, and the URL-safe alphabet uses '-' and '_'.
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"\xfb\xff\xbf", "-_-_"},  // the URL-safe alphabet, never "+" or "/"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64_encode(c.raw), c.text);
    EXPECT_EQ(b64_decode(c.text), c.raw);
  }
  std::string key = random_bytes(32);
  // 32 bytes need eleven 4-character groups, the last ending in one '=', so 44 characters.
  EXPECT_EQ(b64_encode(key).size(), 44u);
  EXPECT_EQ(b64_decode(b64_encode(key)), key);
  // Rejected inputs: missing or short padding, excess padding, data after padding, the standard
  // alphabet, a trailing newline, non-ASCII text and two padded groups joined together.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg=a", "+/+/", "Zm9v\n", "ZmÖ=", "Zg==Zg=="})
    EXPECT_THROW(b64_decode(bad), ValueError) << bad;
}

// Metadata in a fixed insertion order, with a tab and non-ASCII text in the name and a numeric
// size, so header and AAD tests check escaping, key order and number formatting.
Json upload_metadata() {
  Json m = Json::object();
  m["kind"] = "record";
  m["originalName"] = "备案\t总表.xlsx";
  m["extension"] = ".xlsx";
  m["size"] = 3;
  m["contentSha256"] = "ab";
  m["encryptedAt"] = "2025-12-13T01:05:07Z";
  return m;
}

std::uint32_t header_length(const std::string& blob) {
  // The byte is read as unsigned char first, so values of 0x80 and above are not sign-extended.
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(blob[i])); };
  // Bytes 8 to 11 hold the header length, most significant byte first, right after the 8-byte
  // magic.
  return (b(8) << 24) | (b(9) << 16) | (b(10) << 8) | b(11);
}

// Rebuilds a container with another header text around the same sealed bytes.
std::string with_header(const std::string& blob, const std::string& header) {
  // The old header length is needed only to find where the ciphertext and tag start.
  std::uint32_t n = header_length(blob);
  std::string out(ENCRYPTED_MAGIC);
  auto len = static_cast<std::uint32_t>(header.size());
  // Writes the new length as four big-endian bytes, matching header_length.
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((len >> shift) & 0xFF);
  return out + header + blob.substr(12 + n);
}

TEST(Container, LayoutAndExactHeaderText) {
  std::string blob = encrypt_bytes("abc", kKey, upload_metadata());
  ASSERT_EQ(blob.substr(0, 8), "TWKENC1\n");
  std::uint32_t n = header_length(blob);
  std::string header = blob.substr(12, n);
  Json parsed = json_parse(header);
  std::string nonce = parsed["nonce"].get<std::string>();
  EXPECT_EQ(nonce.size(), 16u);
  // The header keeps metadata keys in insertion order, writes non-ASCII as raw UTF-8 and escapes
  // only the tab. The nonce is 16 base64 characters, which is 12 bytes.
  EXPECT_EQ(header, "{\"v\":1,\"alg\":\"AES-256-GCM\",\"nonce\":\"" + nonce +
                        "\",\"metadata\":{\"kind\":\"record\",\"originalName\":\"备案\\t总表.xlsx\","
                        "\"extension\":\".xlsx\",\"size\":3,\"contentSha256\":\"ab\","
                        "\"encryptedAt\":\"2025-12-13T01:05:07Z\"}}");
  // Ciphertext is as long as the plaintext (3 bytes), followed by a 16-byte tag.
  EXPECT_EQ(blob.size(), 12 + n + 3 + 16);
  // The AAD is the metadata alone, compact and with keys sorted, so it differs from the header's
  // key order.
  EXPECT_EQ(container_aad(upload_metadata()),
            "{\"contentSha256\":\"ab\",\"encryptedAt\":\"2025-12-13T01:05:07Z\",\"extension\":\".xlsx\","
            "\"kind\":\"record\",\"originalName\":\"备案\\t总表.xlsx\",\"size\":3}");
}

TEST(Container, AadEscapesOnlyWhatJsonRequires) {
  Json m = Json::object();
  std::string z = "a/b\x7f\xe2\x80\xa8\x01\b\f\n\r\"\\";
  z += '\0';
  m["z"] = z;
  m["a"] = Json{{"y", nullptr}, {"b", true}};
  EXPECT_EQ(container_aad(m), std::string("{\"a\":{\"b\":true,\"y\":null},\"z\":\"a/b\x7f\xe2\x80\xa8\\u0001\\b\\f\\n\\r\\\"\\\\\\u0000\"}"));
}

TEST(Container, RoundTripsIncludingEmptyAndReorderedMetadata) {
  for (std::string data : {std::string(), std::string("x"), random_bytes(100000)}) {
    std::string blob = encrypt_bytes(data, kKey, upload_metadata());
    auto opened = decrypt_bytes(blob, kKey);
    EXPECT_EQ(opened.plaintext, data);
    EXPECT_EQ(opened.metadata, upload_metadata());
    if (data.empty()) {
      // Empty plaintext still produces a full 16-byte tag after the header.
      EXPECT_EQ(blob.size(), 12 + header_length(blob) + 16);
    }
  }
  // Metadata keys in another order, "v" and "alg" changed: the sorted AAD is the same.
  std::string blob = encrypt_bytes("payload", kKey, upload_metadata());
  Json header = json_parse(blob.substr(12, header_length(blob)));
  Json reordered = Json::object();
  // The test expects decrypt_bytes to accept a header whose "v" and "alg" differ, because only the
  // nonce and the sorted metadata feed decryption.
  reordered["v"] = 2;
  reordered["alg"] = "other";
  reordered["nonce"] = header["nonce"];
  Json m = Json::object();
  for (const char* k : {"size", "encryptedAt", "originalName", "kind", "extension", "contentSha256"})
    m[k] = header["metadata"][k];
  reordered["metadata"] = m;
  // json_compact writes the keys in this new order; decryption still succeeds because the AAD is
  // rebuilt with sorted keys.
  EXPECT_EQ(decrypt_bytes(with_header(blob, json_compact(reordered)), kKey).plaintext, "payload");
}

TEST(Container, EncryptedInPlaceIsTheSameContainer) {
  // Sizes around the 1 MiB slices the cipher runs in.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, (std::size_t{1} << 20) + 3}) {
    SCOPED_TRACE(size);
    const std::string plain = random_bytes(size);
    std::string buffer = plain;
    // The buffer becomes the ciphertext in place; the magic, length and header come back in head
    // and the tag separately.
    const SealedInPlace sealed = encrypt_in_place(buffer, kKey, upload_metadata());
    ASSERT_EQ(sealed.tag.size(), CONTAINER_TAG_BYTES);
    if (size > 0) {
      EXPECT_NE(buffer, plain);  // the bytes became the ciphertext
    }
    const std::string blob = sealed.head + buffer + sealed.tag;
    // Only the sizes are compared, since each call draws a fresh nonce and the bytes differ.
    EXPECT_EQ(blob.size(), encrypt_bytes(plain, kKey, upload_metadata()).size());
    DecryptedContainer opened = decrypt_bytes(blob, kKey);
    EXPECT_EQ(opened.plaintext, plain);
    EXPECT_EQ(opened.metadata, upload_metadata());
  }
  test::ScratchDir dir("container");
  std::string buffer = "workbook bytes";
  write_encrypted_in_place(dir.path() / "file.enc", buffer, kKey, upload_metadata());
  EXPECT_EQ(decrypt_bytes(read_whole_file(dir.path() / "file.enc"), kKey).plaintext, "workbook bytes");
  std::string bad_key_bytes = "x";
  // A 16-byte key is refused with ValueError.
  EXPECT_THROW(encrypt_in_place(bad_key_bytes, std::string(16, 'k'), upload_metadata()), ValueError);
  EXPECT_EQ(bad_key_bytes, "x");  // refused before any byte changes
}

TEST(Container, TamperingFailsWithEmptyMessage) {
  const std::string blob = encrypt_bytes("secret workbook bytes", kKey, upload_metadata());
  const std::uint32_t n = header_length(blob);
  const std::string header = blob.substr(12, n);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string h = header;
    h.replace(h.find(from), from.size(), to);
    return with_header(blob, h);
  };
  Json parsed = json_parse(header);
  std::string nonce = parsed["nonce"].get<std::string>();
  std::string other_nonce = nonce;
  // Swaps the first base64 character for another one, which changes the first decoded nonce byte
  // while the header stays the same length.
  other_nonce[0] = other_nonce[0] == 'A' ? 'B' : 'A';
  struct Case { const char* what; std::string blob; std::string key; };
  std::string flipped_ct = blob, flipped_tag = blob;
  // Offset 12 + n is the first ciphertext byte.
  flipped_ct[12 + n] ^= 0x01;
  // Flips the high bit of the last tag byte.
  flipped_tag[blob.size() - 1] ^= 0x80;
  const Case cases[] = {
      {"metadata value, same length", replaced("备案", "备安"), kKey},
      {"metadata number", replaced("\"size\":3", "\"size\":4"), kKey},
      {"added metadata key", replaced("\"size\":3", "\"size\":3,\"x\":1"), kKey},
      {"nonce", replaced(nonce, other_nonce), kKey},
      {"ciphertext byte", flipped_ct, kKey},
      {"tag byte", flipped_tag, kKey},
      {"truncated tag", blob.substr(0, blob.size() - 1), kKey},
      {"only the header", blob.substr(0, 12 + n), kKey},
      {"wrong key", blob, std::string(32, '\x43')},
  };
  for (const auto& c : cases) {
    try {
      decrypt_bytes(c.blob, c.key);
      ADD_FAILURE() << c.what << " decrypted";
    } catch (const DecryptionError& e) {
      // Every authentication failure, including a wrong key or a missing tag, must carry the same
      // empty message, so the cases cannot be told apart by text.
      EXPECT_STREQ(e.what(), "") << c.what;
    }
  }
}

TEST(Container, StructuralErrors) {
  const std::string blob = encrypt_bytes("x", kKey, upload_metadata());
  struct Case { const char* what; std::string blob; std::string message; };
  // Unknown magic, empty input and a ZIP signature are all reported with one message.
  const Case cases[] = {
      {"other magic", "TWKENC2\n" + blob.substr(8), "invalid encrypted file"},
      {"empty", "", "invalid encrypted file"},
      {"zip file", "PK\x03\x04rest", "invalid encrypted file"},
  };
  for (const auto& c : cases) {
    try {
      decrypt_bytes(c.blob, kKey);
      ADD_FAILURE() << c.what;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message) << c.what;
    }
  }
  // Short or broken headers fail before any decryption.
  for (const std::string& bad : {blob.substr(0, 10), blob.substr(0, 20), with_header(blob, "{\"v\":1}"),
                                 with_header(blob, "[1,2]"), with_header(blob, "{\"nonce\":\"@@@@\"}"),
                                 with_header(blob, "\xff\xfe")})
    EXPECT_THROW(decrypt_bytes(bad, kKey), ValueError);
  EXPECT_THROW(encrypt_bytes("x", std::string(16, 'k'), upload_metadata()), ValueError);
}

TEST(Container, MasterKeyFromConfiguration) {
  // HostConfig::from_json returns something dereferenced here; the key is read from the
  // "fileMasterKey" field as base64.
  auto config = [](const Json& file) { return *HostConfig::from_json(file); };
  EXPECT_EQ(encryption_key(config(Json{{"fileMasterKey", b64_encode(kKey)}})), kKey);
  try {
    // Valid base64 of the wrong length gets its own specific message.
    encryption_key(config(Json{{"fileMasterKey", b64_encode(std::string(16, 'k'))}}));
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "file master key must be 32 bytes");
  }
  EXPECT_THROW(encryption_key(config(Json{{"fileMasterKey", "not base64!"}})), ValueError);
  // A configuration without the field also throws ValueError.
  EXPECT_THROW(encryption_key(config(Json{{"version", 1}})), ValueError);
}

// An independent AES-GCM implementation (python3-cryptography) reads our files and we read
// its files: the format is the same in every byte of header and additional data.
TEST(Container, InteroperatesWithIndependentImplementation) {
  // The test is skipped unless python3 can import the cryptography package.
  TARNWICK_REQUIRE_TOOL(std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") == 0,
                        "python3-cryptography");
  test::ScratchDir dir("container-interop");
  Json m = upload_metadata();
  // A tab, a control byte and a slash in the name make the script rebuild the exact escaping of
  // container_aad.
  m["originalName"] = "报关\t\x01/资料.xlsx";
  encrypt_file(write_temp_file(dir.path() / "plain.bin", "我们的数据"), dir.path() / "ours.enc", kKey, m);
  const std::string script = R"PY(
import json, os, struct, sys, base64
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
d = sys.argv[1]; key = bytes([0x42]) * 32
blob = open(os.path.join(d, "ours.enc"), "rb").read()
n = struct.unpack(">I", blob[8:12])[0]
h = json.loads(blob[12:12 + n].decode("utf-8"))
aad = json.dumps(h["metadata"], sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
plain = AESGCM(key).decrypt(base64.urlsafe_b64decode(h["nonce"]), blob[12 + n:], aad)
assert plain == "我们的数据".encode(), plain
meta = {"kind": "output", "originalName": "A&B-报关模板.xlsx", "size": 5, "encryptedAt": "x"}
nonce = os.urandom(12)
hdr = json.dumps({"v": 1, "alg": "AES-256-GCM", "nonce": base64.urlsafe_b64encode(nonce).decode(), "metadata": meta},
                 separators=(",", ":"), ensure_ascii=False).encode()
ct = AESGCM(key).encrypt(nonce, b"hello", json.dumps(meta, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode())
open(os.path.join(d, "theirs.enc"), "wb").write(b"TWKENC1\n" + struct.pack(">I", len(hdr)) + hdr + ct)
)PY";
  write_temp_file(dir.path() / "check.py", script);
  // The script exits nonzero if its decryption or assert fails, so a zero exit means it read
  // ours.enc and wrote theirs.enc. AESGCM.encrypt returns the ciphertext with the tag appended,
  // which is the same layout.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + (dir.path() / "check.py").string() + " " + dir.path().string()).c_str()), 0);
  Json meta = decrypt_file(dir.path() / "theirs.enc", dir.path() / "theirs.bin", kKey);
  EXPECT_EQ(read_whole_file(dir.path() / "theirs.bin"), "hello");
  // The foreign metadata lacks extension and contentSha256, and decryption still succeeds and
  // returns the metadata as written.
  EXPECT_EQ(meta["originalName"], "A&B-报关模板.xlsx");
}

}  // namespace
}  // namespace tarnwick
