// tick.hpp: the worker loop every `serve` node runs beside its HTTP server:
// it follows the write selection, takes or follows the leader lease, adopts
// the leader's inventory, starts the periodic jobs and, on the leader, runs the
// dirty-marker pass. Beside it, from start() to the stop, the counter flush runs
// on its own interval (or at once when asked), whatever the ticks are doing.
//
// Loop states: running (tick, then wait) -> stopping (releases, last flush,
// supervisor aborted) -> ended. The stop signal is looked at only during the
// leader's dirty-marker pass and the wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/async_primitives.hpp"
#include "platform/time.hpp"
#include "storage/buckets.hpp"
#include "worker/inventory.hpp"
#include "worker/jobs.hpp"
#include "worker/lease.hpp"
#include "worker/services.hpp"

namespace marlith::worker {

// Raised once by `serve` at shutdown (send(true)); a closed sender counts as raised.
using StopSignal = platform::Watch<bool>::Receiver;
using StopSender = platform::Watch<bool>::Sender;

// Ends once the stop signal is raised.
boost::asio::awaitable<void> wait_stop(StopSignal stop);

// Ends once the write selection's generation differs from `generation`,
// looking every 100 ms.
boost::asio::awaitable<void> wait_selection_change(const storage::BucketSet& buckets, std::uint64_t generation);

// The counter store's flush request: set when its buffer fills, with a
// notification that wakes the flush loop.
struct CounterFlushRequest {
  std::atomic<bool> flag{false};
  platform::Notify notify;
};

// The metrics registry's inventory gauges.
using RegistryGauges = marlith::RegistryGauges;

using DirtyPass = std::function<boost::asio::awaitable<Result<void>>(WorkerServices,
                                                                     std::shared_ptr<const storage::BucketSelection>)>;
using DenylistReconcile = std::function<boost::asio::awaitable<Result<void>>(storage::StorageHandle)>;
using CounterFlush = std::function<boost::asio::awaitable<void>()>;

// What the loop calls of its neighbours, and its clock. The defaults are the
// dirty-marker pass and the clearing of the node's statistics cache (the loop's
// views'); the denylist reconcile and the counter flush do nothing unless given
// (`serve` gives both).
struct WorkerEnv {
  const platform::Clock* clock = &platform::real_clock();
  std::chrono::seconds counters_flush_interval{300};
  std::chrono::seconds counters_rollup_interval{3600};
  std::shared_ptr<CounterFlushRequest> flush_request = std::make_shared<CounterFlushRequest>();
  std::shared_ptr<RegistryGauges> gauges = std::make_shared<RegistryGauges>();
  JobTable jobs;  // every row must be set: `serve` passes its full table
  DirtyPass dirty_pass;
  DenylistReconcile reconcile_denylist;
  CounterFlush counter_flush;
  std::function<void()> clear_stats_cache;
  // The audit's empty-claim sightings, forgotten when the write bucket moves; none: the
  // node keeps none.
  std::function<void()> forget_empty_claim_sightings;

  // Fills every empty neighbour but the statistics cache's with its default.
  WorkerEnv with_defaults() &&;
};

// What the loop reads of its node beside its passes' services; wired once, by `serve`.
struct TickServices {
  WorkerServices worker;
  std::chrono::seconds lease_ttl{30};
  std::chrono::seconds reconcile_interval{86400};
  std::chrono::seconds quarantine_poll{30};
  std::chrono::seconds repl_sweep_interval{300};
  std::chrono::seconds malware_probe_interval{0};
  bool audit_on_boot = true;
  std::optional<std::string> advisory_feed;
  bool malware_gate = false;
  // The advisories stay off until a snapshot is relayed here (`advisory_relayed`).
  bool advisories_await_relay = false;
  std::shared_ptr<std::atomic<bool>> advisory_relayed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> advisory_refresh_requested = std::make_shared<std::atomic<bool>>(false);
};

// The loop's own state and steps; worker_tick drives it, tests step it.
class WorkerLoop {
 public:
  enum class Step { Continue, Stop };

  WorkerLoop(TickServices services, StopSignal stop, WorkerEnv env);

  // Start of the loop: spawns the counter flush loop, and the bucket supervisor with
  // two or more buckets.
  void start(const boost::asio::any_io_executor& ex);
  // One tick: selection, leases, inventory, jobs and, on the leader, its own work.
  [[nodiscard]] boost::asio::awaitable<Step> tick();
  // The wait between ticks: sleep, wake or stop.
  [[nodiscard]] boost::asio::awaitable<Step> wait();
  // On the leader, one last bounded dirty-marker pass; then releases the leases,
  // lets a flush under way end, flushes once more, aborts the supervisor.
  boost::asio::awaitable<void> shutdown();

  bool is_leader() const { return is_leader_; }
  const std::optional<LeaseHandle>& primary_lease() const { return primary_lease_; }
  const std::vector<std::optional<LeaseHandle>>& bucket_leases() const { return bucket_leases_; }
  std::optional<std::uint64_t> denylist_generation() const { return denylist_generation_; }

 private:
  using Instant = std::chrono::steady_clock::time_point;
  using JobClock = std::optional<Instant>;

  bool due(const JobClock& clock, std::chrono::steady_clock::duration interval) const;
  // The schedule of one job: starts it when due or forced and not in flight.
  void schedule(Job job, JobClock& clock, std::chrono::steady_clock::duration interval,
                std::atomic<bool>* force = nullptr);
  JobRun job_run(Job job) const;
  boost::asio::awaitable<void> adopt_inventory();
  // The leader's work: denylist reconcile, leader jobs, dirty-marker pass; sets
  // leader_step_.
  boost::asio::awaitable<void> leader_steps();
  void abort_leader_jobs();
  bool leader_jobs_running() const;
  boost::asio::awaitable<void> last_pass();
  // The worker's services with the lease's deadline, for the dirty pass: its rebuilds
  // outlive a dropped pass and must stop writing when the lease is gone.
  WorkerServices fenced_services() const;

  TickServices services_;
  StopSignal stop_;
  WorkerEnv env_;
  boost::asio::any_io_executor ex_;
  std::optional<platform::JoinHandle<void>> supervisor_;
  std::optional<platform::JoinHandle<void>> flusher_;
  std::optional<std::uint64_t> seen_generation_;
  std::shared_ptr<const storage::BucketSelection> selection_;
  std::optional<LeaseHandle> primary_lease_;
  std::vector<std::optional<LeaseHandle>> bucket_leases_;
  std::shared_ptr<DenylistFlags> denylist_flags_;
  std::optional<std::uint64_t> denylist_generation_;
  bool is_leader_ = false;
  std::shared_ptr<std::atomic<std::uint64_t>> audit_duration_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  JobClock audit_clock_, inventory_clock_, rollup_clock_, drain_clock_, sweep_clock_, advisory_clock_,
      quarantine_clock_, malware_clock_, reconcile_clock_, staging_clock_;
  std::array<std::shared_ptr<std::atomic<bool>>, kJobCount> in_flight_;
  std::shared_ptr<advisories::FeedMemo> feed_memo_ = std::make_shared<advisories::FeedMemo>();
  std::shared_ptr<advisories::ProbeMemo> probe_memo_ = std::make_shared<advisories::ProbeMemo>();
  bool advisory_flag_ = false;
  bool probe_enabled_ = false;
  bool drain_due_ = false;
  Step leader_step_ = Step::Continue;
  // Leader-only jobs of the current leadership, aborted when it ends.
  std::vector<platform::JoinHandle<void>> leader_jobs_;
};

// The loop, from start to shutdown; never fails. Spawned once by `serve`.
boost::asio::awaitable<void> worker_tick(TickServices services, StopSignal stop, WorkerEnv env = {});

}  // namespace marlith::worker
