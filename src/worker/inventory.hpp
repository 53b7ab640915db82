// inventory.hpp: the leader's inventory document, totalled from the inventory
// statistics and stored; its bytes are model/inventory's.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "model/inventory.hpp"
#include "platform/error.hpp"
#include "storage/storage.hpp"
#include "worker/view_state.hpp"

namespace marlith::worker {

// Totals of the map: entries, then the sums of their fields.
Inventory inventory_from_stats(const InventoryMap& stats);

// Stores the document; false (logged "inventory: persist failed (followers will lag)")
// when it could not be stored.
[[nodiscard]] boost::asio::awaitable<bool> write_inventory(storage::Storage& storage, const Inventory& inventory);

}  // namespace marlith::worker
