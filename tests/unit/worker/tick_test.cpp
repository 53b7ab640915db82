#include "worker/tick.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state.hpp"
#include "model/control_docs.hpp"
#include "model/layout.hpp"
#include "server/wiring.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"
#include "support/lazy_parts.hpp"

namespace marlith::worker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using storage::MemoryStorage;
using storage::StorageOp;
using testing::run_to_end;
using Step = WorkerLoop::Step;

// False when cut short.
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple hands back a cancelled wait as an error code where an exception would otherwise be
  // thrown, so the caller can tell it was cut short.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Waits until `done` holds (2 s at most: the jobs run on other threads), then a little more
// for the loop to see the job's end.
asio::awaitable<bool> settled(std::function<bool()> done) {
  // 400 rounds of 5 ms make up the 2 s. The condition is asked before each sleep, so one that
  // holds already costs only the final 20 ms.
  for (int i = 0; i < 400 && !done(); ++i) (void)co_await sleep_for(std::chrono::milliseconds(5));
  (void)co_await sleep_for(std::chrono::milliseconds(20));
  co_return done();
}

// What one node's neighbours saw.
struct Record {
  // Indexed by the Job value. The counters are atomic because jobs run on other threads than the
  // test.
  std::array<std::atomic<int>, kJobCount> started{};
  std::atomic<int> dirty_passes{0};
  // Stays behind dirty_passes when a pass is cut short; the tests read an interruption from that
  // gap.
  std::atomic<int> dirty_passes_finished{0};
  std::atomic<int> denylist_runs{0};
  std::atomic<int> flushes{0};
  std::atomic<int> stats_cleared{0};
  // Counts a job that was stopped as well as one that ran through.
  std::array<std::atomic<int>, kJobCount> ended{};
  int jobs(Job j) const { return started[static_cast<std::size_t>(j)].load(); }
};

// A node: its own state over shared buckets, a manual clock, a stop signal and
// neighbours that record what the loop asked of them.
struct Node {
  // Starts at 1'000'000 s, the base for the lease expiry times written by hand below.
  platform::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000))};
  std::shared_ptr<AppState> state;
  // The node's parts, made from the state on first use.
  NodeParts& parts() { return made_parts.of(state); }
  marlith::testing::LazyParts made_parts;
  // Shared with the recorder closures, so a job that is still running keeps the counters alive.
  std::shared_ptr<Record> rec = std::make_shared<Record>();
  // The first half sends the stop; the loop listens on the second.
  std::pair<StopSender, StopSignal> stop = platform::Watch<bool>::channel(false);
  // A job whose gate is set waits for it before it ends.
  std::array<std::shared_ptr<storage::Gate>, kJobCount> job_gates{};
  // Zero lets the pass return at once. Any other length is slept in real time and can be
  // interrupted.
  std::chrono::steady_clock::duration dirty_pass_length{};
  std::shared_ptr<RegistryGauges> gauges = std::make_shared<RegistryGauges>();
  std::shared_ptr<CounterFlushRequest> flush_request = std::make_shared<CounterFlushRequest>();

  explicit Node(std::vector<storage::StorageHandle> stores) {
    std::vector<storage::Bucket> buckets;
    for (std::size_t i = 0; i < stores.size(); ++i)
      buckets.push_back(
          storage::Bucket{.identity = stores.size() == 1 ? "" : std::string(1, char('a' + i)), .storage = stores[i]});
    state = default_app_state(std::make_shared<storage::BucketSet>(std::move(buckets)));
  }

  // Gates and pass length are copied here, so changing them on the node later does not reach a
  // loop that already exists.
  WorkerEnv env() {
    WorkerEnv e;
    // A pointer to the node's own clock: advancing it is seen by the loop, and the node has to
    // outlive the loop.
    e.clock = &clock;
    e.gauges = gauges;
    e.flush_request = flush_request;
    for (std::size_t i = 0; i < kJobCount; ++i) {
      e.jobs[i] = [rec = rec, gate = job_gates[i], i](JobRun run) -> asio::awaitable<void> {
        rec->started[i]++;
        // Reports an audit of 20 s, from which the loop works out when the next one is due.
        if (run.job == Job::Audit) run.audit_duration->store(20);
        // The outcome of the wait is ignored, so a job stopped at a closed gate still goes on to
        // count its end.
        if (gate) (void)co_await gate->wait();
        rec->ended[i]++;
      };
    }
    e.dirty_pass = [rec = rec, length = dirty_pass_length](
                       WorkerServices,
                       std::shared_ptr<const storage::BucketSelection>) -> asio::awaitable<Result<void>> {
      rec->dirty_passes++;
      if (length != std::chrono::steady_clock::duration{}) {
        bool slept = co_await sleep_for(length);
        // An interrupted pass also returns success, and only the finished count, which is skipped
        // here, shows that it was cut short.
        if (!slept) co_return Result<void>{};
      }
      rec->dirty_passes_finished++;
      co_return Result<void>{};
    };
    e.reconcile_denylist = [rec = rec](storage::StorageHandle) -> asio::awaitable<Result<void>> {
      rec->denylist_runs++;
      co_return Result<void>{};
    };
    e.counter_flush = [rec = rec, req = flush_request]() -> asio::awaitable<void> {
      // Takes the request back, so that one request does not force a flush on the ticks that
      // follow.
      req->flag.store(false);
      rec->flushes++;
      co_return;
    };
    e.clear_stats_cache = [rec = rec] { rec->stats_cleared++; };
    return e;
  }
  WorkerLoop loop() { return WorkerLoop(tick_services(*state, parts()), stop.second, env()); }
};

// A missing lease and one that cannot be parsed both come back as nothing.
std::optional<Lease> stored_lease(const MemoryStorage& s) {
  auto body = s.peek(kLeaseKey);
  if (!body) return std::nullopt;
  auto l = parse_lease(*body);
  if (!l) return std::nullopt;
  return *l;
}

TEST(WorkerTick, LeaderByLeaseOrWithoutOne) {
  {
    SCOPED_TRACE("a bucket that can hold a lease: leader by the lease");
    auto store = MemoryStorage::create();
    Node node({store});
    auto loop = node.loop();
    EXPECT_EQ(run_to_end(loop.tick()), Step::Continue);
    EXPECT_TRUE(loop.is_leader());
    ASSERT_TRUE(loop.primary_lease());
    // The stored document and the loop's own memory must name the same holder, or the node could
    // not recognise its lease at the next renewal.
    EXPECT_EQ(stored_lease(*store)->holder, loop.primary_lease()->holder);
    EXPECT_EQ(node.rec->dirty_passes, 1);
    EXPECT_EQ(node.rec->denylist_runs, 1);
    EXPECT_EQ(loop.denylist_generation(), 0u);
  }
  {
    SCOPED_TRACE("a bucket without conditional writes: leader without a lease");
    // A lease is won by a conditional write, which keeps two nodes from both taking it. Where the
    // store has none, the node leads without writing a lease at all.
    auto store = MemoryStorage::create({.conditional_writes = false});
    Node node({store});
    auto loop = node.loop();
    (void)run_to_end(loop.tick());
    EXPECT_TRUE(loop.is_leader());
    EXPECT_FALSE(loop.primary_lease());
    EXPECT_FALSE(store->peek(kLeaseKey));
    EXPECT_EQ(node.rec->dirty_passes, 1);
  }
}

TEST(WorkerTick, TwoNodesOnOneBucketOneLeads) {
  auto store = MemoryStorage::create();
  Node a({store});
  Node b({store});
  auto la = a.loop();
  auto lb = b.loop();
  run_to_end([&]() -> asio::awaitable<void> {
    // Node a ticks first and so takes the lease. The clocks stand still, so it does not lapse, and
    // a job that ran on the first tick is not due again, which is why three ticks give one audit.
    for (int i = 0; i < 3; ++i) {
      (void)co_await la.tick();
      (void)co_await lb.tick();
    }
  }());
  EXPECT_TRUE(la.is_leader());
  EXPECT_FALSE(lb.is_leader());
  // The dirty pass has no interval: the leader runs one on every tick.
  EXPECT_EQ(a.rec->dirty_passes, 3);
  EXPECT_EQ(b.rec->dirty_passes, 0);
  EXPECT_EQ(b.rec->denylist_runs, 0);
  EXPECT_EQ(a.rec->jobs(Job::Audit), 1);
  EXPECT_EQ(b.rec->jobs(Job::Audit), 0);
  EXPECT_EQ(b.rec->jobs(Job::CounterRollup), 0);
  // Jobs of every node run on the follower too.
  EXPECT_EQ(b.rec->jobs(Job::QuarantinePoll), 1);
}

TEST(WorkerTick, LongDirtyPassStopsWhenTheLeaseIsLost) {
  auto store = MemoryStorage::create();
  Node node({store});
  // A short lease brings the first renewal soon enough, in real time, to fall inside the dirty
  // pass.
  node.state->lease_ttl = 1s;
  node.dirty_pass_length = 10s;
  // The tick's own step reads first; the first renewal finds a successor's lease.
  store->inject({.match = {.ops = {StorageOp::GetWithEtag}},
                 .from_call = 2,
                 .action = storage::fault::Before{[](MemoryStorage& s) {
                   // Planted just before the second read is answered, so the renewal itself
                   // discovers it. It expires 1 s after the node's clock, which does not move, so
                   // it counts as held.
                   s.set(std::string(kLeaseKey),
                         encode_lease(Lease{.holder = "successor", .term = 2, .expires_at = 1'000'001}));
                 }}});
  auto loop = node.loop();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_to_end(loop.tick()), Step::Continue);
  // The pass would take 10 s, so returning within 2 s is possible only if the lost lease cancelled
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(loop.is_leader());
  EXPECT_EQ(node.rec->dirty_passes, 1);
  EXPECT_EQ(node.rec->dirty_passes_finished, 0);
  // The node that lost must not write over its successor's lease, nor release it on the way out.
  EXPECT_EQ(stored_lease(*store)->holder, "successor");
}

TEST(WorkerTick, LosingTheLeaseStopsRunningLeaderJobs) {
  auto store = MemoryStorage::create();
  Node node({store});
  // Both gates stay closed until the end of the test, so before that a job can end only by being
  // stopped.
  auto audit = std::make_shared<storage::Gate>();
  auto poll = std::make_shared<storage::Gate>();
  node.job_gates[static_cast<std::size_t>(Job::Audit)] = audit;
  node.job_gates[static_cast<std::size_t>(Job::QuarantinePoll)] = poll;
  auto loop = node.loop();
  run_to_end([&]() -> asio::awaitable<void> {
    (void)co_await loop.tick();
    EXPECT_TRUE(loop.is_leader());
    EXPECT_EQ(node.rec->jobs(Job::Audit), 1);
    // Expires at 1'000'030 with the clock at 1'000'000, so it is valid for this tick. The advance
    // of 31 s further down puts the clock one second past it.
    store->set(std::string(kLeaseKey), encode_lease(Lease{.holder = "successor", .term = 2, .expires_at = 1'000'030}));
    (void)co_await loop.tick();
    EXPECT_FALSE(loop.is_leader());
    // The audit ends on another thread, some time after the tick that stopped it, so its end is
    // waited for.
    std::function<bool()> audit_ended = [&] { return node.rec->ended[static_cast<std::size_t>(Job::Audit)] == 1; };
    (void)co_await settled(std::move(audit_ended));
    EXPECT_EQ(node.rec->ended[static_cast<std::size_t>(Job::Audit)], 1) << "the audit was stopped";
    // A closed gate proves that the audit was cancelled and did not simply run through.
    EXPECT_FALSE(audit->is_open());
    EXPECT_EQ(node.rec->ended[static_cast<std::size_t>(Job::QuarantinePoll)], 0) << "jobs of every node run on";
    // Leading again once the successor's lease lapses: the audit that was cut short
    // runs at once, not an interval later.
    node.clock.advance(31s);
    (void)co_await loop.tick();
    EXPECT_TRUE(loop.is_leader());
    std::function<bool()> audit_again = [&] { return node.rec->jobs(Job::Audit) == 2; };
    (void)co_await settled(std::move(audit_again));
    EXPECT_EQ(node.rec->jobs(Job::Audit), 2);
    // Lets the second audit and the poll, which has been waiting since the first tick, finish
    // before the test leaves.
    audit->open();
    poll->open();
  }());
}

TEST(WorkerTick, SelectionChangeReleasesLeasesAndRedoesGenerationWork) {
  auto a = MemoryStorage::create();
  auto b = MemoryStorage::create();
  Node node({a, b});
  auto loop = node.loop();
  std::string first_holder;
  run_to_end([&]() -> asio::awaitable<void> {
    (void)co_await loop.tick();
    first_holder = loop.primary_lease()->holder;
    // Besides the primary lease on the write bucket, the leader holds one for the other bucket.
    // The write bucket has no entry of its own here, and after the move the two change places.
    EXPECT_TRUE(loop.bucket_leases()[1]);
    EXPECT_FALSE(loop.bucket_leases()[0]);
    // Done between ticks, so the second tick finds the new selection as it starts.
    node.state->buckets->select_write_bucket(1);
    (void)co_await loop.tick();
  }());
  EXPECT_TRUE(loop.is_leader());
  ASSERT_TRUE(loop.primary_lease());
  // Leading the new bucket takes a fresh lease under a new holder name; the old one is not carried
  // over.
  EXPECT_NE(loop.primary_lease()->holder, first_holder);
  // Giving a lease back keeps the document and its holder and sets the expiry to 0, so another
  // node can take it without waiting for it to run out.
  EXPECT_EQ(stored_lease(*a)->holder, first_holder);
  EXPECT_EQ(stored_lease(*a)->expires_at, 0) << "the old primary lease was given back";
  EXPECT_EQ(stored_lease(*b)->holder, loop.primary_lease()->holder);
  EXPECT_TRUE(loop.bucket_leases()[0]);
  EXPECT_FALSE(loop.bucket_leases()[1]);
  EXPECT_EQ(node.rec->denylist_runs, 2) << "reconciled again for the new generation";
  // The clock did not move, so a second audit shows that the change of bucket made it due again.
  EXPECT_EQ(node.rec->jobs(Job::Audit), 2) << "the audit clock is cleared by the change";
  EXPECT_EQ(node.rec->jobs(Job::Reconcile), 2);
}

TEST(WorkerTick, SelectionChangeStopsTheDirtyPass) {
  auto a = MemoryStorage::create();
  auto b = MemoryStorage::create();
  Node node({a, b});
  node.dirty_pass_length = 10s;
  auto loop = node.loop();
  auto started = std::chrono::steady_clock::now();
  run_to_end([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The task runs on by itself after this statement, so it gets the state as a parameter, which
    // the coroutine keeps, and captures nothing.
    auto mover = [](std::shared_ptr<AppState> s) -> asio::awaitable<void> {
      (void)co_await sleep_for(50ms);
      s->buckets->select_write_bucket(1);
    };
    (void)platform::spawn(ex, mover(node.state), "mover");
    {
      auto step = co_await loop.tick();
      // A moved bucket ends the pass but not the loop; compare the stop signal, which makes the
      // tick return Step::Stop.
      EXPECT_EQ(step, Step::Continue);
    }
  }());
  // The move comes after 50 ms and the pass would last 10 s, so a tick of under a second must have
  // been cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(node.rec->dirty_passes_finished, 0);
}

// The bucket supervisor judges traffic by the loop's clock: a request a second ago by
// that clock keeps it probing every cycle, whatever the process clock says.
TEST(WorkerTick, TheSupervisorProbesByTheLoopsClock) {
  auto a = MemoryStorage::create();
  auto b = MemoryStorage::create();
  Node node({a, b});
  node.state->last_request_unix->store(static_cast<std::uint64_t>(node.clock.now_utc().seconds - 1));
  auto loop = node.loop();
  auto probes = [&] { return a->call_count({StorageOp::GetWithEtag}); };
  run_to_end([&]() -> asio::awaitable<void> {
    loop.start(co_await asio::this_coro::executor);
    // Idle by the process clock, the second probe would wait a minute.
    for (int i = 0; i < 100 && probes() < 2; ++i) (void)co_await sleep_for(50ms);
    node.stop.first.send(true);
    co_await loop.shutdown();
  }());
  EXPECT_GE(probes(), 2u);
}

TEST(WorkerTick, StopDuringTheDirtyPassEndsTheLoop) {
  auto store = MemoryStorage::create();
  Node node({store});
  node.dirty_pass_length = 10s;
  auto loop = node.loop();
  run_to_end([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto stopper = [](StopSender* tx) -> asio::awaitable<void> {
      (void)co_await sleep_for(50ms);
      tx->send(true);
    };
    (void)platform::spawn(ex, stopper(&node.stop.first), "stopper");
    auto step = co_await loop.tick();
    EXPECT_EQ(step, Step::Stop);
    // The tick only reports the stop. Releasing the lease is left to shutdown, so a caller has to
    // run it after Step::Stop.
    co_await loop.shutdown();
  }());
  EXPECT_EQ(node.rec->dirty_passes_finished, 0);
  EXPECT_EQ(stored_lease(*store)->expires_at, 0);
}

// A stop that came before the wake of an upload just acknowledged: the leader brings
// the views up to date before it lets the lease go; a follower leaves that to it.
TEST(WorkerTick, ShutdownRunsALastPassOnTheLeaderOnly) {
  auto store = MemoryStorage::create();
  Node a({store});
  Node b({store});
  auto la = a.loop();
  auto lb = b.loop();
  run_to_end([&]() -> asio::awaitable<void> {
    (void)co_await la.tick();
    (void)co_await lb.tick();
    // Both stops are sent before either shutdown and no tick follows, so the extra pass counted
    // below can only come from shutdown.
    a.stop.first.send(true);
    b.stop.first.send(true);
    // The follower goes first, while the leader still holds its lease, so it has no chance to take
    // over and run the pass itself.
    co_await lb.shutdown();
    co_await la.shutdown();
  }());
  EXPECT_EQ(a.rec->dirty_passes_finished, 2) << "the tick's pass and the last one";
  // Counts passes started, so the follower did not even begin one.
  EXPECT_EQ(b.rec->dirty_passes, 0);
  EXPECT_EQ(stored_lease(*store)->expires_at, 0) << "released after the last pass";
}

TEST(WorkerTick, JobsFollowTheirClocks) {
  auto store = MemoryStorage::create();
  Node node({store});
  node.state->quarantine_poll = 30s;
  auto loop = node.loop();
  auto counts = [&] {
    std::array<int, kJobCount> out{};
    for (std::size_t i = 0; i < kJobCount; ++i) out[i] = node.rec->started[i];
    return out;
  };
  using A = std::array<int, kJobCount>;
  // advisory, quarantine, malware, sweep, drain, reconcile, audit, roll-up, staging
  run_to_end([&]() -> asio::awaitable<void> {
    (void)co_await loop.tick();
    EXPECT_EQ(counts(), (A{1, 1, 0, 0, 0, 0, 1, 1, 1})) << "one bucket: no sweep, drain, reconcile; no probe";
    EXPECT_EQ(node.rec->flushes, 0) << "the flush has its own loop";
    (void)co_await loop.tick();
    EXPECT_EQ(counts(), (A{1, 1, 0, 0, 0, 0, 1, 1, 1}));
    node.clock.advance(30s);
    (void)co_await loop.tick();
    EXPECT_EQ(counts(), (A{1, 2, 0, 0, 0, 0, 1, 1, 1}));
    node.clock.advance(3600s);
    (void)co_await loop.tick();
    EXPECT_EQ(counts(), (A{1, 3, 0, 0, 0, 0, 1, 2, 2}));
    node.state->advisory_refresh_requested->store(true);
    (void)co_await loop.tick();
    EXPECT_EQ(counts(), (A{2, 3, 0, 0, 0, 0, 1, 2, 2}));
    EXPECT_FALSE(node.state->advisory_refresh_requested->load());
  }());
}

// The longer of two times counts, the configured interval or ten times the last audit, so that a
// slow audit does not fill most of the worker's time.
TEST(WorkerTick, AuditIntervalIsTenTimesItsLastDuration) {
  auto store = MemoryStorage::create();
  Node node({store});
  node.state->reconcile_interval = 100s;  // the audit job reports 20 s: next one 200 s later
  auto loop = node.loop();
  run_to_end([&]() -> asio::awaitable<void> {
    (void)co_await loop.tick();
    EXPECT_EQ(node.rec->jobs(Job::Audit), 1);
    // Past the configured 100 s but short of 10 x 20 s = 200 s, so no audit yet. The later 50 s
    // bring the total to exactly 200 s, and that is due.
    node.clock.advance(150s);
    (void)co_await loop.tick();
    EXPECT_EQ(node.rec->jobs(Job::Audit), 1);
    node.clock.advance(50s);
    (void)co_await loop.tick();
    EXPECT_EQ(node.rec->jobs(Job::Audit), 2);
  }());
}

TEST(WorkerTick, AuditAndReconcileWaitAnIntervalWithoutAuditOnBoot) {
  auto a = MemoryStorage::create();
  auto b = MemoryStorage::create();
  Node node({a, b});
  // Starts the clocks of these two jobs at the first tick as if they had just run. The sweep and
  // the drain are not affected and run at once.
  node.state->audit_on_boot = false;
  node.state->reconcile_interval = 100s;
  auto loop = node.loop();
  run_to_end([&]() -> asio::awaitable<void> {
    (void)co_await loop.tick();
    EXPECT_EQ(node.rec->jobs(Job::Audit), 0);
    EXPECT_EQ(node.rec->jobs(Job::Reconcile), 0);
    EXPECT_EQ(node.rec->jobs(Job::ReplicationSweep), 1);
    EXPECT_EQ(node.rec->jobs(Job::DestinationDrain), 1);
    // Exactly one interval: reaching it is enough. No audit has reported a duration yet, so the
    // configured 100 s applies.
    node.clock.advance(100s);
    (void)co_await loop.tick();
    EXPECT_EQ(node.rec->jobs(Job::Audit), 1);
    EXPECT_EQ(node.rec->jobs(Job::Reconcile), 1);
    EXPECT_EQ(node.rec->jobs(Job::DestinationDrain), 2) << "the drain runs every worker interval";
    (void)co_await loop.tick();
    // The clock has not moved since the last drain, so another tick alone does not start one.
    EXPECT_EQ(node.rec->jobs(Job::DestinationDrain), 2);
    // The same flag that the selection pass raises when it confirms a recovered bucket.
    node.state->repl_sweep_requested->store(true);
    (void)co_await loop.tick();
    EXPECT_EQ(node.rec->jobs(Job::ReplicationSweep), 2) << "a healed bucket forces a sweep";
  }());
}

TEST(WorkerTick, RunningJobIsNotStartedTwice) {
  auto store = MemoryStorage::create();
  Node node({store});
  node.state->quarantine_poll = 30s;
  auto quarantine = std::make_shared<storage::Gate>();
  auto advisory = std::make_shared<storage::Gate>();
  // The closed gates keep the first run of both jobs going across the next tick.
  node.job_gates[static_cast<std::size_t>(Job::QuarantinePoll)] = quarantine;
  node.job_gates[static_cast<std::size_t>(Job::AdvisoryRefresh)] = advisory;
  auto loop = node.loop();
  run_to_end([&]() -> asio::awaitable<void> {
    (void)co_await loop.tick();
    node.clock.advance(30s);
    // By now the poll is due by its clock and the refresh by request, while both earlier runs are
    // still in progress. Neither may start a second time, and the request has to stay up or it
    // would be lost.
    node.state->advisory_refresh_requested->store(true);
    (void)co_await loop.tick();
    EXPECT_EQ(node.rec->jobs(Job::QuarantinePoll), 1);
    EXPECT_EQ(node.rec->jobs(Job::AdvisoryRefresh), 1);
    EXPECT_TRUE(node.state->advisory_refresh_requested->load()) << "the request waits for the running refresh";
    quarantine->open();
    advisory->open();
    // The loop can start a job again only after it has seen the earlier run end, so both ends are
    // waited for before the next tick.
    std::function<bool()> both_ended = [&] {
      return node.rec->ended[static_cast<std::size_t>(Job::QuarantinePoll)] == 1 &&
             node.rec->ended[static_cast<std::size_t>(Job::AdvisoryRefresh)] == 1;
    };
    (void)co_await settled(std::move(both_ended));
    (void)co_await loop.tick();
    // The clock was not advanced again: the poll that fell due during the long run had stayed due.
    EXPECT_EQ(node.rec->jobs(Job::QuarantinePoll), 2) << "started on the first tick after it ended";
    EXPECT_EQ(node.rec->jobs(Job::AdvisoryRefresh), 2);
    EXPECT_FALSE(node.state->advisory_refresh_requested->load());
  }());
}

TEST(WorkerTick, FollowerAdoptsTheLeadersInventory) {
  auto store = MemoryStorage::create();
  Node leader({store});
  Node follower({store});
  auto ll = leader.loop();
  auto lf = follower.loop();
  // Written straight to the store, because the recording jobs do not produce an inventory.
  auto inventory = [&](std::string body) { store->set(std::string(kInventoryKey), std::move(body)); };
  auto gauges = [&] {
    auto& g = *follower.gauges;
    return std::array<std::uint64_t, 4>{g.projects, g.releases, g.files, g.bytes};
  };
  using G = std::array<std::uint64_t, 4>;
  run_to_end([&]() -> asio::awaitable<void> {
    (void)co_await ll.tick();
    // Placed after the leader's first tick, so the leader had nothing to read then; the last check
    // relies on this order.
    inventory(R"({"projects":1,"releases":2,"files":3,"bytes":4})");
    (void)co_await lf.tick();
    EXPECT_FALSE(lf.is_leader());
    EXPECT_EQ(gauges(), (G{1, 2, 3, 4}));
    EXPECT_TRUE(follower.gauges->has_inventory);
    inventory(R"({"projects":5,"releases":6,"files":7,"bytes":8})");
    // Only 4 s since the last read, so the new document is not fetched yet. One more second
    // reaches the 5 s spacing exactly.
    follower.clock.advance(4s);
    (void)co_await ll.tick();
    (void)co_await lf.tick();
    EXPECT_EQ(gauges(), (G{1, 2, 3, 4})) << "at most every 5 seconds";
    follower.clock.advance(1s);
    (void)co_await lf.tick();
    EXPECT_EQ(gauges(), (G{5, 6, 7, 8}));
    // This one is read on time but cannot be parsed, so the values of the last good document have
    // to stay in place.
    inventory("{not json");
    follower.clock.advance(5s);
    (void)co_await lf.tick();
    EXPECT_EQ(gauges(), (G{5, 6, 7, 8})) << "a bad document leaves the gauges";
  }());
  EXPECT_FALSE(leader.gauges->has_inventory) << "the leader read only on its first tick, before one existed";
}

TEST(WorkerTick, WaitEndsOnWakeOrStop) {
  auto store = MemoryStorage::create();
  Node node({store});
  auto loop = node.loop();
  run_to_end([&]() -> asio::awaitable<void> {
    (void)co_await loop.tick();
    // A wake given while the loop is busy is remembered once.
    node.state->worker_wake->notify_one();
    node.state->worker_wake->notify_one();
    auto started = std::chrono::steady_clock::now();
    {
      auto step = co_await loop.wait();
      EXPECT_EQ(step, Step::Continue);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
    started = std::chrono::steady_clock::now();
    {
      auto step = co_await loop.wait();
      EXPECT_EQ(step, Step::Continue);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms) << "two signals, one early tick";
    node.stop.first.send(true);
    {
      auto step = co_await loop.wait();
      EXPECT_EQ(step, Step::Stop);
    }
  }());
}

// The flush runs on its own clock: a dirty pass that never ends holds back no flush.
TEST(WorkerTick, FlushKeepsItsIntervalWhileTheTickIsBusy) {
  auto store = MemoryStorage::create();
  Node node({store});
  node.dirty_pass_length = 120s;
  run_to_end([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto task = platform::spawn(ex, worker_tick(tick_services(*node.state, node.parts()), node.stop.second, node.env()),
                                "worker");
    auto flushes_reach = [&](int n) { return settled([&, n] { return node.rec->flushes.load() >= n; }); };
    bool reached = co_await flushes_reach(1);
    EXPECT_TRUE(reached) << "a flush at start";
    reached = co_await settled([&] { return node.rec->dirty_passes.load() >= 1; });
    EXPECT_TRUE(reached) << "the pass under way";
    node.clock.advance(299s);
    (void)co_await sleep_for(300ms);
    EXPECT_EQ(node.rec->flushes, 1) << "not before the interval";
    for (int n = 2; n <= 4; ++n) {
      node.clock.advance(1s);
      reached = co_await flushes_reach(n);
      EXPECT_TRUE(reached) << "flush " << n << " while the pass runs";
      node.clock.advance(299s);
    }
    EXPECT_EQ(node.rec->dirty_passes_finished, 0);
    node.flush_request->flag.store(true);
    node.flush_request->notify.notify_one();
    reached = co_await flushes_reach(5);
    EXPECT_TRUE(reached) << "a flush request forces a flush";
    EXPECT_EQ(node.rec->dirty_passes_finished, 0);
    EXPECT_GE(node.rec->stats_cleared, 5);
    node.stop.first.send(true);
    auto ended = co_await task.join_for(5s);
    EXPECT_TRUE(ended);
  }());
  EXPECT_EQ(node.rec->flushes, 6) << "and the last one at the stop";
}

TEST(WorkerTick, StopReleasesTheLeaseAndFlushesOnce) {
  auto store = MemoryStorage::create();
  Node node({store});
  run_to_end([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Runs the whole worker, with its own ticks, waits and shutdown, where the other tests step
    // the loop by hand.
    auto task = platform::spawn(ex, worker_tick(tick_services(*node.state, node.parts()), node.stop.second, node.env()),
                                "worker");
    // An expiry above 0 tells a lease that is held from one that was given back, which keeps its
    // document with 0.
    std::function<bool()> leased = [&] { return stored_lease(*store) && stored_lease(*store)->expires_at > 0; };
    (void)co_await settled(std::move(leased));
    EXPECT_TRUE(stored_lease(*store));
    EXPECT_GT(stored_lease(*store)->expires_at, 0);
    node.stop.first.send(true);
    auto ended = co_await task.join_for(2s);
    EXPECT_TRUE(ended);
  }());
  ASSERT_TRUE(stored_lease(*store));
  EXPECT_EQ(stored_lease(*store)->expires_at, 0);
  // A lower bound, because the worker may get through more than one tick before the stop arrives.
  EXPECT_GE(node.rec->flushes, 2) << "the first tick's flush and the last one";
}

TEST(WorkerTick, ProbeNeedsBlockFeedAndProbeBase) {
  auto store = MemoryStorage::create();
  struct Case {
    bool block;
    std::optional<std::string> feed;
    std::chrono::seconds every;
    int probes;
  };
  // The first row meets all the conditions, and each of the others breaks one: gate off, no feed,
  // interval of 0, or a feed whose file name is not all.zip, from which no probe base is taken.
  const Case cases[] = {
      {true, "https://f.example/all.zip", 120s, 1},
      {false, "https://f.example/all.zip", 120s, 0},
      {true, std::nullopt, 120s, 0},
      {true, "https://f.example/all.zip", 0s, 0},
      {true, "https://f.example/feed.zip", 120s, 0},
  };
  for (const auto& c : cases) {
    Node node({store});
    node.state->malware_gate = c.block;
    node.state->advisory_feed = c.feed;
    node.state->malware_probe_interval = c.every;
    auto loop = node.loop();
    (void)run_to_end(loop.tick());
    EXPECT_EQ(node.rec->jobs(Job::MalwareProbe), c.probes);
  }
}

// The advisory pass is on with a feed or a gate, but not on a node whose feed is off
// without demand; there a snapshot relayed to it turns the pass on, as a feed would.
TEST(WorkerTick, AdvisoriesOnWithAFeedAGateOrARelayedSnapshot) {
  struct Case {
    const char* name;
    std::optional<std::string> feed;
    bool gate;
    bool await_relay;
    bool relayed;
    bool active;
  };
  const Case cases[] = {
      {"a feed", "https://f.example/all.zip", false, false, false, true},
      {"the gate", std::nullopt, true, false, false, true},
      {"neither", std::nullopt, false, false, false, false},
      {"off without demand", std::nullopt, true, true, false, false},
      {"off without demand, snapshot relayed", std::nullopt, true, true, true, true},
      {"off without demand, blocking off, snapshot relayed", std::nullopt, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node({MemoryStorage::create()});
    node.state->advisory_feed = c.feed;
    node.state->malware_gate = c.gate;
    node.state->advisories_await_relay = c.await_relay;
    WorkerEnv env = node.env();
    // Empty means that the job never ran, which is different from running with the pass switched
    // off.
    std::optional<bool> active;
    // Takes the place of the recorder that env put there and keeps the flag each run was given; a
    // later run overwrites it.
    env.jobs[static_cast<std::size_t>(Job::AdvisoryRefresh)] = [&active](JobRun run) -> asio::awaitable<void> {
      active = run.advisory_flag;
      co_return;
    };
    // Built by hand because node.loop() would call env again and lose the replaced job.
    WorkerLoop loop(tick_services(*node.state, node.parts()), node.stop.second, std::move(env));
    (void)run_to_end(loop.tick());
    // The relay lands after the worker started, and asks for a pass.
    if (c.relayed) {
      // The clock does not move between the two ticks, so the refresh runs again only because of
      // the request. Its flag must reflect the relay, although the loop was built before the
      // snapshot came.
      node.state->advisory_relayed->store(true);
      node.state->advisory_refresh_requested->store(true);
      (void)run_to_end(loop.tick());
    }
    // Compared as an optional, so a row whose job never ran fails even where false is expected.
    EXPECT_EQ(active, std::optional<bool>(c.active));
  }
}

}  // namespace
}  // namespace marlith::worker
