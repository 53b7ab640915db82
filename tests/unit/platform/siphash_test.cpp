#include "platform/siphash.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>

namespace marlith::platform {
namespace {

// The reference vectors: key 00 01 .. 0f, message 00 01 .. (n-1).
constexpr SipKey kVectorKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

std::string counting_message(std::size_t n) {
  std::string m;
  for (std::size_t i = 0; i < n; ++i) m.push_back(static_cast<char>(i));
  return m;
}

TEST(SipHash, PublishedVectors) {
  struct Case {
    std::size_t length;
    std::uint64_t sip24;
    std::optional<std::uint64_t> sip13;
  };
  // 2-4 from the authors' paper and reference code (the same code paths with other round
  // counts); 1-3 from the published vectors of that variant.
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL, 0xabac0158050fc4dcULL}, {1, 0x74f839c593dc67fdULL, 0xc9f49bf37d57ca93ULL},
      {2, 0x0d6c8009d9a94f5aULL, std::nullopt},          {3, 0x85676696d7fb7e2dULL, std::nullopt},
      {4, 0xcf2794e0277187b7ULL, std::nullopt},          {5, 0x18765564cd99a68dULL, std::nullopt},
      {6, 0xcbc9466e58fee3ceULL, std::nullopt},          {7, 0xab0200f58b01d137ULL, std::nullopt},
      {8, 0x93f5f5799a932462ULL, std::nullopt},          {15, 0xa129ca6149be45e5ULL, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string m = counting_message(c.length);
    EXPECT_EQ(siphash24(kVectorKey, m), c.sip24) << c.length;
    if (c.sip13) {
      EXPECT_EQ(siphash13(kVectorKey, m), *c.sip13) << c.length;
    }
  }
}

TEST(SipHash, EveryTailLengthAndKeyBitCounts) {
  // Lengths around the 8-byte block edge must all differ, and so must both key words.
  std::set<std::uint64_t> seen;
  for (std::size_t n = 0; n <= 17; ++n) seen.insert(siphash13(kVectorKey, counting_message(n)));
  EXPECT_EQ(seen.size(), 18u);
  const std::string m = counting_message(9);
  EXPECT_NE(siphash13({kVectorKey.k0 ^ 1, kVectorKey.k1}, m), siphash13(kVectorKey, m));
  EXPECT_NE(siphash13({kVectorKey.k0, kVectorKey.k1 ^ (1ULL << 63)}, m), siphash13(kVectorKey, m));
  EXPECT_NE(siphash13(kVectorKey, m), siphash24(kVectorKey, m));
}

TEST(SipHash, ThreadKeysStepTheFirstWord) {
  SipKey a = next_thread_sip_key();
  SipKey b = next_thread_sip_key();
  EXPECT_EQ(b.k0, a.k0 + 1);
  EXPECT_EQ(b.k1, a.k1);
  SipKey other;
  std::thread([&] { other = next_thread_sip_key(); }).join();
  EXPECT_FALSE(other.k0 == a.k0 && other.k1 == a.k1);
}

}  // namespace
}  // namespace marlith::platform
