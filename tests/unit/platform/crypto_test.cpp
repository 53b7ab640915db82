/*
 * Checks digests, hex output, comparison and random bytes. Known inputs fix the one-shot functions
 * first, and the streaming classes are then measured against those, so a fault in a one-shot
 * digest can show up in both tests.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace marlith::platform::crypto {
namespace {

TEST(Crypto, DigestsOfKnownInputs) {
  struct Case {
    std::string input;
    std::string_view sha256, md5;
  };
  // The inputs go from nothing to a million bytes, so that both short input and input spanning
  // many blocks are covered.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "900150983cd24fb0d6963f7d28e17f72"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", "8215ef0796a20bcaaae116d3876c664a"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_lower(sha256(c.input)), c.sha256) << c.input.size();
    EXPECT_EQ(hex_lower(md5(c.input)), c.md5) << c.input.size();
  }
}

TEST(Crypto, StreamingMatchesOneShotAndRestarts) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  // Cutting at 0 and at the full length makes one of the two updates empty, which must not change
  // the digest.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{20}, text.size()}) {
    Sha256 h;
    h.update(std::string_view(text).substr(0, cut));
    h.update(std::string_view(text).substr(cut));
    EXPECT_EQ(h.finish(), sha256(text)) << cut;
    // finish() leaves the object ready for a new message: nothing of the earlier text may flow
    // into this digest.
    h.update("abc");
    EXPECT_EQ(h.finish(), sha256("abc"));
    Md5 m;
    m.update(std::string_view(text).substr(0, cut));
    m.update(std::string_view(text).substr(cut));
    EXPECT_EQ(m.finish(), md5(text)) << cut;
    m.update("abc");
    EXPECT_EQ(m.finish(), md5("abc"));
  }
  Sha256 moved_from;
  moved_from.update("ab");
  // The state goes along with the move, so "ab" fed before and "c" after give the digest of "abc".
  Sha256 moved = std::move(moved_from);
  moved.update("c");
  EXPECT_EQ(moved.finish(), sha256("abc"));
}

TEST(Crypto, HexAndComparison) {
  EXPECT_EQ(hex_lower(std::string_view()), "");
  // The length is given because the text starts with a zero byte, at which a plain literal would
  // end.
  EXPECT_EQ(hex_lower(std::string_view("\x00\xff\x0a\xa0", 4)), "00ff0aa0");
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secrets"));
}

TEST(Crypto, RandomBytesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::array<std::uint8_t, 16> b{};
    ASSERT_TRUE(random_bytes(b));
    seen.insert(hex_lower(b));
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace marlith::platform::crypto
