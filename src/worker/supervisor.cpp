// supervisor.cpp: health probes and the supervisor's cycle.
#include "worker/supervisor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "model/format.hpp"
#include "platform/log.hpp"
#include "platform/repeat_gate.hpp"
#include "records/format_check.hpp"
#include "storage/error_class.hpp"
#include "storage/observed_storage.hpp"
#include "storage/topology_cas.hpp"
#include "worker/selection_pass.hpp"

namespace marlith::worker {

namespace asio = boost::asio;
namespace log = platform::log;
using namespace asio::experimental::awaitable_operators;

namespace {

// Runs the cycle that keeps bucket health current: probe the buckets if a probe is due, run one
// selection pass, sleep, and repeat until the stop signal. Probes run side by side and the cycle
// waits for them all, so the pass starts after the last has ended. A probe is a single read of a
// stamp, which also shows whether the topology has moved on and writes must be fenced. With a lone
// bucket there is no such stamp to compare, and the selection pass returns at once.
constexpr std::string_view kTarget = "marlith::worker";
constexpr std::int64_t kRecentRequestSecs = 120;
constexpr auto kIdleProbeEvery = std::chrono::seconds(60);

// An error may still carry a status from 200 to 399. The store answered, so the probe stays silent
// about it.
bool answered_ok(const storage::ErrorClassification& c) {
  if (c.klass == storage::StorageErrorClass::Ok) return true;
  return c.klass == storage::StorageErrorClass::HttpStatus && c.status >= 200 && c.status <= 399;
}

// Decides between a warning and an error in the log: 503 or 408 counts as an outage, while 403 is
// an alarm, as waiting will not cure it.
bool availability_failure(const storage::ErrorClassification& c) {
  using K = storage::StorageErrorClass;
  if (c.klass == K::Timeout || c.klass == K::Connection) return true;
  return c.klass == K::HttpStatus && (c.status == 408 || (c.status >= 500 && c.status <= 599));
}

// The table a probe reports to: the node's, or a lone bucket's own.
storage::BucketHealth* health_of(const WorkerServices& services) {
  // The node's table wins if both are set; the result is null if neither is, so callers test it.
  return services.replication.bucket_health ? services.replication.bucket_health.get()
                                            : services.lone_bucket_health.get();
}

// The tuple form hands a cancelled wait back as an error code instead of throwing, so losing the
// race against the stop signal ends this quietly.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A stamp of a later generation, or of another bucket list at this node's generation,
// is a `buckets migrate` run since this node started: from now on it writes nothing, as
// a restart with its old bucket list would be refused.
void fence_on_newer_topology(const WorkerServices& services, const storage::Bucket& bucket, std::string_view body) {
  const auto& set = *services.replication.buckets;
  const auto local = set.topology_generation();
  if (!local) return;
  auto stamp = parse_topology_stamp(body, bucket.identity);
  // An unreadable or older stamp raises no fence here. With local generation 4, a stamp of 3 is
  // ignored, 4 is compared with this node's bucket list, and 5 fences.
  if (!stamp || stamp->generation < *local) return;
  if (stamp->generation == *local) {
    const auto fp = storage::topology_fingerprint(set.buckets());
    if (check_topology_stamp(bucket.identity, *stamp, fp.hash, fp.identities)) return;
  }
  // The exchange tells whether the fence was already up, so probes that find the same migration on
  // several buckets log it once.
  if (services.replication.write_fence->exchange(true, std::memory_order_acq_rel)) return;
  log::error(kTarget,
             "bucket topology was migrated since this node started (`marlith buckets migrate`); writes fenced until "
             "it restarts with the new bucket list",
             {{"bucket", bucket.identity}, {"generation", stamp->generation}, {"local_generation", *local}});
}

// Written by the health probe of a bucket whose writes keep failing.
constexpr std::string_view kWriteProbeKey = "_health/write-probe";

// Reads tell nothing of a bucket whose writes keep failing, and no upload goes to it
// while it is out: one small write a probe tells when it takes them again.
asio::awaitable<void> probe_failing_writes(const storage::Bucket& bucket, const WorkerServices& services,
                                           std::size_t index, std::chrono::milliseconds limit) {
  auto* health = health_of(services);
  if (!health || !health->is_bucket_failing_writes(index).value_or(false)) co_return;
  auto put = bucket.storage->put_bytes(kWriteProbeKey, storage::Bytes("probe"), std::nullopt);
  auto written = co_await storage::bucket_op_timeout(std::move(put), limit);
  // Probed every second while its writes fail: one line per change, slow reminders.
  const std::string key = "health write probe " + bucket.identity;
  if (written) {
    platform::log_ended(*services.log_gate, key, kTarget, "bucket health write probe succeeds again",
                        {{"bucket", bucket.identity}});
    co_return;
  }
  platform::log_lasting(*services.log_gate, key, storage::failure_kind(written.error()), log::Level::Warn, kTarget,
                        "bucket health write probe failed", {{"bucket", bucket.identity}, {"error", written.error()}});
}

}  // namespace

bool probe_due(const WorkerServices& services, std::optional<std::chrono::steady_clock::time_point> last_probe,
               const platform::Clock& clock) {
  const std::int64_t wall = clock.now_utc().seconds;
  const auto last_request = static_cast<std::int64_t>(services.last_request_unix->load());
  if (wall < 0) return true;
  // Zero means no request yet. A request stamped ahead of the wall clock counts as age 0, and the
  // bound is inclusive: 120 seconds ago still probes, 121 does not.
  if (last_request != 0 && std::max<std::int64_t>(wall - last_request, 0) < kRecentRequestSecs + 1) return true;
  if (services.replication.bucket_health) {
    for (std::size_t i = 0; i < services.replication.bucket_health->bucket_count(); ++i) {
      auto warm = services.replication.bucket_health->is_bucket_warm(i);
      // An error from the lookup does not count as a cold bucket.
      if (warm && !*warm) return true;
    }
  }
  if (services.lone_bucket_health) {
    auto out = services.lone_bucket_health->is_bucket_unhealthy(0);
    if (out && *out) return true;  // probed every cycle, so it is seen to come back
  }
  // Measured on the steady clock, so a wall clock change does not shift the idle probes.
  return !last_probe || clock.now_steady() - *last_probe >= kIdleProbeEvery;
}

asio::awaitable<void> probe_bucket_health(const storage::Bucket& bucket, const WorkerServices& services,
                                          std::size_t index) {
  // A lone bucket has no topology stamp (nothing may read one there): its format stamp is as cheap.
  auto read = bucket.storage->get_with_etag(services.replication.bucket_health ? storage::topology_stamp_key
                                                                               : format_stamp_key);
  // A bucket that answers slowly is waited for as long as its own calls are: past that
  // the storage gives the probe up itself, and counts it.
  const auto patience = storage::patience_of(*bucket.storage);
  const auto limit = patience > std::chrono::milliseconds::zero() ? patience + kProbeLimit : kProbeLimit;
  auto r = co_await storage::bucket_op_timeout(std::move(read), limit);
  co_await probe_failing_writes(bucket, services, index, limit);
  // Probed every second while down: one line per change of how it fails, slow reminders.
  auto& gate = *services.log_gate;
  const std::string key = "health probe " + bucket.identity;
  if (r) {
    if (services.replication.bucket_health && *r) fence_on_newer_topology(services, bucket, (*r)->first);
    platform::log_ended(gate, key, kTarget, "bucket health probe succeeds again", {{"bucket", bucket.identity}});
    co_return;
  }
  const bool given_up = storage::is_given_up_for_silence(r.error());
  if (given_up || storage::is_bucket_deadline(r.error())) {
    auto* health = health_of(services);
    if (health && !given_up) (void)health->record_bucket_outcome(index, storage::StorageErrorClass::Timeout);
    platform::log_lasting(gate, key, "deadline", log::Level::Warn, kTarget, "bucket health probe timed out",
                          {{"bucket", bucket.identity},
                           {"timeout_ms", static_cast<std::uint64_t>(given_up ? patience.count() : limit.count())}});
    co_return;
  }
  auto c = storage::classify_storage_error(r.error());
  if (answered_ok(c)) {
    platform::log_ended(gate, key, kTarget, "bucket health probe succeeds again", {{"bucket", bucket.identity}});
    co_return;
  }
  const std::string kind = storage::failure_kind(r.error());
  if (availability_failure(c))
    platform::log_lasting(gate, key, kind, log::Level::Warn, kTarget, "bucket health probe failed",
                          {{"bucket", bucket.identity}, {"error", r.error()}});
  else
    platform::log_lasting(gate, key, kind, log::Level::Error, kTarget,
                          "bucket health probe alarm (selection unchanged)",
                          {{"bucket", bucket.identity}, {"error", r.error()}});
}

asio::awaitable<void> bucket_supervisor(WorkerServices services, StopSignal stop, const platform::Clock& clock,
                                        std::function<void()> forget_empty_claim_sightings) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<std::chrono::steady_clock::time_point> last_probe;
  for (;;) {
    if (probe_due(services, last_probe, clock)) {
      const auto& buckets = services.replication.buckets->buckets();
      using Op = decltype(asio::co_spawn(ex, probe_bucket_health(buckets[0], services, 0), asio::deferred));
      std::vector<Op> probes;
      // Each deferred operation starts only once the group is awaited. Run together, the probes
      // share the same second instead of adding up bucket by bucket.
      for (std::size_t i = 0; i < buckets.size(); ++i)
        probes.push_back(asio::co_spawn(ex, probe_bucket_health(buckets[i], services, i), asio::deferred));
      auto group = asio::experimental::make_parallel_group(std::move(probes));
      (void)co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      // Taken after the probes end, so the idle minute counts from their finish.
      last_probe = clock.now_steady();
    }
    // Runs in every cycle, even when no probe was due.
    co_await bucket_selection_pass(services, forget_empty_claim_sightings);
    auto sleep = sleep_for(services.worker_interval);
    auto stopped = wait_stop(stop);
    // Index 1 is the stop signal. It is looked at only here, but one raised during the probes or
    // the pass is not lost, because the wait checks the current value first.
    auto outcome = co_await (std::move(sleep) || std::move(stopped));
    if (outcome.index() == 1) co_return;
  }
}

}  // namespace marlith::worker
