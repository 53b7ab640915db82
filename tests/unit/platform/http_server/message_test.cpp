/*
 * Checks the value rules of the HTTP message types, with no server or socket involved. Each test
 * builds its own objects: one header list is edited step by step, so its later checks depend on
 * the earlier edits, while the reason phrase and request target tests run tables of input and
 * expected output.
 */
#include "platform/http_server/message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace marlith::platform::http {
namespace {

TEST(HttpHeadersTest, KeepsOrderAndComparesNamesWithoutCase) {
  Headers h;
  h.add("Content-Type", "text/plain");
  h.add("x-a", "1");
  h.add("X-A", "2");
  h.add("y", "3");
  EXPECT_EQ(h.get("content-type"), "text/plain");
  EXPECT_EQ(h.get("x-a"), "1");
  EXPECT_FALSE(h.get("missing"));

  h.set("X-a", "9");  // one left, in the place of the first
  ASSERT_EQ(h.size(), 3u);
  // The field keeps its first spelling, x-a, although set was called with X-a; only the value
  // changes.
  EXPECT_EQ(h[1].name, "x-a");
  EXPECT_EQ(h[1].value, "9");
  EXPECT_EQ(h[2].name, "y");

  h.set("new", "v");
  EXPECT_EQ(h[3].name, "new");
  EXPECT_EQ(h.erase("CONTENT-TYPE"), 1u);
  std::vector<std::string> names;
  for (auto f : h) names.emplace_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"x-a", "y", "new"}));

  EXPECT_TRUE(Headers::valid_name("x-content-type-options"));
  EXPECT_FALSE(Headers::valid_name("bad name"));
  EXPECT_FALSE(Headers::valid_name(""));
  EXPECT_TRUE(Headers::valid_value("Basic realm=\"x\""));
  // A line break inside a value would end the header line and let the rest pass as a second
  // header.
  EXPECT_FALSE(Headers::valid_value("a\r\nset-cookie: x"));
}

// g++ 12 takes this table of strings for an overrun (array-bounds, stringop-overflow) in a
// file of its own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
TEST(HttpReasonPhraseTest, IsOneLineOfVisibleAsciiCutToLength) {
  // Must be longer than kMaxReasonBytes, or the expected cut to kMaxReasonBytes - 3 characters
  // plus three dots would not apply.
  const std::string long_text(300, 'x');
  // A valid character without an ASCII match gives one question mark, so the two bytes of é become
  // one, while stray bytes give one each.
  struct Case {
    std::string text, phrase;
  } cases[] = {
      {"File already exists: demo-1.0.tar.gz", "File already exists: demo-1.0.tar.gz"},
      {"", ""},
      {"trailing newline\n", "trailing newline"},
      {"first line\r\nsecond line", "first line..."},
      {"tab\there, bell\a, nul" + std::string(1, '\0') + ".", "tab here, bell?, nul?."},
      {"Nothing was lost \u2014 \u201cdemo\u201d\u2019s file\u2026", "Nothing was lost - \"demo\"'s file..."},
      {"caf\u00e9 \xff\xfe end", "caf? ?? end"},
      {long_text, std::string(kMaxReasonBytes - 3, 'x') + "..."},
      {std::string(kMaxReasonBytes, 'y'), std::string(kMaxReasonBytes, 'y')},
  };
  for (const auto& c : cases) {
    const std::string got = reason_phrase(c.text);
    EXPECT_EQ(got, c.phrase) << c.text.substr(0, 40);
    EXPECT_LE(got.size(), kMaxReasonBytes);
    for (char ch : got) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.text.substr(0, 40);
  }
}
#pragma GCC diagnostic pop

TEST(HttpRequestTest, SplitsTargetIntoPathAndQuery) {
  struct Case {
    std::string target, path;
    // Tells no question mark (nullopt) from one with nothing after it: /p? gives an empty query.
    std::optional<std::string> query;
  } cases[] = {
      {"/simple/x/", "/simple/x/", std::nullopt}, {"/nothing?x=1", "/nothing", "x=1"}, {"/p?", "/p", ""},
      {"http://h:1/a/b?q", "/a/b", "q"},          {"http://h", "/", std::nullopt},     {"", "/", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r;
    r.reset("GET", c.target, Version::Http11);
    EXPECT_EQ(r.path(), c.path) << c.target;
    EXPECT_EQ(r.query(), c.query) << c.target;
  }
}

}  // namespace
}  // namespace marlith::platform::http
