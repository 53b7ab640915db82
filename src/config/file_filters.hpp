// file_filters.hpp: the per-file [mirror] filters, shared by sync's file selection and
// the proxy's upstream listings so that both take the same slice.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "config/mirror.hpp"
#include "model/upstream_page.hpp"

namespace marlith::config {

// An instant unchanged; a span back from the system clock now.
std::chrono::sys_seconds resolve_cutoff(const config::Cutoff& cutoff);

// Format, yank (unless ignore_yanked), size, dev and pre-release, the cutoffs
// (exclude-newer unless ignore_newer), Windows and wheel tags; false at the first
// failing test.
bool passes_file_filters(const SimpleFile& file, const config::MirrorFilters& filters, bool ignore_newer,
                         bool ignore_yanked);

// ASCII case-insensitive; "*" pieces found in order anywhere in the tag.
bool tag_matches_any(std::span<const std::string> tags, std::span<const std::string> patterns);

// Whether a wheel with these tags is usable at or above the floor.
bool wheel_meets_python_floor(std::span<const std::string> python_tags, std::span<const std::string> abi_tags,
                              config::PythonFloor floor);

}  // namespace marlith::config
