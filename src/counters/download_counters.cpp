// download_counters.cpp: the counter buffer, its flush, the roll-up and the readers.
#include "counters/download_counters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "model/control_docs.hpp"
#include "platform/log.hpp"
#include "records/change_markers.hpp"

namespace marlith::counters {

namespace json = platform::json;
namespace log = platform::log;

namespace {

constexpr std::string_view kTarget = "marlith::counters";
constexpr std::string_view kSegPrefix = "_counters/seg/";
constexpr std::string_view kDayPrefix = "_counters/day/";
constexpr std::string_view kOverflow = "_overflow";
constexpr std::int64_t kDaySecs = 86400;

enum class KeyCheckOutcome : std::uint8_t { Present, Absent, Undecided, PastBudget };

// A segment or a finished day's merged counts, read for adding up.
struct DayDoc {
  std::map<std::string, std::uint64_t> counts;
  std::uint64_t total = 0;
  std::set<std::string> folded;
};

DayDoc day_doc_of(Segment segment) {
  DayDoc out;
  for (const auto& [k, n] : segment.counts) out.total += n;
  out.counts = std::move(segment.counts);
  if (segment.folded) out.folded.insert(segment.folded->begin(), segment.folded->end());
  return out;
}

std::int64_t day_of_unix(std::int64_t secs) { return secs >= 0 ? secs / kDaySecs : (secs - kDaySecs + 1) / kDaySecs; }

// What one metric holds of the window: day documents and live segments.
struct Listing {
  std::map<std::int64_t, std::map<std::string, std::string>> day_docs;  // day -> doc name -> key
  std::map<std::int64_t, std::vector<std::string>> segments;            // day -> segment keys

  // Every day that has a document or a segment, in order.
  std::set<std::int64_t> days() const {
    std::set<std::int64_t> out;
    for (const auto& [d, _] : day_docs) out.insert(d);
    for (const auto& [d, _] : segments) out.insert(d);
    return out;
  }
};

asio::awaitable<Listing> list_metric(CounterStore& store, const std::string& metric, std::int64_t first,
                                     std::int64_t last) {
  Listing out;
  const std::string seg_prefix = fmt::format("{}{}/", kSegPrefix, metric);
  const std::string day_prefix = fmt::format("{}{}/", kDayPrefix, metric);
  auto days = co_await store.list_keys(day_prefix);
  if (days) {
    for (auto& key : *days) {
      auto parts = parse_counter_key(key, kDayPrefix);
      if (!parts || parts->metric != metric || parts->day < first || parts->day > last) continue;
      out.day_docs[parts->day][parts->rest] = key;
    }
  } else {
    log::warn(kTarget, "counter day listing failed", {{"error", days.error()}});
  }
  auto segs = co_await store.list_keys(seg_prefix);
  if (segs) {
    for (auto& key : *segs) {
      auto parts = parse_counter_key(key, kSegPrefix);
      if (!parts || parts->metric != metric || parts->day < first || parts->day > last) continue;
      out.segments[parts->day].push_back(key);
    }
  } else {
    log::warn(kTarget, "counter segment listing failed", {{"error", segs.error()}});
  }
  co_return out;
}

// The stored document at `key` decoded by `parse`; none when absent, unreadable or undecodable.
template <typename Doc>
asio::awaitable<std::optional<Doc>> read_doc(CounterStore& store, const std::string& key,
                                             Result<Doc> (*parse)(std::string_view)) {
  auto body = co_await store.read_object(key);
  if (!body) {
    log::warn(kTarget, "counter object unreadable", {{"key", key}, {"error", body.error()}});
    co_return std::nullopt;
  }
  if (!*body) co_return std::nullopt;
  auto doc = parse(**body);
  if (!doc) {
    log::warn(kTarget, "counter object does not decode", {{"key", key}});
    co_return std::nullopt;
  }
  co_return std::move(*doc);
}

asio::awaitable<std::optional<DayDoc>> read_counts(CounterStore& store, const std::string& key) {
  auto segment = co_await read_doc(store, key, parse_segment);
  if (!segment) co_return std::nullopt;
  co_return day_doc_of(std::move(*segment));
}

// Adds the day's live segments not folded yet into `counts`.
asio::awaitable<void> add_live_segments(CounterStore& store, const std::vector<std::string>& keys,
                                        const std::set<std::string>& folded,
                                        std::map<std::string, std::uint64_t>& counts, std::uint64_t& total) {
  for (const auto& key : keys) {
    if (folded.contains(key)) continue;
    auto doc = co_await read_counts(store, key);
    if (!doc) continue;
    for (const auto& [k, n] : doc->counts) counts[k] += n;
    total += doc->total;
  }
}

}  // namespace

std::string day_text(std::int64_t day) {
  auto d = platform::civil_from_days(day);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::optional<std::int64_t> parse_day_text(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<unsigned> {
    unsigned v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(t[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > platform::days_in_month(*y, *m)) return std::nullopt;
  return platform::days_from_civil(platform::CivilDate{static_cast<std::int64_t>(*y), *m, *d});
}

std::string_view key_project(std::string_view key) { return key.substr(0, key.find('/')); }

std::optional<CounterKeyParts> parse_counter_key(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return std::nullopt;
  key.remove_prefix(prefix.size());
  auto slash = key.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  CounterKeyParts out;
  out.metric = std::string(key.substr(0, slash));
  key.remove_prefix(slash + 1);
  slash = key.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto day = parse_day_text(key.substr(0, slash));
  if (!day) return std::nullopt;
  out.day = *day;
  out.rest = std::string(key.substr(slash + 1));
  if (out.rest.empty()) return std::nullopt;
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> rank_download_counts(const DayMap& days) {
  std::map<std::string, std::uint64_t, std::less<>> per_project;
  for (const auto& [day, summary] : days)
    for (const auto& [key, n] : summary.top) per_project[std::string(key_project(key))] += n;
  std::vector<std::pair<std::string, std::uint64_t>> out(per_project.begin(), per_project.end());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

DownloadCounters::DownloadCounters(std::shared_ptr<const CounterState> settings, const platform::Clock& clock)
    : settings_(std::move(settings)), clock_(&clock) {}

std::int64_t DownloadCounters::today() const { return day_of_unix(clock_->now_utc().seconds); }

void DownloadCounters::count_download(std::string_view metric, std::string_view key) {
  if (!enabled()) return;
  if (metric.size() + key.size() > kKeyLimit) key = kOverflow;
  const std::int64_t day = today();
  bool ask = false;
  {
    std::lock_guard lock(mutex_);
    auto it = buffer_.find(std::tuple{day, metric, key});
    if (it == buffer_.end()) {
      if (buffer_.size() >= kMaxBufferedKeys) key = kOverflow;
      it = buffer_.try_emplace(BufferKey{day, std::string(metric), std::string(key)}, 0).first;
    }
    ++it->second;
    ask = buffer_.size() >= kMaxBufferedKeys * 4 / 5;
  }
  if (ask && !flush_request_->flag.exchange(true)) flush_request_->notify.notify_one();
}

std::uint64_t DownloadCounters::buffered(std::string_view metric, std::string_view key) const {
  std::lock_guard lock(mutex_);
  std::uint64_t n = 0;
  for (const auto& [k, v] : buffer_)
    if (std::get<1>(k) == metric && std::get<2>(k) == key) n += v;
  return n;
}

std::size_t DownloadCounters::buffered_keys() const {
  std::lock_guard lock(mutex_);
  return buffer_.size();
}

void DownloadCounters::merge_back(const Buffer& deltas) {
  std::lock_guard lock(mutex_);
  for (const auto& [k, n] : deltas) buffer_[k] += n;
}

asio::awaitable<DownloadCounters::Buffer> DownloadCounters::check_keys(Buffer deltas) {
  const auto& check = settings_->key_check;
  if (!check) co_return deltas;
  const std::uint64_t budget =
      std::max<std::uint64_t>(1, kKeyCheckBudget / std::max<std::uint64_t>(1, check->key_check_buckets()));
  std::uint64_t checks = 0, dropped = 0, folded = 0;
  Buffer out, undecided;
  std::map<std::string, KeyCheckOutcome, std::less<>> decided;  // by metric '\n' key, this flush
  for (auto& [k, n] : deltas) {
    const auto& [day, metric, key] = k;
    if (key == kOverflow || present_.contains(metric + '\n' + key)) {
      out[k] += n;
      continue;
    }
    const std::string id = metric + '\n' + key;
    auto seen = decided.find(id);
    KeyCheckOutcome outcome;
    if (seen != decided.end()) {
      outcome = seen->second;
    } else if (checks >= budget) {
      outcome = KeyCheckOutcome::PastBudget;
    } else {
      ++checks;
      auto r = co_await check->check_counter_key(metric, key);
      outcome = r == KeyCheckResult::Present  ? KeyCheckOutcome::Present
                : r == KeyCheckResult::Absent ? KeyCheckOutcome::Absent
                                              : KeyCheckOutcome::Undecided;
      decided.emplace(id, outcome);
      if (outcome == KeyCheckOutcome::Present) {
        if (present_.size() >= kMaxBufferedKeys) present_.clear();
        present_.insert(id);
      }
    }
    switch (outcome) {
      case KeyCheckOutcome::Present: out[k] += n; break;
      case KeyCheckOutcome::Absent: dropped += n; break;
      case KeyCheckOutcome::PastBudget:
        out[BufferKey{day, metric, std::string(kOverflow)}] += n;
        folded += n;
        break;
      case KeyCheckOutcome::Undecided: undecided[k] += n; break;
    }
  }
  if (dropped || folded)
    log::warn(kTarget,
              "counter flush refused keys naming no stored artifact (dropped) or past this flush's check budget "
              "(folded into the overflow bucket)",
              {{"dropped", dropped}, {"folded", folded}});
  merge_back(undecided);
  co_return out;
}

asio::awaitable<void> DownloadCounters::flush() {
  flush_request_->flag.store(false);
  if (!enabled()) co_return;
  Buffer taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(buffer_);
  }
  if (taken.empty()) co_return;
  auto deltas = co_await check_keys(std::move(taken));
  // One segment per (metric, day).
  std::map<std::pair<std::string, std::int64_t>, Buffer> groups;
  for (auto& [k, n] : deltas) groups[{std::get<1>(k), std::get<0>(k)}][k] = n;
  auto store = settings_->buckets->home_store();
  std::string tag = store->store_tag();
  if (tag.empty()) tag = "local";
  for (auto& [group, part] : groups) {
    const auto& [metric, day] = group;
    std::map<std::string, std::uint64_t> counts;
    for (const auto& [k, n] : part) counts[std::get<2>(k)] += n;
    const std::string text = day_text(day);
    const std::string key = fmt::format("{}{}/{}/{}/{}", kSegPrefix, metric, text, tag, new_unique_id());
    std::string doc = encode_segment(Segment{std::move(counts), text, std::nullopt, metric});
    auto written = co_await store->write_object(key, std::move(doc));
    if (!written) {
      log::warn(kTarget, "counter flush failed; deltas kept for the next flush",
                {{"key", key}, {"error", written.error()}});
      merge_back(part);
    }
  }
}

asio::awaitable<void> DownloadCounters::rollup() {
  if (!enabled()) co_return;
  auto store = settings_->buckets->home_store();
  const std::int64_t now = clock_->now_utc().seconds;
  const std::int64_t grace = 2 * settings_->flush_interval.count() + 60;
  const std::int64_t keep_from = day_of_unix(now) - settings_->retention_days;
  auto segs = co_await store->list_keys(kSegPrefix);
  if (!segs) {
    log::warn(kTarget, "counter roll-up could not list segments", {{"error", segs.error()}});
    co_return;
  }
  std::map<std::pair<std::string, std::int64_t>, std::vector<std::string>> by_day;
  std::vector<std::string> expired;
  for (auto& key : *segs) {
    auto parts = parse_counter_key(key, kSegPrefix);
    if (!parts) continue;
    if (parts->day < keep_from) expired.push_back(key);
    else if ((parts->day + 1) * kDaySecs + grace <= now) by_day[{parts->metric, parts->day}].push_back(key);
  }
  for (auto& [group, keys] : by_day) {
    const auto& [metric, day] = group;
    const std::string text = day_text(day);
    const std::string base = fmt::format("{}{}/{}/", kDayPrefix, metric, text);
    DayDoc merged;
    const std::string merged_key = base + "merged";
    const std::string summary_key = base + "top_summary";
    auto existing = co_await store->read_object(merged_key);
    if (!existing) {
      log::warn(kTarget, "counter roll-up could not read the day", {{"day", text}, {"error", existing.error()}});
      continue;
    }
    if (*existing) {
      auto doc = parse_segment(**existing);
      if (!doc) {
        log::error(kTarget, "counter day document does not decode; day left as it is", {{"key", merged_key}});
        continue;
      }
      merged = day_doc_of(std::move(*doc));
    }
    bool changed = false;
    for (const auto& key : keys) {
      if (merged.folded.contains(key)) continue;
      auto body = co_await store->read_object(key);
      if (!body) continue;  // folded by a later roll-up
      if (*body) {
        auto doc = parse_segment(**body);
        if (!doc) {
          log::warn(kTarget, "counter segment does not decode; left in place", {{"key", key}});
          continue;
        }
        for (const auto& [k, n] : doc->counts) merged.counts[k] += n;
      }
      merged.folded.insert(key);
      changed = true;
    }
    if (changed) {
      std::vector<std::string> folded(merged.folded.begin(), merged.folded.end());
      std::string merged_doc = encode_segment(Segment{merged.counts, text, folded, metric});
      auto w = co_await store->write_object(merged_key, std::move(merged_doc));
      if (!w) {
        log::warn(kTarget, "counter roll-up write failed", {{"day", text}, {"error", w.error()}});
        continue;
      }
      marlith::DaySummary summary = summarize_day(merged.counts);
      summary.day = text;
      summary.folded = std::move(folded);
      summary.metric = metric;
      std::string summary_doc = encode_day_summary(summary);
      auto s = co_await store->write_object(summary_key, std::move(summary_doc));
      if (!s) {
        log::warn(kTarget, "counter roll-up summary write failed", {{"day", text}, {"error", s.error()}});
        continue;
      }
    }
    std::vector<std::string> done;
    for (const auto& key : keys)
      if (merged.folded.contains(key)) done.push_back(key);
    if (!done.empty()) {
      auto d = co_await store->delete_objects(std::move(done));
      if (!d) log::warn(kTarget, "counter roll-up could not delete folded segments", {{"error", d.error()}});
    }
  }
  // Retention: whole days before the window, live or folded.
  auto days = co_await store->list_keys(kDayPrefix);
  if (days)
    for (auto& key : *days) {
      auto parts = parse_counter_key(key, kDayPrefix);
      if (parts && parts->day < keep_from) expired.push_back(key);
    }
  if (!expired.empty()) {
    auto d = co_await store->delete_objects(std::move(expired));
    if (!d) log::warn(kTarget, "counter retention prune failed", {{"error", d.error()}});
  }
}

asio::awaitable<DayMap> DownloadCounters::summarize_days(std::string metric, std::int64_t first, std::int64_t last) {
  DayMap out;
  if (!enabled()) co_return out;
  auto store = settings_->buckets->home_store();
  auto listing = co_await list_metric(*store, metric, first, last);
  const auto days = listing.days();
  for (std::int64_t day : days) {
    DaySummary summary;
    std::set<std::string> folded;
    bool any = false;
    if (auto docs = listing.day_docs.find(day); docs != listing.day_docs.end()) {
      if (auto s = docs->second.find("top_summary"); s != docs->second.end()) {
        if (auto doc = co_await read_doc(*store, s->second, parse_day_summary)) {
          summary.total = doc->total;
          summary.top = std::move(doc->top);
          folded.insert(doc->folded.begin(), doc->folded.end());
          any = true;
        }
      }
    }
    if (auto segs = listing.segments.find(day); segs != listing.segments.end()) {
      std::uint64_t before = summary.total;
      co_await add_live_segments(*store, segs->second, folded, summary.top, summary.total);
      any = any || summary.total != before;
    }
    if (any) out.emplace(day_text(day), std::move(summary));
  }
  co_return out;
}

asio::awaitable<WindowCounts> DownloadCounters::read_window(std::string metric, std::int64_t first, std::int64_t last) {
  WindowCounts out;
  if (!enabled()) co_return out;
  auto store = settings_->buckets->home_store();
  auto listing = co_await list_metric(*store, metric, first, last);
  const auto days = listing.days();
  for (std::int64_t day : days) {
    std::map<std::string, std::uint64_t> counts;
    std::set<std::string> folded;
    std::uint64_t total = 0;
    if (auto docs = listing.day_docs.find(day); docs != listing.day_docs.end()) {
      if (auto s = docs->second.find("merged"); s != docs->second.end()) {
        if (auto doc = co_await read_counts(*store, s->second)) {
          counts = std::move(doc->counts);
          folded = std::move(doc->folded);
        }
      }
    }
    if (auto segs = listing.segments.find(day); segs != listing.segments.end())
      co_await add_live_segments(*store, segs->second, folded, counts, total);
    if (!counts.empty()) out.emplace(day_text(day), std::move(counts));
  }
  co_return out;
}

asio::awaitable<PackageDays> DownloadCounters::read_package_counters(std::string metric, std::string project,
                                                                     std::int64_t first, std::int64_t last) {
  auto window = co_await read_window(std::move(metric), first, last);
  PackageDays out;
  for (const auto& [day, counts] : window)
    for (const auto& [key, n] : counts) {
      auto slash = key.find('/');
      if (slash == std::string::npos || std::string_view(key).substr(0, slash) != project) continue;
      out[day][key.substr(slash + 1)] += n;
    }
  co_return out;
}

}  // namespace marlith::counters
