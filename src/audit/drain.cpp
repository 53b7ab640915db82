// drain.cpp: the destination drain.
#include "audit/drain.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "worker/view_state.hpp"
#include "audit/denylist_reconcile.hpp"
#include "model/names.hpp"
#include "platform/log.hpp"
#include "records/change_markers.hpp"
#include "storage/bucket_health.hpp"
#include "storage/fenced_storage.hpp"
#include "worker/global_index.hpp"
#include "worker/index_views.hpp"
#include "worker/marker_groups.hpp"
#include "worker/rebuild.hpp"
#include "platform/repeat_gate.hpp"
#include "platform/run_all.hpp"
#include "storage/error_class.hpp"

namespace marlith::audit {

namespace asio = boost::asio;
namespace log = platform::log;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// Folds the change markers found in the other warm buckets into those buckets' own views. The job
// starts one drain per eligible bucket; each passes the write fence and lease, reconciles the
// denylist, then races the marker work against a poll of the bucket's warmth. The marker work
// rebuilds projects one after another, sorts them into adds and removes, applies both to the
// global index in one update and deletes the used markers last. A project that fails keeps its
// markers for a later drain and does not hold up the others.
constexpr std::string_view kTarget = "marlith::worker";
constexpr auto kWarmthPoll = std::chrono::milliseconds(100);

// Without a health table every bucket counts as warm. With one, an index for which the table gives
// no value counts as not warm.
bool warm(const worker::WorkerServices& services, std::size_t index) {
  const auto& health = services.replication.bucket_health;
  if (!health) return true;
  auto w = health->is_bucket_warm(index);
  return w && *w;
}

// Ends when the bucket stops being warm; never without a health table.
awaitable<void> watch_bucket_warmth(std::shared_ptr<const worker::WorkerServices> services, std::size_t index) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kWarmthPoll);
    // as_tuple turns a cancelled wait into an error code, so when the body wins the race this
    // watch ends with a plain return and not with an exception.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (services->replication.bucket_health && !warm(*services, index)) co_return;
  }
}

awaitable<Result<void>> update_destination_global_index(const worker::WorkerServices& services,
                                                        storage::Storage& storage, const std::vector<std::string>& adds,
                                                        const std::vector<std::string>& removes) {
  auto& views = *services.views;
  // Attempts 0 to 3 do work and the pass with attempt 4 fails. A lost index write and an HTML
  // publish that is neither Unchanged nor Written both come back here, so the adds and removes are
  // applied again to freshly loaded names and tags.
  for (unsigned attempt = 0;; ++attempt) {
    if (attempt == kDrainGlobalAttempts) co_return fail("destination global index CAS retries exhausted");
    auto loaded = co_await worker::load_global_index(storage);
    if (!loaded) co_return fail(std::move(loaded.error()));
    std::set<std::string> names = loaded->names;
    // Starting from needs_write forces a write even when the adds and removes alter no name.
    bool changed = loaded->needs_write;
    for (const auto& a : adds) changed |= names.insert(a).second;
    // Removes run after adds, so a name in both lists ends up absent.
    for (const auto& r : removes) changed |= names.erase(r) > 0;
    const std::vector<std::string> list(names.begin(), names.end());
    if (changed) {
      auto written = co_await worker::write_global_views(views, storage, list, loaded->json_tag, loaded->html_tag);
      if (!written) co_return fail(std::move(written.error()));
      // Any other kind is taken as a lost compare-and-swap. The names merged above rest on the old
      // load, and writing them again could undo the peer's change, hence the new load.
      if (written->kind == worker::GlobalWrite::Kind::Written) co_return Result<void>{};
      views.counters.global_cas_conflicts.fetch_add(1);
      log::warn(kTarget, "destination global index CAS lost to a peer; reloading and retrying",
                {{"adds", adds.size()}, {"removes", removes.size()}});
      continue;
    }
    // The name set needs no write, so only the HTML is left to settle. If its stamp does not match
    // this list, the page is published first and stamped afterwards with the tag that publish
    // returned.
    const bool current = co_await worker::check_global_html_stamp(storage, loaded->html_tag, list);
    if (current) co_return Result<void>{};
    auto published = co_await worker::publish_root_index_html(views, storage, list, loaded->html_tag);
    if (!published) co_return fail(std::move(published.error()));
    if (published->kind == worker::HtmlPublish::Kind::Unchanged) co_return Result<void>{};
    if (published->kind == worker::HtmlPublish::Kind::Written) {
      auto stamped = co_await worker::write_global_html_stamp(storage, published->tag, list);
      if (!stamped) co_return fail(std::move(stamped.error()));
      co_return Result<void>{};
    }
  }
}

awaitable<Result<void>> drain_body(std::shared_ptr<const worker::WorkerServices> services,
                                   storage::StorageHandle storage, std::string bucket) {
  auto listing = co_await storage->list(kDirtyPrefix);
  if (!listing) co_return fail(std::move(listing.error()));
  if (listing->empty()) co_return Result<void>{};
  auto groups = co_await worker::set_aside_nameless_groups(
      *storage, worker::group_markers_by_package(*listing, services->clock->now_utc(), services->intent_grace), kTarget,
      bucket);
  std::vector<std::string> adds, removes, consumed;
  std::uint64_t healed = 0;
  // A bucket that is down fails every project alike: one line per drain counts them and
  // keeps the first failure.
  std::size_t failed = 0;
  std::optional<Error> first_failure;
  auto retained = [&](const std::string& package, Error e) {
    if (!first_failure) first_failure = std::move(e).contextf("package '{}'", package);
    ++failed;
  };
  for (auto& g : groups) {
    auto name = validated_project_name(g.package);
    if (!name) continue;
    auto rebuilt = co_await worker::rebuild_under_intent(*services, storage, *name, std::nullopt, g.uploads_in_flight);
    if (!rebuilt) {
      retained(g.package, std::move(rebuilt.error()).context("rebuild failed"));
      continue;
    }
    if (g.stale_intents > 0) {
      auto rearmed = co_await mark_dirty(storage, *name);
      if (!rearmed) {
        retained(g.package,
                 std::move(rearmed.error()).context("could not re-arm the dirty marker after healing a stale intent"));
        continue;
      }
    }
    (rebuilt->has_files ? adds : removes).push_back(g.package);
    for (auto& k : g.marker_keys) consumed.push_back(std::move(k));
    healed += g.stale_intents;
  }
  // Every drain meets a bucket that is down again: one line per change, then reminders.
  const std::string rebuilds_key = "destination rebuilds " + bucket;
  if (first_failure)
    platform::log_lasting(*services->log_gate, rebuilds_key, storage::failure_kind(*first_failure),
                          storage::failure_level(*first_failure, log::Level::Error), kTarget,
                          "replicate: destination rebuilds failed; markers retained",
                          {{"bucket", bucket}, {"failed", failed}, {"error", *first_failure}});
  else
    platform::log_ended(*services->log_gate, rebuilds_key, kTarget, "replicate: destination rebuilds succeed again",
                        {{"bucket", bucket}});
  if (healed > 0) services->views->counters.stale_intents_healed.fetch_add(healed);
  if (!adds.empty() || !removes.empty()) {
    auto updated = co_await update_destination_global_index(*services, *storage, adds, removes);
    if (!updated) co_return fail(std::move(updated.error()));
  }
  if (!consumed.empty()) {
    auto deleted = co_await storage->delete_keys(consumed);
    if (!deleted)
      log::warn(kTarget, "replicate: could not consume destination dirty markers", {{"error", deleted.error()}});
  }
  co_return Result<void>{};
}

}  // namespace

awaitable<void> drain_destination_bucket(std::shared_ptr<const worker::WorkerServices> services, DrainTarget target) {
  if (services->replication.write_fence->load(std::memory_order_acquire)) co_return;
  const auto& bucket = services->replication.buckets->buckets()[target.index];
  if (target.lease) {
    const bool held = co_await worker::acquire_lease(*services, *target.lease, target.index);
    if (!held) co_return;
  }
  const bool boot = !(target.reconciled && (*target.reconciled)[target.index].load());
  auto reconciled = co_await reconcile_denylist(services->views, bucket.storage, boot);
  if (reconciled && target.reconciled) (*target.reconciled)[target.index].exchange(true);
  auto body = drain_body(services, bucket.storage, bucket.identity);
  auto watch = watch_bucket_warmth(services, target.index);
  auto outcome = co_await (std::move(body) || std::move(watch));
  Result<void> result = outcome.index() == 0 ? std::move(std::get<0>(outcome))
                                             : Result<void>(fail("warm bucket became topology-ineligible"));
  // A bucket that is down fails both steps: one line says so, once per change of what
  // fails, then a slow reminder; the drain runs every second.
  const std::string key = "destination drain " + bucket.identity;
  auto& gate = *services->log_gate;
  if (result && reconciled) {
    platform::log_ended(gate, key, kTarget, "replicate: destination drain succeeds again",
                        {{"bucket", bucket.identity}});
    co_return;
  }
  const std::string state = fmt::format("{}/{}", result ? "ok" : storage::failure_kind(result.error()),
                                        reconciled ? "ok" : storage::failure_kind(reconciled.error()));
  if (!result && !reconciled) {
    platform::log_lasting(
        gate, key, state, log::Level::Error, kTarget, "replicate: destination drain failed",
        {{"bucket", bucket.identity}, {"error", result.error()}, {"denylist_error", reconciled.error()}});
  } else if (!result) {
    platform::log_lasting(gate, key, state, log::Level::Error, kTarget, "replicate: destination drain failed",
                          {{"bucket", bucket.identity}, {"error", result.error()}});
  } else {
    platform::log_lasting(gate, key, state, log::Level::Error, kTarget,
                          "replicate: destination denylist reconcile failed",
                          {{"bucket", bucket.identity}, {"error", reconciled.error()}});
  }
}

namespace {
// Gives run_all a value to collect. It is true however the drain went.
awaitable<bool> drain_one(std::shared_ptr<const worker::WorkerServices> services, DrainTarget target) {
  co_await drain_destination_bucket(std::move(services), std::move(target));
  co_return true;
}
}  // namespace

awaitable<void> destination_drain_task(worker::JobRun run, std::shared_ptr<const worker::WorkerServices> services) {
  const auto& buckets = services->replication.buckets->buckets();
  // With one bucket there is no other to drain, and without a selection it is unknown which one to
  // leave out.
  if (buckets.size() < 2 || !run.selection) co_return;
  std::vector<awaitable<bool>> drains;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (i == run.selection->index || !warm(*services, i)) continue;
    DrainTarget target{.index = i, .lease = std::nullopt, .reconciled = run.denylist_flags};
    // The lease list may be shorter than the bucket list: with three buckets and two leases, index
    // 2 is drained without one.
    if (i < run.bucket_leases.size()) target.lease = run.bucket_leases[i];
    drains.push_back(drain_one(services, std::move(target)));
  }
  (void)co_await platform::run_all(std::move(drains));
  run.in_flight.clear();
}

}  // namespace marlith::audit
