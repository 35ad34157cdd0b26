#include "host/web_page.h"

#include <cstddef>

namespace tarnwick {

// Defined in the source generated from web/index.html.
extern const unsigned char WEB_PAGE_BYTES[];
extern const std::size_t WEB_PAGE_BYTES_SIZE;

std::string_view web_page_html() {
  return std::string_view(reinterpret_cast<const char*>(WEB_PAGE_BYTES), WEB_PAGE_BYTES_SIZE);
}

}  // namespace tarnwick
