// json_escape.hpp: the one escaping of text inside a JSON string, for the document
// writer, the pages and the log lines alike.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace marlith::platform::json {

namespace detail {

// "\u0000" .. "\u001f".
inline constexpr std::array<std::array<char, 6>, 32> kControlEscapes = [] {
  std::array<std::array<char, 6>, 32> t{};
  constexpr char hex[] = "0123456789abcdef";
  for (int c = 0; c < 32; ++c) t[c] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
  return t;
}();

// For each byte the text that replaces it, empty when it stays.
inline constexpr std::array<std::string_view, 256> kEscapes = [] {
  std::array<std::string_view, 256> t{};
  for (int c = 0; c < 32; ++c) t[c] = std::string_view(kControlEscapes[c].data(), 6);
  t['"'] = "\\\"";
  t['\\'] = "\\\\";
  t['\b'] = "\\b";
  t['\t'] = "\\t";
  t['\n'] = "\\n";
  t['\f'] = "\\f";
  t['\r'] = "\\r";
  return t;
}();

}  // namespace detail

// Appends `s` without quotes as it stands inside a JSON string: '"' and '\' escaped with
// a backslash, \b \t \n \f \r, every other byte below 0x20 as \u00xx (lower-case hex),
// everything else ('/', DEL, non-ASCII, U+2028 and U+2029 included) as it is. Bytes
// are not checked for UTF-8: a caller that takes outside bytes replaces bad ones first.
// `Buffer` is anything with append(first, last) over chars (std::string, fmt's buffers).
template <typename Buffer>
void append_json_escaped(Buffer& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view e = detail::kEscapes[static_cast<unsigned char>(s[i])];
    if (e.empty()) continue;
    out.append(s.data() + run, s.data() + i);
    out.append(e.data(), e.data() + e.size());
    run = i + 1;
  }
  out.append(s.data() + run, s.data() + s.size());
}

}  // namespace marlith::platform::json
