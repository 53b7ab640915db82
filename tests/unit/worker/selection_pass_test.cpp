/*
 * Drives the bucket selection pass, the health probes and their supervisor over in-memory buckets,
 * and checks which bucket is written and read, when writes are fenced and what is logged. A test
 * calls make, feeds outcomes into the health table, then runs passes or probes that read and
 * update the same table. A pass takes its selection before it verifies a recovered bucket, so such
 * a bucket becomes the write bucket one pass after its stamp was accepted. A doubtful stamp raises
 * the write fence, while a bucket that cannot be read is merely kept out of the selection.
 */
#include "worker/selection_pass.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <functional>
#include <mutex>

#include "app/app_state.hpp"
#include "model/digests.hpp"
#include "model/format.hpp"
#include "model/layout.hpp"
#include "model/sidecar.hpp"
#include "records/format_check.hpp"
#include "platform/log.hpp"
#include "support/run.hpp"
#include "support/memory_storage.hpp"
#include "storage/observed_storage.hpp"
#include "storage/topology_cas.hpp"
#include "worker/dirty_pass.hpp"
#include "worker/supervisor.hpp"
#include "worker/view_state.hpp"
#include "server/wiring.hpp"
#include "support/lazy_parts.hpp"

namespace marlith::worker {
namespace {

namespace asio = boost::asio;
namespace log = platform::log;
using namespace std::chrono_literals;
using storage::MemoryStorage;
using storage::StorageErrorClass;
using storage::StorageOp;
using testing::run_to_end;

// Buckets "a", "b", "c"... on memory, a health table with no hold-down, a
// verified topology generation of 2, and the log captured.
class Buckets : public ::testing::Test {
 public:
  // `observed`: each bucket behind the observing wrapper, as a served bucket is.
  void make(std::size_t n, std::uint32_t leave_threshold = 1, bool observed = false) {
    // The leave threshold is how many failures make a bucket unhealthy: at 1 a single time-out is
    // enough, at 3 it takes three. The clock is manual, so time in the table moves only when a
    // test advances it.
    auto h = storage::new_bucket_health(n, 0s, leave_threshold, clock);
    ASSERT_TRUE(h);
    health = *h;
    std::vector<storage::Bucket> list;
    for (std::size_t i = 0; i < n; ++i) {
      // This appends, so a test that calls make again clears stores first; otherwise stores[i]
      // would still be a store of the previous round.
      stores.push_back(MemoryStorage::create());
      storage::StorageHandle handle = stores.back();
      // Only the bucket list gets the wrapper. stores keeps the bare store, so faults and call
      // records sit beneath the observer.
      if (observed) handle = storage::new_observed_storage(handle, i, health).value();
      list.push_back(storage::Bucket{.identity = std::string(1, char('a' + i)), .storage = handle});
    }
    state = default_app_state(std::make_shared<storage::BucketSet>(std::move(list)));
    // Generation 2 leaves room on both sides for the stamp tables: 1 is an older stamp, 3 a newer
    // one.
    state->buckets->set_topology_generation(2);
    // The pass reaches the table through the state and the tests through health; both must point
    // to the same object.
    state->bucket_health = health;
  }
  void SetUp() override {
    // The log sink is shared by the whole process, so an earlier one is dropped first. TearDown
    // drops this one as well, because it captures the fixture.
    log::reset_for_tests();
    // The filter lets info and above through, so a check for empty logs says nothing about finer
    // levels.
    ASSERT_TRUE(log::install_with({.format = log::Format::Json, .filter = "info"},
                                  {[this](std::string_view bytes) {
                                     // logged takes the same mutex, so a search does not meet a
                                     // line being appended on another thread.
                                     std::lock_guard lock(mutex);
                                     logs += bytes;
                                   },
                                   [] { return std::chrono::system_clock::time_point{}; }}));
  }
  void TearDown() override { log::reset_for_tests(); }

  std::string expected_stamp(std::uint64_t generation) const {
    // Identities and hash come from the current bucket list, so make has to run first; two stamps
    // from here differ in their generation alone.
    auto fp = storage::topology_fingerprint(state->buckets->buckets());
    return encode_topology_stamp(fp.identities, fp.hash, generation);
  }
  void pass() { run_to_end(bucket_selection_pass(worker_services(*state, parts()))); }
  // Bucket 0 fails, bucket `i` comes back: `i` is recovered and converging.
  void fail_first_recover(std::size_t i) {
    // Needs a leave threshold of 1, or this single time-out would not put bucket 0 out.
    ASSERT_TRUE(health->record_bucket_outcome(0, StorageErrorClass::Timeout));
    // One good outcome only makes the bucket converging. It turns warm once a pass has verified it
    // or a test marks it caught up.
    ASSERT_TRUE(health->record_bucket_outcome(i, StorageErrorClass::Ok));
  }
  // An error from the table also reads as not warm.
  bool warm(std::size_t i) const { return health->is_bucket_warm(i).value_or(false); }
  bool logged(std::string_view text) {
    std::lock_guard lock(mutex);
    return logs.find(text) != std::string::npos;
  }

  platform::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000))};
  std::vector<std::shared_ptr<MemoryStorage>> stores;
  std::shared_ptr<AppState> state;
  // The node's parts, made from the state on first use.
  NodeParts& parts() { return made_parts.of(state); }
  marlith::testing::LazyParts made_parts;
  std::shared_ptr<storage::BucketHealth> health;
  std::mutex mutex;
  std::string logs;
};

// The first pass takes its selection while bucket 1 is still converging, and only then stamps and
// confirms it. The second sees it warm and moves the writes from index 0 to index 1.
TEST_F(Buckets, RecoveredBucketWithoutStampIsStampedConfirmedThenSelected) {
  make(2);
  fail_first_recover(1);
  EXPECT_FALSE(warm(1));
  pass();
  EXPECT_EQ(stores[1]->peek(storage::topology_stamp_key), expected_stamp(2));
  EXPECT_TRUE(warm(1)) << "confirmed in the same pass";
  // Confirming asks for a replication sweep and wakes the worker, so the sweep need not wait for
  // the worker's next regular tick.
  EXPECT_TRUE(state->repl_sweep_requested->load());
  // The wake was given during the pass, before anyone waited for it, so it has to be remembered to
  // be found here.
  auto woken = run_to_end(platform::with_timeout(state->worker_wake->notified(), 50ms));
  EXPECT_TRUE(woken) << "the worker was woken";
  EXPECT_EQ(state->buckets->write_selection()->index, 0u) << "the snapshot was taken while it converged";
  pass();
  EXPECT_EQ(state->buckets->write_selection()->index, 1u);
  EXPECT_GT(state->buckets->write_selection()->generation, 0u);
  EXPECT_TRUE(logged("selected bucket changed"));
  EXPECT_FALSE(state->write_fence->load());
}

// Once the write bucket moved, nothing the node remembers of the old bucket is used on
// the new one: the global index is loaded afresh, the inventory waits for the next
// audit (so no inventory built on the old bucket's totals reaches the new bucket) and
// the audit's sightings are forgotten.
TEST_F(Buckets, WriteMoveForgetsWhatTheNodeRememberedOfTheOldBucket) {
  make(2);
  int forgotten = 0;
  // Hides the fixture's pass in order to hand over a callback, which counts how often the pass
  // reports that the write bucket moved.
  auto pass = [&] { run_to_end(bucket_selection_pass(worker_services(*state, parts()), [&] { ++forgotten; })); };
  // The pass gets its services from the same parts, so whatever it clears shows through this
  // reference.
  auto& views = *parts().views;
  // What the leader's audit of bucket "a" left behind.
  views.global_index.cached = GlobalIndexState{.json_tag = "tag-on-a", .names = {"alpha"}};
  views.inventory.data.projects["alpha"] = ProjectStats{.bytes = 4, .files = 1, .releases = 1};
  views.inventory.data.complete = true;
  fail_first_recover(1);
  // This pass confirms bucket 1 but still writes to bucket 0, so nothing may be dropped yet.
  pass();
  ASSERT_EQ(state->buckets->write_selection()->index, 0u);
  EXPECT_TRUE(views.global_index.cached) << "nothing forgotten before the move";
  EXPECT_TRUE(views.inventory.data.complete);
  EXPECT_EQ(forgotten, 0);
  pass();
  ASSERT_EQ(state->buckets->write_selection()->index, 1u);
  EXPECT_FALSE(views.global_index.cached);
  EXPECT_TRUE(views.inventory.data.projects.empty());
  EXPECT_FALSE(views.inventory.data.complete);
  EXPECT_FALSE(views.inventory.data.changed);
  EXPECT_EQ(forgotten, 1);
  pass();
  EXPECT_EQ(forgotten, 1) << "only a move forgets";

  // An upload to "b", rebuilt there: its views, but no inventory of "a"'s totals.
  const auto beta = *validated_project_name("beta");
  const std::string key = artifact_key(beta, "beta-1.0.tar.gz");
  stores[1]->set(key, "BB");
  // The sidecar's digest and size match the two bytes stored above, so artifact and description
  // agree when the project is rebuilt.
  stores[1]->set(meta_json_key(key),
                 encode_sidecar(Sidecar{
                     .sha256 = sha256_hex("BB"), .size = 2, .version = "1.0", .upload_time = "2024-01-02T03:04:05Z"}));
  // A commit needs no intent beside it to form a group, so this one marker is enough to have beta
  // rebuilt.
  stores[1]->set("_dirty/beta!1.commit", "");
  ASSERT_TRUE(run_to_end(process_dirty_markers(worker_services(*state, parts()), state->buckets->write_selection())));
  EXPECT_TRUE(stores[1]->peek(project_json_key(beta)));
  // The streamed value is evaluated only when the check fails, which is when the key exists and
  // there is something to dereference.
  EXPECT_FALSE(stores[1]->peek(kInventoryKey)) << *stores[1]->peek(kInventoryKey);
}

TEST_F(Buckets, RecoveredBucketStampVerdicts) {
  struct Case {
    std::string name;
    // A function instead of a string, because the stamp depends on the bucket list that make
    // builds for each row.
    std::function<std::string(Buckets&)> stored;  // the recovered bucket's stamp
    bool fenced;
    bool confirmed;
    // Empty means that the stored text must be left exactly as it was.
    std::optional<std::uint64_t> stamp_after;  // the generation stored afterwards, when rewritten
  };
  // The node is at generation 2. Accepted are stamps of its own topology with a generation up to
  // 2, and the older one is rewritten to 2. A newer generation, another bucket list or unreadable
  // text raises the fence and leaves the stamp alone.
  const Case cases[] = {
      {"same generation and topology: verified", [](Buckets& b) { return b.expected_stamp(2); }, false, true, {}},
      {"older generation: re-stamped", [](Buckets& b) { return b.expected_stamp(1); }, false, true, 2},
      {"newer generation: fenced", [](Buckets& b) { return b.expected_stamp(3); }, true, false, {}},
      {"another topology: fenced",
       [](Buckets&) {
         std::vector<std::string> other{"a", "x"};
         return encode_topology_stamp(other, topology_fingerprint(other), 2);
       },
       true,
       false,
       {}},
      {"not a stamp: fenced", [](Buckets&) { return std::string("{"); }, true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stores.clear();
    make(2);
    const std::string stored = c.stored(*this);
    stores[1]->set(std::string(storage::topology_stamp_key), stored);
    fail_first_recover(1);
    pass();
    EXPECT_EQ(state->write_fence->load(), c.fenced);
    EXPECT_EQ(warm(1), c.confirmed);
    if (c.stamp_after) EXPECT_EQ(stores[1]->peek(storage::topology_stamp_key), expected_stamp(*c.stamp_after));
    else EXPECT_EQ(stores[1]->peek(storage::topology_stamp_key), stored);
    pass();
    EXPECT_EQ(state->write_fence->load(), c.fenced) << "a later pass never clears the fence";
    // In the fenced rows writes stay on bucket 0, although that is the bucket that failed: an
    // unconfirmed bucket is not chosen even when the current one is down.
    EXPECT_EQ(state->buckets->write_selection()->index, c.confirmed ? 1u : 0u);
  }
}

TEST_F(Buckets, RevalidationTimeOutBlocksUntilALaterPassSucceeds) {
  // With a threshold of 3, one slow read cannot make bucket 1 unhealthy, so it is still converging
  // when the second pass comes.
  make(2, 3);
  ASSERT_TRUE(health->record_bucket_outcome(1, StorageErrorClass::Ok));
  // Only the read of the topology stamp is slowed, and by more than the pass is willing to wait.
  auto slow =
      stores[1]->delay({.ops = {StorageOp::GetWithEtag}, .key = std::string(storage::topology_stamp_key)}, 1500ms);
  pass();
  EXPECT_FALSE(warm(1));
  EXPECT_TRUE(logged("bucket topology revalidation timed out"));
  // A time-out proves nothing about the topology, so the bucket is only held back; a fence would
  // have outlasted the later success.
  EXPECT_FALSE(state->write_fence->load());
  stores[1]->remove_fault(slow);
  pass();
  EXPECT_TRUE(warm(1));
}

TEST_F(Buckets, UnreachableOrNewerFormatBlocksWithoutFence) {
  {
    SCOPED_TRACE("unreachable during revalidation: blocked, silent");
    make(2);
    fail_first_recover(1);
    // The fault holds from the first call on, so the stamps cannot be read at all, unlike a stamp
    // that is read and found absent.
    auto gone = stores[1]->bucket_gone_from(1);
    pass();
    EXPECT_FALSE(warm(1));
    EXPECT_FALSE(state->write_fence->load());
    stores[1]->remove_fault(gone);
  }
  {
    SCOPED_TRACE("a newer storage format: blocked");
    stores.clear();
    make(2);
    // Bucket 1 has no topology stamp here, which alone would be accepted and stamped, so the block
    // comes from the format number.
    stores[1]->set(std::string(format_stamp_key), R"({"format":99})");
    fail_first_recover(1);
    pass();
    EXPECT_FALSE(warm(1));
    EXPECT_FALSE(state->write_fence->load());
    EXPECT_TRUE(logged("bucket storage-format not verified on recovery; selection blocked this tick"));
  }
}

TEST_F(Buckets, RegionCaughtUpCheck) {
  struct Case {
    std::string name;
    // When false, read affinity is not enabled and no region bucket is set.
    bool affinity;
    std::optional<std::size_t> marker_on;  // a bucket holding a marker for the region bucket "b"
    std::vector<std::size_t> asked;        // buckets whose _repl/b/ was listed
    // Index of the bucket that reads go to after two passes.
    std::size_t read_after;
  };
  // The region bucket is index 1, so the scan asks buckets 0 and 2 for work still owed to "b" and
  // skips "b" itself. One marker settles the question: found on bucket 0, it ends the scan before
  // bucket 2 is listed.
  const Case cases[] = {
      {"affinity off: nothing listed", false, std::nullopt, {}, 0},
      {"no marker anywhere: reads return to the region", true, std::nullopt, {0, 2}, 1},
      {"a marker on the first bucket: the scan stops there", true, 0, {0}, 0},
      {"a marker on the last bucket", true, 2, {0, 2}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stores.clear();
    make(3);
    if (c.affinity) {
      ASSERT_TRUE(health->enable_read_affinity(1, 0, false));
    }
    // Together with the next line this makes bucket 1 warm beforehand, so only the scan for
    // markers decides where reads go.
    ASSERT_TRUE(health->record_bucket_outcome(1, StorageErrorClass::Ok));
    ASSERT_TRUE(health->mark_bucket_caught_up(1));
    // The path names the destination by its bucket identity, "b", while the marker itself lies on
    // the bucket that owes the copy.
    if (c.marker_on) stores[*c.marker_on]->set("_repl/b/packages/x/x-1.tar.gz", "");
    // Forgets the calls made while setting up, so what is counted below comes from the passes.
    for (auto& s : stores) s->clear_calls();
    pass();
    pass();
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < stores.size(); ++i)
      for (const auto& call : stores[i]->calls())
        if (call.key.starts_with("_repl/")) {
          // One entry for each bucket, however many such calls the two passes made to it.
          asked.push_back(i);
          break;
        }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(state->buckets->read_selection()->index, c.read_after);
  }
}

TEST_F(Buckets, AlarmsAreLoggedOnce) {
  make(2);
  // This class of error is an alarm, not a failure: the threshold is 1 here, and bucket 0 still
  // stays selected.
  ASSERT_TRUE(health->record_bucket_outcome(0, StorageErrorClass::Configuration));
  pass();
  EXPECT_TRUE(logged("bucket configuration/auth alarms (selection unchanged)"));
  // The alarm condition itself remains; the second pass has to stay quiet because it was already
  // reported.
  logs.clear();
  pass();
  EXPECT_FALSE(logged("alarms"));
  EXPECT_EQ(state->buckets->write_selection()->index, 0u);
}

TEST_F(Buckets, ProbeDueByTrafficWarmthAndTime) {
  make(2);
  const auto t0 = clock.now_steady();
  // The last request is kept in wall-clock seconds and the last probe in steady time, so both
  // readings of the manual clock are needed.
  const auto wall = clock.now_utc().seconds;
  EXPECT_TRUE(probe_due(worker_services(*state, parts()), std::nullopt, clock)) << "the first cycle probes";
  // Just probed, no request yet and no cold bucket, so none of the reasons applies.
  EXPECT_FALSE(probe_due(worker_services(*state, parts()), t0, clock));
  state->last_request_unix->store(static_cast<std::uint64_t>(wall));
  clock.advance(120s);
  // The last probe is given as 119 s after t0, only 1 s ago, so the recent request is the sole
  // reason to probe.
  EXPECT_TRUE(probe_due(worker_services(*state, parts()), t0 + 119s, clock)) << "a request 120 s ago";
  clock.advance(1s);
  EXPECT_FALSE(probe_due(worker_services(*state, parts()), t0 + 119s, clock)) << "121 s ago is idle";
  // Now is t0 + 121 s, so a probe at t0 + 61 s lies exactly 60 s back, and that is enough.
  EXPECT_TRUE(probe_due(worker_services(*state, parts()), t0 + 61s, clock)) << "a minute since the last probe";
  // Traffic is idle and the next call says the last probe was just now, which leaves the cold
  // bucket as the only reason.
  ASSERT_TRUE(health->record_bucket_outcome(1, StorageErrorClass::Ok));  // converging: not warm
  EXPECT_TRUE(probe_due(worker_services(*state, parts()), clock.now_steady(), clock));
}

TEST_F(Buckets, AProbeThatReadsAMigratedStampFencesWrites) {
  struct Case {
    const char* what;
    std::function<std::string(const Buckets&)> stamp;
    bool fenced;
  };
  const std::vector<std::string> wider{"a", "b", "c"};
  // A probe fences on a newer generation, or on another list at the node's own generation. Unlike
  // the check on recovery, it does not fence on text that is not a stamp.
  const Case cases[] = {
      {"this list, this generation", [](const Buckets& t) { return t.expected_stamp(2); }, false},
      {"this list, an older generation", [](const Buckets& t) { return t.expected_stamp(1); }, false},
      {"a newer generation of another list",
       [&](const Buckets&) { return encode_topology_stamp(wider, topology_fingerprint(wider), 3); }, true},
      {"another list at this generation",
       [&](const Buckets&) { return encode_topology_stamp(wider, topology_fingerprint(wider), 2); }, true},
      {"this list, a newer generation", [](const Buckets& t) { return t.expected_stamp(3); }, true},
      {"not a stamp", [](const Buckets&) { return std::string("{"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stores.clear();
    logs.clear();
    make(2);
    stores[1]->set(std::string(storage::topology_stamp_key), c.stamp(*this));
    // The probe runs alone, with no selection pass before the checks, so any fence here was raised
    // by the probe.
    run_to_end(probe_bucket_health(state->buckets->buckets()[1], worker_services(*state, parts()), 1));
    EXPECT_EQ(state->write_fence->load(), c.fenced);
    EXPECT_EQ(logged("bucket topology was migrated since this node started (`marlith buckets migrate`)"), c.fenced)
        << logs;
  }
}

TEST_F(Buckets, ProbeOutcomes) {
  make(2, 3);
  {
    SCOPED_TRACE("absent stamp passes");
    run_to_end(probe_bucket_health(state->buckets->buckets()[1], worker_services(*state, parts()), 1));
    EXPECT_EQ(logs, "");
  }
  {
    SCOPED_TRACE("a 403 is an alarm, not a failure");
    // This error carries no code, so the status has to be recognised from its text.
    auto f = stores[1]->fail_nth({.ops = {StorageOp::GetWithEtag}}, 1, Error("get failed: http status: 403"));
    run_to_end(probe_bucket_health(state->buckets->buckets()[1], worker_services(*state, parts()), 1));
    EXPECT_TRUE(logged("bucket health probe alarm (selection unchanged)"));
    stores[1]->remove_fault(f);
  }
  {
    SCOPED_TRACE("an unreachable bucket warns");
    auto f = stores[1]->bucket_gone_from(1);
    run_to_end(probe_bucket_health(state->buckets->buckets()[1], worker_services(*state, parts()), 1));
    EXPECT_TRUE(logged("bucket health probe failed"));
    stores[1]->remove_fault(f);
  }
  {
    SCOPED_TRACE("time-outs count as failures, unhealthy at the leave threshold");
    // Brings bucket 1 back to warm after the failure above, so that the three time-outs alone
    // explain its change.
    ASSERT_TRUE(health->record_bucket_outcome(1, StorageErrorClass::Ok));
    ASSERT_TRUE(health->mark_bucket_caught_up(1));
    // Longer than the probe's own limit, which the log gives as 1000 ms.
    stores[1]->delay({.ops = {StorageOp::GetWithEtag}}, 1500ms);
    const WorkerServices services = worker_services(*state, parts());
    // The closure is a temporary that lives until run_to_end returns, so the coroutine can use its
    // captures to the end.
    run_to_end([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) co_await probe_bucket_health(state->buckets->buckets()[1], services, 1);
    }());
    EXPECT_TRUE(logged(R"("timeout_ms":1000)"));
    EXPECT_FALSE(warm(1));
  }
}

// Three probes of a bucket behind the observing wrapper, by what the store does, on a
// node of two buckets and on a node of one (whose table is its own and which has no
// topology stamp to read). A hung store's abandoned read ends as a real client's
// does, with the failure it met, not a bare cancellation.
TEST_F(Buckets, ProbesByStoreBehaviour) {
  struct Case {
    std::string name;
    std::function<void(MemoryStorage&)> behave;
    // Whether three probes bring the bucket to the leave threshold of 3.
    bool unhealthy;
    std::string_view line;  // logged; empty: nothing
  };
  auto every_read_fails = [](Error e) {
    // The error is captured by value, because the returned function runs after this parameter is
    // gone.
    return [e](MemoryStorage& m) {
      // A count of 0 sets no limit, and all three probes have to meet the fault to reach the
      // threshold.
      m.inject({.match = {.ops = {StorageOp::GetWithEtag}}, .count = 0, .action = storage::fault::Fail{e}});
    };
  };
  const Error refused = Error("connect: Connection refused").set_code({ErrorCode::Domain::Os, ECONNREFUSED});
  const Error closed = Error("GET http://store/x: Empty reply from server").set_code({ErrorCode::Domain::Connect, 0});
  const Error dropped =
      Error("s3: get _topology/stamp.json: cancelled")
          .set_code({ErrorCode::Domain::StoreClient, static_cast<int>(storage::StoreClientFailure::Kind::Other)});
  const Case cases[] = {
      {"refuses", every_read_fails(refused), true, "bucket health probe failed"},
      {"closes with no answer", every_read_fails(closed), true, "bucket health probe failed"},
      {"hangs",
       [&](MemoryStorage& m) {
         // Far beyond the probe's limit, so the probe gives up first. The failure the abandoned
         // read then ends with must be counted as a time-out and not as an alarm.
         m.inject(
             {.match = {.ops = {StorageOp::GetWithEtag}}, .count = 0, .action = storage::fault::Delay{30s, dropped}});
       },
       true, R"("message":"bucket health probe timed out")"},
      {"answers late, within the limit", [](MemoryStorage& m) { m.delay({.ops = {StorageOp::GetWithEtag}}, 300ms); },
       false, ""},
  };
  for (const auto& c : cases) {
    for (const bool lone : {false, true}) {
      SCOPED_TRACE(c.name + (lone ? ", one bucket" : ", two buckets"));
      stores.clear();
      logs.clear();
      const std::size_t i = lone ? 0 : 1;
      make(lone ? 1 : 2, 3, true);
      // make put the table in bucket_health; a node of one bucket keeps it in lone_bucket_health
      // and has no other.
      if (lone) {
        state->bucket_health = nullptr;
        state->lone_bucket_health = health;
      }
      // Starts the bucket out warm, so an unhealthy result can come only from the three probes.
      ASSERT_TRUE(health->record_bucket_outcome(i, StorageErrorClass::Ok));
      ASSERT_TRUE(health->mark_bucket_caught_up(i));
      c.behave(*stores[i]);
      const WorkerServices services = worker_services(*state, parts());
      run_to_end([&]() -> asio::awaitable<void> {
        for (int n = 0; n < 3; ++n) co_await probe_bucket_health(state->buckets->buckets()[i], services, i);
      }());
      auto snapshot = health->reevaluate_buckets();
      // Compared both ways: the store that answers after 300 ms must not end up unhealthy.
      EXPECT_EQ(snapshot.states[i] == storage::BucketHealthState::Unhealthy, c.unhealthy);
      EXPECT_EQ(snapshot.alarms[i], 0u) << "an abandoned or broken call is no alarm";
      if (c.line.empty()) EXPECT_EQ(logs, "");
      else EXPECT_TRUE(logged(c.line)) << logs;
      EXPECT_FALSE(logged("alarm")) << logs;
      // Shows which document stands in for a sign of life: the format stamp on a lone bucket, the
      // topology stamp otherwise.
      for (const auto& call : stores[i]->calls())
        EXPECT_EQ(call.key, lone ? format_stamp_key : storage::topology_stamp_key);
      if (lone) {
        // A failing lone bucket is probed every cycle, so it is seen to come back.
        EXPECT_EQ(probe_due(services, clock.now_steady(), clock), c.unhealthy);
      }
    }
  }
}

TEST_F(Buckets, SupervisorEndsOnStop) {
  make(2);
  auto channel = platform::Watch<bool>::channel(false);
  auto& tx = channel.first;
  auto rx = channel.second;
  run_to_end([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto task = platform::spawn(ex, bucket_supervisor(worker_services(*state, parts()), rx, clock), "supervisor");
    // Real time for the first cycle to run; the supervisor's manual clock does not move meanwhile.
    asio::steady_timer timer(ex, 100ms);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    tx.send(true);
    // Ending within a second means that the stop interrupts the supervisor's wait between cycles.
    auto ended = co_await task.join_for(1s);
    EXPECT_TRUE(ended);
  }());
  EXPECT_GE(stores[0]->call_count({StorageOp::GetWithEtag}), 1u) << "the first cycle probed every bucket";
  EXPECT_GE(stores[1]->call_count({StorageOp::GetWithEtag}), 1u);
}

}  // namespace
}  // namespace marlith::worker
