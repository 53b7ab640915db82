// ascii.hpp: ASCII-only case folding, case-blind comparison and white-space trims for protocol text.
#pragma once

#include <string>
#include <string_view>

namespace marlith::platform::ascii {

// 'A'..'Z' to 'a'..'z'; every other byte, bytes >= 0x80 too, as it is.
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` with 'A'..'Z' lowered and every other byte kept.
std::string lower(std::string_view s);

// True when `a` and `b` have one length and agree byte by byte once 'A'..'Z' are lowered.
bool iequals(std::string_view a, std::string_view b);

// SP and HTAB: HTTP's optional white space.
constexpr bool is_ows(char c) { return c == ' ' || c == '\t'; }

// SP, HTAB, LF, VT, FF and CR: what isspace() takes in the C locale.
constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The trims take a run of their bytes off both ends and keep the inside.
// trim_ows: SP and HTAB.
std::string_view trim_ows(std::string_view s);
// trim_ows_crlf: SP, HTAB, CR and LF.
std::string_view trim_ows_crlf(std::string_view s);
// trim_space: the is_space set (SP, HTAB, LF, VT, FF, CR).
std::string_view trim_space(std::string_view s);
// trim_line_ows: SP and HTAB off the start, SP, HTAB, CR and LF off the end: a header line
// that still holds its line break.
std::string_view trim_line_ows(std::string_view s);

}  // namespace marlith::platform::ascii
