// A node fenced by a topology change writes nothing: every writer of the node, run
// over bucket handles behind the one write fence, leaves the buckets untouched, and
// the same writer unfenced does write.
#include <gtest/gtest.h>

#include <functional>

#include "app/app_state.hpp"
#include "counters/counter_adapter.hpp"
#include "counters/download_counters.hpp"
#include "model/control_docs.hpp"
#include "model/layout.hpp"
#include "model/origin.hpp"
#include "model/sidecar.hpp"
#include "model/status.hpp"
#include "records/change_markers.hpp"
#include "records/status_store.hpp"
#include "records/tombstone.hpp"
#include "replicate/project.hpp"
#include "server/wiring.hpp"
#include "storage/fenced_storage.hpp"
#include "support/lazy_parts.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"
#include "worker/index_views.hpp"
#include "worker/lease.hpp"
#include "worker_fixture.hpp"

namespace marlith::worker {
namespace {

namespace asio = boost::asio;
using marlith::testing::run_to_end;
using storage::MemoryStorage;
using storage::OpSet;
using storage::StorageOp;
using testing::pkg;

constexpr std::string_view kWheel = "demo-1.0-py3-none-any.whl";

OpSet store_writes() { return OpSet::writes() | OpSet{StorageOp::DeleteKeys, StorageOp::CopyFrom}; }

// Two buckets behind the node's fence, as `serve` opens them.
struct FencedNode {
  std::vector<std::shared_ptr<MemoryStorage>> stores;
  std::vector<storage::StorageHandle> handles;
  std::shared_ptr<std::atomic<bool>> fence = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AppState> state;
  marlith::testing::LazyParts made_parts;
  WorkerServices wired;
  std::optional<LeaseHandle> lease;

  FencedNode() {
    std::vector<storage::Bucket> list;
    for (int i = 0; i < 2; ++i) {
      stores.push_back(MemoryStorage::create({.conditional_writes = true, .name = "b" + std::to_string(i)}));
      handles.push_back(std::make_shared<storage::FencedStorage>(stores.back(), fence));
      list.push_back({"s3://b" + std::to_string(i), handles.back()});
    }
    state = default_app_state(*storage::new_bucket_set(std::move(list)));
    state->write_fence = fence;
    const std::string key = artifact_key(pkg("demo"), kWheel);
    stores[0]->set(key, "wheel bytes");
    stores[0]->set(meta_json_key(key), encode_sidecar(testing::WorkerFixture::sidecar_for("wheel bytes", "1.0")));
  }
  const WorkerServices& services() { return wired = worker_services(*state, made_parts.of(state)); }
  std::uint64_t writes() const {
    std::uint64_t n = 0;
    for (const auto& s : stores) n += s->call_count(store_writes());
    return n;
  }
};

using Step = std::function<asio::awaitable<void>(FencedNode&)>;

struct Writer {
  std::string name;
  Step before;  // run unfenced first: what the node did before the fence rose
  Step write;
};

asio::awaitable<void> nothing(FencedNode&) { co_return; }

asio::awaitable<void> take_lease(FencedNode& n) {
  n.lease = new_lease_handle(n.handles[0], std::chrono::seconds(30), 1);
  const bool held = co_await acquire_lease(n.services(), *n.lease, 0);
  EXPECT_TRUE(held);
}

std::vector<Writer> writers() {
  return {
      {"lease creation", nothing,
       [](FencedNode& n) -> asio::awaitable<void> {
         auto h = new_lease_handle(n.handles[0], std::chrono::seconds(30), 1);
         const bool held = co_await acquire_lease(n.services(), h, 0);
         EXPECT_EQ(held, !n.fence->load());
       }},
      {"lease renewal", take_lease,
       [](FencedNode& n) -> asio::awaitable<void> {
         const bool held = co_await acquire_lease(n.services(), *n.lease, 0);
         EXPECT_EQ(held, !n.fence->load());
         if (n.fence->load()) {
           EXPECT_EQ(n.lease->held_until->load(), 0) << "leader work under it stops";
         }
       }},
      {"lease release", take_lease, [](FencedNode& n) -> asio::awaitable<void> { co_await release_lease(*n.lease); }},
      {"change marker", nothing,
       [](FencedNode& n) -> asio::awaitable<void> { (void)co_await mark_dirty(n.handles[0], pkg("demo")); }},
      {"tombstone", nothing,
       [](FencedNode& n) -> asio::awaitable<void> {
         (void)co_await write_tombstone(*n.handles[0], artifact_key(pkg("demo"), kWheel), kWheel);
       }},
      {"project status", nothing,
       [](FencedNode& n) -> asio::awaitable<void> {
         const ProjectStatusDoc archived{.status = ProjectStatus::Archived};
         (void)co_await update_project_status(*n.handles[0], pkg("demo"), archived, std::nullopt);
       }},
      {"view rebuild", nothing,
       [](FencedNode& n) -> asio::awaitable<void> {
         (void)co_await rebuild_package_index(n.services(), *n.handles[0], pkg("demo"), std::nullopt);
       }},
      {"replication", nothing,
       [](FencedNode& n) -> asio::awaitable<void> {
         // A private file on the first bucket only: unfenced, it is copied to the second.
         const std::string key = artifact_key(pkg("demo"), kWheel);
         Sidecar uploaded = testing::WorkerFixture::sidecar_for("wheel bytes", "1.0");
         uploaded.origin = "private";
         n.stores[0]->set(meta_json_key(key), encode_sidecar(uploaded));
         n.stores[0]->set("packages/demo/.origin", encode_origin_claim(OriginState::Private));
         auto r = co_await replicate::replicate_marked_package(std::nullopt, n.handles[0], n.handles[1], "demo",
                                                               std::string(kWheel),
                                                               replicate::replication_services(*n.state));
         if (!r && !n.fence->load()) ADD_FAILURE() << r.error().to_string();
       }},
      {"counter flush", nothing,
       [](FencedNode& n) -> asio::awaitable<void> {
         auto settings = std::make_shared<counters::CounterState>();
         settings->enabled = true;
         settings->buckets = counters::bucket_set_counter_buckets(n.state->buckets, nullptr);
         counters::DownloadCounters counted(settings);
         counted.count_download("downloads", "demo");
         co_await counted.flush();
         EXPECT_EQ(counted.buffered("downloads", "demo"), n.fence->load() ? 1u : 0u) << "kept, not lost";
       }},
  };
}

TEST(FencedNode, NoWriterReachesABucketWhileFencedAndEachWritesUnfenced) {
  for (bool fenced : {true, false}) {
    for (const auto& w : writers()) {
      SCOPED_TRACE(w.name + (fenced ? " fenced" : " unfenced"));
      FencedNode node;
      run_to_end(w.before(node));
      const auto before = node.writes();
      node.fence->store(fenced);
      run_to_end(w.write(node));
      if (fenced) {
        EXPECT_EQ(node.writes(), before);
      } else {
        EXPECT_GT(node.writes(), before);
      }
    }
  }
}

// The lease of a fenced node is left as its last renewal wrote it, so it runs out within
// one TTL and a node of the new bucket list takes it over; the fenced node never takes
// it back.
TEST(FencedNode, ItsLeaseRunsOutAndAnotherNodeTakesItOver) {
  platform::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000))};
  FencedNode node;
  auto old_lease = new_lease_handle(node.handles[0], std::chrono::seconds(30), 1, clock);
  ASSERT_TRUE(run_to_end(acquire_lease(node.services(), old_lease, 0)));
  const auto written = parse_lease(*node.stores[0]->peek(kLeaseKey));
  ASSERT_TRUE(written);
  node.fence->store(true);
  clock.advance(std::chrono::seconds(20));
  EXPECT_FALSE(run_to_end(acquire_lease(node.services(), old_lease, 0)));
  run_to_end(release_lease(old_lease));
  EXPECT_EQ(parse_lease(*node.stores[0]->peek(kLeaseKey))->expires_at, written->expires_at);

  // A node of the new list, over the same bucket without the fence.
  auto fresh = default_app_state(single_bucket_set(node.stores[0]));
  marlith::testing::LazyParts fresh_parts;
  auto successor = new_lease_handle(node.stores[0], std::chrono::seconds(30), 2, clock);
  EXPECT_FALSE(run_to_end(acquire_lease(worker_services(*fresh, fresh_parts.of(fresh)), successor, 0)))
      << "not before the lease runs out";
  clock.advance(std::chrono::seconds(11));
  EXPECT_TRUE(run_to_end(acquire_lease(worker_services(*fresh, fresh_parts.of(fresh)), successor, 0)))
      << "within one TTL of the last renewal";
  EXPECT_FALSE(run_to_end(acquire_lease(node.services(), old_lease, 0)));
  EXPECT_EQ(parse_lease(*node.stores[0]->peek(kLeaseKey))->holder, successor.holder);
}

}  // namespace
}  // namespace marlith::worker
