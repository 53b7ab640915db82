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

namespace {

// What starts `s` (not empty): a well-formed sequence of `length` bytes, or an
// ill-formed subpart of `bad` bytes, `cut` when the text ends inside it.
struct Utf8Step {
  std::size_t length = 0;
  std::size_t bad = 0;
  bool cut = false;
};

Utf8Step utf8_step(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {0, 1};  // a continuation byte, C0, C1 or F5 to FF
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= s.size()) return {0, k, true};
    const auto c = static_cast<unsigned char>(s[k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {0, k};
  }
  return {need + 1};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes) { return bytes.empty() ? 0 : utf8_step(bytes).length; }

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Step step = utf8_step(bytes.substr(i));
    if (step.length > 0) {
      out.append(bytes.substr(i, step.length));
      i += step.length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += step.bad;
    }
  }
  return out;
}

Result<void> check_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Step step = utf8_step(bytes.substr(i));
    if (step.length > 0) {
      i += step.length;
      continue;
    }
    if (step.cut) return fail(ErrorKind::InvalidInput, "incomplete utf-8 byte sequence from index {}", i);
    return fail(ErrorKind::InvalidInput, "invalid utf-8 sequence of {} bytes from index {}", step.bad, i);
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
