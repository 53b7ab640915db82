// inventory.hpp: the leader's inventory document `_state/inventory.json`, written from
// the inventory statistics.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "platform/error.hpp"
#include "storage/storage.hpp"
#include "worker/view_state.hpp"

namespace marlith::worker {

struct Inventory {
  std::uint64_t projects = 0;
  std::uint64_t releases = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Inventory&) const = default;
};

// {"projects":N,"releases":N,"files":N,"bytes":N}.
std::string encode_inventory(const Inventory& inventory);

// Totals of the map: entries, then the sums of their fields.
Inventory inventory_from_stats(const InventoryMap& stats);

// Stores the document; false (logged "inventory: persist failed (followers will lag)")
// when it could not be stored.
[[nodiscard]] boost::asio::awaitable<bool> write_inventory(storage::Storage& storage, const Inventory& inventory);

}  // namespace marlith::worker
