// download_counters.hpp: per-file download counts by day and intra-day bucket. Each
// node buffers its deltas in memory and flushes them as one segment per day under
// "_counters/seg/"; the leader folds finished days into "_counters/day/" and prunes
// what is past retention. Readers add a day's last fold and what is not folded yet.
//
// Stored documents (their codecs in model/control_docs):
//   _counters/seg/{metric}/{day}/{tag}/{id}                 Segment, one flush
//   _counters/day/{metric}/{day}/{n}/stage/{tag}/{id}        Segment, a flush being folded
//   _counters/day/{metric}/{day}/{n}/summary/{group}         DaySummary of fold n
//   _counters/day/{metric}/{day}/{n}/merged                  Segment, fold n; written last
//   _counters/bad/...                                        documents set aside unread
// Fold n is done once its "merged" exists; it holds fold n-1 and every segment staged
// under n. A fold copies each segment under its stage before deleting it, and writes
// "merged" only once all are deleted, so a segment is counted as live, as staged or
// inside the last done fold, and a live segment whose name is staged is not counted
// again. A roll-up cut off at any write, or resumed by another leader, finishes the
// same fold. A day is folded only once every node's last flush into it can have
// landed (two flush intervals and a minute after midnight); a later flush is folded
// by the next fold.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "counters/counter_adapter.hpp"
#include "app/metrics.hpp"
#include "model/control_docs.hpp"
#include "platform/time.hpp"
#include "worker/tick.hpp"

namespace marlith::counters {

namespace asio = boost::asio;

// The counts of one metric on one day; the project of a key in `top` is its text
// before the first '/' (the whole key without one).
using DaySummary = marlith::DaySummary;
using DayMap = std::map<std::string, DaySummary>;
// Day text to file name to count.
using PackageDays = std::map<std::string, std::map<std::string, std::uint64_t>>;
// Day text to counter key to count: the whole window, every key.
using WindowCounts = std::map<std::string, std::map<std::string, std::uint64_t>>;

// "YYYY-MM-DD" of a day number (days since 1970-01-01).
std::string day_text(std::int64_t day);
// The day number of a day text; none unless exactly "YYYY-MM-DD" of a valid date.
std::optional<std::int64_t> parse_day_text(std::string_view text);
// The project part of a counter key.
std::string_view key_project(std::string_view key);

// Ranked (project, count): count descending, then name ascending.
std::vector<std::pair<std::string, std::uint64_t>> rank_download_counts(const DayMap& days);

class DownloadCounters final : public DownloadCountSink {
 public:
  // Metric and key together past this many bytes count under "_overflow".
  static constexpr std::size_t kKeyLimit = 1024;
  // Distinct buffered (day, metric, key) entries; a flush is asked for at 80 %,
  // and new keys past the limit count under "_overflow".
  static constexpr std::size_t kMaxBufferedKeys = 65536;
  static constexpr std::uint64_t kKeyCheckBudget = 4096;

  DownloadCounters(std::shared_ptr<const CounterState> settings, const platform::Clock& clock = platform::real_clock());

  bool enabled() const { return settings_->enabled && settings_->buckets != nullptr; }
  const CounterState& settings() const { return *settings_; }
  std::shared_ptr<worker::CounterFlushRequest> flush_request() const { return flush_request_; }

  // One more for (metric, key) in the current bucket of the resolution; nothing
  // when counting is off.
  void count_download(std::string_view metric, std::string_view key) override;
  std::uint64_t buffered(std::string_view metric, std::string_view key) const;
  std::size_t buffered_keys() const;

  // Writes the buffered deltas as one segment per (metric, day) on the write
  // bucket. Keys that name no stored artifact are dropped, keys past the check
  // budget fold into "_overflow", undecided keys wait for the next flush; a
  // segment whose write fails goes back into the buffer. Never fails.
  asio::awaitable<void> flush();
  // The leader's roll-up of finished days and the retention prune. Never fails.
  asio::awaitable<void> rollup();

  // Readers of the write bucket; what cannot be listed or read is left out.
  asio::awaitable<DayMap> summarize_days(std::string metric, std::int64_t first_day, std::int64_t last_day);
  asio::awaitable<WindowCounts> read_window(std::string metric, std::int64_t first_day, std::int64_t last_day);
  asio::awaitable<PackageDays> read_package_counters(std::string metric, std::string project, std::int64_t first_day,
                                                     std::int64_t last_day);

  std::int64_t today() const;

 private:
  // Day, bucket start in seconds of the day, metric, key.
  using BufferKey = std::tuple<std::int64_t, std::uint32_t, std::string, std::string>;
  using Buffer = std::map<BufferKey, std::uint64_t, std::less<>>;

  void merge_back(const Buffer& deltas);
  asio::awaitable<Buffer> check_keys(Buffer deltas);
  asio::awaitable<bool> fold_day(CounterStore& store, const std::string& metric, std::int64_t day);
  // A document that does not decode is reported once per process, with its key.
  void report_unreadable(const std::string& key, const Error& error);

  std::shared_ptr<const CounterState> settings_;
  const platform::Clock* clock_;
  std::shared_ptr<worker::CounterFlushRequest> flush_request_ = std::make_shared<worker::CounterFlushRequest>();
  mutable std::mutex mutex_;
  Buffer buffer_;                               // under mutex_
  std::set<std::string, std::less<>> present_;  // keys known stored; flush task only
  std::set<std::string> reported_;              // under mutex_
};

// The day a segment or day key names, with its metric; none for other keys.
struct CounterKeyParts {
  std::string metric;
  std::int64_t day = 0;
  std::string rest;  // "{tag}/{id}" of a segment, "{n}/..." of a day key
};
std::optional<CounterKeyParts> parse_counter_key(std::string_view key, std::string_view prefix);

// "HH:MM" of a bucket starting `secs` after midnight.
std::string bucket_label(std::uint32_t secs);
// The start, in seconds after midnight, of the bucket of `resolution_secs` holding
// `secs_of_day`.
std::uint32_t bucket_start(std::int64_t secs_of_day, std::uint32_t resolution_secs);
// Whether buckets of `secs` tile a day: a whole number of minutes, 1 minute to 1 day,
// dividing the day. The only widths a node counts at.
bool resolution_tiles_a_day(std::uint32_t secs);
// `parse_segment`, then what no node could have written refused as well: a width that
// does not tile a day (0 stands for a whole day) or a label that is not a bucket start
// of that width. Counter readers take such a segment as unreadable.
[[nodiscard]] Result<Segment> parse_counted_segment(std::string_view body);
// All buckets of one segment added into counter key to count.
CounterCounts flatten(const Segment& segment);
// `from` added into `into`, bucket by bucket; the width becomes one that divides both.
void add_segment(Segment& into, const Segment& from);

}  // namespace marlith::counters
