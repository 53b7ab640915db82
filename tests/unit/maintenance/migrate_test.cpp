/*
 * Runs bucket migration over in-memory buckets and checks the stamps, backfill sentinels and
 * stderr report that it leaves. Fleet owns the buckets by identity, builds a bucket set in the
 * order a test names them, and runs the migration to its end. Its buckets outlive a run, so a
 * second migrate on the same Fleet starts from the stamps of the first and raises the generation.
 * The race test calls migrate_topology directly, because it needs the indexes in the returned
 * report and not the printed text.
 */
#include "maintenance/migrate.hpp"

#include <gtest/gtest.h>

#include "model/control_docs.hpp"
#include "model/format.hpp"
#include "storage/store_test_support.hpp"
#include "storage/topology_cas.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::maintenance {
namespace {

using storage::Bucket;
using storage::MemoryStorage;
using storage::StorageOp;
using namespace test_support;
using testing::run_to_end;

// Buckets stay in the map after they drop out of the list being migrated, so a run can still look
// into a removed bucket and a test can inspect it afterwards.
struct Fleet {
  std::map<std::string, std::shared_ptr<MemoryStorage>> all;  // every bucket that exists, by identity
  // Creates the bucket on first use, so asking for the stamp or sentinels of an unknown identity
  // adds an empty bucket to the map. The reference into the map is what makes the new bucket stay
  // there.
  std::shared_ptr<MemoryStorage> get(const std::string& id) {
    auto& m = all[id];
    if (!m) m = MemoryStorage::create();
    return m;
  }
  // Keeps the order of ids, which matters because a reordered list gives a different stamp. The
  // result is dereferenced without a check, so ids must be a list that new_bucket_set accepts.
  std::shared_ptr<storage::BucketSet> set(const std::vector<std::string>& ids) {
    std::vector<Bucket> buckets;
    for (const auto& id : ids) buckets.push_back(Bucket{id, get(id)});
    return *storage::new_bucket_set(std::move(buckets));
  }
  Result<void> migrate(const std::vector<std::string>& ids, bool force = false) {
    RemovedBucketConnector connect = [this](std::string_view id) -> Result<storage::StorageHandle> {
      return get(std::string(id));
    };
    auto s = set(ids);
    ::testing::internal::CaptureStderr();
    // The capture ends before the result is returned, so a failed run also restores stderr and
    // leaves its text in last_stderr.
    auto r = run_to_end(migrate_buckets(*s, force, connect));
    last_stderr = ::testing::internal::GetCapturedStderr();
    return r;
  }
  std::optional<std::string> stamp(const std::string& id) { return get(id)->peek("_topology/stamp.json"); }
  std::vector<std::string> sentinels(const std::string& id) {
    std::vector<std::string> out;
    for (auto& k : get(id)->keys())
      if (k.find("/_backfill!") != std::string::npos) out.push_back(k.substr(0, k.find('!')));
    return out;
  }
  std::string last_stderr;
};

// Builds the whole expected stamp with the same encoder and fingerprint functions as the model
// code, so tests compare full text: list order, fingerprint and generation together.
std::string stamp_for(const std::vector<std::string>& ids, std::uint64_t generation) {
  return encode_topology_stamp(ids, topology_fingerprint(ids), generation);
}

TEST(BucketsMigrate, FirstRunReorderAndAddedBucket) {
  Fleet f;
  f.get("s3://a")->set("packages/demo/demo-1.0.tar.gz", "x");
  auto r = f.migrate({"s3://a", "s3://b"});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(f.stamp("s3://a"), stamp_for({"s3://a", "s3://b"}, 1));
  EXPECT_EQ(f.stamp("s3://b"), stamp_for({"s3://a", "s3://b"}, 1));
  // b is empty, so it is gated by a sentinel on a only.
  EXPECT_EQ(f.sentinels("s3://a"), std::vector<std::string>{"_repl/s3---b/_backfill"});
  EXPECT_TRUE(f.sentinels("s3://b").empty());
  EXPECT_EQ(f.last_stderr,
            "topology generation 1: re-stamped 2 bucket(s), 0 unreachable\n"
            "seeded backfill sentinels for 1 newly-added bucket(s); they serve no region reads until a reconcile pass "
            "confirms the corpus converged\n");

  // A reorder alone still counts as a new topology and moves the generation from 1 to 2. The exact
  // stderr match also shows that no sentinels are seeded, since no bucket is new.
  ASSERT_TRUE(f.migrate({"s3://b", "s3://a"}));
  EXPECT_EQ(f.stamp("s3://a"), stamp_for({"s3://b", "s3://a"}, 2));
  EXPECT_EQ(f.last_stderr, "topology generation 2: re-stamped 2 bucket(s), 0 unreachable\n");

  // The new bucket c is gated on both older buckets. The sentinel for b from the first run is
  // still on a, which therefore holds two.
  ASSERT_TRUE(f.migrate({"s3://b", "s3://a", "s3://c"}));
  EXPECT_EQ(f.stamp("s3://c"), stamp_for({"s3://b", "s3://a", "s3://c"}, 3));
  EXPECT_EQ(f.sentinels("s3://a").size(), 2u);
  EXPECT_EQ(f.sentinels("s3://b").back(), "_repl/s3---c/_backfill");
  EXPECT_TRUE(f.sentinels("s3://c").empty());
}

// With no artifact anywhere, no bucket can stand as the source for the rest, so all three count as
// newly added and each one carries a sentinel for the other two.
TEST(BucketsMigrate, FirstRunOverEmptyBucketsGatesEachOnTheOthers) {
  Fleet f;
  ASSERT_TRUE(f.migrate({"s3://a", "s3://b", "s3://c"}));
  EXPECT_EQ(f.sentinels("s3://a"), (std::vector<std::string>{"_repl/s3---b/_backfill", "_repl/s3---c/_backfill"}));
  EXPECT_EQ(f.sentinels("s3://b"), (std::vector<std::string>{"_repl/s3---a/_backfill", "_repl/s3---c/_backfill"}));
  EXPECT_EQ(f.sentinels("s3://c"), (std::vector<std::string>{"_repl/s3---a/_backfill", "_repl/s3---b/_backfill"}));
  for (const char* id : {"s3://a", "s3://b", "s3://c"})
    EXPECT_EQ(f.stamp(id), stamp_for({"s3://a", "s3://b", "s3://c"}, 1));
  // The report counts gated buckets and not sentinels: 3 here, although six sentinel keys were
  // written.
  EXPECT_NE(f.last_stderr.find("seeded backfill sentinels for 3 newly-added bucket(s)"), std::string::npos);
}

// Each refusal runs on its own Fleet and must leave the key lists as they were. The runs after the
// table cover an only-copy count below the listing limit, and the same removal let through by
// force.
TEST(BucketsMigrate, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(Fleet&)> setup;
    std::vector<std::string> ids;
    bool force;
    std::string message_start;
  };
  auto seven_only_copies = [](Fleet& f) {
    f.get("s3://a")->set("_topology/stamp.json", stamp_for({"s3://a", "s3://b", "s3://old"}, 4));
    for (int i = 0; i < 7; ++i) f.get("s3://old")->set(fmt::format("packages/p/p-1.{}.tar.gz", i), "x");
    f.get("s3://old")->set("packages/p/p-1.0.tar.gz.meta.json", "{}");  // a sidecar is no only copy
    f.get("s3://b")->set("packages/p/p-1.0.tar.gz", "x");
  };
  const Case cases[] = {
      {"single bucket", [](Fleet&) {}, {"s3://a"}, false, "`buckets migrate` applies only to a list of two or more"},
      {"repair note",
       [](Fleet& f) { f.get("s3://b")->set("_repl/s3---a/p/p-1.0.tar.gz!1", ""); },
       {"s3://a", "s3://b"},
       false,
       "bucket 's3://b' has undrained _repl/ repair notes"},
      {"only copies",
       seven_only_copies,
       {"s3://a", "s3://b"},
       false,
       "bucket 's3://old' is being removed but is the only copy of 5+ artifact(s), e.g. packages/p/p-1.1.tar.gz, "
       "packages/p/p-1.2.tar.gz, packages/p/p-1.3.tar.gz, packages/p/p-1.4.tar.gz, packages/p/p-1.5.tar.gz. Dropping"},
      {"removed bucket with notes, forced",
       [](Fleet& f) {
         // This row sets force and is still refused: force lets a run drop only copies, but not a
         // bucket with undrained repair notes.
         f.get("s3://a")->set("_topology/stamp.json", stamp_for({"s3://a", "s3://b", "s3://old"}, 4));
         f.get("s3://old")->set("_repl/s3---a/p/p-1.0.tar.gz!1", "");
       },
       {"s3://a", "s3://b"},
       true,
       "bucket 's3://old' is being removed but still holds undrained _repl/ repair notes"},
  };
  for (const auto& c : cases) {
    Fleet f;
    c.setup(f);
    // The snapshot is taken after setup and before the run. Buckets first created by the run
    // itself have no entry here and are passed over in the comparison.
    std::map<std::string, std::vector<std::string>> before;
    for (auto& [id, m] : f.all) before[id] = m->keys();
    auto r = f.migrate(c.ids, c.force);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << c.name << ": " << r.error().message();
    for (auto& [id, m] : f.all)
      if (before.contains(id)) {
        EXPECT_EQ(m->keys(), before[id]) << c.name << " " << id;
      }
  }

  Fleet three;
  three.get("s3://a")->set("_topology/stamp.json", stamp_for({"s3://a", "s3://b", "s3://old"}, 4));
  // Three only copies stay below the limit, so the message gives the exact number without a plus
  // sign. The .frozen keys count as artifacts here, unlike the .meta.json sidecar above.
  for (int i = 0; i < 3; ++i) three.get("s3://old")->set(fmt::format("packages/p/p-1.{}.tar.gz.frozen", i), "");
  auto r = three.migrate({"s3://a", "s3://b"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("only copy of 3 artifact(s)"), std::string::npos) << r.error().message();

  // The setup refused in the table passes with force. The generation follows the stored one, from
  // 4 to 5, and the removed bucket gets no stamp.
  Fleet forced;
  seven_only_copies(forced);
  ASSERT_TRUE(forced.migrate({"s3://a", "s3://b"}, true));
  EXPECT_EQ(forced.stamp("s3://b"), stamp_for({"s3://a", "s3://b"}, 5));
  EXPECT_FALSE(forced.stamp("s3://old"));
}

TEST(BucketsMigrate, LostRaceToTheSameStampIsResolvedToAnotherFails) {
  const std::vector<std::string> ids{"s3://a", "s3://b"};
  for (bool same : {true, false}) {
    Fleet f;
    f.get("s3://a")->set("packages/demo/demo-1.0.tar.gz", "x");
    f.get("s3://b")->set("packages/demo/demo-1.0.tar.gz", "x");
    // Both rival stamps carry generation 1 and name the same two buckets. The second differs in
    // list order, and that is enough to make it another topology and fail the run.
    std::string rival = same ? stamp_for(ids, 1) : stamp_for({"s3://b", "s3://a"}, 1);
    f.get("s3://b")->rival_write("_topology/stamp.json", rival);
    auto s = f.set(ids);
    auto r = run_to_end(migrate_topology(*s));
    if (same) {
      ASSERT_TRUE(r) << r.error().to_string();
      // The report holds positions in the bucket list: 0 is a, stamped by this run, and 1 is b,
      // which already carried the identical stamp.
      EXPECT_EQ(r->restamped, std::vector<std::size_t>{0});
      EXPECT_EQ(r->race_resolved, std::vector<std::size_t>{1});
      EXPECT_TRUE(r->deferred.empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with("bucket 's3://b' was stamped for a different bucket topology"))
          << r.error().message();
    }
  }
}

TEST(BucketsMigrate, ALiveLeaseAndAConcurrentRunAreSaidInTheReport) {
  const std::vector<std::string> ids{"s3://a", "s3://b"};
  // Taken once for the whole table, so the live lease has 30 seconds in which its row must run,
  // while the lapsed one ended 5 seconds before the start.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    const char* what;
    std::optional<std::int64_t> expires;  // the lease on a, from now
    bool rival;                           // another run stamps b first
    std::vector<std::string> lines;       // expected among the report's lines
    std::vector<std::string> absent;
  };
  // These beginnings of report lines are expected in one row and forbidden in others, so a warning
  // that was always printed would fail the test.
  const std::string lease = "migrate: warning: bucket 's3://a' has a live leader lease";
  const std::string raced = "migrate: 1 bucket(s) already carried generation 1 of this bucket list";
  const Case cases[] = {
      {"live lease", 30, false, {lease}, {raced}},
      {"lapsed lease", -5, false, {}, {lease}},
      {"no lease", std::nullopt, false, {}, {lease}},
      {"another run first", std::nullopt, true, {raced, "re-stamped 1 bucket(s)"}, {lease}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fleet f;
    for (const auto& id : ids) f.get(id)->set("packages/demo/demo-1.0.tar.gz", "x");
    if (c.expires)
      f.get("s3://a")->set(
          "_leader/lease.json",
          encode_lease(Lease{.holder = "1-2", .term = 1, .generation = 1, .expires_at = now + *c.expires}));
    // The rival writes the very stamp this run would write, so the run succeeds and counts b as
    // already stamped, leaving one re-stamped bucket.
    if (c.rival) f.get("s3://b")->rival_write("_topology/stamp.json", stamp_for(ids, 1));
    auto r = f.migrate(ids);
    ASSERT_TRUE(r) << r.error().to_string();
    for (const auto& l : c.lines) EXPECT_NE(f.last_stderr.find(l), std::string::npos) << f.last_stderr;
    for (const auto& l : c.absent) EXPECT_EQ(f.last_stderr.find(l), std::string::npos) << f.last_stderr;
  }
}

TEST(BucketsMigrate, UnreachableBucketIsDeferred) {
  Fleet f;
  f.get("s3://a")->set("packages/demo/demo-1.0.tar.gz", "x");
  f.get("s3://b")->set("packages/demo/demo-1.0.tar.gz", "x");
  // The bucket goes away after its artifact is stored. The run still succeeds: a is stamped with
  // generation 1, and b is skipped in the note check and counted as unreachable.
  f.get("s3://b")->bucket_gone_from(1);
  auto r = f.migrate({"s3://a", "s3://b"});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_NE(f.last_stderr.find("migrate: bucket 's3://b' unreachable while checking for repair notes; skipping\n"),
            std::string::npos);
  EXPECT_NE(f.last_stderr.find("topology generation 1: re-stamped 1 bucket(s), 1 unreachable\n"), std::string::npos)
      << f.last_stderr;
}

}  // namespace
}  // namespace marlith::maintenance
