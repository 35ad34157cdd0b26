#include "host/web_page.h"

#include <algorithm>
#include <cstddef>

#include "store/crypto.h"

namespace tarnwick {

// Defined in the source generated from web/index.html.
extern const unsigned char WEB_PAGE_BYTES[];
extern const std::size_t WEB_PAGE_BYTES_SIZE;

namespace {

// The 'sha256-…' source of every inline element named `tag` (one without attributes).
std::string inline_hashes(std::string_view html, std::string_view tag) {
  std::string open = "<";
  open.append(tag).append(">");
  std::string close = "</";
  close.append(tag).append(">");
  std::string sources;
  for (std::size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at)) {
    const std::size_t begin = at + open.size();
    const std::size_t end = html.find(close, begin);
    if (end == std::string_view::npos) break;
    // Standard base64, as the policy wants it (not the URL-safe form of the containers).
    std::string digest = b64_encode(sha256(html.substr(begin, end - begin)));
    std::replace(digest.begin(), digest.end(), '-', '+');
    std::replace(digest.begin(), digest.end(), '_', '/');
    sources += " 'sha256-" + digest + "'";
    at = end + close.size();
  }
  return sources.empty() ? std::string(" 'none'") : sources;
}

}  // namespace

std::string_view web_page_html() {
  return std::string_view(reinterpret_cast<const char*>(WEB_PAGE_BYTES), WEB_PAGE_BYTES_SIZE);
}

std::string content_security_policy(std::string_view html) {
  return "default-src 'self'; script-src" + inline_hashes(html, "script") + "; style-src" +
         inline_hashes(html, "style") +
         "; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
         "form-action 'self'; object-src 'none'";
}

const std::string& web_page_policy() {
  static const std::string policy = content_security_policy(web_page_html());
  return policy;
}

}  // namespace tarnwick
