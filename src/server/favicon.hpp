// favicon.hpp: the icon served at /favicon.ico, built into the program.
#pragma once

#include <string_view>

namespace marlith {

// A Windows icon file holding 48×48, 32×32 and 16×16 images at 32 bits per
// pixel, each a device-independent bitmap.
std::string_view favicon_ico();

}  // namespace marlith
