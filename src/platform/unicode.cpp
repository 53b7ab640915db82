// unicode.cpp: a byte-wise UTF-8 check that reports the first bad sequence the way the
// standard decoder does, and white-space trimming over decoded code points.
#include "platform/unicode.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace marlith::platform {

namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the code point at `i` of valid UTF-8 and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
  return {cp, len};
}

// Length of the code point that ends just before `end`.
std::size_t length_before(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && is_cont(static_cast<unsigned char>(s[start])) && end - start < 4) --start;
  return end - start;
}

}  // namespace

Result<void> check_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto bad = [&](std::optional<std::size_t> len) -> Result<void> {
    if (!len) return fail(ErrorKind::InvalidInput, "incomplete utf-8 byte sequence from index {}", i);
    return fail(ErrorKind::InvalidInput, "invalid utf-8 sequence of {} bytes from index {}", *len, i);
  };
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      if (i + 1 >= n) return bad(std::nullopt);
      if (!is_cont(p[i + 1])) return bad(1);
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (i + 1 >= n) return bad(std::nullopt);
      const unsigned char c = p[i + 1];
      const bool ok = (b == 0xE0 && c >= 0xA0 && c <= 0xBF) || (b >= 0xE1 && b <= 0xEC && is_cont(c)) ||
                      (b == 0xED && c >= 0x80 && c <= 0x9F) || (b >= 0xEE && is_cont(c));
      if (!ok) return bad(1);
      if (i + 2 >= n) return bad(std::nullopt);
      if (!is_cont(p[i + 2])) return bad(2);
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (i + 1 >= n) return bad(std::nullopt);
      const unsigned char c = p[i + 1];
      const bool ok = (b == 0xF0 && c >= 0x90 && c <= 0xBF) || (b >= 0xF1 && b <= 0xF3 && is_cont(c)) ||
                      (b == 0xF4 && c >= 0x80 && c <= 0x8F);
      if (!ok) return bad(1);
      if (i + 2 >= n) return bad(std::nullopt);
      if (!is_cont(p[i + 2])) return bad(2);
      if (i + 3 >= n) return bad(std::nullopt);
      if (!is_cont(p[i + 3])) return bad(3);
      i += 4;
    } else {
      return bad(1);
    }
  }
  return {};
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_leading_unicode_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, len] = decode_at(s, begin);
    if (!is_unicode_white_space(cp)) break;
    begin += len;
  }
  return s.substr(begin);
}

std::string_view trim_unicode_white_space(std::string_view s) {
  const std::size_t begin = s.size() - trim_leading_unicode_white_space(s).size();
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t len = length_before(s, end);
    if (!is_unicode_white_space(decode_at(s, end - len).first)) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(ch);
    }
  }
  out += '"';
  return out;
}

}  // namespace marlith::platform
