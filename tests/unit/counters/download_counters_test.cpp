#include "counters/download_counters.hpp"

#include <gtest/gtest.h>

#include "counters/metrics_text.hpp"
#include "model/control_docs.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::counters {
namespace {

using namespace std::chrono_literals;
using storage::MemoryStorage;
using testing::run_to_end;

// One shared bucket; a store can be told to refuse writes.
struct SharedBucket {
  std::shared_ptr<MemoryStorage> storage = MemoryStorage::create({});
  bool fail_writes = false;
};

class FakeStore final : public CounterStore {
 public:
  FakeStore(SharedBucket& b, std::string tag) : b_(b), inner_(std::move(tag), b.storage) {}
  std::string store_tag() const override { return inner_.store_tag(); }
  asio::awaitable<Result<std::optional<storage::Bytes>>> read_object(std::string_view key) override {
    return inner_.read_object(key);
  }
  asio::awaitable<Result<void>> write_object(std::string_view key, storage::Bytes body) override {
    if (b_.fail_writes) co_return fail(ErrorKind::BucketUnavailable, "store down");
    co_return co_await inner_.write_object(key, std::move(body));
  }
  asio::awaitable<Result<std::vector<std::string>>> list_keys(std::string_view prefix) override {
    return inner_.list_keys(prefix);
  }
  asio::awaitable<Result<void>> delete_objects(std::vector<std::string> keys) override {
    return inner_.delete_objects(std::move(keys));
  }

 private:
  SharedBucket& b_;
  BucketCounterStore inner_;
};

class FakeBuckets final : public CounterBuckets {
 public:
  FakeBuckets(SharedBucket& b, std::string tag) : b_(b), tag_(std::move(tag)) {}
  std::unique_ptr<CounterStore> home_store() const override { return std::make_unique<FakeStore>(b_, tag_); }
  std::vector<std::string> bucket_tags() const override { return {tag_}; }
  std::vector<std::unique_ptr<CounterStore>> peer_stores() const override { return {}; }

 private:
  SharedBucket& b_;
  std::string tag_;
};

class FakeCheck final : public CounterKeyCheck {
 public:
  std::map<std::string, KeyCheckResult> answers;
  std::uint64_t buckets = 1;
  int calls = 0;
  asio::awaitable<KeyCheckResult> check_counter_key(std::string_view, std::string_view key) override {
    ++calls;
    auto it = answers.find(std::string(key));
    co_return it == answers.end() ? KeyCheckResult::Present : it->second;
  }
  std::uint64_t key_check_buckets() const override { return buckets; }
};

// 2026-03-10T12:00:00Z
const auto kNoon = std::chrono::system_clock::time_point(std::chrono::seconds(1773144000));

std::shared_ptr<DownloadCounters> node(SharedBucket& b, std::string tag, const platform::Clock& clock,
                                       std::shared_ptr<CounterKeyCheck> check = nullptr) {
  auto s = std::make_shared<CounterState>();
  s->enabled = true;
  s->flush_interval = 1s;
  s->retention_days = 90;
  s->buckets = std::make_shared<FakeBuckets>(b, std::move(tag));
  s->key_check = std::move(check);
  return std::make_shared<DownloadCounters>(s, clock);
}

PackageDays package(DownloadCounters& c, std::string project, const platform::Clock& clock) {
  const std::int64_t today = c.today();
  (void)clock;
  return run_to_end(c.read_package_counters("downloads", std::move(project), today - 29, today));
}

TEST(DownloadCounters, TwoNodesAddUpAndAFailedFlushKeepsItsDeltas) {
  SharedBucket bucket;
  platform::ManualClock clock(kNoon);
  auto a = node(bucket, "a", clock), b = node(bucket, "b", clock);
  a->count_download("downloads", "demo/demo-1.0.tar.gz");
  a->count_download("downloads", "demo/demo-1.0-py3-none-any.whl");
  b->count_download("downloads", "demo/demo-1.0.tar.gz");
  b->count_download("downloads", "other/other-2.0.tar.gz");
  run_to_end(a->flush());
  bucket.fail_writes = true;
  run_to_end(b->flush());
  EXPECT_EQ(b->buffered("downloads", "demo/demo-1.0.tar.gz"), 1u);
  bucket.fail_writes = false;
  run_to_end(b->flush());
  EXPECT_EQ(b->buffered_keys(), 0u);

  const PackageDays want{{"2026-03-10", {{"demo-1.0-py3-none-any.whl", 1}, {"demo-1.0.tar.gz", 2}}}};
  EXPECT_EQ(package(*a, "demo", clock), want);
  auto days = run_to_end(a->summarize_days("downloads", a->today() - 29, a->today()));
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days.begin()->second.total, 4u);
  auto ranked = rank_download_counts(days);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0], (std::pair<std::string, std::uint64_t>{"demo", 3}));
}

// What the counters store is what the model's codecs read: a flush, the merged day and
// its summary.
TEST(DownloadCounters, StoredDocumentsReadWithTheModelCodecs) {
  SharedBucket bucket;
  platform::ManualClock clock(kNoon);
  auto a = node(bucket, "a", clock);
  a->count_download("downloads", "demo/demo-1.0.tar.gz");
  a->count_download("downloads", "demo/demo-1.0.tar.gz");
  a->count_download("downloads", "other/other-2.0.tar.gz");
  run_to_end(a->flush());
  auto segs = run_to_end(bucket.storage->list("_counters/seg/downloads/2026-03-10/a/"));
  ASSERT_TRUE(segs && segs->size() == 1u);
  const std::string seg_key = (*segs)[0].key;
  const std::map<std::string, std::uint64_t> counts{{"demo/demo-1.0.tar.gz", 2}, {"other/other-2.0.tar.gz", 1}};
  EXPECT_EQ(parse_segment(*bucket.storage->peek(seg_key)), (Segment{counts, "2026-03-10", std::nullopt, "downloads"}));

  clock.advance(12h + 3min);
  run_to_end(a->rollup());
  const std::string day = "_counters/day/downloads/2026-03-10/";
  EXPECT_EQ(parse_segment(*bucket.storage->peek(day + "merged")),
            (Segment{counts, "2026-03-10", std::vector<std::string>{seg_key}, "downloads"}));
  EXPECT_EQ(parse_day_summary(*bucket.storage->peek(day + "top_summary")),
            (marlith::DaySummary{counts, "2026-03-10", {seg_key}, "downloads", 3}));
  EXPECT_FALSE(bucket.storage->peek(seg_key));
}

TEST(DownloadCounters, MidnightRollupWithALateSegmentCountsEachDownloadOnce) {
  SharedBucket bucket;
  platform::ManualClock clock(kNoon);
  auto a = node(bucket, "a", clock), b = node(bucket, "b", clock);
  a->count_download("downloads", "demo/demo-1.0.tar.gz");
  run_to_end(a->flush());
  b->count_download("downloads", "demo/demo-1.0.tar.gz");  // buffered on b across midnight
  clock.advance(12h + 30s);                                // 00:00:30 next day
  run_to_end(a->rollup());                                 // too early: b may still flush into the day
  EXPECT_FALSE(run_to_end(bucket.storage->exists("_counters/day/downloads/2026-03-10/merged")).value());
  clock.advance(2min);
  run_to_end(a->rollup());
  EXPECT_TRUE(run_to_end(bucket.storage->exists("_counters/day/downloads/2026-03-10/merged")).value());
  // b's delta was counted on the 10th; its segment lands after the fold.
  clock.set_system(kNoon);
  b->count_download("downloads", "demo/demo-1.0.tar.gz");
  clock.set_system(kNoon + 12h + 3min);
  run_to_end(b->flush());
  for (int i = 0; i < 2; ++i) {
    auto days = package(*a, "demo", clock);
    ASSERT_EQ(days.count("2026-03-10"), 1u);
    EXPECT_EQ(days["2026-03-10"]["demo-1.0.tar.gz"], 3u) << "pass " << i;
    run_to_end(a->rollup());
  }
  auto segs = run_to_end(bucket.storage->list_all("_counters/seg/"));
  EXPECT_TRUE(segs->empty());
  auto summary = run_to_end(a->summarize_days("downloads", a->today() - 29, a->today()));
  EXPECT_EQ(summary["2026-03-10"].total, 3u);
}

TEST(DownloadCounters, RetentionPrunesOldDays) {
  SharedBucket bucket;
  platform::ManualClock clock(kNoon);
  auto a = node(bucket, "a", clock);
  a->count_download("downloads", "demo/demo-1.0.tar.gz");
  run_to_end(a->flush());
  clock.advance(24h * 2);
  run_to_end(a->rollup());
  EXPECT_FALSE(run_to_end(bucket.storage->list_all("_counters/day/"))->empty());
  clock.advance(24h * 90);
  run_to_end(a->rollup());
  EXPECT_TRUE(run_to_end(bucket.storage->list_all("_counters/"))->empty());
}

TEST(DownloadCounters, KeyChecksDropFoldAndKeep) {
  SharedBucket bucket;
  platform::ManualClock clock(kNoon);
  auto check = std::make_shared<FakeCheck>();
  check->buckets = 4096;  // a budget of one check per flush
  check->answers["demo/gone.tar.gz"] = KeyCheckResult::Absent;
  check->answers["demo/maybe.tar.gz"] = KeyCheckResult::Undecided;
  auto a = node(bucket, "a", clock, check);
  a->count_download("downloads", "demo/gone.tar.gz");
  a->count_download("downloads", "demo/maybe.tar.gz");
  run_to_end(a->flush());
  // gone was checked (dropped); maybe was past the budget (folded).
  auto days = package(*a, "demo", clock);
  EXPECT_TRUE(days.empty());
  auto all = run_to_end(a->read_window("downloads", a->today(), a->today()));
  EXPECT_EQ(all["2026-03-10"]["_overflow"], 1u);
  a->count_download("downloads", "demo/maybe.tar.gz");
  run_to_end(a->flush());
  EXPECT_EQ(a->buffered("downloads", "demo/maybe.tar.gz"), 1u);  // undecided: kept
  // Long keys count under the overflow key.
  a->count_download("downloads", std::string(1100, 'x'));
  EXPECT_EQ(a->buffered("downloads", "_overflow"), 1u);
}

TEST(DownloadCounters, OffCountsNothingAndReadsEmpty) {
  auto s = std::make_shared<CounterState>();
  DownloadCounters c(s);
  c.count_download("downloads", "demo/demo-1.0.tar.gz");
  EXPECT_EQ(c.buffered_keys(), 0u);
  EXPECT_TRUE(run_to_end(c.summarize_days("downloads", 0, 100000)).empty());
}

TEST(RenderMetrics, ExposureRules) {
  Metrics m;
  m.downloads_total = 2;
  auto text = render_metrics(m, 1000);
  EXPECT_NE(text.find("# TYPE marlith_downloads_total counter\nmarlith_downloads_total 2\n"), std::string::npos);
  EXPECT_NE(text.find("marlith_http_requests_total{route=\"health\",status=\"2xx\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("marlith_storage_ops_total{op=\"delete\"} 0\n"), std::string::npos);
  for (std::string_view hidden :
       {"marlith_project_requests_total", "marlith_registry_projects", "marlith_advisory_snapshot_age_seconds",
        "marlith_bucket_selected", "marlith_replication_objects_total"})
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  m.project_labels = true;
  m.count_project_request("ci\"job", RouteGroup::Simple);
  m.registry->has_inventory = true;
  m.advisory_last_refresh_unix = 990;
  m.replication_exposed = true;
  m.set_bucket_gauges({.identities = {"s3://a", "s3://b"},
                       .states = {storage::BucketHealthState::Healthy, storage::BucketHealthState::Unhealthy},
                       .selected = 0});
  text = render_metrics(m, 1000);
  EXPECT_NE(text.find("marlith_project_requests_total{project=\"ci\\\"job\",route=\"simple\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("marlith_registry_projects 0\n"), std::string::npos);
  EXPECT_NE(text.find("marlith_advisory_last_refresh_age_seconds 10\n"), std::string::npos);
  EXPECT_NE(text.find("marlith_bucket_health_state{bucket=\"s3://b\",index=\"1\"} -1\n"), std::string::npos);
  EXPECT_NE(text.find("marlith_bucket_selected{bucket=\"s3://a\",index=\"0\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("# HELP marlith_replication_objects_total"), std::string::npos);
}

}  // namespace
}  // namespace marlith::counters
