// rebuild.cpp: project rebuilds under intent and their statistics.
#include "worker/rebuild.hpp"

#include <boost/asio/this_coro.hpp>
#include <unordered_set>

#include "worker/services.hpp"
#include "records/change_markers.hpp"
#include "platform/log.hpp"
#include "replicate/drivers.hpp"
#include "storage/fenced_storage.hpp"

namespace marlith::worker {

namespace log = platform::log;

ProjectStats project_stats_from_files(std::span<const ListedArtifact> artifacts) {
  ProjectStats s;
  std::unordered_set<std::string> versions;
  for (const auto& a : artifacts) {
    s.bytes += a.size;
    ++s.files;
    if (auto v = version_from_filename(a.name)) versions.insert(std::move(*v));
  }
  s.releases = static_cast<std::uint32_t>(versions.size());
  return s;
}

boost::asio::awaitable<Result<ViewRebuild>> rebuild_under_intent(const WorkerServices& services,
                                                                 storage::StorageHandle storage,
                                                                 const ValidatedProjectName& project,
                                                                 std::optional<std::string_view> left_out,
                                                                 bool uploads_in_flight) {
  const auto& buckets = services.replication.buckets->buckets();
  if (buckets.size() <= 1)
    co_return co_await rebuild_package_index(services, *storage, project, left_out, uploads_in_flight);

  auto id = co_await open_intent_marker(storage, project);
  if (!id) co_return fail(std::move(id.error()));
  std::optional<IntentCommitGuard> guard;
  std::optional<std::size_t> index;
  auto executor = co_await boost::asio::this_coro::executor;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (buckets[i].storage == storage) {
      guard.emplace(project, *id, buckets[i].storage, executor);
      index = i;
      break;
    }
  }
  auto rebuilt = co_await rebuild_package_index(services, *storage, project, left_out, uploads_in_flight);
  if (rebuilt && index) {
    // A sidecar backfilled here makes a file visible that no publish fanned out (a crash
    // came between its bytes and the repair notes): the other buckets are owed it.
    for (const std::string& file : rebuilt->backfilled) {
      auto noted = co_await replicate::note_peers_owed(services.replication, *index, project.str(), file);
      if (!noted)
        log::warn(kLogTarget, "backfilled sidecar: could not note the other buckets; reconcile will heal",
                  {{"package", project.str()}, {"filename", file}, {"error", noted.error().to_string()}});
    }
  }
  if (rebuilt) {
    std::string keys[] = {intent_marker_key(project, *id)};
    auto del = co_await storage->delete_keys(keys);
    // A failed deletion leaves the guard armed: it pairs the intent on the way out.
    if (!del) co_return fail(std::move(del.error()));
    if (guard) guard->disarm();
    co_return rebuilt;
  }
  // Every caller keeps what asked for this rebuild (its markers, the audit's unwritten
  // fingerprint), so a failure drops its own intent: a pair here would be one more
  // marker pair per try for as long as the failure lasts.
  std::string keys[] = {intent_marker_key(project, *id)};
  if (auto del = co_await storage->delete_keys(keys); !del) {
    auto commit = co_await write_commit_marker(storage, project, *id);
    (void)commit;
  }
  if (guard) guard->disarm();
  co_return fail(std::move(rebuilt.error()));
}

boost::asio::awaitable<Result<RebuiltProject>> rebuild_package_now(const WorkerServices& services,
                                                                   storage::StorageHandle storage,
                                                                   const ValidatedProjectName& project,
                                                                   std::optional<std::string_view> left_out,
                                                                   bool uploads_in_flight) {
  auto rebuilt = co_await rebuild_under_intent(services, storage, project, left_out, uploads_in_flight);
  if (!rebuilt) co_return fail(std::move(rebuilt.error()));
  InventoryStats& inventory = services.views->inventory;
  {
    auto held = co_await inventory.mutex.lock();
    if (!held) co_return fail(std::move(held.error()));
    record_project_stats(inventory.data, project.view(), project_stats_from_files(rebuilt->artifacts));
  }
  co_return RebuiltProject{rebuilt->has_files, std::move(rebuilt->digests)};
}

boost::asio::awaitable<RebuildTaskResult> rebuild_task(MarkerGroup group,
                                                       std::shared_ptr<platform::AsyncSemaphore> permits,
                                                       WorkerServices services, storage::StorageHandle storage) {
  RebuildTaskResult out{.group = std::move(group), .outcome = RebuildOutcome::Failed};
  auto permit = co_await permits->acquire();
  if (!permit) {
    log::error(kLogTarget, "rebuild failed; markers retained for retry",
               {{"package", out.group.package}, {"error", permit.error()}});
    co_return out;
  }
  auto pkg = validated_project_name(out.group.package);
  if (!pkg || pkg->view() != out.group.package) {
    // A marker that names no valid project cannot be rebuilt; it stays for an operator.
    log::error(kLogTarget, "rebuild failed; markers retained for retry",
               {{"package", out.group.package}, {"error", "not a normalised project name"}});
    co_return out;
  }
  auto rebuilt = co_await rebuild_package_now(services, storage, *pkg, std::nullopt, out.group.uploads_in_flight);
  if (!rebuilt) {
    log::event(storage::failure_level(rebuilt.error(), log::Level::Error), kLogTarget,
               "rebuild failed; markers retained for retry",
               {{"package", out.group.package}, {"error", rebuilt.error()}});
    co_return out;
  }
  out.outcome = rebuilt->has_files ? RebuildOutcome::HasFiles : RebuildOutcome::NoFiles;
  co_return out;
}

}  // namespace marlith::worker
