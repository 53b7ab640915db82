#include "platform/html.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace marlith::platform::html {
namespace {

// Each escaping on the bytes that tell them apart; everything else, controls and
// non-ASCII included, stays as it is.
TEST(Html, Escapings) {
  struct Case {
    std::string_view in, text, attribute, any;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"plain-1.0_x~", "plain-1.0_x~", "plain-1.0_x~", "plain-1.0_x~"},
      {"a&b", "a&amp;b", "a&amp;b", "a&amp;b"},
      {"<tag>", "&lt;tag&gt;", "&lt;tag&gt;", "&lt;tag&gt;"},
      {"say \"hi\"", "say \"hi\"", "say &quot;hi&quot;", "say &quot;hi&quot;"},
      {"it's", "it's", "it's", "it&#39;s"},
      {"&amp;", "&amp;amp;", "&amp;amp;", "&amp;amp;"},
      {"\x01\t\n\x7f\xc3\xa9\xff", "\x01\t\n\x7f\xc3\xa9\xff", "\x01\t\n\x7f\xc3\xa9\xff", "\x01\t\n\x7f\xc3\xa9\xff"},
      {"<\"'&>", "&lt;\"'&amp;&gt;", "&lt;&quot;'&amp;&gt;", "&lt;&quot;&#39;&amp;&gt;"},
  };
  for (const auto& c : cases) {
    // Appends: what the buffer held before stays.
    std::string text = "[", attribute = "[", any = "[";
    append_text(text, c.in);
    append_attribute(attribute, c.in);
    append_any(any, c.in);
    EXPECT_EQ(text, "[" + std::string(c.text)) << c.in;
    EXPECT_EQ(attribute, "[" + std::string(c.attribute)) << c.in;
    EXPECT_EQ(any, "[" + std::string(c.any)) << c.in;
  }
}

}  // namespace
}  // namespace marlith::platform::html
