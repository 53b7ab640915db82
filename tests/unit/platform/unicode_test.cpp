/*
 * Checks strict UTF-8 validation, lossy decoding, sequence lengths and the trimming of Unicode
 * white space, using raw bytes written as hex escapes. The validator, the length function and the
 * lossy decoder are run on the same malformed input, since they must agree on what is well formed.
 * The trimming tests then cover white space that takes more than one byte.
 */
#include "platform/unicode.hpp"

#include <gtest/gtest.h>

namespace marlith::platform {
namespace {

TEST(Unicode, Utf8Check) {
  struct Case {
    std::string_view bytes;
    // Empty means the bytes are valid.
    std::string_view error;
  };
  // The index is where the bad sequence starts, and the length counts its bytes that could still
  // have begun a character: E2 82 followed by '(' reports 2 bytes. A sequence cut off by the end
  // of the input is called incomplete instead. ED A0 reports 1 byte, because A0 can't follow ED
  // without forming a surrogate.
  const Case cases[] = {
      {"", ""},
      {"plain", ""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x8d", ""},
      {"a\xff", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xc3", "incomplete utf-8 byte sequence from index 2"},
      {"\xc3(", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf0\x9f\x90(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xf0\x9f", "incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) {
    auto r = check_utf8(c.bytes);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.bytes;
  }
}

// The forms a hostile peer sends: each is refused by the check, starts no sequence
// and is replaced by U+FFFD in lossy decoding (one per maximal ill-formed subpart).
TEST(Unicode, HostileFormsAreRefusedByEveryReader) {
  struct Case {
    std::string_view what, bytes, lossy;
  };
  // The number of replacements follows from where a sequence stops being possible. E0 can't be
  // followed by 80, so E0 80 AF gives three, while E2 82 is a sound beginning and gives one. In
  // the last row the 'x' ends the sequence and must survive.
  const Case cases[] = {
      {"overlong '/' in two bytes", "\xc0\xaf", "\uFFFD\uFFFD"},
      {"overlong NUL in two bytes", "\xc0\x80", "\uFFFD\uFFFD"},
      {"overlong '/' in three bytes", "\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD"},
      {"overlong '/' in four bytes", "\xf0\x80\x80\xaf", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"high surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"low surrogate", "\xed\xbf\xbf", "\uFFFD\uFFFD\uFFFD"},
      {"U+110000", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lone continuation", "\x80", "\uFFFD"},
      {"FE and FF", "\xfe\xff", "\uFFFD\uFFFD"},
      {"a cut three-byte sequence", "\xe2\x82", "\uFFFD"},
      {"a cut four-byte sequence before ASCII", "\xf0\x9f\x90x", "\uFFFDx"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(is_valid_utf8(c.bytes)) << c.what;
    // With text on both sides the bad bytes are neither first nor last, so a cut sequence meets a
    // space instead of the end of the input.
    EXPECT_FALSE(is_valid_utf8(std::string("ok ") + std::string(c.bytes) + " ok")) << c.what;
    EXPECT_EQ(utf8_sequence_length(c.bytes), 0u) << c.what;
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy) << c.what;
  }
  // The edges that are UTF-8.
  for (std::string_view good : {"\x7f", "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80",
                                "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(is_valid_utf8(good)) << good;
    // A good entry is a single character at the border of a length or of the surrogate gap, so its
    // sequence length is its whole size.
    EXPECT_EQ(utf8_sequence_length(good), good.size()) << good;
    EXPECT_EQ(decode_utf8_lossy(good), good);
  }
  EXPECT_EQ(utf8_sequence_length(""), 0u);
}

TEST(Unicode, TrimWhiteSpace) {
  struct Case {
    std::string_view in, out;
  };
  // Space inside the text stays. The letter x also ends the hex escape before it; a digit or a
  // letter from a to f in its place would be read as part of the escape.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {" a b ", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xe2\x80\xa8x\xc2\x85", "x"},      // line separator, next line
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero width space is not white space
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.in;
  EXPECT_TRUE(is_blank(" \t"));
  EXPECT_FALSE(is_blank(" x"));
}

TEST(Unicode, TrimLeadingWhiteSpaceKeepsTheEnd) {
  struct Case {
    std::string_view in, out;
  };
  // The no-break space at the end stays here, although the two-sided trim removes it.
  const Case cases[] = {
      {"", ""},
      {" \t", ""},
      {" a b ", "a b "},
      {"\xe3\x80\x80x\xc2\xa0", "x\xc2\xa0"},  // ideographic space before, no-break space after
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_leading_unicode_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace marlith::platform
