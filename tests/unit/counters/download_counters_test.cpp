#include "counters/download_counters.hpp"

#include <gtest/gtest.h>

#include "counters/metrics_text.hpp"
#include "model/control_docs.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

#include <fmt/format.h>
#include <fmt/chrono.h>

#include "platform/log.hpp"

namespace marlith::counters {
namespace {

using namespace std::chrono_literals;
using storage::MemoryStorage;
using testing::run_to_end;

// One shared bucket; a store can be told to refuse writes.
// A crash budget: that many more writes (puts or deletes), then the store is gone for
// the node, as if its process had died at the next write.
struct SharedBucket {
  std::shared_ptr<MemoryStorage> storage = MemoryStorage::create({});
  bool fail_writes = false;
  int budget = -1;  // no crash
  bool dead = false;
  std::function<void()> on_read;  // before each read: a test moves its clock here
  bool spend() {
    if (dead) return false;
    if (budget == 0) return !(dead = true);
    if (budget > 0) --budget;
    return true;
  }
  void revive() {
    budget = -1;
    dead = false;
  }
};

class FakeStore final : public CounterStore {
 public:
  FakeStore(SharedBucket& b, std::string tag) : b_(b), inner_(std::move(tag), b.storage) {}
  std::string store_tag() const override { return inner_.store_tag(); }
  asio::awaitable<Result<std::optional<storage::Bytes>>> read_object(std::string_view key) override {
    if (b_.dead) co_return fail(ErrorKind::BucketUnavailable, "node gone");
    if (b_.on_read) b_.on_read();
    co_return co_await inner_.read_object(key);
  }
  asio::awaitable<Result<void>> write_object(std::string_view key, storage::Bytes body) override {
    if (b_.fail_writes || !b_.spend()) co_return fail(ErrorKind::BucketUnavailable, "store down");
    co_return co_await inner_.write_object(key, std::move(body));
  }
  asio::awaitable<Result<std::vector<std::string>>> list_keys(std::string_view prefix) override {
    if (b_.dead) co_return fail(ErrorKind::BucketUnavailable, "node gone");
    co_return co_await inner_.list_keys(prefix);
  }
  asio::awaitable<Result<void>> delete_objects(std::vector<std::string> keys) override {
    if (!b_.spend()) co_return fail(ErrorKind::BucketUnavailable, "node gone");
    co_return co_await inner_.delete_objects(std::move(keys));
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
  // Keys without a planned answer are Present, so a test names just the exceptions.
  asio::awaitable<KeyCheckResult> check_counter_key(std::string_view, std::string_view key) override {
    ++calls;
    auto it = answers.find(std::string(key));
    co_return it == answers.end() ? KeyCheckResult::Present : it->second;
  }
  std::uint64_t key_check_buckets() const override { return buckets; }
};

// 2026-03-10T12:00:00Z
const auto kNoon = std::chrono::system_clock::time_point(std::chrono::seconds(1773144000));

// Makes one node. Nodes given the same SharedBucket see each other's flushed counts, and the tag
// names the node's own part of the segment keys. The bucket and clock are used after this returns,
// so both must outlive the node.
std::shared_ptr<DownloadCounters> node(SharedBucket& b, std::string tag, const platform::Clock& clock,
                                       std::shared_ptr<CounterKeyCheck> check = nullptr,
                                       std::uint32_t resolution = 86400) {
  auto s = std::make_shared<CounterState>();
  s->enabled = true;
  s->resolution_secs = resolution;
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

  // The archive has one download from each node: a lost delta would give 1, and one written twice
  // would give 3.
  const PackageDays want{{"2026-03-10", {{"demo-1.0-py3-none-any.whl", 1}, {"demo-1.0.tar.gz", 2}}}};
  EXPECT_EQ(package(*a, "demo", clock), want);
  auto days = run_to_end(a->summarize_days("downloads", a->today() - 29, a->today()));
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days.begin()->second.total, 4u);
  auto ranked = rank_download_counts(days);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0], (std::pair<std::string, std::uint64_t>{"demo", 3}));
}

// A store that reads slowly, or a day of thousands of segments, costs days, not an
// error: each reader stops within its budget and leaves out the oldest days it could not
// read whole.
TEST(DownloadCounters, ReadersLeaveOutWhatTheyCannotReadInTime) {
  struct Case {
    const char* name;
    int days;
    int segments_per_day;
    std::chrono::milliseconds per_read;
    std::vector<std::string> want_days;  // with every segment counted
  };
  const std::vector<Case> cases = {
      {"quick store", 3, 1, 0ms, {"2026-03-10", "2026-03-11", "2026-03-12"}},
      {"many segments, read in lanes", 1, 40, 100ms, {"2026-03-10"}},
      {"slow store: the oldest day goes", 3, 1, 11s, {"2026-03-11", "2026-03-12"}},
      {"a day too large for the budget", 1, 40, 1s, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedBucket bucket;
    platform::ManualClock clock(kNoon);
    auto a = node(bucket, "a", clock);
    for (int d = 0; d < c.days; ++d) {
      if (d > 0) clock.advance(24h);
      for (int i = 0; i < c.segments_per_day; ++i) {
        a->count_download("downloads", "demo/demo-1.0.tar.gz");
        run_to_end(a->flush());
      }
    }
    bucket.on_read = [&clock, step = c.per_read] { clock.advance(step); };
    PackageDays want;
    for (const auto& day : c.want_days) want[day]["demo-1.0.tar.gz"] = static_cast<std::uint64_t>(c.segments_per_day);
    EXPECT_EQ(package(*a, "demo", clock), want);
    auto days = run_to_end(a->summarize_days("downloads", a->today() - 29, a->today()));
    std::vector<std::string> got;
    for (const auto& [day, summary] : days) {
      got.push_back(day);
      EXPECT_EQ(summary.total, static_cast<std::uint64_t>(c.segments_per_day)) << day;
    }
    EXPECT_EQ(got, c.want_days);
  }
}

// What the counters store is what the model's codecs read: a flush, then the day's fold
// with its summary, and nothing else once the roll-up is done.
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
  // The label is 00:00 although the downloads came at noon, because a resolution of 86400 seconds
  // has one bucket for the whole day.
  const std::string seg_bytes =
      "{\"resolution_secs\":86400,\"buckets\":{\"00:00\":{\"demo/demo-1.0.tar.gz\":2,\"other/other-2.0.tar.gz\":1}}}";
  EXPECT_EQ(*bucket.storage->peek(seg_key), seg_bytes);

  // Three minutes past midnight on the 11th, so the 10th is over and may be folded.
  clock.advance(12h + 3min);
  run_to_end(a->rollup());
  const std::string day = "_counters/day/downloads/2026-03-10/1/";
  // With a single segment there is nothing to add up, so the merged bytes equal the segment's. The
  // segment itself must be gone afterwards, or its counts would stand in the bucket twice.
  EXPECT_EQ(*bucket.storage->peek(day + "merged"), seg_bytes);
  EXPECT_EQ(*bucket.storage->peek(day + "summary/all"), "{\"total\":3,\"top\":{\"demo\":2,\"other\":1}}");
  EXPECT_EQ(bucket.storage->keys(), (std::vector<std::string>{day + "merged", day + "summary/all"}));
}

TEST(DownloadCounters, RetentionPrunesOldDays) {
  SharedBucket bucket;
  platform::ManualClock clock(kNoon);
  auto a = node(bucket, "a", clock);
  a->count_download("downloads", "demo/demo-1.0.tar.gz");
  run_to_end(a->flush());
  clock.advance(24h * 2);
  run_to_end(a->rollup());
  // Shows that there is a fold to prune; without this the last expectation could pass on an empty
  // bucket.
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
  // The _overflow key belongs to no project, so demo reads empty while the day's window still
  // holds the one download of maybe.
  EXPECT_TRUE(days.empty());
  auto all = run_to_end(a->read_window("downloads", a->today(), a->today()));
  EXPECT_EQ(all["2026-03-10"]["_overflow"], 1u);
  a->count_download("downloads", "demo/maybe.tar.gz");
  run_to_end(a->flush());
  EXPECT_EQ(a->buffered("downloads", "demo/maybe.tar.gz"), 1u);  // undecided: kept
  // Long keys count under the overflow key.
  a->count_download("downloads", std::string(1100, 'x'));
  // One, not two: the earlier overflow count was written out by the first flush.
  EXPECT_EQ(a->buffered("downloads", "_overflow"), 1u);
}

TEST(DownloadCounters, OffCountsNothingAndReadsEmpty) {
  // A CounterState left at its defaults has counting off, unlike those from node().
  auto s = std::make_shared<CounterState>();
  DownloadCounters c(s);
  c.count_download("downloads", "demo/demo-1.0.tar.gz");
  EXPECT_EQ(c.buffered_keys(), 0u);
  EXPECT_TRUE(run_to_end(c.summarize_days("downloads", 0, 100000)).empty());
}

// A node counts in the bucket of its resolution holding the moment of the download.
TEST(DownloadCounters, CountsInTheBucketOfTheResolution) {
  struct Case {
    std::uint32_t resolution;
    std::chrono::seconds after_midnight;  // on 2026-03-10
    std::string label;
  };
  // The label is the seconds since midnight rounded down to a multiple of the resolution. For 2700
  // at 23:59:59 that is 86399 / 2700 = 31 whole buckets, and 31 * 2700 = 83700 seconds is 23:15.
  // The pairs just before and exactly at an edge catch a count that lands one bucket off.
  const Case cases[] = {
      {86400, 0s, "00:00"},
      {86400, 23h + 59min + 59s, "00:00"},
      {7200, 1h + 59min + 59s, "00:00"},
      {7200, 2h, "02:00"},
      {7200, 23h + 59min + 59s, "22:00"},
      {3600, 59min + 59s, "00:00"},
      {3600, 1h, "01:00"},
      {2700, 44min + 59s, "00:00"},
      {2700, 45min, "00:45"},
      {2700, 23h + 59min + 59s, "23:15"},
      {1800, 29min + 59s, "00:00"},
      {1800, 30min, "00:30"},
      {1800, 23h + 59min + 59s, "23:30"},
  };
  const auto midnight = kNoon - 12h;
  for (const auto& c : cases) {
    SharedBucket bucket;
    platform::ManualClock clock(midnight + c.after_midnight);
    auto a = node(bucket, "a", clock, nullptr, c.resolution);
    a->count_download("downloads", "demo/demo-1.0.tar.gz");
    run_to_end(a->flush());
    auto keys = bucket.storage->keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_TRUE(keys[0].starts_with("_counters/seg/downloads/2026-03-10/a/")) << keys[0];
    const Segment want{c.resolution, {{c.label, {{"demo/demo-1.0.tar.gz", 1}}}}};
    EXPECT_EQ(parse_segment(*bucket.storage->peek(keys[0])), want) << c.resolution << " " << c.after_midnight.count();
  }
}

// Across midnight UTC and across a change of resolution, each day keeps its own
// buckets and its own count, before and after the roll-up.
TEST(DownloadCounters, MidnightAndAChangeOfResolution) {
  SharedBucket bucket;
  const auto midnight = kNoon + 12h;  // 2026-03-11T00:00:00Z
  // One second before midnight, so the two counts of daily fall on different days but leave in one
  // flush: a count belongs to the day it was made, not the day it was written.
  platform::ManualClock clock(midnight - 1s);
  auto daily = node(bucket, "a", clock);
  daily->count_download("downloads", "demo/demo-1.0.tar.gz");
  clock.advance(1s);
  daily->count_download("downloads", "demo/demo-1.0.tar.gz");
  run_to_end(daily->flush());
  // Restarted in half-hour buckets, still on the 11th; then on the 12th.
  auto halves = node(bucket, "a", clock, nullptr, 1800);
  // The daily node has flushed, so its buffer is empty when a node of the same tag takes over; the
  // clock moves to 00:30 on the 11th.
  clock.advance(30min);
  halves->count_download("downloads", "demo/demo-1.0.tar.gz");
  run_to_end(halves->flush());
  clock.advance(24h);
  halves->count_download("downloads", "demo/demo-1.0.tar.gz");
  run_to_end(halves->flush());

  const PackageDays want{{"2026-03-10", {{"demo-1.0.tar.gz", 1}}},
                         {"2026-03-11", {{"demo-1.0.tar.gz", 2}}},
                         {"2026-03-12", {{"demo-1.0.tar.gz", 1}}}};
  EXPECT_EQ(package(*halves, "demo", clock), want);
  // To the 13th, so that all three days are over and this one roll-up folds them.
  clock.advance(24h);
  run_to_end(halves->rollup());
  EXPECT_EQ(package(*halves, "demo", clock), want);
  auto day = [&](std::string_view d) {
    return parse_segment(*bucket.storage->peek(fmt::format("_counters/day/downloads/{}/1/merged", d)));
  };
  // Since 1800 divides 86400, the 11th takes width 1800 and its daily count keeps the label 00:00.
  // After such a fold, 00:00 may hold downloads from any time of that day.
  EXPECT_EQ(day("2026-03-10"), (Segment{86400, {{"00:00", {{"demo/demo-1.0.tar.gz", 1}}}}}));
  // A day counted at two widths keeps both sets of buckets under a width dividing both.
  EXPECT_EQ(day("2026-03-11"),
            (Segment{1800, {{"00:00", {{"demo/demo-1.0.tar.gz", 1}}}, {"00:30", {{"demo/demo-1.0.tar.gz", 1}}}}}));
  EXPECT_EQ(day("2026-03-12"), (Segment{1800, {{"00:30", {{"demo/demo-1.0.tar.gz", 1}}}}}));
}

// The index-wide ranking is of projects: one project of many files outranks many
// projects of one file each, on a folded day as on a live one.
TEST(DownloadCounters, RankingIsByProjectBeforeAndAfterTheRollup) {
  SharedBucket bucket;
  platform::ManualClock clock(kNoon);
  auto a = node(bucket, "a", clock);
  // Files of big have 2 downloads each and those of the others 3, so a ranking by file would put
  // big's files below the rest. By project big has 60 * 2 = 120, and the total is 120 + 50 * 3 =
  // 270.
  for (int f = 0; f < 60; ++f)
    for (int i = 0; i < 2; ++i) a->count_download("downloads", fmt::format("big/big-{}.0.tar.gz", f));
  for (int p = 0; p < 50; ++p)
    for (int i = 0; i < 3; ++i) a->count_download("downloads", fmt::format("p{:02}/p{:02}-1.0.tar.gz", p, p));
  run_to_end(a->flush());
  auto check = [&](std::string_view when) {
    auto days = run_to_end(a->summarize_days("downloads", a->today() - 29, a->today()));
    ASSERT_EQ(days.size(), 1u) << when;
    EXPECT_EQ(days.begin()->second.total, 270u) << when;
    auto ranked = rank_download_counts(days);
    ASSERT_GE(ranked.size(), 20u) << when;
    EXPECT_EQ(ranked[0], (std::pair<std::string, std::uint64_t>{"big", 120})) << when;
    // Equal counts are ordered by name: after big at 0 comes p00 at 1, and so p18 at 19.
    EXPECT_EQ(ranked[19], (std::pair<std::string, std::uint64_t>{"p18", 3})) << when;
    EXPECT_EQ(package(*a, "big", clock).begin()->second.size(), 60u) << when;
  };
  check("live");
  clock.advance(24h);
  run_to_end(a->rollup());
  check("folded");
  // The stored summary keeps 50 projects; the one left out, last by name among equal
  // counts, still counts in the total.
  auto summary = parse_day_summary(*bucket.storage->peek("_counters/day/downloads/2026-03-10/1/summary/all"));
  ASSERT_TRUE(summary);
  // The 50 are big and p00 to p48; the total still has the 3 of p49.
  EXPECT_EQ(summary->top.size(), 50u);
  EXPECT_EQ(summary->top.at("big"), 120u);
  EXPECT_FALSE(summary->top.contains("p49"));
  EXPECT_EQ(summary->total, 270u);
}

// The roll-up cut off at each of its writes, then taken up by another leader (itself cut
// off at each of its writes, then by a third): at every point the readers count each
// download exactly once, and the last leader leaves one fold per day and no segment.
TEST(DownloadCounters, RollupCutOffAtEachWriteCountsEachDownloadOnce) {
  platform::ManualClock clock(kNoon);
  // The 10th folded once, then a late flush into it; the 11th not folded yet, flushed by
  // two nodes in different widths.
  auto seed = [&](SharedBucket& bucket) {
    clock.set_system(kNoon);
    auto x = node(bucket, "a", clock), y = node(bucket, "b", clock, nullptr, 1800);
    x->count_download("downloads", "demo/demo-1.0.tar.gz");
    y->count_download("downloads", "demo/demo-1.0.tar.gz");
    y->count_download("downloads", "other/other-1.0.tar.gz");
    run_to_end(x->flush());
    run_to_end(y->flush());
    clock.set_system(kNoon + 48h);
    run_to_end(x->rollup());
    // The clock goes back so that y counts a download on a day already folded. It stays in y's
    // buffer until the flush on the 12th, which leaves a segment beside the finished fold.
    clock.set_system(kNoon);
    y->count_download("downloads", "demo/demo-1.0.tar.gz");
    clock.set_system(kNoon + 24h);
    x->count_download("downloads", "demo/demo-1.0.tar.gz");
    y->count_download("downloads", "other/other-1.0.tar.gz");
    clock.set_system(kNoon + 48h);
    run_to_end(x->flush());
    run_to_end(y->flush());
  };
  // The 10th has two demo counts from the first fold and one late, plus one for other. The 11th
  // has one count from each node.
  const WindowCounts want{{"2026-03-10", {{"demo/demo-1.0.tar.gz", 3}, {"other/other-1.0.tar.gz", 1}}},
                          {"2026-03-11", {{"demo/demo-1.0.tar.gz", 1}, {"other/other-1.0.tar.gz", 1}}}};
  auto readers_agree = [&](SharedBucket& bucket, const std::string& at) {
    // Revives first, since reads fail on a dead store. This clears both dead and the budget, so
    // callers must note dead before calling and set a new budget after.
    bucket.revive();
    // A new node has an empty buffer, so its answers come from the bucket alone.
    auto reader = node(bucket, "r", clock);
    const std::int64_t today = reader->today();
    EXPECT_EQ(run_to_end(reader->read_window("downloads", today - 29, today)), want) << at;
    auto days = run_to_end(reader->summarize_days("downloads", today - 29, today));
    EXPECT_EQ(days["2026-03-10"], (DaySummary{4, {{"demo", 3}, {"other", 1}}})) << at;
    EXPECT_EQ(days["2026-03-11"], (DaySummary{2, {{"demo", 1}, {"other", 1}}})) << at;
  };
  int first_points = 0;
  // The first leader may make n writes and the second m. Each pair starts from a newly seeded
  // bucket; the inner loop ends once the second leader finishes uncut, the outer once the first
  // does.
  for (int n = 0;; ++n) {
    bool first_done = false;
    for (int m = 0;; ++m) {
      SharedBucket bucket;
      seed(bucket);
      const std::string at = fmt::format("first cut at {}, second at {}", n, m);
      bucket.budget = n;
      run_to_end(node(bucket, "a", clock)->rollup());
      first_done = !bucket.dead;
      readers_agree(bucket, at);
      if (first_done) break;
      bucket.budget = m;
      run_to_end(node(bucket, "b", clock)->rollup());
      const bool second_done = !bucket.dead;
      readers_agree(bucket, at);
      run_to_end(node(bucket, "c", clock)->rollup());
      readers_agree(bucket, at);
      auto keys = bucket.storage->keys();
      // The 10th is at 2 because it was folded once in the seed and again with the late segment;
      // the 11th was folded once. The older fold of the 10th must be gone.
      EXPECT_EQ(keys,
                (std::vector<std::string>{
                    "_counters/day/downloads/2026-03-10/2/merged", "_counters/day/downloads/2026-03-10/2/summary/all",
                    "_counters/day/downloads/2026-03-11/1/merged", "_counters/day/downloads/2026-03-11/1/summary/all"}))
          << at;
      if (second_done) break;
      ASSERT_LT(m, 40) << "the roll-up never finishes";
    }
    ++first_points;
    if (first_done) break;
    ASSERT_LT(n, 40) << "the roll-up never finishes";
  }
  // Asks for at least three cut runs before the uncut one; a roll-up that wrote nothing would
  // finish at n = 0 and prove nothing.
  EXPECT_GT(first_points, 3);
}

// A segment reads only in a form some node could have written: a width that tiles a day
// (0 stands for the whole day) and labels that are bucket starts of it.
TEST(DownloadCounters, SegmentsReadOnlyInAWidthAndLabelsANodeCouldWrite) {
  const struct {
    std::string_view body;
    bool reads;
  } cases[] = {
      {"{}", true},
      {"{\"resolution_secs\":0,\"buckets\":{\"00:00\":{\"a\":1}}}", true},
      {"{\"resolution_secs\":86400,\"buckets\":{\"00:00\":{\"a\":1}}}", true},
      {"{\"resolution_secs\":3600,\"buckets\":{\"01:00\":{\"a\":1},\"23:00\":{\"a\":1}}}", true},
      {"{\"resolution_secs\":2700,\"buckets\":{\"00:45\":{\"a\":1},\"23:15\":{\"a\":1}}}", true},
      {"{\"resolution_secs\":60,\"buckets\":{\"23:59\":{\"a\":1}}}", true},
      {"{\"resolution_secs\":200}", false},     // not whole minutes
      {"{\"resolution_secs\":1000}", false},    // neither
      {"{\"resolution_secs\":3000}", false},    // 50 min: does not divide a day
      {"{\"resolution_secs\":30}", false},      // below a minute
      {"{\"resolution_secs\":172800}", false},  // above a day
      {"{\"resolution_secs\":0,\"buckets\":{\"01:00\":{\"a\":1}}}", false},
      {"{\"resolution_secs\":3600,\"buckets\":{\"01:30\":{\"a\":1}}}", false},
      {"{\"resolution_secs\":3600,\"buckets\":{\"25:99\":{\"a\":1}}}", false},
      {"{\"resolution_secs\":3600,\"buckets\":{\"24:00\":{\"a\":1}}}", false},
      {"{\"resolution_secs\":60,\"buckets\":{\"00:60\":{\"a\":1}}}", false},
      {"{\"resolution_secs\":3600,\"buckets\":{\"1:00\":{\"a\":1}}}", false},
      {"{\"resolution_secs\":3600,\"buckets\":{\"01-00\":{\"a\":1}}}", false},
      {"{\"resolution_secs\":3600,\"buckets\":{\"+1:00\":{\"a\":1}}}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_counted_segment(c.body).has_value(), c.reads) << c.body;
}

// A counter document that does not decode is left out by the readers, reported once, and
// set aside by the roll-up with its bytes; the day's other counts fold as usual.
TEST(DownloadCounters, AnUnreadableDocumentIsReportedOnceAndSetAside) {
  // Not a segment at all, and segments that no node could have written.
  for (const std::string body : {"{\"resolution_secs\":\"1d\"}",
                                 "{\"resolution_secs\":1000,\"buckets\":{\"01:00\":{\"alpha/alpha-1.0.tar.gz\":3}}}",
                                 "{\"resolution_secs\":3600,\"buckets\":{\"25:99\":{\"alpha/alpha-1.0.tar.gz\":3}}}"}) {
    SCOPED_TRACE(body);
    SharedBucket bucket;
    platform::ManualClock clock(kNoon);
    auto a = node(bucket, "a", clock);
    a->count_download("downloads", "demo/demo-1.0.tar.gz");
    run_to_end(a->flush());
    const std::string bad = "_counters/seg/downloads/2026-03-10/a/broken";
    bucket.storage->set(bad, body);
    std::vector<std::string> lines;
    platform::log::reset_for_tests();
    (void)platform::log::install_with({.format = platform::log::Format::Json, .filter = std::string("info")},
                                      platform::log::Sink{[&](std::string_view l) { lines.emplace_back(l); },
                                                          [] { return std::chrono::system_clock::now(); }});
    auto reports = [&] {
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(bad) != std::string::npos; });
    };
    const PackageDays want{{"2026-03-10", {{"demo-1.0.tar.gz", 1}}}};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(package(*a, "demo", clock), want);
      EXPECT_EQ(run_to_end(a->summarize_days("downloads", a->today(), a->today()))["2026-03-10"].total, 1u);
    }
    EXPECT_EQ(reports(), 1);
    clock.advance(24h);
    for (int i = 0; i < 3; ++i) run_to_end(a->rollup());
    platform::log::reset_for_tests();
    EXPECT_EQ(reports(), 2);  // and once more when it is set aside
    EXPECT_FALSE(bucket.storage->peek(bad));
    EXPECT_EQ(bucket.storage->peek("_counters/bad/seg/downloads/2026-03-10/a/broken"), body);
    EXPECT_EQ(package(*a, "demo", clock), want);
  }
}

// Stored counts may be anything a document holds: every sum stops at the largest count,
// live and folded, in every reader and in the fold's own documents, instead of wrapping
// to a small number.
TEST(DownloadCounters, CountsThatWouldWrapStopAtTheLargest) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  // One 2^63 fits in 64 bits, but two of them sum to 2^64 and would wrap to 0. The two segments
  // push each file to the limit, and adding the two files then tries the same for the project and
  // the day's total.
  const std::string half = std::to_string(std::uint64_t{1} << 63);
  SharedBucket bucket;
  platform::ManualClock clock(kNoon);
  auto a = node(bucket, "a", clock);
  for (const char* id : {"x", "y"})
    bucket.storage->set(fmt::format("_counters/seg/downloads/2026-03-10/o/{}", id),
                        "{\"resolution_secs\":86400,\"buckets\":{\"00:00\":{\"demo/demo-1.0.tar.gz\":" + half +
                            ",\"demo/demo-1.0-py3-none-any.whl\":" + half + "}}}");
  const PackageDays want{{"2026-03-10", {{"demo-1.0-py3-none-any.whl", kMax}, {"demo-1.0.tar.gz", kMax}}}};
  auto check = [&](std::string_view when) {
    EXPECT_EQ(package(*a, "demo", clock), want) << when;
    auto days = run_to_end(a->summarize_days("downloads", a->today() - 29, a->today()));
    ASSERT_EQ(days.size(), 1u) << when;
    EXPECT_EQ(days.begin()->second.total, kMax) << when;
    EXPECT_EQ(days.begin()->second.top.at("demo"), kMax) << when;
    EXPECT_EQ(rank_download_counts(days), (std::vector<std::pair<std::string, std::uint64_t>>{{"demo", kMax}})) << when;
  };
  check("live");
  clock.advance(24h);
  run_to_end(a->rollup());
  const std::string day = "_counters/day/downloads/2026-03-10/1/";
  EXPECT_EQ(*bucket.storage->peek(day + "merged"),
            fmt::format("{{\"resolution_secs\":86400,\"buckets\":{{\"00:00\":{{\"demo/demo-1.0-py3-none-any.whl\":{0},"
                        "\"demo/demo-1.0.tar.gz\":{0}}}}}}}",
                        kMax));
  EXPECT_EQ(*bucket.storage->peek(day + "summary/all"),
            fmt::format("{{\"total\":{0},\"top\":{{\"demo\":{0}}}}}", kMax));
  check("folded");
}

TEST(RenderMetrics, ExposureRules) {
  Metrics m;
  m.downloads_total = 2;
  auto text = render_metrics(m, 1000);
  EXPECT_NE(text.find("# TYPE marlith_downloads_total counter\nmarlith_downloads_total 2\n"), std::string::npos);
  EXPECT_NE(text.find("marlith_http_requests_total{route=\"health\",status=\"2xx\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("marlith_storage_ops_total{op=\"delete\"} 0\n"), std::string::npos);
  // The search is for the bare name, so HELP and TYPE lines must be absent as well.
  for (std::string_view hidden :
       {"marlith_project_requests_total", "marlith_registry_projects", "marlith_advisory_snapshot_age_seconds",
        "marlith_bucket_selected", "marlith_replication_objects_total"})
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  m.project_labels = true;
  // The quote in the name must come out escaped, or it would end the label value early.
  m.count_project_request("ci\"job", RouteGroup::Simple);
  // With the inventory known, zero projects is a real value and is shown; before that the family
  // is left out.
  m.registry->has_inventory = true;
  // The age is the time given to render_metrics less this one: 1000 - 990 = 10.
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
