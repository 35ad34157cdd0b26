/*
 * Turns a still-encoded request path, and the query of a request target, into decoded strings.
 * Each is split at its separators before any piece is percent-decoded, so an encoded "/" or "&"
 * stays inside its piece.
 */
#include "host/url_path.h"

namespace tarnwick {

std::vector<std::string> decoded_path_pieces(std::string_view path) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The <= lets the piece after the last slash be taken; "/a//b/" yields "a" and "b", the empty
  // pieces at the start, middle and end being dropped.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) pieces.push_back(percent_decode(path.substr(start, end - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return pieces;
}

std::vector<std::pair<std::string, std::string>> decoded_query(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> params;
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return params;
  std::string_view query = target.substr(mark + 1);
  query = query.substr(0, query.find('#'));
  const auto decode = [](std::string_view text) {
    // "+" becomes a space before percent-decoding, so an encoded "%2B" still decodes to a literal
    // plus.
    std::string plus(text);
    for (char& c : plus) {
      if (c == '+') c = ' ';
    }
    return percent_decode(plus);
  };
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    params.emplace_back(decode(piece.substr(0, eq)),
                        eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
  }
  return params;
}

}  // namespace tarnwick
