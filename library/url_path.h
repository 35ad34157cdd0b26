#pragma once
// Percent-encoding of URL path pieces and splitting of prefix-route paths.
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Every UTF-8 byte other than an ASCII letter, digit, "_", ".", "-", "~" or "/" becomes "%XX"
// (upper-case hex).
std::string percent_encode_path(std::string_view text);

// Decodes "%XX" sequences; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Splits a still-encoded path at "/", drops empty pieces and decodes each piece.
std::vector<std::string> decoded_path_pieces(std::string_view path);

}  // namespace tarnwick
