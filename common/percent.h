#pragma once
// Percent-encoding of URL path pieces (download and status links, RFC 5987 file names).
#include <string>
#include <string_view>

namespace tarnwick {

// Every UTF-8 byte other than an ASCII letter, digit, "_", ".", "-", "~" or "/" becomes "%XX"
// (upper-case hex).
std::string percent_encode_path(std::string_view text);

// Decodes "%XX" sequences; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace tarnwick
