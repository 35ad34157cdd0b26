#pragma once
// The single browser page, embedded into the program at build time.
#include <string_view>

namespace tarnwick {

// The page's UTF-8 bytes.
std::string_view web_page_html();

}  // namespace tarnwick
