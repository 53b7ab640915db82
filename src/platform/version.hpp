// version.hpp: the program's version and the source revision it was built from.
#pragma once

#include <string_view>

namespace marlith::platform {

// The package version, for example "0.1.0".
std::string_view program_version();
// The short revision of the source tree, or "unknown" outside a checkout.
std::string_view program_revision();

}  // namespace marlith::platform
