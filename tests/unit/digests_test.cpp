/*
 * Checks the lower-case hex form of byte strings and SHA-256 digests, then runs parse_sha256_hex
 * over texts that are either kept in lower case or refused with a message.
 */
#include "digests.hpp"

#include <gtest/gtest.h>

namespace marlith {
namespace {

TEST(Digests, TextForm) {
  EXPECT_EQ(hex_lower(std::string_view()), "");
  // The explicit length is needed because the literal starts with a NUL byte, which would
  // otherwise end the view before its first byte.
  EXPECT_EQ(hex_lower(std::string_view("\x00\xff", 2)), "00ff");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc").size(), 64u);
}

TEST(Digests, Sha256FromOutside) {
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    std::string result;  // the kept digest, or the refusal
    bool ok;
  };
  const Case cases[] = {
      {good, good, true},
      {upper, good, true},
      {"", "empty SHA-256 digest", false},
      {good.substr(1), "malformed SHA-256 digest '" + good.substr(1) + "': expected 64 hexadecimal digits", false},
      {good + "0", "", false},
      {"g" + good.substr(1), "", false},
      {" " + good.substr(1), "", false},
  };
  for (const auto& c : cases) {
    auto r = parse_sha256_hex(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // A refused row with an empty result has just the start of its message checked, so it need not
    // spell out the full text.
    if (c.ok) EXPECT_EQ(*r, c.result);
    else if (!c.result.empty()) EXPECT_EQ(r.error().message(), c.result);
    else EXPECT_TRUE(r.error().message().starts_with("malformed SHA-256 digest '")) << r.error().message();
  }
}

}  // namespace
}  // namespace marlith
