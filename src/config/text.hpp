// text.hpp: small text helpers shared by the configuration readers.
#pragma once

#include <string>
#include <string_view>

namespace marlith::config {

// Trims Unicode White_Space from both ends (invalid UTF-8 is never blank).
std::string_view trim_white_space(std::string_view s);

// The project-name normal form: ASCII capitals lowered, each run of '-', '_'
// and '.' made one '-', a '-' at either end dropped; other characters kept.
std::string normalize_name(std::string_view name);

// 1 to 256 characters of a-z, 0-9 and '-', with no '-' at either end.
bool valid_package_name(std::string_view name);

}  // namespace marlith::config
