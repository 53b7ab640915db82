// tick.cpp: the worker loop's ticks, its wait and its shutdown.
#include "worker/tick.hpp"

#include "worker/view_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

#include "advisories/probe.hpp"
#include "model/layout.hpp"
#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/repeat_gate.hpp"
#include "storage/error_class.hpp"
#include "worker/dirty_pass.hpp"
#include "worker/supervisor.hpp"

namespace marlith::worker {

namespace asio = boost::asio;
namespace log = platform::log;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "marlith::worker";
constexpr auto kSelectionPoll = std::chrono::milliseconds(100);
constexpr auto kFollowerInventoryEvery = std::chrono::seconds(5);
// Staging leftovers are a day old before they go: looking hourly is plenty.
constexpr auto kStagingSweepEvery = std::chrono::hours(1);
constexpr auto kLastFlushLimit = std::chrono::seconds(2);
// How often the flush loop reads its clock: a clock moved by a test is seen this soon.
constexpr auto kFlushPoll = std::chrono::milliseconds(250);
// Within the time serve gives the worker to stop, beside the flush and the releases.
constexpr auto kLastPassLimit = std::chrono::seconds(2);

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> notified(std::shared_ptr<platform::Notify> notify) { (void)co_await notify->notified(); }

asio::awaitable<void> flush_requested(std::shared_ptr<CounterFlushRequest> request) {
  (void)co_await request->notify.notified();
}

asio::awaitable<Result<void>> no_denylist_reconcile(storage::StorageHandle) { co_return Result<void>{}; }

asio::awaitable<void> no_counter_flush() { co_return; }

// What the flush loop uses, its own copies: it may outlive the loop's frame by a moment.
struct FlushParts {
  const platform::Clock* clock;
  std::chrono::steady_clock::duration interval;
  std::shared_ptr<CounterFlushRequest> request;
  CounterFlush flush;
  std::function<void()> clear_stats_cache;
  std::shared_ptr<const storage::BucketSet> buckets;
};

asio::awaitable<void> counter_flush_loop(FlushParts parts, StopSignal stop) {
  std::optional<std::chrono::steady_clock::time_point> last;
  for (;;) {
    if (stop.get()) co_return;
    const auto now = parts.clock->now_steady();
    if (parts.request->flag.load() || !last || now - *last >= parts.interval) {
      // Timed from the start of the last flush, so a slow flush does not stretch the interval.
      last = now;
      auto flush = parts.flush();
      auto moved = wait_selection_change(*parts.buckets, parts.buckets->write_selection()->generation);
      (void)co_await (std::move(flush) || std::move(moved));
      parts.clear_stats_cache();
      continue;
    }
    auto sleep = sleep_for(kFlushPoll);
    auto asked = flush_requested(parts.request);
    auto stopped = wait_stop(stop);
    auto outcome = co_await (std::move(sleep) || std::move(asked) || std::move(stopped));
    if (outcome.index() == 2) co_return;
  }
}

}  // namespace

asio::awaitable<void> wait_stop(StopSignal stop) {
  while (!stop.get()) {
    // An error is a sender gone (a stop) or this wait cancelled by its race.
    auto changed = co_await stop.changed();
    if (!changed) break;
  }
}

asio::awaitable<void> wait_selection_change(const storage::BucketSet& buckets, std::uint64_t generation) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kSelectionPoll);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Cancelled by the race it is part of: end quietly, the winner decides.
      co_return;
    }
    if (buckets.write_selection()->generation != generation) co_return;
  }
}

WorkerEnv WorkerEnv::with_defaults() && {
  if (!dirty_pass) dirty_pass = process_dirty_markers;
  if (!reconcile_denylist) reconcile_denylist = no_denylist_reconcile;
  if (!counter_flush) counter_flush = no_counter_flush;
  if (!flush_request) flush_request = std::make_shared<CounterFlushRequest>();
  if (!gauges) gauges = std::make_shared<RegistryGauges>();
  return std::move(*this);
}

WorkerLoop::WorkerLoop(TickServices services, StopSignal stop, WorkerEnv env)
    : services_(std::move(services)), stop_(std::move(stop)), env_(std::move(env).with_defaults()) {
  if (!env_.clear_stats_cache)
    env_.clear_stats_cache = [views = services_.worker.views] {
      if (views) clear_stats_cache(*views);
    };
  const std::size_t n = services_.worker.replication.buckets->buckets().size();
  bucket_leases_.resize(n);
  denylist_flags_ = std::make_shared<DenylistFlags>(n);
  for (auto& flag : in_flight_) flag = std::make_shared<std::atomic<bool>>(false);
  if (!services_.audit_on_boot) {
    audit_clock_ = env_.clock->now_steady();
    reconcile_clock_ = audit_clock_;
  }
  advisory_flag_ = services_.advisory_feed.has_value() || (services_.malware_gate && !services_.advisories_await_relay);
  probe_enabled_ = services_.malware_gate && services_.malware_probe_interval.count() != 0 && services_.advisory_feed &&
                   advisories::probe_base_url(*services_.advisory_feed).has_value();
}

void WorkerLoop::start(const asio::any_io_executor& ex) {
  ex_ = ex;
  // Beside the ticks, not in them: a long dirty pass or a lease wait must not hold
  // back the counts a kill would lose.
  flusher_ = platform::spawn(ex,
                             counter_flush_loop(FlushParts{.clock = env_.clock,
                                                           .interval = env_.counters_flush_interval,
                                                           .request = env_.flush_request,
                                                           .flush = env_.counter_flush,
                                                           .clear_stats_cache = env_.clear_stats_cache,
                                                           .buckets = services_.worker.replication.buckets},
                                                stop_),
                             "counter_flush_loop");
  if (services_.worker.replication.buckets->buckets().size() >= 2 || services_.worker.lone_bucket_health)
    supervisor_ =
        platform::spawn(ex, bucket_supervisor(services_.worker, stop_, *env_.clock, env_.forget_empty_claim_sightings),
                        "bucket_supervisor");
}

bool WorkerLoop::due(const JobClock& clock, std::chrono::steady_clock::duration interval) const {
  if (!clock) return true;
  auto now = env_.clock->now_steady();
  auto elapsed = now > *clock ? now - *clock : std::chrono::steady_clock::duration::zero();
  return elapsed >= interval;
}

JobRun WorkerLoop::job_run(Job job) const {
  JobRun run;
  run.job = job;
  run.selection = selection_;
  run.is_leader = is_leader_;
  // A relayed snapshot turns the advisories on here as a configured feed would.
  run.advisory_flag = advisory_flag_ || services_.advisory_relayed->load(std::memory_order_acquire);
  run.advisory_feed = services_.advisory_feed;
  run.feed_memo = feed_memo_;
  run.probe_memo = probe_memo_;
  run.audit_duration = audit_duration_;
  if (job == Job::DestinationDrain) run.bucket_leases = bucket_leases_;
  run.denylist_flags = denylist_flags_;
  run.gauges = env_.gauges;
  if (primary_lease_) run.lease_held_until = primary_lease_->held_until;
  return run;
}

void WorkerLoop::schedule(Job job, JobClock& clock, std::chrono::steady_clock::duration interval,
                          std::atomic<bool>* force) {
  bool forced = force && force->load(std::memory_order_acquire);
  if (!forced && !due(clock, interval)) return;
  auto& flag = in_flight_[static_cast<std::size_t>(job)];
  // Still running from last time: tried again next tick, its clock untouched.
  if (flag->exchange(true, std::memory_order_acq_rel)) return;
  clock = env_.clock->now_steady();
  if (force) force->store(false, std::memory_order_release);
  JobRun run = job_run(job);
  run.in_flight = InFlight(flag);
  auto handle = spawn_job(ex_, env_.jobs[static_cast<std::size_t>(job)], std::move(run));
  if (job == Job::Audit || job == Job::CounterRollup || job == Job::StagingSweep) {
    std::erase_if(leader_jobs_, [](const auto& j) { return j.is_finished(); });
    leader_jobs_.push_back(std::move(handle));
  }
}

void WorkerLoop::abort_leader_jobs() {
  // A leader job dropped before it finished runs again at once when this node
  // leads again; left on its clock, an audit cut short by one slow renewal
  // would wait a whole interval (a day by default) to repair anything.
  const std::pair<Job, JobClock*> clocks[] = {
      {Job::Audit, &audit_clock_}, {Job::CounterRollup, &rollup_clock_}, {Job::StagingSweep, &staging_clock_}};
  for (auto [job, clock] : clocks)
    if (in_flight_[static_cast<std::size_t>(job)]->load(std::memory_order_acquire)) clock->reset();
  for (auto& job : leader_jobs_)
    if (!job.is_finished()) job.abort();
  leader_jobs_.clear();
}

bool WorkerLoop::leader_jobs_running() const {
  return std::any_of(leader_jobs_.begin(), leader_jobs_.end(), [](const auto& j) { return !j.is_finished(); });
}

asio::awaitable<void> WorkerLoop::adopt_inventory() {
  const bool first = !inventory_clock_;
  if (!first && (is_leader_ || !due(inventory_clock_, kFollowerInventoryEvery))) co_return;
  inventory_clock_ = env_.clock->now_steady();
  auto storage = selection_->storage;
  auto read = storage->get(kInventoryKey);
  auto moved = wait_selection_change(*services_.worker.replication.buckets, selection_->generation);
  auto outcome = co_await (std::move(read) || std::move(moved));
  if (outcome.index() != 0) co_return;
  auto& body = std::get<0>(outcome);
  if (!body) co_return;
  auto inventory = parse_inventory(*body);
  if (!inventory) co_return;
  env_.gauges->projects.store(inventory->projects);
  env_.gauges->releases.store(inventory->releases);
  env_.gauges->files.store(inventory->files);
  env_.gauges->bytes.store(inventory->bytes);
  env_.gauges->has_inventory.store(true);
}

asio::awaitable<void> WorkerLoop::leader_steps() {
  const auto generation = selection_->generation;
  // A failure below names the bucket it met, so that a bucket that is down reads as one.
  auto selected_identity = [this] {
    const auto& list = services_.worker.replication.buckets->buckets();
    return selection_->index < list.size() ? list[selection_->index].identity : std::string();
  };
  // Logged with the dirty pass's outcome: a bucket that is down fails both, in one line.
  std::optional<Error> denylist_failed;
  if (denylist_generation_ != generation) {
    auto reconcile = env_.reconcile_denylist(selection_->storage);
    auto done = co_await std::move(reconcile);
    if (done) {
      denylist_generation_ = generation;
      (*denylist_flags_)[selection_->index].store(true);
    } else {
      denylist_failed = std::move(done.error());
    }
  }
  auto audit_every = std::max<std::chrono::steady_clock::duration>(services_.reconcile_interval,
                                                                   std::chrono::seconds(10 * audit_duration_->load()));
  schedule(Job::Audit, audit_clock_, audit_every);
  schedule(Job::CounterRollup, rollup_clock_, env_.counters_rollup_interval);
  schedule(Job::StagingSweep, staging_clock_, kStagingSweepEvery);

  auto pass = env_.dirty_pass(fenced_services(), selection_);
  auto moved = wait_selection_change(*services_.worker.replication.buckets, generation);
  auto stopped = wait_stop(stop_);
  auto outcome = co_await (std::move(pass) || std::move(moved) || std::move(stopped));
  const bool pass_failed = outcome.index() == 0 && !std::get<0>(outcome);
  // A bucket that is down fails every tick alike: one line per change, slow reminders.
  auto& gate = *services_.worker.log_gate;
  const std::string key = "worker tick " + selected_identity();
  if (pass_failed || denylist_failed) {
    const std::string state =
        fmt::format("{}/{}", pass_failed ? storage::failure_kind(std::get<0>(outcome).error()) : "ok",
                    denylist_failed ? storage::failure_kind(*denylist_failed) : "ok");
    if (pass_failed && denylist_failed) {
      platform::log_lasting(gate, key, state, log::Level::Error, kTarget, "worker tick failed",
                            {{"bucket", selected_identity()},
                             {"error", std::get<0>(outcome).error()},
                             {"denylist_error", *denylist_failed}});
    } else if (pass_failed) {
      platform::log_lasting(gate, key, state, log::Level::Error, kTarget, "worker tick failed",
                            {{"bucket", selected_identity()}, {"error", std::get<0>(outcome).error()}});
    } else {
      platform::log_lasting(gate, key, state, log::Level::Error, kTarget,
                            "worker: denylist reconcile failed; will retry next tick",
                            {{"bucket", selected_identity()}, {"error", *denylist_failed}});
    }
  } else if (outcome.index() == 0) {
    platform::log_ended(gate, key, kTarget, "worker tick succeeds again", {{"bucket", selected_identity()}});
  }
  if (outcome.index() == 2) leader_step_ = Step::Stop;
}

asio::awaitable<WorkerLoop::Step> WorkerLoop::tick() {
  ex_ = co_await asio::this_coro::executor;
  const auto& buckets = services_.worker.replication.buckets->buckets();
  const bool several = buckets.size() >= 2;

  // The drain clock: it advances even while the previous drain still runs.
  drain_due_ = several && due(drain_clock_, services_.worker.worker_interval);
  if (drain_due_) drain_clock_ = env_.clock->now_steady();

  // The selection this tick works with to its end.
  selection_ = services_.worker.replication.buckets->write_selection();

  // A new selection: give back the old leases, make handles for the new one.
  if (seen_generation_ != selection_->generation) {
    if (seen_generation_) {
      audit_clock_.reset();
      reconcile_clock_.reset();
      inventory_clock_.reset();
    }
    if (primary_lease_) {
      (void)platform::spawn(ex_, lease_release_task(std::move(*primary_lease_)), "lease_release_task_a");
      primary_lease_.reset();
    }
    for (auto& slot : bucket_leases_) {
      if (!slot) continue;
      (void)platform::spawn(ex_, lease_release_task(std::move(*slot)), "lease_release_task_b");
      slot.reset();
    }
    seen_generation_ = selection_->generation;
    if (selection_->storage->supports_shared_lease())
      primary_lease_ = new_lease_handle(selection_->storage, services_.lease_ttl, selection_->generation, *env_.clock);
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      if (i == selection_->index || !buckets[i].storage->supports_shared_lease()) continue;
      bucket_leases_[i] =
          new_lease_handle(buckets[i].storage, services_.lease_ttl, selection_->generation, *env_.clock);
    }
  }

  // Take or renew the leader lease; a node that lost it drops its leader jobs.
  const bool was_leader = is_leader_;
  // No co_await inside a condition: g++ 12 miscompiles some of those.
  bool leading = true;
  if (primary_lease_) leading = co_await acquire_lease(services_.worker, *primary_lease_, selection_->index);
  is_leader_ = leading;
  if (!is_leader_ && (was_leader || !leader_jobs_.empty())) abort_leader_jobs();

  // The leader's inventory for the gauges.
  co_await adopt_inventory();

  // Jobs on every node.
  schedule(Job::AdvisoryRefresh, advisory_clock_, services_.reconcile_interval,
           services_.advisory_refresh_requested.get());
  schedule(Job::QuarantinePoll, quarantine_clock_, services_.quarantine_poll);
  if (probe_enabled_) schedule(Job::MalwareProbe, malware_clock_, services_.malware_probe_interval);
  if (several) {
    schedule(Job::ReplicationSweep, sweep_clock_, services_.repl_sweep_interval,
             services_.worker.repl_sweep_requested.get());
    if (drain_due_) {
      // The drain's interval runs through the drain clock set at the top of the tick.
      JobClock always_due;
      schedule(Job::DestinationDrain, always_due, std::chrono::steady_clock::duration::zero());
    }
    schedule(Job::Reconcile, reconcile_clock_, services_.reconcile_interval);
  }

  // A follower is done.
  if (!is_leader_) co_return Step::Continue;

  // The leader's work, fenced: it stops the moment a renewal loses the lease.
  leader_step_ = Step::Continue;
  if (!primary_lease_) {
    co_await leader_steps();
    co_return leader_step_;
  }
  auto work = leader_steps();
  bool finished = co_await while_leading(services_.worker, *primary_lease_, selection_->index, std::move(work));
  if (!finished) {
    is_leader_ = false;
    abort_leader_jobs();
    co_return Step::Continue;
  }
  co_return leader_step_;
}

asio::awaitable<WorkerLoop::Step> WorkerLoop::wait() {
  auto sleep = sleep_for(services_.worker.worker_interval);
  auto woken = notified(services_.worker.worker_wake);
  auto stopped = wait_stop(stop_);
  if (is_leader_ && primary_lease_ && leader_jobs_running()) {
    // Leader jobs run on between ticks: keep the lease renewed under them.
    auto keeper = hold_lease(services_.worker, *primary_lease_, selection_->index);
    auto outcome = co_await (std::move(sleep) || std::move(woken) || std::move(stopped) || std::move(keeper));
    if (outcome.index() == 2) co_return Step::Stop;
    if (outcome.index() == 3) {
      is_leader_ = false;
      abort_leader_jobs();
    }
    co_return Step::Continue;
  }
  auto outcome = co_await (std::move(sleep) || std::move(woken) || std::move(stopped));
  co_return outcome.index() == 2 ? Step::Stop : Step::Continue;
}

WorkerServices WorkerLoop::fenced_services() const {
  WorkerServices fenced = services_.worker;
  if (primary_lease_) fenced.leader_until = primary_lease_->held_until;
  return fenced;
}

asio::awaitable<void> WorkerLoop::last_pass() {
  auto pass = env_.dirty_pass(fenced_services(), selection_);
  auto r = co_await std::move(pass);
  if (!r) log::error(kTarget, "worker: last pass before shutdown failed", {{"error", r.error()}});
}

asio::awaitable<void> WorkerLoop::shutdown() {
  // A stop that cut the tick's pass short, or came before the wake of an upload just
  // acknowledged, leaves views behind their markers: the leader brings them up to date
  // before it lets the lease go, so a single node does not serve them stale until its
  // next start. Past the bound the markers stay for the next leader.
  if (is_leader_ && selection_ &&
      selection_->generation == services_.worker.replication.buckets->write_selection()->generation) {
    if (primary_lease_) {
      auto fenced = while_leading(services_.worker, *primary_lease_, selection_->index, last_pass());
      (void)co_await platform::with_timeout(std::move(fenced), kLastPassLimit);
    } else {
      auto pass = last_pass();
      (void)co_await platform::with_timeout(std::move(pass), kLastPassLimit);
    }
  }
  selection_.reset();
  if (primary_lease_) {
    auto release = release_lease(std::move(*primary_lease_));
    co_await std::move(release);
    primary_lease_.reset();
  }
  for (auto& slot : bucket_leases_) {
    if (!slot) continue;
    auto release = release_lease(std::move(*slot));
    co_await std::move(release);
    slot.reset();
  }
  // A flush under way ends first: two at once would both take the buffer's checks.
  if (flusher_) {
    auto ended = co_await flusher_->join_for(kLastFlushLimit);
    if (!ended) {
      flusher_->abort();
      (void)co_await flusher_->join();
    }
    flusher_.reset();
  }
  auto flush = env_.counter_flush();
  (void)co_await platform::with_timeout(std::move(flush), kLastFlushLimit);
  if (supervisor_) {
    supervisor_->abort();
    (void)co_await supervisor_->join();
    supervisor_.reset();
  }
}

asio::awaitable<void> worker_tick(TickServices services, StopSignal stop, WorkerEnv env) {
  WorkerLoop loop(std::move(services), std::move(stop), std::move(env));
  auto ex = co_await asio::this_coro::executor;
  loop.start(ex);
  for (;;) {
    auto ticked = co_await loop.tick();
    if (ticked == WorkerLoop::Step::Stop) break;
    auto waited = co_await loop.wait();
    if (waited == WorkerLoop::Step::Stop) break;
  }
  co_await loop.shutdown();
}

}  // namespace marlith::worker
