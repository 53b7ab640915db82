// utf8.hpp: UTF-8 validity, for texts that must be valid Unicode (option values, variables).
#pragma once

#include <string_view>

namespace marlith::platform {

// True when `s` is well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::string_view s);

}  // namespace marlith::platform
