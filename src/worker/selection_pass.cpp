// selection_pass.cpp: the bucket selection pass and the checks a recovered bucket passes.
#include "worker/selection_pass.hpp"

#include "replicate/repl_markers.hpp"

#include <fmt/format.h>

#include <set>

#include "model/format.hpp"
#include "records/format_check.hpp"
#include "platform/log.hpp"
#include "platform/repeat_gate.hpp"
#include "platform/async_primitives.hpp"
#include "storage/bucket_health.hpp"
#include "storage/error_class.hpp"
#include "storage/topology_cas.hpp"
#include "worker/view_state.hpp"
#include "storage/observed_storage.hpp"

namespace marlith::worker {

namespace asio = boost::asio;
namespace log = platform::log;

namespace {

// Turns what the bucket health table has learnt into moves of the write and read selections. A
// pass first settles whether reads may go back to the region bucket, then takes one snapshot of
// the table and works from it to the end. Recovered buckets go through a topology check and a
// format check; those that do not pass land in a set that both moves consult. A topology check
// that ends in failure also raises the shared write fence. The write move comes before the read
// move, and the gauges are filled last, so they show the selections after the moves.
constexpr std::string_view kTarget = "marlith::worker";

// A deadline, a timeout, a broken connection, 408 or 5xx: the bucket is away, not wrong.
bool unavailable(const Error& error) {
  return storage::is_bucket_deadline(error) || storage::is_bucket_unavailable(error);
}

RevalidationOutcome outcome(Revalidation kind) { return RevalidationOutcome{.kind = kind, .error = std::nullopt}; }

// The error has to travel with this kind: the pass dereferences it without a test when it logs the
// fence.
RevalidationOutcome failed(Error error) {
  return RevalidationOutcome{.kind = Revalidation::Failed, .error = std::move(error)};
}

// After a lost conditional write: the stamp that won decides.
asio::awaitable<RevalidationOutcome> settle_lost_race(const storage::Bucket& bucket,
                                                      const storage::TopologyFingerprint& fp,
                                                      std::uint64_t generation) {
  // A false answer becomes Unavailable, which keeps the bucket out for this pass without fencing
  // the node's writes.
  auto settled = co_await storage::stamp_topology_cas(bucket, fp.hash, fp.identities, generation);
  if (!settled) co_return failed(std::move(settled.error()));
  co_return outcome(*settled ? Revalidation::Verified : Revalidation::Unavailable);
}

// The whole revalidation, without the one-second limit.
asio::awaitable<RevalidationOutcome> revalidate(const WorkerServices& services, std::size_t index) {
  const auto& set = *services.replication.buckets;
  if (index >= set.buckets().size()) co_return failed(Error(fmt::format("bucket index {} is out of range", index)));
  if (auto valid = set.validate_bucket_topology(); !valid) co_return failed(std::move(valid.error()));
  auto generation = set.topology_generation();
  if (!generation) co_return failed(Error("topology has not been verified; run startup verification first"));
  const auto fp = storage::topology_fingerprint(set.buckets());
  const std::string expected = encode_topology_stamp(fp.identities, fp.hash, *generation);
  const storage::Bucket& bucket = set.buckets()[index];
  const auto limit = storage::bucket_call_limit(*bucket.storage, storage::bucket_op_limit);

  auto read_call = bucket.storage->get_with_etag(storage::topology_stamp_key);
  auto read = co_await storage::bucket_op_timeout(std::move(read_call), limit);
  if (!read) {
    if (unavailable(read.error())) co_return outcome(Revalidation::Unavailable);
    co_return failed(std::move(read.error()).contextf("read topology stamp from bucket '{}'", bucket.identity));
  }
  if (!*read) {
    auto put_call = bucket.storage->put_if_none_match(storage::topology_stamp_key, expected);
    auto put = co_await storage::bucket_op_timeout(std::move(put_call), limit);
    if (!put) {
      if (unavailable(put.error())) co_return outcome(Revalidation::Unavailable);
      co_return failed(std::move(put.error()).contextf("stamp topology on bucket '{}'", bucket.identity));
    }
    if (*put) co_return outcome(Revalidation::Stamped);
    co_return co_await settle_lost_race(bucket, fp, *generation);
  }
  const auto& [body, etag] = **read;
  auto stamp = parse_topology_stamp(body, bucket.identity);
  if (!stamp) co_return failed(std::move(stamp.error()));
  if (stamp->generation == *generation) {
    auto same = check_topology_stamp(bucket.identity, *stamp, fp.hash, fp.identities);
    if (!same) co_return failed(std::move(same.error()));
    co_return outcome(Revalidation::Verified);
  }
  if (stamp->generation > *generation)
    co_return failed(Error(fmt::format("bucket '{}' has newer topology generation {}, local generation is {}",
                                       bucket.identity, stamp->generation, *generation)));
  auto replace_call = bucket.storage->put_if_match(storage::topology_stamp_key, etag, expected);
  auto replaced = co_await storage::bucket_op_timeout(std::move(replace_call), limit);
  if (!replaced) {
    if (unavailable(replaced.error())) co_return outcome(Revalidation::Unavailable);
    co_return failed(std::move(replaced.error()).contextf("re-stamp topology on bucket '{}'", bucket.identity));
  }
  if (*replaced) co_return outcome(Revalidation::Restamped);
  co_return co_await settle_lost_race(bucket, fp, *generation);
}

// May reads go back to the region bucket?
asio::awaitable<void> check_region_caught_up(const WorkerServices& services, storage::BucketHealth& health) {
  auto region = health.region_bucket();
  if (!region) co_return;  // read affinity off: the flag is left alone
  // A region bucket that cannot take reads yet makes the backlog question pointless, so the flag
  // drops without asking the other buckets.
  if (!health.region_ready_for_reads()) {
    health.set_region_caught_up(false);
    co_return;
  }
  const auto& buckets = services.replication.buckets->buckets();
  // Backlog is looked up by target label, so every other bucket is asked about copies still owed
  // to the region bucket.
  const std::string label = storage::sanitize_bucket_label(buckets[*region].identity);
  bool caught_up = true;
  // The first bucket with a backlog, or without a clear answer, ends the loop: one doubt is enough
  // to keep reads away. With no other bucket to ask, the flag ends up true.
  for (std::size_t i = 0; i < buckets.size() && caught_up; ++i) {
    if (i == *region) continue;
    auto ask = replicate::has_replication_backlog(buckets[i].storage, label);
    auto answer = co_await platform::with_timeout(std::move(ask), kSelectionCheckLimit);
    if (answer && !*answer) continue;
    caught_up = false;
    if (answer) break;  // a marker is still on its way: no log
    // The kind alone would also match a time-out reported from inside the call. Comparing with the
    // error built for this limit picks out the case where the check itself ran out of time.
    if (answer.error().is(ErrorKind::TimedOut) &&
        answer.error() == platform::detail::timeout_error({}, kSelectionCheckLimit))
      log::warn(kTarget, "region caught-up check timed out; deferring read return",
                {{"bucket", buckets[i].identity}, {"target", *region}});
    else
      log::warn(kTarget, "could not confirm region bucket caught up; deferring read return",
                {{"bucket", buckets[i].identity}, {"target", *region}, {"error", answer.error()}});
  }
  health.set_region_caught_up(caught_up);
}

// Called once the write bucket moved: what this node remembers of the old bucket must
// not be taken for the new one's. The global index is loaded afresh by its next update;
// the inventory is incomplete again until the next audit replaces it, so no totals of
// the old bucket are written to the new one; then the audit's sightings go. Each under
// its own lock, in this order.
asio::awaitable<void> reset_write_bucket_caches(const WorkerServices& services,
                                                const std::function<void()>& forget_sightings) {
  auto& views = *services.views;
  // The lock lives as long as the if statement, so it is released before the next one is taken and
  // the two are never held together.
  if (auto held = co_await views.global_index.mutex.lock()) views.global_index.cached.reset();
  if (auto held = co_await views.inventory.mutex.lock()) views.inventory.data = InventoryMap{};
  if (forget_sightings) forget_sightings();
}

}  // namespace

asio::awaitable<RevalidationOutcome> revalidate_bucket_topology(const WorkerServices& services, std::size_t index) {
  auto step = revalidate(services, index);
  // An empty result here means the limit ran out, since the step's own errors travel inside its
  // outcome. The limit spans the read, the write and the settling of a lost race together.
  auto r = co_await platform::with_timeout(std::move(step), kSelectionCheckLimit);
  if (!r) co_return outcome(Revalidation::TimedOut);
  co_return std::move(*r);
}

asio::awaitable<Result<void>> check_bucket_storage_format(const storage::Bucket& bucket) {
  auto stamp = co_await read_format_stamp(*bucket.storage);
  if (!stamp)
    co_return fail(std::move(stamp.error()).contextf("read storage format stamp from bucket '{}'", bucket.identity));
  // A bucket without a stamp passes, and nothing is written to it here.
  if (!*stamp) co_return Result<void>{};
  auto parsed = parse_format_stamp(**stamp);
  if (!parsed)
    co_return fail(std::move(parsed.error())
                       .contextf("corrupt storage format stamp {} in bucket '{}'", format_stamp_key, bucket.identity));
  // Only a newer format is refused; an equal or older one passes.
  if (parsed->format > supported_storage_format)
    co_return fail("storage format {} is newer than supported format {} in bucket '{}'", parsed->format,
                   supported_storage_format, bucket.identity);
  co_return Result<void>{};
}

asio::awaitable<void> bucket_selection_pass(WorkerServices services,
                                            std::function<void()> forget_empty_claim_sightings) {
  if (!services.replication.bucket_health) co_return;
  auto& health = *services.replication.bucket_health;
  auto& set = *services.replication.buckets;
  const auto& buckets = set.buckets();

  co_await check_region_caught_up(services, health);

  auto snapshot = health.reevaluate_buckets();

  for (std::size_t i = 0; i < snapshot.alarms.size() && i < buckets.size(); ++i) {
    if (snapshot.alarms[i] == 0) continue;
    // Seen every pass while it lasts; a quiet pass does not end it, or one bad bucket
    // would be written again at every pause in its traffic.
    platform::log_lasting(*services.log_gate, "config alarms " + buckets[i].identity, "alarms", log::Level::Error,
                          kTarget, "bucket configuration/auth alarms (selection unchanged)",
                          {{"bucket", buckets[i].identity}, {"alarms", snapshot.alarms[i]}});
  }

  std::set<std::size_t> blocked;
  for (std::size_t index : snapshot.recovered) {
    auto checked = co_await revalidate_bucket_topology(services, index);
    const std::string identity = index < buckets.size() ? buckets[index].identity : std::string{};
    switch (checked.kind) {
      case Revalidation::TimedOut:
        (void)health.record_bucket_outcome(index, storage::StorageErrorClass::Timeout);
        blocked.insert(index);
        log::warn(kTarget, "bucket topology revalidation timed out", {{"bucket", identity}});
        continue;
      case Revalidation::Failed:
        services.replication.write_fence->store(true, std::memory_order_release);
        blocked.insert(index);
        log::error(kTarget, "runtime bucket topology mismatch; writes fenced",
                   {{"bucket", index}, {"error", *checked.error}});
        continue;
      case Revalidation::Unavailable: blocked.insert(index); continue;
      case Revalidation::Verified:
      case Revalidation::Stamped:
      case Revalidation::Restamped: break;
    }
    auto format_call = check_bucket_storage_format(buckets[index]);
    auto format = co_await platform::with_timeout(std::move(format_call), kSelectionCheckLimit);
    if (!format) {
      blocked.insert(index);
      log::warn(kTarget, "bucket storage-format not verified on recovery; selection blocked this tick",
                {{"bucket", index}});
      continue;
    }
    if (auto caught_up = health.mark_bucket_caught_up(index); !caught_up) {
      log::error(kTarget, "could not acknowledge topology validation",
                 {{"bucket", index}, {"error", caught_up.error().into_error()}});
      continue;
    }
    services.repl_sweep_requested->store(true, std::memory_order_release);
    services.worker_wake->notify_one();
  }

  if (snapshot.write_pending && !blocked.contains(snapshot.selected_write)) {
    auto selected = set.select_write_bucket(snapshot.selected_write);
    if (auto ack = health.acknowledge_write_selection(snapshot.selected_write); !ack) {
      log::error(kTarget, "could not acknowledge bucket selection",
                 {{"bucket", snapshot.selected_write}, {"error", ack.error().into_error()}});
    } else {
      co_await reset_write_bucket_caches(services, forget_empty_claim_sightings);
      log::info(kTarget, "selected bucket changed",
                {{"from", buckets[snapshot.acknowledged_write].identity},
                 {"to", buckets[snapshot.selected_write].identity},
                 {"generation", selected->generation}});
    }
  }

  if (snapshot.read_pending && !blocked.contains(snapshot.read_target)) {
    auto pinned = set.pin_read_bucket(snapshot.read_target);
    if (auto ack = health.acknowledge_read_selection(snapshot.read_target); !ack)
      log::error(kTarget, "could not acknowledge read bucket selection",
                 {{"bucket", snapshot.read_target}, {"error", ack.error().into_error()}});
    else
      log::info(kTarget, "read bucket changed",
                {{"from", buckets[snapshot.acknowledged_read].identity},
                 {"to", buckets[snapshot.read_target].identity},
                 {"generation", pinned->generation}});
  }
  if (services.replication.metrics) {
    BucketGauges gauges;
    for (const auto& b : buckets) gauges.identities.push_back(b.identity);
    gauges.states = snapshot.states;
    gauges.selected = set.write_selection()->index;
    gauges.read_selected = set.read_selection()->index;
    gauges.generation = set.write_selection()->generation;
    gauges.fenced = services.replication.write_fence->load();
    for (auto n : snapshot.alarms) gauges.alarms_total += n;
    services.replication.metrics->set_bucket_gauges(std::move(gauges));
  }
}

}  // namespace marlith::worker
