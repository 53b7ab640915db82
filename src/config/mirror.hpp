// mirror.hpp: the [mirror] settings and their command-line twins resolved
// into one filter set, with the parsers of its cutoffs, Python floor and size.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/file.hpp"
#include "platform/error.hpp"
#include "platform/pep440.hpp"

namespace marlith::config {

// The upload-date cutoff when nothing sets one: a sliding seven-day window.
inline constexpr std::string_view kDefaultExcludeNewer = "7";

// The command line's half of the mirror settings, as the caller read them
// (environment values included). A switch is set only when the option was
// given explicitly, so that its false beats the file.
struct MirrorOptions {
  std::vector<std::string> include_package{};
  std::optional<std::filesystem::path> include_packages_from{};
  std::vector<std::string> exclude_package{};
  std::optional<std::filesystem::path> exclude_packages_from{};
  std::vector<std::string> include_format{};
  std::vector<std::string> include_python_tag{};
  std::vector<std::string> include_abi_tag{};
  std::vector<std::string> include_platform_tag{};
  std::vector<std::string> exclude_python_tag{};
  std::vector<std::string> exclude_abi_tag{};
  std::vector<std::string> exclude_platform_tag{};
  std::optional<std::string> exclude_newer{};
  std::optional<std::string> exclude_older{};
  std::optional<std::string> exclude_python_below{};
  std::optional<std::string> exclude_larger{};
  std::optional<bool> exclude_dev{};
  std::optional<bool> exclude_windows{};
  std::optional<bool> exclude_prereleases{};
  std::optional<bool> include_yanked{};
};

// One package entry: a normalised project name with optional PEP 440
// specifiers (none: the whole project).
struct PackageSpec {
  std::string name;
  std::optional<platform::pep440::SpecifierSet> specifiers;
};

enum class FileFormat : std::uint8_t { Wheel, Sdist, Other };

// A cutoff: an instant, or a span measured back from the time of use.
struct Cutoff {
  std::variant<std::chrono::sys_seconds, std::chrono::seconds> when;

  // The instant this cutoff stands for at `now`; a span reaching before the
  // clock's range saturates at its earliest instant.
  std::chrono::sys_seconds at(std::chrono::sys_seconds now) const;
  bool operator==(const Cutoff&) const = default;
};

struct PythonFloor {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool operator==(const PythonFloor&) const = default;
};

// The resolved filter set.
struct MirrorFilters {
  std::optional<std::vector<PackageSpec>> include;  // none: no scope
  std::optional<std::vector<PackageSpec>> exclude;
  std::vector<FileFormat> formats;  // wheel, sdist, other order; empty: all
  std::vector<std::string> include_python_tag;
  std::vector<std::string> include_abi_tag;
  std::vector<std::string> include_platform_tag;
  std::vector<std::string> exclude_python_tag;
  std::vector<std::string> exclude_abi_tag;
  std::vector<std::string> exclude_platform_tag;
  std::optional<Cutoff> exclude_newer;
  std::optional<Cutoff> exclude_older;
  std::optional<PythonFloor> python_floor;
  std::optional<std::uint64_t> max_size;
  bool exclude_dev = false;
  bool exclude_windows = false;
  bool exclude_prereleases = false;
  bool skip_yanked = true;
};

// Combines the options with the file's table (or none). The options win per
// setting; lists are never joined. Checks in key order and reports the first
// refusal; package files are read here.
// `name_source`, when given, leads the refusal of a window or size value with where the
// option (its file key) got its value.
[[nodiscard]] Result<MirrorFilters> resolve_mirror_filters(
    const MirrorOptions& options, const UpstreamConfig* file,
    const std::function<Error(Error, std::string_view key)>& name_source = {});
// The exclude side alone, resolved exactly as resolve_mirror_filters resolves it.
[[nodiscard]] Result<std::optional<std::vector<PackageSpec>>> resolve_exclude_packages(const MirrorOptions& options,
                                                                                       const UpstreamConfig* file);

// Trimmed; empty gives none. An RFC 3339 instant, a bare date, a number of
// days, an ISO 8601 duration (D, W; T with H, M, S) or friendly duration terms.
[[nodiscard]] Result<std::optional<Cutoff>> parse_cutoff(std::string_view key, std::optional<std::string_view> text);

// Trimmed; empty gives none. major[.minor], further parts not read.
[[nodiscard]] Result<std::optional<PythonFloor>> parse_python_floor(std::optional<std::string_view> text);

// Trimmed; empty gives none. A decimal number and an optional unit (B, K/KB/KiB
// ... T/TB/TiB, any case, all powers of 1024); truncated, capped at u64 max.
[[nodiscard]] Result<std::optional<std::uint64_t>> parse_size(std::string_view key,
                                                              std::optional<std::string_view> text);

}  // namespace marlith::config
