/*
 * Pins down per-node worker state: the stored denylist stamp, the sidecar cache with its entry
 * cap, the remembered projects page and the choice of peer buckets. Each test drives free
 * functions over plain structs or a fixture's in-memory stores, running coroutines to their end.
 * Steps within a test build on each other, so their order matters.
 */
#include "worker/view_state.hpp"

#include <gtest/gtest.h>

#include "platform/time.hpp"
#include "support/run.hpp"
#include "worker/denylist_stamp.hpp"
#include "worker/worker_fixture.hpp"

namespace marlith::worker {
namespace {

using marlith::testing::run_to_end;
using platform::pep440::SpecifierSet;
using storage::StorageOp;
using testing::WorkerFixture;

TEST(EnforcedDenylistStamp, CanonicalFormAndUnchangedWrite) {
  EXPECT_EQ(encode_enforced_excludes(enforced_exclude_map({})), "{}");
  ExcludeMap ex;
  ex["b"].push_back(*SpecifierSet::parse(">=1, <2"));
  // Spacing differs but the set is equal, so the two collapse into one entry, printed as ">=1,
  // <2". The nullopt below becomes "*", which sorts ahead of it.
  ex["b"].push_back(*SpecifierSet::parse(">=1,<2"));  // the same set twice
  ex["b"].push_back(std::nullopt);
  ex["a"].push_back(*SpecifierSet::parse("==3.0"));
  const auto map = enforced_exclude_map(ex);
  EXPECT_EQ(encode_enforced_excludes(map), R"({"a":["==3.0"],"b":["*",">=1, <2"]})");

  WorkerFixture f;
  ASSERT_TRUE(run_to_end(write_enforced_denylist_stamp(f.views(), f.store(), map)));
  EXPECT_EQ(f.store().peek("_state/enforced-excludes.json"), encode_enforced_excludes(map));
  // Drops the first write's calls from the record, so the zero below speaks for the repeated write
  // alone.
  f.store().clear_calls();
  ASSERT_TRUE(run_to_end(write_enforced_denylist_stamp(f.views(), f.store(), map)));
  EXPECT_EQ(f.store().call_count(storage::OpSet::writes()), 0u);
}

TEST(SidecarCache, CapAndReplacement) {
  SidecarCache cache;
  // No storage object lies behind this pointer. It serves as a bucket identity, so the code under
  // test must not dereference it.
  const storage::Storage* bucket = reinterpret_cast<const storage::Storage*>(&cache);
  auto with = [](std::size_t n) {
    PackageSidecarCache c;
    for (std::size_t i = 0; i < n; ++i) c.digests.emplace(std::to_string(i), std::pair{"t", "d"});
    return c;
  };
  put_back_sidecar_cache(cache, bucket, "a", with(10));
  put_back_sidecar_cache(cache, bucket, "b", with(0));
  EXPECT_EQ(cache.packages.size(), 1u) << "an empty cache is not kept";
  put_back_sidecar_cache(cache, bucket, "c", with(kSidecarCacheMaxEntries + 1));
  EXPECT_EQ(cache.entries, 10u) << "an oversized cache is never kept";
  // 10 held entries plus cap - 5 makes cap + 5, so "a" is dropped and "d" stays alone.
  put_back_sidecar_cache(cache, bucket, "d", with(kSidecarCacheMaxEntries - 5));
  EXPECT_EQ(cache.packages.size(), 1u) << "going over the cap first drops every other project";
  EXPECT_EQ(cache.entries, kSidecarCacheMaxEntries - 5);
  // Taking moves the entries out: the total falls to 0 and a second take finds nothing.
  EXPECT_EQ(take_sidecar_cache(cache, bucket, "d").size(), kSidecarCacheMaxEntries - 5);
  EXPECT_EQ(cache.entries, 0u);
  EXPECT_EQ(take_sidecar_cache(cache, bucket, "d").size(), 0u);
}

TEST(NodeCaches, ProjectsPageAndPeerBuckets) {
  WorkerFixture f(3);
  auto body = std::make_shared<const std::string>("page");
  remember_projects_page(f.views(), 7, body);
  EXPECT_EQ(cached_projects_page(f.views(), 7), body);
  EXPECT_EQ(cached_projects_page(f.views(), 8), nullptr) << "another selection generation";
  forget_projects_page(f.views());
  EXPECT_EQ(cached_projects_page(f.views(), 7), nullptr);

  EXPECT_EQ(peer_buckets(*f.state, 0).size(), 2u);
  // Time stands still, so the recorded timeout cannot age out before the peers are asked for.
  struct StillClock final : platform::Clock {
    std::chrono::system_clock::time_point now_system() const override { return {}; }
    std::chrono::steady_clock::time_point now_steady() const override { return {}; }
  } clock;
  storage::BucketHealth health(3, std::chrono::seconds(30), 1, clock);
  ASSERT_TRUE(health.record_bucket_outcome(1, storage::StorageErrorClass::Timeout));
  auto peers = peer_buckets(*f.state, 0, &health);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].identity, "b2");
  // The same call gave two peers earlier; a raised write fence leaves none.
  f.state->write_fence->store(true);
  EXPECT_TRUE(peer_buckets(*f.state, 0).empty());
}

}  // namespace
}  // namespace marlith::worker
