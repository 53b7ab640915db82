// ascii.cpp: the trims share one loop over a byte predicate.
#include "platform/ascii.hpp"

namespace marlith::platform::ascii {
namespace {

constexpr bool is_ows_or_crlf(char c) { return is_ows(c) || c == '\r' || c == '\n'; }

template <bool (*Drop)(char)>
std::string_view trim_end(std::string_view s) {
  while (!s.empty() && Drop(s.back())) s.remove_suffix(1);
  return s;
}

// The returned view points into the caller's bytes. Once all are dropped, both loops stop on the
// empty test before reading a byte.
template <bool (*Drop)(char)>
std::string_view trim_both(std::string_view s) {
  while (!s.empty() && Drop(s.front())) s.remove_prefix(1);
  return trim_end<Drop>(s);
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // Equal lengths keep b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) { return trim_both<is_ows>(s); }
std::string_view trim_ows_crlf(std::string_view s) { return trim_both<is_ows_or_crlf>(s); }
std::string_view trim_space(std::string_view s) { return trim_both<is_space>(s); }
// The end is cut with the wider set first, so "\tab \r\n" gives "ab". A line break at the start
// stays: "\r\nab\r\n" gives "\r\nab".
std::string_view trim_line_ows(std::string_view s) { return trim_both<is_ows>(trim_end<is_ows_or_crlf>(s)); }

}  // namespace marlith::platform::ascii
