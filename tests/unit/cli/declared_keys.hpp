// declared_keys.hpp: the keys the file reader accepts in a table, for tests that hold
// the template and the option tables against it.
#pragma once

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "config/file.hpp"

namespace marlith::testing {

// Taken from the reader's refusal of an unknown key, which lists the keys it expects.
inline std::vector<std::string> declared_keys(std::string_view table) {
  std::string text = table.empty() ? "zz-unknown = 1\n" : fmt::format("[{}]\nzz-unknown = 1\n", table);
  auto r = config::decode_config_file(text);
  EXPECT_FALSE(r);
  if (r) return {};
  std::string message = r.error().to_string();
  std::string listed = message.substr(message.find("expected"));
  std::vector<std::string> keys;
  static const std::regex kTicked("`([a-z0-9-]+)`");
  for (auto it = std::sregex_iterator(listed.begin(), listed.end(), kTicked); it != std::sregex_iterator(); ++it)
    keys.push_back((*it)[1]);
  EXPECT_FALSE(keys.empty()) << message;
  return keys;
}

}  // namespace marlith::testing
