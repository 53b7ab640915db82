// patterns.hpp: reserved private names: validating name patterns and gathering
// them from the command line, the configuration file and a patterns file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/file.hpp"
#include "platform/error.hpp"

namespace marlith::config {

// The command line's half of the private-name settings, as the caller read
// them (values exactly as typed; a relative path is opened from the working
// directory).
struct PrivateSources {
  std::optional<std::string> prefix{};
  std::vector<std::string> patterns{};
  std::optional<std::filesystem::path> patterns_from{};
};

// One pattern to its normal form: blanks trimmed, ASCII lowered, runs of
// '-', '_', '.' made one '-', runs of '*' made one, '-' at the ends dropped.
// Refusals: "private pattern is empty", "invalid private pattern '{}': use
// package-name characters and '*' only", "invalid private pattern '{}'" (only
// separators, or longer than 256), and the bare-star refusal.
[[nodiscard]] Result<std::string> normalize_private_pattern(std::string_view pattern);

// The private-name list: with a prefix, the normalised prefix and the prefix
// followed by "-*" first, then `patterns` (already normalised) in order.
// Refuses a prefix that is not a valid package name once normalised.
[[nodiscard]] Result<std::vector<std::string>> build_private_patterns(const std::optional<std::string>& prefix,
                                                                      std::vector<std::string> patterns);

// Chooses the prefix and the pattern sources (the command line's as a whole
// when it gave any pattern or patterns file, else the file's), reads the
// patterns file, normalises every entry and builds the list. Patterns that
// were configured but name nothing are refused.
[[nodiscard]] Result<std::vector<std::string>> load_private_patterns(const PrivateSources& cli, const ConfigFile& file);

}  // namespace marlith::config
