// siphash.hpp: SipHash with a chosen number of rounds (1-3 is what ids and nonces use),
// and the per-thread random key pairs those hashes are keyed with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace marlith::platform {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-c-d of `message` under `key`: c compression rounds per 8-byte block,
// d finalization rounds; the 64-bit result.
std::uint64_t siphash(SipKey key, std::string_view message, int c_rounds, int d_rounds);

inline std::uint64_t siphash13(SipKey key, std::string_view message) { return siphash(key, message, 1, 3); }
inline std::uint64_t siphash24(SipKey key, std::string_view message) { return siphash(key, message, 2, 4); }

// A fresh key pair of this thread: the first call draws 16 bytes from the operating
// system's random source (k0, then k1, little-endian); each later call returns the
// previous pair with k0 one higher (wrapping), so no pair repeats within a thread.
SipKey next_thread_sip_key();

}  // namespace marlith::platform
