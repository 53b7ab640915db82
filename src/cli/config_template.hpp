// config_template.hpp: the annotated marlith.toml that `marlith config init` prints.
#pragma once

#include <string_view>

#include "platform/error.hpp"

namespace marlith {

// The whole template: UTF-8, every line (the last included) ending in CR LF.
// Every key line is commented out, so as a file it sets nothing.
std::string_view config_template();

// Writes the template to standard output, adding nothing.
[[nodiscard]] Result<void> print_config_template();

}  // namespace marlith
