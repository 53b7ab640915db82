#include "platform/json_escape.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace marlith::platform::json {
namespace {

// The document writer (std::string) and the log lines (fmt's buffer) escape through
// one template: both buffers, and the quoted form, agree byte for byte.
TEST(JsonEscape, OneEscapingForEveryBuffer) {
  struct Case {
    std::string_view in, body;
  };
  const Case cases[] = {
      {"", ""},
      {"q\"b\\s", "q\\\"b\\\\s"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string_view("\0\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"/\x7f", "/\x7f"},
      // U+2028 and U+2029 are valid in JSON text and stay as their bytes.
      {"\xe2\x80\xa8\xe2\x80\xa9", "\xe2\x80\xa8\xe2\x80\xa9"},
      // Bytes are not judged here: the log replaces bad UTF-8 before it escapes.
      {"a\xff\xc0z", "a\xff\xc0z"},
  };
  for (const auto& c : cases) {
    std::string s = "[";
    append_json_escaped(s, c.in);
    EXPECT_EQ(s, "[" + std::string(c.body)) << c.in;
    fmt::memory_buffer b;
    b.push_back('[');
    append_json_escaped(b, c.in);
    EXPECT_EQ(fmt::to_string(b), s) << c.in;
    std::string quoted;
    write_json_string(quoted, c.in);
    EXPECT_EQ(quoted, "\"" + std::string(c.body) + "\"") << c.in;
  }
}

}  // namespace
}  // namespace marlith::platform::json
