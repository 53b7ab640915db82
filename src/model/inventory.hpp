// inventory.hpp: the leader's inventory document "_state/inventory.json", the four
// totals followers show in their gauges.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace marlith {

struct Inventory {
  std::uint64_t projects = 0;
  std::uint64_t releases = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Inventory&) const = default;
};

// {"projects":N,"releases":N,"files":N,"bytes":N}.
std::string encode_inventory(const Inventory& inventory);

// All four keys required; the refusal names "struct Inventory" without context.
[[nodiscard]] Result<Inventory> parse_inventory(std::string_view body);

}  // namespace marlith
