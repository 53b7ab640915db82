// dirty_pass.cpp: one leader pass from change markers to rebuilt views, the global
// index, the inventory and the removal of the consumed markers. Markers go only after
// the work they asked for is done, so every failure leaves them for a later pass.
#include "worker/dirty_pass.hpp"

#include <boost/asio/this_coro.hpp>
#include <vector>

#include "records/change_markers.hpp"
#include "model/names.hpp"
#include "platform/log.hpp"
#include "worker/global_index.hpp"
#include "worker/inventory.hpp"
#include "worker/marker_groups.hpp"
#include "worker/rebuild.hpp"
#include "storage/fenced_storage.hpp"

namespace marlith::worker {

namespace log = platform::log;

boost::asio::awaitable<Result<void>> process_dirty_markers(WorkerServices services,
                                                           std::shared_ptr<const storage::BucketSelection> selection) {
  storage::StorageHandle storage = selection->storage;
  auto listing = co_await storage->list(kDirtyPrefix);
  if (!listing) co_return fail(std::move(listing.error()));
  if (listing->empty()) co_return Result<void>{};

  const auto now = platform::UtcTime::from_system(std::chrono::system_clock::now());
  std::string bucket;
  if (services.replication.buckets && selection->index < services.replication.buckets->buckets().size())
    bucket = services.replication.buckets->buckets()[selection->index].identity;
  auto groups = co_await set_aside_nameless_groups(
      *storage, group_markers_by_package(*listing, now, services.intent_grace), kLogTarget,
      bucket.empty() ? std::string_view("local") : std::string_view(bucket));
  if (groups.empty()) co_return Result<void>{};
  log::info(kLogTarget, "worker: processing dirty markers",
            {{"packages", groups.size()}, {"markers", listing->size()}});

  // Rebuilds are tasks of their own: a dropped pass leaves them running to their end.
  auto permits = std::make_shared<platform::AsyncSemaphore>(kRebuildPermits);
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<platform::JoinHandle<RebuildTaskResult>> tasks;
  tasks.reserve(groups.size());
  for (auto& g : groups) {
    std::string name = "rebuild " + g.package;
    tasks.push_back(platform::spawn(executor, rebuild_task(std::move(g), permits, services, storage), std::move(name)));
  }

  std::uint64_t failed = 0;
  std::uint64_t healed = 0;
  std::vector<std::string> adds;
  std::vector<std::string> removes;
  std::vector<std::string> consumed;
  for (auto& task : tasks) {
    auto joined = co_await task.join();
    if (!joined) {
      if (joined.error().is(ErrorKind::Cancelled) && !task.is_finished()) {
        // Our own wait was cancelled: the pass is being dropped.
        co_return fail(std::move(joined.error()));
      }
      ++failed;
      continue;
    }
    RebuildTaskResult& r = *joined;
    if (r.outcome == RebuildOutcome::Failed) {
      ++failed;
      continue;
    }
    if (r.group.stale_intents > 0) {
      // The healed intent's writer may have died half-way: rebuild once more later.
      auto pkg = validated_project_name(r.group.package);
      Result<void> rearmed = fail("not a normalised project name");
      if (pkg) rearmed = co_await mark_dirty(storage, *pkg);
      if (!rearmed) {
        log::error(kLogTarget, "could not re-arm dirty marker after healing stale intent; markers retained",
                   {{"package", r.group.package}, {"error", rearmed.error()}});
        ++failed;
        continue;
      }
    }
    healed += r.group.stale_intents;
    (r.outcome == RebuildOutcome::HasFiles ? adds : removes).push_back(r.group.package);
    for (auto& k : r.group.marker_keys) consumed.push_back(std::move(k));
  }
  if (healed > 0) services.views->counters.stale_intents_healed.fetch_add(healed, std::memory_order_relaxed);

  auto updated = co_await update_global_index(services, storage, std::move(adds), std::move(removes), {});
  if (!updated) co_return fail(std::move(updated.error()));

  InventoryStats& inventory = services.views->inventory;
  std::optional<Inventory> to_write;
  {
    auto held = co_await inventory.mutex.lock();
    if (!held) co_return fail(std::move(held.error()));
    if (inventory.data.complete && inventory.data.changed) {
      inventory.data.changed = false;
      to_write = inventory_from_stats(inventory.data);
    }
  }
  if (to_write) {
    // The leader reads the document back only when its selection changes: its own
    // gauges take the totals here.
    const auto& metrics = services.replication.metrics;
    const bool stored = co_await write_inventory(*storage, *to_write, metrics ? metrics->registry.get() : nullptr);
    if (!stored) {
      auto held = co_await inventory.mutex.lock();
      if (!held) co_return fail(std::move(held.error()));
      inventory.data.changed = true;
    }
  }

  if (!consumed.empty()) {
    auto deleted = co_await storage->delete_keys(consumed);
    if (!deleted) {
      log::event(storage::failure_level(deleted.error(), log::Level::Warn), kLogTarget,
                 "could not consume markers; rebuilds will repeat", {{"error", deleted.error()}});
    }
  }
  if (failed > 0) co_return fail("{} package(s) failed this tick", failed);
  co_return Result<void>{};
}

}  // namespace marlith::worker
