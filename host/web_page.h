#pragma once
// The single browser page, embedded into the program at build time.
#include <string>
#include <string_view>

namespace tarnwick {

// The page's UTF-8 bytes.
std::string_view web_page_html();

// The Content-Security-Policy of a page: nothing from elsewhere, no framing, and of inline
// code only the text of its own <style> and <script> elements, allowed by their SHA-256.
std::string content_security_policy(std::string_view html);

// The policy of the embedded page, computed once from its content.
const std::string& web_page_policy();

}  // namespace tarnwick
