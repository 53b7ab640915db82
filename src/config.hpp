// config.hpp: the configuration file marlith.toml: which file is used, and the
// pre-read of its top-level `log-format` before logging is installed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace marlith {

// The file in use: `path` when given; else ./marlith.toml when it exists; else none.
std::optional<std::filesystem::path> read_config_file(const std::optional<std::filesystem::path>& path);

// The top-level `log-format` text as written, unvalidated. Nothing when there is no
// file, the file does not parse, or the key is absent or not a text. A file that
// cannot be read: "reading config {path}" with the system error as cause. Logs nothing.
[[nodiscard]] Result<std::optional<std::string>> load_log_format(const std::optional<std::filesystem::path>& path);

}  // namespace marlith
