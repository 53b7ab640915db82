// hmac.hpp: HMAC-SHA256 (RFC 2104 over SHA-256), for token signatures and request signing.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace marlith::platform {

using Mac256 = std::array<std::uint8_t, 32>;

// The 32-byte MAC of `message` under `key`; any key length, the empty key included.
Mac256 hmac_sha256(std::string_view key, std::string_view message);

}  // namespace marlith::platform
