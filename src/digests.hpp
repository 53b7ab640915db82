// digests.hpp: the one text form of digests (lower-case hexadecimal) and the check that
// a SHA-256 text from outside has that form before it is kept.
#pragma once

#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "platform/error.hpp"

namespace marlith {

using platform::crypto::hex_lower;

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// A SHA-256 text from outside (an upload form, an upstream page, a source listing):
// ASCII capitals lowered, then exactly 64 hexadecimal digits required. Refusals:
// "empty SHA-256 digest" and "malformed SHA-256 digest '{}': expected 64 hexadecimal digits".
[[nodiscard]] Result<std::string> parse_sha256_hex(std::string_view text);

}  // namespace marlith
