#pragma once
// Splitting of prefix-route paths into decoded pieces.
#include <string>
#include <string_view>
#include <vector>

#include "common/percent.h"

namespace tarnwick {

// Splits a still-encoded path at "/", drops empty pieces and decodes each piece.
std::vector<std::string> decoded_path_pieces(std::string_view path);

}  // namespace tarnwick
