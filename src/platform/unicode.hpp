// unicode.hpp: UTF-8 validation with the decoder's refusal text, and Unicode white space.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace marlith::platform {

// Success when `bytes` is well-formed UTF-8; otherwise "invalid utf-8 sequence of N bytes
// from index I" or, for a sequence cut off at the end, "incomplete utf-8 byte sequence
// from index I".
[[nodiscard]] Result<void> check_utf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
inline bool is_valid_utf8(std::string_view bytes) { return check_utf8(bytes).has_value(); }

// The length (1 to 4) of the well-formed UTF-8 sequence that `bytes` starts with, or 0
// when it starts with none: empty, a stray or cut sequence, an overlong form, a
// surrogate or a value past U+10FFFF. The one UTF-8 rule every reader uses.
std::size_t utf8_sequence_length(std::string_view bytes);

// `bytes` with every maximal ill-formed subpart replaced by one U+FFFD, as the
// standard decoders replace them.
std::string decode_utf8_lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `s` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode_white_space(std::string_view s);

// `s` (valid UTF-8) without leading Unicode white space.
std::string_view trim_leading_unicode_white_space(std::string_view s);

// True when `s` (valid UTF-8) holds nothing but Unicode white space (or nothing).
inline bool is_blank(std::string_view s) { return trim_unicode_white_space(s).empty(); }

// `s` in double quotes with '"', '\\' and control characters escaped, the way
// refusals quote a text they found.
std::string debug_quoted(std::string_view s);

}  // namespace marlith::platform
