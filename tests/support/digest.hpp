// digest.hpp: the SHA-256 text a test expects of some bytes, worked out straight from
// the hash rather than through the code under test.
#pragma once

#include <string>
#include <string_view>

#include "platform/crypto.hpp"

namespace marlith::testing {

inline std::string sha256_hex(std::string_view bytes) {
  return platform::crypto::hex_lower(platform::crypto::sha256(bytes));
}

}  // namespace marlith::testing
