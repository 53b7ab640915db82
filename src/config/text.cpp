// text.cpp: blank trimming and project-name normalisation for the config readers.
#include "config/text.hpp"

#include <utility>

namespace marlith::config {
namespace {

// Decodes the code point at `i`; a malformed byte reads as one non-blank unit.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (len == 1 || i + len > s.size()) return {len == 1 && c < 0x80 ? c : 0xFFFD, 1};
  char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, len};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}


}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t first = s.size(), last = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_at(s, i);
    if (!is_white_space(cp)) {
      if (first == s.size()) first = i;
      last = i + len;
    }
    i += len;
  }
  return first == s.size() ? std::string_view() : s.substr(first, last - first);
}



}  // namespace marlith::config
