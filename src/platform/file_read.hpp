// file_read.hpp: reading a whole small file (a setting, a key, a bundle) with the system's error.
#pragma once

#include <filesystem>
#include <string>

#include "platform/error.hpp"

namespace marlith::platform {

// The file's bytes, or an Io error "{reason} (os error {errno})". Unlike a stream read, a
// directory or a read that fails part-way is an error, never a short or empty text.
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path);

// The reason text of such an error: "{strerror} (os error {err})".
std::string os_error_text(int err);

}  // namespace marlith::platform
