// inventory.hpp: the leader's inventory document, totalled from the inventory
// statistics and stored; its bytes are model/inventory's.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/metrics.hpp"
#include "model/inventory.hpp"
#include "platform/error.hpp"
#include "storage/storage.hpp"
#include "worker/view_state.hpp"

namespace marlith::worker {

// Totals of the map: entries, then the sums of their fields.
Inventory inventory_from_stats(const InventoryMap& stats);

// Publishes the totals: first into this node's `gauges` (when given), which the node
// reads back nowhere else, then as the stored document for the other nodes. False
// (logged "inventory: persist failed (followers will lag)") when it could not be stored;
// the gauges hold the totals all the same.
[[nodiscard]] boost::asio::awaitable<bool> write_inventory(storage::Storage& storage, const Inventory& inventory,
                                                           RegistryGauges* gauges);

}  // namespace marlith::worker
