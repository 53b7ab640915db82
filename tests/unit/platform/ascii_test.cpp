/*
 * Table-driven checks of ASCII lowercasing, case-blind comparison, trimming and white-space tests.
 * Each table row pairs an input with the exact result wanted, and a loop runs the functions over
 * the rows, so another edge case needs just another row. The last test has no table and walks all
 * 256 byte values instead.
 */
#include "platform/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace marlith::platform::ascii {
namespace {

using namespace std::string_literals;

TEST(Ascii, LowersOnlyAsciiCapitals) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"AZaz09@[`{", "azaz09@[`{"},
      {"Content-Type", "content-type"},
      // UTF-8 for "ÄÉ" and a lone high byte: bytes >= 0x80 pass untouched.
      {"\xC3\x84\xC3\x89", "\xC3\x84\xC3\x89"},
      {"A\xC0Z\xFF", "a\xC0z\xFF"},
      {"A\0B"s, "a\0b"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.in), c.want) << c.in;
    // The one-character overload must agree with the string one at every index; both strings of a
    // row have the same length, so one index serves both.
    for (std::size_t i = 0; i < c.in.size(); ++i) EXPECT_EQ(lower(c.in[i]), c.want[i]) << c.in << " at " << i;
  }
}

TEST(Ascii, ComparesIgnoringAsciiCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"Location", "location", true},
      {"LOCATION", "location", true},
      {"location", "LOCATIO", false},
      {"a", "b", false},
      // '@' and '`' sit beside 'A' and 'a' but are not one letter in two cases.
      {"@", "`", false},
      {"[", "{", false},
      // Non-ASCII bytes compare as they are: U+00C4 and U+00E4 differ.
      {"\xC3\x84", "\xC3\xA4", false},
      {"\xC3\x84x", "\xC3\x84X", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Ascii, TrimsTakeOnlyTheirOwnBytesOffTheEnds) {
  struct Case {
    // After the input come the results of the four trims, so a row shows where their byte sets
    // differ: "\va\f" loses its ends to trim_space alone.
    std::string_view in, ows, ows_crlf, space, line_ows;
  } cases[] = {
      {"", "", "", "", ""},
      {" \t ", "", "", "", ""},
      {" \t\r\n\v\f", "\r\n\v\f", "\v\f", "", "\r\n\v\f"},
      {"\r\n \t", "\r\n", "", "", ""},
      {" a b ", "a b", "a b", "a b", "a b"},
      {"\t a\tb \t", "a\tb", "a\tb", "a\tb", "a\tb"},
      {" a \r\n", "a \r\n", "a", "a", "a"},
      {"\r\n a", "\r\n a", "a", "a", "\r\n a"},
      {"\va\f", "\va\f", "\va\f", "a", "\va\f"},
      {"a \r \n", "a \r \n", "a", "a", "a"},
      // Non-breaking space (U+00A0) and NUL are no ASCII white space.
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
      {"\xA0 x \xA0", "\xA0 x \xA0", "\xA0 x \xA0", "\xA0 x \xA0", "\xA0 x \xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ows(c.in), c.ows) << c.in;
    EXPECT_EQ(trim_ows_crlf(c.in), c.ows_crlf) << c.in;
    EXPECT_EQ(trim_space(c.in), c.space) << c.in;
    EXPECT_EQ(trim_line_ows(c.in), c.line_ows) << c.in;
  }
  // The s suffix keeps the embedded NUL: three bytes go in and the middle one must survive.
  const std::string with_nul = " \0 "s;
  EXPECT_EQ(trim_space(with_nul), "\0"s);
}

TEST(Ascii, SpaceSetIsTheCLocales) {
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, 128 to 255 turn negative here; comparing against b catches a helper
    // that mishandles them.
    char c = static_cast<char>(b);
    EXPECT_EQ(is_space(c), b == ' ' || (b >= '\t' && b <= '\r')) << b;
    EXPECT_EQ(is_ows(c), b == ' ' || b == '\t') << b;
  }
}

}  // namespace
}  // namespace marlith::platform::ascii
