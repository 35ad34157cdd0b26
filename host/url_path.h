#pragma once
// Splitting of prefix-route paths into decoded pieces.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/percent.h"

namespace tarnwick {

// Splits a still-encoded path at "/", drops empty pieces and decodes each piece.
std::vector<std::string> decoded_path_pieces(std::string_view path);

// The parameters of a request target's query ("?a=1&b=x%20y"), in order, names and values
// decoded ("+" as a space, as forms send it). Empty pieces are dropped; a piece without "="
// has an empty value.
std::vector<std::pair<std::string, std::string>> decoded_query(std::string_view target);

}  // namespace tarnwick
