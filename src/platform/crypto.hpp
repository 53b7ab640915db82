// crypto.hpp: SHA-256 and MD5 over OpenSSL, lower-case hexadecimal, constant-time
// comparison and the operating system's random bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

struct evp_md_ctx_st;

namespace marlith::platform::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;

// Streaming SHA-256: update() any number of times, then finish() once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything passed so far; the hasher starts over afterwards.
  Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

Sha256Digest sha256(std::string_view bytes);
Md5Digest md5(std::string_view bytes);

// Each byte as two lower-case hexadecimal digits, high half first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// Equal length and equal bytes, in time that depends only on the length.
bool constant_time_equal(std::string_view a, std::string_view b);

// Fills `out` from the operating system's random source.
[[nodiscard]] Result<void> random_bytes(std::span<std::uint8_t> out);

}  // namespace marlith::platform::crypto
