// floor.hpp: the embedded malware floor: a gzip'd JSON document of malware block rules
// compiled into the program, armed as the overlay until the first live snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "advisories/advisory_state.hpp"
#include "platform/error.hpp"

namespace marlith::advisories {

struct Floor {
  BlockMap rules;  // never empty when loaded
  std::uint64_t built_unix = 0;
};

// The compressed asset as compiled in.
std::string_view embedded_floor_asset();

// A FloorFile document (already inflated): {"built_unix": N, "rules": {name: [[id, scope]]}}
// or the two values as an array. The map may be empty.
[[nodiscard]] Result<Floor> decode_floor_file(std::string_view text);

// Inflates and decodes `asset`; absent (with a warning) when it does not inflate or parse,
// absent without a word when no project keeps a rule.
std::optional<Floor> load_floor(std::string_view asset);
std::optional<Floor> load_embedded_floor();

// The embedded floor's build time, read once; 0 when it does not load.
std::uint64_t embedded_floor_built_unix();

// Whole days from `built_unix` to `now_unix`, 0 when it lies in the future.
std::uint64_t floor_age_days(std::uint64_t built_unix, std::uint64_t now_unix);

}  // namespace marlith::advisories
