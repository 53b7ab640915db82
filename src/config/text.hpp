// text.hpp: small text helpers shared by the configuration readers.
#pragma once

#include <string>
#include <string_view>

namespace marlith::config {

// Trims Unicode White_Space from both ends (invalid UTF-8 is never blank).
std::string_view trim_white_space(std::string_view s);

}  // namespace marlith::config
