// siphash.cpp: SipHash after Aumasson and Bernstein's description, rounds as parameters.
#include "platform/siphash.hpp"

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/crypto.hpp"

namespace marlith::platform {

namespace {

// Computes SipHash with chosen round counts and hands out per-thread keys for it. siphash() mixes
// the message into a four-word State, one little-endian 8-byte word at a time, then runs the
// finalization rounds. next_thread_sip_key() keeps its key in thread-local storage, so it needs no
// lock.
std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // The word enters v3 before the rounds and v0 after them; moving either xor across the loop
  // changes every hash.
  void compress(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash(SipKey key, std::string_view message, int c_rounds, int d_rounds) {
  State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
          key.k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(message.data());
  const std::size_t n = message.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le64(p + i), c_rounds);
  // Last block: the remaining bytes, the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  // A 10-byte message leaves two bytes: byte 8 lands in bits 0-7, byte 9 in bits 8-15, and the
  // length 10 sits in bits 56-63. At most seven bytes remain, so they never overlap the length.
  for (std::size_t i = whole; i < n; ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
  s.compress(last, c_rounds);
  s.v2 ^= 0xFF;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

SipKey next_thread_sip_key() {
  thread_local bool seeded = false;
  thread_local SipKey key;
  if (!seeded) {
    std::array<std::uint8_t, 16> bytes{};
    if (!crypto::random_bytes(bytes)) {
      // Identifiers must not be guessable; without a random source there is no safe way on.
      std::fprintf(stderr, "fatal: no random source for hash keys\n");
      std::abort();
    }
    key.k0 = load_le64(bytes.data());
    key.k1 = load_le64(bytes.data() + 8);
    seeded = true;
  }
  // Copied before the increment, so the first call returns the seed itself.
  SipKey out = key;
  key.k0 += 1;
  return out;
}

}  // namespace marlith::platform
