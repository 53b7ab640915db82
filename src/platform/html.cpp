// html.cpp: the escaping tables and the loop that applies them.
#include "platform/html.hpp"

#include <array>

namespace marlith::platform::html {
namespace {

// For each byte the text that replaces it, empty when it stays.
using EscapeTable = std::array<std::string_view, 256>;

constexpr EscapeTable kText = [] {
  EscapeTable t{};
  t['&'] = "&amp;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  return t;
}();

constexpr EscapeTable kAttribute = [] {
  EscapeTable t = kText;
  t['"'] = "&quot;";
  return t;
}();

constexpr EscapeTable kAny = [] {
  EscapeTable t = kAttribute;
  t['\''] = "&#39;";
  return t;
}();

// Runs of bytes that stay are appended in one go.
void append_escaped(std::string& out, std::string_view text, const EscapeTable& table) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view r = table[static_cast<unsigned char>(text[i])];
    if (r.empty()) continue;
    out.append(text.data() + run, i - run);
    out.append(r);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

void append_text(std::string& out, std::string_view text) { append_escaped(out, text, kText); }
void append_attribute(std::string& out, std::string_view text) { append_escaped(out, text, kAttribute); }
void append_any(std::string& out, std::string_view text) { append_escaped(out, text, kAny); }

}  // namespace marlith::platform::html
