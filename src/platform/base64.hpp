// base64.hpp: RFC 4648 base64, standard alphabet with padding and URL-safe without, strict decoders.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace marlith::platform::base64 {

// Standard alphabet ('+', '/'), padded with '=' to a multiple of four.
std::string encode(std::string_view bytes);
std::string encode(std::span<const unsigned char> bytes);

// URL-safe alphabet ('-', '_'), no padding.
std::string encode_url(std::string_view bytes);
std::string encode_url(std::span<const unsigned char> bytes);

// Standard alphabet, padding exactly where the length calls for it. None for
// a character outside the alphabet, a misplaced or missing '=', a length that
// is not a multiple of four, or non-zero bits left over in the last group.
std::optional<std::string> decode(std::string_view text);

// URL-safe alphabet without padding. None for '=' or any character outside
// the alphabet, an impossible length (one character left over), or non-zero
// left-over bits.
std::optional<std::string> decode_url(std::string_view text);

}  // namespace marlith::platform::base64
