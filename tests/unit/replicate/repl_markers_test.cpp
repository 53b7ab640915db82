// Replication marker keys, their parsing, the any-marker and backlog tests and the
// backlog gauge.
#include "replicate/repl_markers.hpp"
#include "server/wiring.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/metrics.hpp"
#include "storage/buckets.hpp"
#include "support/memory_storage.hpp"
#include "../storage/store_test_support.hpp"
#include "support/run.hpp"

namespace marlith::replicate {
namespace {

using testing::run_to_end;

// Checks replication markers first as key text and then as objects in in-memory buckets. The parse
// tests pin how a key splits into destination, package and filename, and the store tests write or
// plant keys and then ask whether a destination has backlog or whether real markers exist. The two
// questions differ on the _backfill sentinel, which counts as backlog but does not parse as a
// marker. The gauge test turns counts per bucket index into metrics.
struct ParseCase {
  std::string_view key;
  std::optional<ReplicationMarker> want;
};

TEST(ReplicationMarkerParse, Table) {
  const ParseCase cases[] = {
      {"_repl/b1/pkg/pkg-1.0.tar.gz!u1",
       ReplicationMarker{"b1", "pkg", "pkg-1.0.tar.gz", "_repl/b1/pkg/pkg-1.0.tar.gz!u1"}},
      {"_repl/b1/pkg/a!b!c", ReplicationMarker{"b1", "pkg", "a!b", "_repl/b1/pkg/a!b!c"}},
      {"_repl/b1/pkg/pkg-1.0.tar.gz.meta.json!u1",
       ReplicationMarker{"b1", "pkg", "pkg-1.0.tar.gz.meta.json", "_repl/b1/pkg/pkg-1.0.tar.gz.meta.json!u1"}},
      // What the key parser refuses is no note either.
      {"_repl//pkg/f!u", std::nullopt},
      {"_repl/b1/Pkg/f!u", std::nullopt},
      {"_repl/b1/not a name/f!u", std::nullopt},
      {"_repl/b1//f!u", std::nullopt},
      {"_repl/b1/pkg/sub/f!u", std::nullopt},
      {"_repl/b1/pkg/!", ReplicationMarker{"b1", "pkg", "", "_repl/b1/pkg/!"}},
      {"_repl/b1/pkg/.origin!1-2-3-ab", ReplicationMarker{"b1", "pkg", ".origin", "_repl/b1/pkg/.origin!1-2-3-ab"}},
      {"_repl/b1/_backfill!123", std::nullopt},
      {"_repl/b1/pkg", std::nullopt},
      {"_repl/b1/pkg/file-without-bang", std::nullopt},
      {"_repl/", std::nullopt},
      {"_repl", std::nullopt},
      {"_REPL/b1/pkg/f!u", std::nullopt},
      {"_dirty/b1/pkg/f!u", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_replication_marker(c.key), c.want) << c.key;
}

TEST(ReplicationMarkerParse, RoundTripsTheWrittenKey) {
  const std::string key = replication_marker_key("s3---a", "demo", "demo-1.0-py3-none-any.whl", "9-8-7-00ff");
  // The literal key pins the stored format; a round trip alone would still pass if writer and
  // parser changed together.
  EXPECT_EQ(key, "_repl/s3---a/demo/demo-1.0-py3-none-any.whl!9-8-7-00ff");
  auto parsed = parse_replication_marker(key);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->dest, "s3---a");
  EXPECT_EQ(parsed->package, "demo");
  EXPECT_EQ(parsed->filename, "demo-1.0-py3-none-any.whl");
}

TEST(ReplicationMarkerLabel, StorageTags) {
  // Each of ':', '/' and '/' becomes one dash, hence "gs---", while dots and underscores stay. In
  // the next check the two bytes of one UTF-8 character give a single dash.
  EXPECT_EQ(storage::sanitize_bucket_label("gs://my.bucket_1"), "gs---my.bucket_1");
  EXPECT_EQ(storage::sanitize_bucket_label("s3://b\xc3\xa9"), "s3---b-");
  EXPECT_EQ(storage::sanitize_bucket_label(""), "local");
}

TEST(ReplicationMarkerStore, PutWritesAnEmptyParseableMarker) {
  auto mem = storage::MemoryStorage::create();
  auto key = run_to_end(put_replication_marker(mem, "b2", "demo", "demo-1.0.tar.gz"));
  ASSERT_TRUE(key) << key.error().to_string();
  auto parsed = parse_replication_marker(*key);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->filename, "demo-1.0.tar.gz");
  // An optional holding an empty string is not the same as an absent key: the marker must exist,
  // with its key carrying all the information.
  EXPECT_EQ(mem->peek(*key), std::optional<storage::Bytes>(""));
  // Two writes of one change are two markers.
  auto again = run_to_end(put_replication_marker(mem, "b2", "demo", "demo-1.0.tar.gz"));
  ASSERT_TRUE(again);
  EXPECT_NE(*key, *again);
}

TEST(ReplicationMarkerStore, SentinelIsBacklogButNotAMarker) {
  auto mem = storage::MemoryStorage::create();
  mem->set("_repl/b1/_backfill!1-2-3-00", "");
  EXPECT_EQ(run_to_end(has_replication_backlog(mem, "b1")), Result<bool>(true));
  EXPECT_EQ(run_to_end(has_replication_backlog(mem, "b2")), Result<bool>(false));
  EXPECT_EQ(run_to_end(list_replication_markers(mem)), Result<bool>(false));
}

TEST(ReplicationMarkerStore, AnyMarkerPagesOnlyWhenAPageIsFull) {
  auto full = storage::MemoryStorage::create();
  // The 1000 sentinels sort ahead of the marker under "_repl/b/" and fill the first page, so the
  // marker is found only by a second listing. The zero padding keeps their names in numeric order.
  for (int i = 0; i < 1000; ++i) full->set(fmt::format("_repl/a/_backfill!{:04}", i), "");
  full->set("_repl/b/pkg/f!u", "");
  EXPECT_EQ(run_to_end(list_replication_markers(full)), Result<bool>(true));
  EXPECT_EQ(full->call_count(storage::OpSet::lists()), 2u);

  auto short_page = storage::MemoryStorage::create();
  // With 999 keys the page is not full, which proves the listing is at its end and saves a second
  // request.
  for (int i = 0; i < 999; ++i) short_page->set(fmt::format("_repl/a/_backfill!{:04}", i), "");
  EXPECT_EQ(run_to_end(list_replication_markers(short_page)), Result<bool>(false));
  EXPECT_EQ(short_page->call_count(storage::OpSet::lists()), 1u);
}

TEST(ReplicationMarkerStore, ListingErrorsPassThrough) {
  auto mem = storage::MemoryStorage::create();
  mem->fail_nth({}, 1, test_support::injected_fault());
  // A Result that holds false still tests as true, so this passes only on an error. A failed
  // listing must not read as "no markers".
  EXPECT_FALSE(run_to_end(list_replication_markers(mem)));
  mem->fail_nth({}, 1, test_support::injected_fault());
  EXPECT_FALSE(run_to_end(has_replication_backlog(mem, "b1")));
}

TEST(ReplicationMarkerGauge, EveryConfiguredBucketGetsAValue) {
  auto a = storage::MemoryStorage::create();
  auto b = storage::MemoryStorage::create();
  auto set = storage::new_bucket_set({{"s3://a", a}, {"s3://b", b}});
  ASSERT_TRUE(set);
  auto state = default_app_state(*set);
  // The count 7 belongs to bucket index 1. Index 0 is missing from the map and must still be
  // reported, as zero.
  update_marker_backlog_gauges(replication_services(*state), {{1, 7}});
  auto gauges = state->metrics->marker_backlog();
  EXPECT_EQ(gauges["s3://a"], 0u);
  EXPECT_EQ(gauges["s3://b"], 7u);
  // An empty map has to bring the gauge from 7 back to 0, or a drained bucket would keep showing
  // its old backlog.
  update_marker_backlog_gauges(replication_services(*state), {});
  EXPECT_EQ(state->metrics->marker_backlog()["s3://b"], 0u);
}

}  // namespace
}  // namespace marlith::replicate
