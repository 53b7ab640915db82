#include "audit/drain.hpp"

#include <gtest/gtest.h>

#include "model/layout.hpp"
#include "platform/time.hpp"
#include "records/change_markers.hpp"
#include "storage/bucket_health.hpp"
#include "support/run.hpp"
#include "worker/worker_fixture.hpp"

namespace marlith::audit {
namespace {

using marlith::testing::run_to_end;
using storage::StorageOp;
using worker::WorkerServices;
using worker::testing::pkg;
using worker::testing::WorkerFixture;

// Bucket 1 of two holds files and markers that bucket 0's worker never sees.
struct DrainFixture : WorkerFixture {
  DrainFixture() : WorkerFixture(2) {
    auto& b = *stores[1];
    for (auto name : {"alpha", "beta"}) {
      const std::string key = artifact_key(pkg(name), std::string(name) + "-1.0.tar.gz");
      b.set(key, "bytes");
      b.set(meta_json_key(key), encode_sidecar(sidecar_for("bytes", "1.0")));
      (void)run_to_end(mark_dirty(stores[1], pkg(name)));
    }
  }
  void drain() {
    run_to_end(drain_destination_bucket(shared_services(),
                                        DrainTarget{.index = 1, .lease = std::nullopt, .reconciled = nullptr}));
  }
  std::size_t markers(std::size_t i) {
    std::size_t n = 0;
    for (auto& k : stores[i]->keys()) n += k.starts_with("_dirty/");
    return n;
  }
};

TEST(DestinationDrain, MarkersReachTheBucketsOwnViews) {
  DrainFixture f;
  f.drain();
  for (auto name : {"alpha", "beta"}) EXPECT_TRUE(f.stores[1]->peek(project_json_key(pkg(name)))) << name;
  auto root = f.stores[1]->peek("simple/index.json");
  ASSERT_TRUE(root);
  EXPECT_NE(root->find("alpha"), std::string::npos);
  EXPECT_EQ(f.markers(1), 0u);
  // Nothing reached the other bucket.
  EXPECT_TRUE(f.stores[0]->keys().empty());
}

// An unpaired intent holds its project back for the intent grace, judged by the clock
// of the services the drain runs with; past it the intent is stale and healed.
TEST(DestinationDrain, TheIntentGraceRunsOnTheServicesClock) {
  struct Case {
    const char* name;
    std::chrono::seconds later;
    bool alpha_built;
  };
  const Case cases[] = {
      {"within the grace", std::chrono::seconds(0), false},
      {"a second short of it", std::chrono::seconds(899), false},
      {"past it", std::chrono::seconds(901), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrainFixture f;
    f.stores[1]->set(intent_marker_key(pkg("alpha"), "held"), "");
    platform::ManualClock clock(std::chrono::system_clock::now() + c.later);
    auto services = worker::worker_services(*f.state, f.parts());
    services.intent_grace = std::chrono::seconds(900);
    services.clock = &clock;
    const auto healed = f.views().counters.stale_intents_healed.load();
    run_to_end(drain_destination_bucket(std::make_shared<const WorkerServices>(std::move(services)),
                                        DrainTarget{.index = 1, .lease = std::nullopt, .reconciled = nullptr}));
    EXPECT_EQ(f.stores[1]->peek(project_json_key(pkg("alpha"))).has_value(), c.alpha_built);
    EXPECT_EQ(f.views().counters.stale_intents_healed.load() - healed, c.alpha_built ? 1u : 0u);
    EXPECT_TRUE(f.stores[1]->peek(project_json_key(pkg("beta"))));
  }
}

TEST(DestinationDrain, FourLostSwapsKeepEveryMarker) {
  DrainFixture f;
  for (std::uint64_t n = 1; n <= 4; ++n)
    f.stores[1]->lose_race({.ops = {StorageOp::PutIfMatch, StorageOp::PutIfNoneMatch}, .key = "simple/index.json"}, n);
  // The counter is read after the fixture is built, so the difference below holds only what the
  // drain itself adds: 4 lost swaps, one for each n.
  const auto lost = f.views().counters.global_cas_conflicts.load();
  f.drain();
  EXPECT_EQ(f.views().counters.global_cas_conflicts.load() - lost, 4u);
  // Giving up on the root index must keep both markers, since the second drain starts from them.
  EXPECT_EQ(f.markers(1), 2u);
  f.stores[1]->clear_faults();
  f.drain();
  EXPECT_EQ(f.markers(1), 0u);
}

TEST(DestinationDrain, FencedDrainDoesNothing) {
  DrainFixture f;
  f.state->write_fence->store(true);
  // Forgets the calls made while seeding, so an empty log proves that the fenced drain did not
  // even read.
  f.stores[1]->clear_calls();
  f.drain();
  EXPECT_TRUE(f.stores[1]->calls().empty());
}

TEST(DestinationDrain, WarmthLossStopsTheDrain) {
  DrainFixture f;
  auto health = storage::new_bucket_health(2, std::chrono::minutes(5), 1);
  ASSERT_TRUE(health);
  f.state->bucket_health = *health;
  auto gate = std::make_shared<storage::Gate>();
  f.stores[1]->pause_at({.ops = {StorageOp::List}, .key = "_dirty/"}, gate);
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io,
                        drain_destination_bucket(f.shared_services(),
                                                 DrainTarget{.index = 1, .lease = std::nullopt, .reconciled = nullptr}),
                        [&](std::exception_ptr e) {
                          if (e) std::rethrow_exception(e);
                          done = true;
                        });
  // Once the drain has ended without listing, run_one returns at once with no work left, so the
  // bound ends the loop and the assertion below fails instead of the test hanging.
  for (int i = 0; i < 100000 && gate->waiting() == 0; ++i) io.run_one();
  ASSERT_EQ(gate->waiting(), 1u);
  ASSERT_TRUE((*health)->record_bucket_outcome(1, storage::StorageErrorClass::Connection));
  ASSERT_FALSE(*(*health)->is_bucket_warm(1));
  io.run();  // the watch ends the drain without the gate ever opening
  EXPECT_TRUE(done);
  EXPECT_EQ(f.markers(1), 2u);
  EXPECT_FALSE(f.stores[1]->peek(project_json_key(pkg("alpha"))));
}

}  // namespace
}  // namespace marlith::audit
