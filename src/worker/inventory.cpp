// inventory.cpp: the inventory document.
#include "worker/inventory.hpp"

#include "model/layout.hpp"
#include "platform/log.hpp"
#include "storage/fenced_storage.hpp"

namespace marlith::worker {

// An empty map gives zero projects. Two projects with 2 and 3 releases give projects 2 and
// releases 5.
Inventory inventory_from_stats(const InventoryMap& stats) {
  Inventory inv;
  inv.projects = stats.projects.size();
  for (const auto& [name, s] : stats.projects) {
    inv.releases += s.releases;
    inv.files += s.files;
    inv.bytes += s.bytes;
  }
  return inv;
}

boost::asio::awaitable<bool> write_inventory(storage::Storage& storage, const Inventory& inventory,
                                             RegistryGauges* gauges) {
  if (gauges) {
    gauges->projects.store(inventory.projects);
    gauges->releases.store(inventory.releases);
    gauges->files.store(inventory.files);
    gauges->bytes.store(inventory.bytes);
    gauges->has_inventory.store(true);
  }
  auto put = co_await storage.put_bytes(kInventoryKey, encode_inventory(inventory), "application/json");
  if (!put) {
    platform::log::event(storage::failure_level(put.error(), platform::log::Level::Warn), kLogTarget,
                         "inventory: persist failed (followers will lag)", {{"error", put.error()}});
    co_return false;
  }
  co_return true;
}

}  // namespace marlith::worker
