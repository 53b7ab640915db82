// download_counters.cpp: the counter buffer, its flush, the roll-up and the readers.
#include "counters/download_counters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <numeric>

#include "platform/log.hpp"
#include "platform/run_all.hpp"
#include "records/change_markers.hpp"
#include "storage/fenced_storage.hpp"

namespace marlith::counters {

namespace log = platform::log;

namespace {

constexpr std::string_view kTarget = "marlith::counters";
// A live segment's key is "_counters/seg/{metric}/{YYYY-MM-DD}/{tag}/{id}". Folds of the same day
// sit under "_counters/day/{metric}/{YYYY-MM-DD}/{n}/" as "merged", "summary/{group}" and
// "stage/{tag}/{id}".
constexpr std::string_view kSegPrefix = "_counters/seg/";
constexpr std::string_view kDayPrefix = "_counters/day/";
constexpr std::string_view kBadPrefix = "_counters/bad/";
// Stands in for a key that is too long, arrives new at a full buffer, or is past a flush's check
// budget. The count is kept and the key is lost.
constexpr std::string_view kOverflow = "_overflow";
// The roll-up summarises a day as one group of every project; readers add whatever
// groups a day holds.
constexpr std::string_view kGroup = "all";
constexpr std::int64_t kDaySecs = 86400;

enum class KeyCheckOutcome : std::uint8_t { Present, Absent, Undecided, PastBudget };

// Rounds towards minus infinity, as plain division would put the second before the epoch in day 0:
// -1 gives (-1 - 86400 + 1) / 86400 = -1.
std::int64_t day_of_unix(std::int64_t secs) { return secs >= 0 ? secs / kDaySecs : (secs - kDaySecs + 1) / kDaySecs; }

// One fold of a day, as listed.
struct Fold {
  // Its presence alone makes a fold done; a fold with a summary or stage but no merged counts is
  // still unfinished.
  std::optional<std::string> merged;
  std::vector<std::string> summaries;
  // Uses the same names as DayListing::live, so a segment seen both live and staged is recognised
  // as one.
  std::map<std::string, std::string> stage;  // segment name ("{tag}/{id}") -> key
};

// What the store holds of one day of one metric.
struct DayListing {
  std::map<std::uint64_t, Fold> folds;
  std::map<std::string, std::string> live;  // segment name -> key

  // The last done fold; 0 for none.
  std::uint64_t done() const {
    // Walks from the highest number down. With fold 1 merged and fold 2 holding just a stage, the
    // answer is 1.
    for (auto it = folds.rbegin(); it != folds.rend(); ++it)
      if (it->second.merged) return it->first;
    return 0;
  }
  bool staged(const std::string& name) const {
    // Looks through all folds, done or not: a name in a done fold's stage is already in its merged
    // counts, so its live copy must not be added again.
    return std::any_of(folds.begin(), folds.end(), [&](const auto& f) { return f.second.stage.contains(name); });
  }
  // Segment keys counted beside the last done fold: staged after it, or live and
  // staged nowhere.
  std::vector<std::string> pending() const {
    std::vector<std::string> out;
    // The done fold's own stage is skipped, being part of its merged counts. With fold 1 merged,
    // "t/b" staged in fold 2, and "t/b" and "t/c" live, the result is fold 2's copy of "t/b" and
    // the live "t/c". When nothing is done, the walk starts at the first fold, since numbers begin
    // at 1.
    for (auto it = folds.upper_bound(done()); it != folds.end(); ++it)
      for (const auto& [name, key] : it->second.stage) out.push_back(key);
    for (const auto& [name, key] : live)
      if (!staged(name)) out.push_back(key);
    return out;
  }
  // What keeping `kept_fold` makes redundant among the folds up to `last`: their staged
  // copies, and every other fold's merged counts and summaries.
  std::vector<std::string> superseded_keys(std::uint64_t kept_fold,
                                           std::uint64_t last = std::numeric_limits<std::uint64_t>::max()) const {
    std::vector<std::string> out;
    for (const auto& [n, fold] : folds) {
      // The map is ordered by number, so all folds from here on are past `last`.
      if (n > last) break;
      for (const auto& [name, key] : fold.stage) out.push_back(key);
      // The kept fold loses its stage but not its results. Keeping 2 of folds 1 and 2 lists all of
      // fold 1 and the stage of fold 2.
      if (n == kept_fold) continue;
      if (fold.merged) out.push_back(*fold.merged);
      out.insert(out.end(), fold.summaries.begin(), fold.summaries.end());
    }
    return out;
  }
};

std::optional<std::uint64_t> fold_number(std::string_view text) {
  std::uint64_t n = 0;
  // Refusing a leading zero leaves 0 free to mean "no done fold" and gives a number one spelling:
  // "7" passes, "07" and "0" do not.
  if (text.empty() || text[0] == '0') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Trailing characters and values that overflow 64 bits are refused too, so "7x" is not taken for
  // fold 7.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Files a day key into its fold; other names are not the counters'.
void file_day_key(DayListing& day, std::string_view rest, std::string key) {
  // For "3/stage/local/ab" the fold is 3, the document is "stage/local/ab" and the segment name is
  // "local/ab".
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return;
  auto n = fold_number(rest.substr(0, slash));
  if (!n) return;
  std::string_view doc = rest.substr(slash + 1);
  Fold& fold = day.folds[*n];
  if (doc == "merged") {
    fold.merged = std::move(key);
  } else if (doc.starts_with("summary/") && doc.size() > 8) {
    fold.summaries.push_back(std::move(key));
  } else if (doc.starts_with("stage/")) {
    std::string_view name = doc.substr(6);
    if (name.find('/') != std::string_view::npos) fold.stage.emplace(std::string(name), std::move(key));
  }
}

// The days of one metric between `first` and `last`, each with what it holds; a failed
// listing leaves its half out.
asio::awaitable<std::map<std::int64_t, DayListing>> list_metric(CounterStore& store, const std::string& metric,
                                                                std::int64_t first, std::int64_t last) {
  std::map<std::int64_t, DayListing> out;
  // The slash after the metric keeps the listing from taking in another metric whose name starts
  // with this one.
  auto days = co_await store.list_keys(fmt::format("{}{}/", kDayPrefix, metric));
  if (days) {
    for (auto& key : *days) {
      auto parts = parse_counter_key(key, kDayPrefix);
      if (!parts || parts->metric != metric || parts->day < first || parts->day > last) continue;
      // The key can be moved because parse_counter_key builds new strings for the metric and the
      // rest.
      file_day_key(out[parts->day], parts->rest, std::move(key));
    }
  } else {
    log::warn(kTarget, "counter day listing failed", {{"error", days.error()}});
  }
  auto segs = co_await store.list_keys(fmt::format("{}{}/", kSegPrefix, metric));
  if (segs) {
    for (auto& key : *segs) {
      auto parts = parse_counter_key(key, kSegPrefix);
      if (!parts || parts->metric != metric || parts->day < first || parts->day > last) continue;
      // Requires the "{tag}/{id}" shape that flush writes, which is also what a stage name must
      // have to match.
      if (parts->rest.find('/') == std::string::npos) continue;
      out[parts->day].live.emplace(parts->rest, std::move(key));
    }
  } else {
    log::warn(kTarget, "counter segment listing failed", {{"error", segs.error()}});
  }
  co_return out;
}

// A read document: absent, unreadable now (the store failed), undecodable, or decoded.
template <typename Doc>
struct Read {
  // Failed and Bad must stay apart: a failed read may work next time and stops a fold, while a bad
  // document is left out or set aside.
  enum class State : std::uint8_t { Absent, Failed, Bad, Ok } state = State::Absent;
  Doc doc{};
  std::string bytes;
  std::optional<Error> error;
};

template <typename Doc>
asio::awaitable<Read<Doc>> read_doc(CounterStore& store, const std::string& key,
                                    Result<Doc> (*parse)(std::string_view)) {
  Read<Doc> out;
  auto body = co_await store.read_object(key);
  if (!body) {
    out.state = Read<Doc>::State::Failed;
    out.error = std::move(body.error());
    co_return out;
  }
  if (!*body) co_return out;
  // Parsing comes before the move below, which takes the body away.
  auto doc = parse(**body);
  // The raw bytes are kept even when parsing fails: set_aside stores them under the new key, and
  // staging copies them without encoding again.
  out.bytes = std::move(**body);
  if (!doc) {
    out.state = Read<Doc>::State::Bad;
    out.error = std::move(doc.error());
    co_return out;
  }
  out.state = Read<Doc>::State::Ok;
  out.doc = std::move(*doc);
  co_return out;
}

// The readers answer within a route's time limit whatever the store holds (a fold of
// thousands of staged segments): documents are read kReadLanes at once, and a day not
// read whole within kReadBudget is left out, so the answer shows fewer days, never an
// error. Days are read newest first: what is left out is the oldest.
constexpr std::size_t kReadLanes = 16;
constexpr auto kReadBudget = std::chrono::seconds(20);

// Every key's read, in order; none once the deadline passed before the last batch.
template <typename Doc>
asio::awaitable<std::optional<std::vector<Read<Doc>>>> read_docs_by(CounterStore& store,
                                                                    const std::vector<std::string>& keys,
                                                                    Result<Doc> (*parse)(std::string_view),
                                                                    const platform::Clock& clock,
                                                                    std::chrono::steady_clock::time_point deadline) {
  std::vector<Read<Doc>> out;
  out.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); i += kReadLanes) {
    if (clock.now_steady() >= deadline) co_return std::nullopt;
    std::vector<asio::awaitable<Read<Doc>>> batch;
    for (std::size_t j = i; j < std::min(keys.size(), i + kReadLanes); ++j)
      batch.push_back(read_doc(store, keys[j], parse));
    auto got = co_await platform::run_all(std::move(batch));
    for (auto& r : got) out.push_back(std::move(r));
  }
  co_return out;
}

CounterCounts by_project(const CounterCounts& counts) {
  CounterCounts out;
  // Counts of "p/a" = 3 and "p/b" = 4 become "p" = 7.
  for (const auto& [key, n] : counts) add_count(out[std::string(key_project(key))], n);
  return out;
}

}  // namespace

std::string day_text(std::int64_t day) {
  auto d = platform::civil_from_days(day);
  // The zero padding gives the ten characters parse_day_text insists on, and makes text order
  // match date order for years 0 to 9999.
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::optional<std::int64_t> parse_day_text(std::string_view t) {
  // The length test must come first, as the positions read after it rely on it.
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
  // The month is checked before days_in_month is asked about it. "2023-02-29" is refused because
  // that February has 28 days.
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > platform::days_in_month(*y, *m)) return std::nullopt;
  return platform::days_from_civil(platform::CivilDate{static_cast<std::int64_t>(*y), *m, *d});
}

// Without a slash, find gives npos and the whole key is the project, so "_overflow" is summed as a
// project of its own.
std::string_view key_project(std::string_view key) { return key.substr(0, key.find('/')); }

// With the day prefix, "_counters/day/m/2024-05-01/2/merged" gives metric "m", that day and the
// rest "2/merged". An empty metric, an invalid date or an empty rest gives no result, so stray
// objects under the prefix are passed over.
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
    for (const auto& [key, n] : summary.top) add_count(per_project[std::string(key_project(key))], n);
  std::vector<std::pair<std::string, std::uint64_t>> out(per_project.begin(), per_project.end());
  // The input comes from a map in name order and the sort is stable, so ties stay in name order:
  // a=2, b=5, c=2 ranks as b, a, c.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// 5400 becomes "01:30". Seconds within the minute are dropped, so two starts in the same minute
// share a label.
std::string bucket_label(std::uint32_t secs) { return fmt::format("{:02}:{:02}", secs / 3600, secs % 3600 / 60); }

std::uint32_t bucket_start(std::int64_t secs_of_day, std::uint32_t resolution_secs) {
  // Zero would divide by zero below, so it is taken as one bucket for the whole day.
  const std::int64_t width = resolution_secs == 0 ? kDaySecs : resolution_secs;
  const std::int64_t secs = std::clamp<std::int64_t>(secs_of_day, 0, kDaySecs - 1);
  // At a width of 3600, second 5000 gives 5000 - 1400 = 3600, the "01:00" bucket.
  return static_cast<std::uint32_t>(secs - secs % width);
}

bool resolution_tiles_a_day(std::uint32_t secs) {
  return secs >= 60 && secs <= kDaySecs && secs % 60 == 0 && kDaySecs % secs == 0;
}

namespace {

// Seconds after midnight of an "HH:MM" label, or none when it is not one.
std::optional<std::uint32_t> label_secs(std::string_view label) {
  auto two = [&](std::size_t at) -> std::optional<std::uint32_t> {
    if (label[at] < '0' || label[at] > '9' || label[at + 1] < '0' || label[at + 1] > '9') return std::nullopt;
    return static_cast<std::uint32_t>((label[at] - '0') * 10 + (label[at + 1] - '0'));
  };
  if (label.size() != 5 || label[2] != ':') return std::nullopt;
  auto h = two(0), m = two(3);
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return *h * 3600 + *m * 60;
}

}  // namespace

Result<Segment> parse_counted_segment(std::string_view body) {
  auto seg = parse_segment(body);
  if (!seg) return seg;
  const std::uint32_t width = seg->resolution_secs == 0 ? static_cast<std::uint32_t>(kDaySecs) : seg->resolution_secs;
  if (!resolution_tiles_a_day(width))
    return fail(ErrorKind::InvalidInput, "segment width {} s is not a whole number of minutes dividing a day",
                seg->resolution_secs);
  for (const auto& [label, counts] : seg->buckets) {
    auto secs = label_secs(label);
    if (!secs || *secs % width != 0)
      return fail(ErrorKind::InvalidInput, "segment bucket label '{}' is not a bucket start of width {} s", label,
                  width);
  }
  return seg;
}

CounterCounts flatten(const Segment& segment) {
  CounterCounts out;
  for (const auto& [label, counts] : segment.buckets)
    for (const auto& [key, n] : counts) add_count(out[key], n);
  return out;
}

void add_segment(Segment& into, const Segment& from) {
  // A resolution of 0 counts as not set yet, as in the fresh segment a first fold starts from, and
  // takes the other's value.
  if (into.resolution_secs == 0) into.resolution_secs = from.resolution_secs;
  else if (from.resolution_secs != 0) into.resolution_secs = std::gcd(into.resolution_secs, from.resolution_secs);
  for (const auto& [label, counts] : from.buckets) {
    auto& bucket = into.buckets[label];
    for (const auto& [key, n] : counts) add_count(bucket[key], n);
  }
}

// The clock is held by address and must outlive this object.
DownloadCounters::DownloadCounters(std::shared_ptr<const CounterState> settings, const platform::Clock& clock)
    : settings_(std::move(settings)), clock_(&clock) {}

std::int64_t DownloadCounters::today() const { return day_of_unix(clock_->now_utc().seconds); }

void DownloadCounters::count_download(std::string_view metric, std::string_view key) {
  if (!enabled()) return;
  // The test covers metric and key together, but just the key is replaced; the download still
  // counts under its metric.
  if (metric.size() + key.size() > kKeyLimit) key = kOverflow;
  const std::int64_t now = clock_->now_utc().seconds;
  const std::int64_t day = day_of_unix(now);
  const std::uint32_t start = bucket_start(now - day * kDaySecs, settings_->resolution_secs);
  bool ask = false;
  {
    std::lock_guard lock(mutex_);
    // Looks up with views, so a key already in the buffer needs no new strings.
    auto it = buffer_.find(std::tuple{day, start, metric, key});
    if (it == buffer_.end()) {
      // At the cap a new key turns into the overflow key. That can still add an entry per day,
      // time bucket and metric, so the buffer may grow slightly past the cap.
      if (buffer_.size() >= kMaxBufferedKeys) key = kOverflow;
      // try_emplace also finds an overflow entry that is already there and leaves its count alone;
      // a new one starts at 0 for the increment below.
      it = buffer_.try_emplace(BufferKey{day, start, std::string(metric), std::string(key)}, 0).first;
    }
    ++it->second;
    // Asks for a flush at four fifths of the cap, leaving room for new keys while the flush gets
    // going.
    ask = buffer_.size() >= kMaxBufferedKeys * 4 / 5;
  }
  // The exchange lets one caller notify until flush clears the flag, however many downloads arrive
  // in between. It runs after the lock is released.
  if (ask && !flush_request_->flag.exchange(true)) flush_request_->notify.notify_one();
}

void DownloadCounters::report_unreadable(const std::string& key, const Error& error) {
  {
    std::lock_guard lock(mutex_);
    // Bounds the memory used. After a clear, a key reported before can be warned about once more.
    if (reported_.size() >= kMaxBufferedKeys) reported_.clear();
    if (!reported_.insert(key).second) return;
  }
  log::warn(kTarget, "counter document does not decode; its counts are left out", {{"key", key}, {"error", error}});
}

std::uint64_t DownloadCounters::buffered(std::string_view metric, std::string_view key) const {
  std::lock_guard lock(mutex_);
  std::uint64_t n = 0;
  // Sums over all days and time buckets by walking the whole buffer with the lock held.
  for (const auto& [k, v] : buffer_)
    if (std::get<2>(k) == metric && std::get<3>(k) == key) n += v;
  return n;
}

std::size_t DownloadCounters::buffered_keys() const {
  std::lock_guard lock(mutex_);
  return buffer_.size();
}

void DownloadCounters::merge_back(const Buffer& deltas) {
  std::lock_guard lock(mutex_);
  // Adds instead of assigning, because downloads may have been counted under the same key while
  // the flush was waiting. The cap is not applied here, so returned counts keep their keys.
  for (const auto& [k, n] : deltas) buffer_[k] += n;
}

asio::awaitable<DownloadCounters::Buffer> DownloadCounters::check_keys(Buffer deltas) {
  // Splits the taken counts in three: those to write are returned, those of absent files are
  // dropped, and undecided ones go back to the buffer for a later flush.
  const auto& check = settings_->key_check;
  if (!check) co_return deltas;
  // One key may cost a lookup in each bucket, so the budget is divided by their number: 1000
  // lookups over 4 buckets would allow 250 keys. The inner max avoids dividing by zero and the
  // outer one lets at least one key be checked.
  const std::uint64_t budget =
      std::max<std::uint64_t>(1, kKeyCheckBudget / std::max<std::uint64_t>(1, check->key_check_buckets()));
  std::uint64_t checks = 0, dropped = 0, folded = 0;
  Buffer out, undecided;
  // The same key can appear under several days or time buckets; its first answer serves them all
  // within this flush.
  std::map<std::string, KeyCheckOutcome, std::less<>> decided;  // by metric '\n' key, this flush
  for (auto& [k, n] : deltas) {
    const auto& [day, start, metric, key] = k;
    // present_ carries positive answers from one flush to the next. It is used here without
    // mutex_, which relies on flushes not overlapping.
    if (key == kOverflow || present_.contains(metric + '\n' + key)) {
      out[k] += n;
      continue;
    }
    const std::string id = metric + '\n' + key;
    auto seen = decided.find(id);
    KeyCheckOutcome outcome;
    // Earlier answers are looked up before the budget is tested, so they still apply once it is
    // spent.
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
        // Forgetting everything costs further lookups but no counts.
        if (present_.size() >= kMaxBufferedKeys) present_.clear();
        present_.insert(id);
      }
    }
    switch (outcome) {
      case KeyCheckOutcome::Present: out[k] += n; break;
      case KeyCheckOutcome::Absent: dropped += n; break;
      case KeyCheckOutcome::PastBudget:
        // Day, time bucket and metric are kept, so totals stay right. Adding is needed since many
        // keys can end up in the same overflow entry.
        out[BufferKey{day, start, metric, std::string(kOverflow)}] += n;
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
  for (auto& [k, n] : deltas) groups[{std::get<2>(k), std::get<0>(k)}][k] = n;
  auto store = settings_->buckets->home_store();
  std::string tag = store->store_tag();
  if (tag.empty()) tag = "local";
  for (auto& [group, part] : groups) {
    const auto& [metric, day] = group;
    Segment segment{settings_->resolution_secs, {}};
    for (const auto& [k, n] : part) segment.buckets[bucket_label(std::get<1>(k))][std::get<3>(k)] += n;
    const std::string key = fmt::format("{}{}/{}/{}/{}", kSegPrefix, metric, day_text(day), tag, new_unique_id());
    auto written = co_await store->write_object(key, encode_segment(segment));
    if (!written) {
      log::event(storage::failure_level(written.error(), log::Level::Warn), kTarget,
                 "counter flush failed; deltas kept for the next flush", {{"key", key}, {"error", written.error()}});
      merge_back(part);
    }
  }
}

namespace {

// A document that does not decode moves under "_counters/bad/" so that no pass meets it
// again; reported once, when it moves.
asio::awaitable<bool> set_aside(CounterStore& store, const std::string& key, const std::string& bytes,
                                const Error& error) {
  // "_counters/seg/m/..." becomes "_counters/bad/seg/m/...". The key must start with "_counters/",
  // whose length is cut off without a check.
  const std::string to = std::string(kBadPrefix) + key.substr(std::string_view("_counters/").size());
  // The copy must be stored before the original is deleted, so a failure at either step leaves the
  // document in at least one place.
  auto copied = co_await store.write_object(to, bytes);
  if (copied) {
    std::vector<std::string> keys{key};
    auto dropped = co_await store.delete_objects(std::move(keys));
    if (dropped) {
      log::warn(kTarget, "counter document does not decode; set aside",
                {{"key", key}, {"aside", to}, {"error", error}});
      co_return true;
    }
    // Passes the delete's error to the shared warning below.
    copied = std::move(dropped);
  }
  log::warn(kTarget, "counter document does not decode and could not be set aside; retained",
            {{"key", key}, {"error", copied.error()}});
  co_return false;
}

void warn_day_stopped(const std::string& day, std::string_view what, const Error& error) {
  log::warn(kTarget, "counter roll-up stopped; the day is taken up again at the next pass",
            {{"day", day}, {"step", what}, {"error", error}});
}

// Stage: a copy under the open fold first, the live segment deleted after it. False
// when the fold stopped.
asio::awaitable<bool> stage_live_segments(CounterStore& store, DayListing& listing, std::uint64_t open,
                                          const std::string& base, const std::string& day) {
  std::map<std::string, std::string>& stage = listing.folds[open].stage;
  for (const auto& [n, f] : listing.folds)
    if (n > open) stage.insert(f.stage.begin(), f.stage.end());
  std::vector<std::string> staged_live;
  for (const auto& [name, key] : listing.live) {
    if (listing.staged(name)) {
      staged_live.push_back(key);
      continue;
    }
    auto seg = co_await read_doc(store, key, parse_counted_segment);
    if (seg.state == Read<Segment>::State::Absent) continue;
    if (seg.state == Read<Segment>::State::Failed) {
      warn_day_stopped(day, "read segment", *seg.error);
      co_return false;
    }
    if (seg.state == Read<Segment>::State::Bad) {
      co_await set_aside(store, key, seg.bytes, *seg.error);
      continue;
    }
    const std::string to = base + std::to_string(open) + "/stage/" + name;
    auto w = co_await store.write_object(to, seg.bytes);
    if (!w) {
      warn_day_stopped(day, "stage", w.error());
      co_return false;
    }
    stage.emplace(name, to);
    staged_live.push_back(key);
  }
  if (!staged_live.empty()) {
    auto d = co_await store.delete_objects(staged_live);
    if (!d) {
      warn_day_stopped(day, "delete staged segments", d.error());
      co_return false;
    }
  }
  co_return true;
}

// Adds every staged segment to `merged`; one that does not decode is set aside and
// leaves the stage. False when the fold stopped.
asio::awaitable<bool> merge_staged(CounterStore& store, std::map<std::string, std::string>& stage, Segment& merged,
                                   const std::string& day) {
  for (auto it = stage.begin(); it != stage.end();) {
    auto seg = co_await read_doc(store, it->second, parse_counted_segment);
    if (seg.state == Read<Segment>::State::Failed) {
      warn_day_stopped(day, "read staged segment", *seg.error);
      co_return false;
    }
    if (seg.state == Read<Segment>::State::Bad) {
      co_await set_aside(store, it->second, seg.bytes, *seg.error);
      it = stage.erase(it);
      continue;
    }
    add_segment(merged, seg.doc);
    ++it;
  }
  co_return true;
}

// The open fold's summary, then its merged counts, which make it the day's done fold.
// False when the fold stopped.
asio::awaitable<bool> write_fold(CounterStore& store, const std::string& fold, const Segment& merged,
                                 const std::string& day) {
  // The summary goes first because readers turn to it as soon as merged counts exist. If the pass
  // stops between the two writes, the fold is still open and the next attempt overwrites the same
  // keys.
  auto s = co_await store.write_object(fold + "summary/" + std::string(kGroup),
                                       encode_day_summary(summarize_day(by_project(flatten(merged)))));
  if (!s) {
    warn_day_stopped(day, "summary", s.error());
    co_return false;
  }
  auto m = co_await store.write_object(fold + "merged", encode_segment(merged));
  if (!m) {
    warn_day_stopped(day, "merged", m.error());
    co_return false;
  }
  co_return true;
}

// The finished days of every metric past the flush grace, as listed; keys of days past
// retention go to `expired`. None when a listing failed (logged).
asio::awaitable<std::optional<std::map<std::pair<std::string, std::int64_t>, DayListing>>> list_due_days(
    CounterStore& store, std::int64_t now, std::int64_t grace, std::int64_t keep_from,
    std::vector<std::string>& expired) {
  std::map<std::pair<std::string, std::int64_t>, DayListing> due;
  // Lists both prefixes across all metrics, so one pass finds live segments as well as folds left
  // unfinished.
  for (std::string_view prefix : {kSegPrefix, kDayPrefix}) {
    auto keys = co_await store.list_keys(prefix);
    if (!keys) {
      log::warn(kTarget, "counter roll-up could not list", {{"prefix", prefix}, {"error", keys.error()}});
      // Gives up the whole pass, since half a listing would misjudge which days need work.
      co_return std::nullopt;
    }
    for (auto& key : *keys) {
      auto parts = parse_counter_key(key, prefix);
      if (!parts) continue;
      // With today as day 1000 and 90 days of retention, keep_from is 910: day 909 expires and day
      // 910 stays.
      if (parts->day < keep_from) {
        expired.push_back(std::move(key));
        continue;
      }
      // Waits until the day has ended and the grace has passed, so that late flushes can land
      // first. At a grace of 660 seconds a day is due from 00:11:00 UTC on the next one.
      if ((parts->day + 1) * kDaySecs + grace > now) continue;
      DayListing& day = due[{parts->metric, parts->day}];
      if (prefix == kDayPrefix) file_day_key(day, parts->rest, std::move(key));
      else day.live.emplace(parts->rest, std::move(key));
    }
  }
  co_return due;
}

// A day is folded while it has live segments or anything besides its last fold.
bool needs_fold(const DayListing& l) {
  const std::uint64_t done = l.done();
  // A day with fold 2 merged, an empty stage and no live segments is tidy. A leftover fold 1, or
  // parts still staged in fold 2, brings it back for clearing.
  bool tidy = l.live.empty();
  for (const auto& [n, f] : l.folds)
    if (n != done || !f.stage.empty()) tidy = false;
  return !tidy;
}

}  // namespace

// One fold of a finished day: stage every live segment, write the fold's summary,
// then its merged counts, then clear what the fold replaced. False when the fold
// stopped early; the next pass takes it up where it stopped.
asio::awaitable<bool> DownloadCounters::fold_day(CounterStore& store, const std::string& metric, std::int64_t day) {
  const std::string text = day_text(day);
  auto listed = co_await list_metric(store, metric, day, day);
  DayListing& listing = listed[day];
  const std::uint64_t done = listing.done();
  const std::uint64_t open = done + 1;
  const std::string base = fmt::format("{}{}/{}/", kDayPrefix, metric, text);
  auto fail_day = [&](std::string_view what, const Error& error) { warn_day_stopped(text, what, error); };

  Segment merged;
  if (done != 0) {
    auto last = co_await read_doc(store, *listing.folds[done].merged, parse_counted_segment);
    if (last.state == Read<Segment>::State::Bad) {
      report_unreadable(*listing.folds[done].merged, *last.error);
      co_return false;
    }
    if (last.state != Read<Segment>::State::Ok) {
      fail_day("read fold", last.error.value_or(Error("the fold went away")));
      co_return false;
    }
    merged = std::move(last.doc);
  }

  if (!co_await stage_live_segments(store, listing, open, base, text)) co_return false;
  std::map<std::string, std::string>& stage = listing.folds[open].stage;
  if (stage.empty()) {
    // Nothing new: only what an earlier fold left behind is cleared; folds after the
    // last done one never finished and keep their parts.
    std::vector<std::string> leftovers = listing.superseded_keys(done, done);
    if (!leftovers.empty()) {
      auto d = co_await store.delete_objects(std::move(leftovers));
      if (!d) fail_day("clear", d.error());
    }
    co_return true;
  }

  if (!co_await merge_staged(store, stage, merged, text)) co_return false;
  const std::string fold = base + std::to_string(open) + "/";
  if (!co_await write_fold(store, fold, merged, text)) co_return false;
  std::vector<std::string> replaced = listing.superseded_keys(open);
  if (!replaced.empty()) {
    auto d = co_await store.delete_objects(std::move(replaced));
    if (!d) fail_day("clear", d.error());
  }
  co_return true;
}

asio::awaitable<void> DownloadCounters::rollup() {
  if (!enabled()) co_return;
  auto store = settings_->buckets->home_store();
  const std::int64_t now = clock_->now_utc().seconds;
  // Two flush intervals and a minute let a failed flush be tried again before the day is folded;
  // an interval of 300 gives 660 seconds.
  const std::int64_t grace = 2 * settings_->flush_interval.count() + 60;
  const std::int64_t keep_from = day_of_unix(now) - settings_->retention_days;
  std::vector<std::string> expired;
  auto due = co_await list_due_days(*store, now, grace, keep_from, expired);
  if (!due) co_return;
  for (const auto& [group, l] : *due) {
    if (!needs_fold(l)) continue;
    const auto& [metric, day] = group;
    // The result is not needed here: a day that stops has logged why, and the other days are still
    // folded.
    co_await fold_day(*store, metric, day);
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
  const auto deadline = clock_->now_steady() + kReadBudget;
  auto listing = co_await list_metric(*store, metric, first, last);
  std::size_t left_out = 0;
  for (auto it = listing.rbegin(); it != listing.rend(); ++it) {
    const auto& [day, l] = *it;
    DaySummary summary;
    bool any = false;
    auto add = [&](const DaySummary& part) {
      add_count(summary.total, part.total);
      for (const auto& [project, n] : part.top) add_count(summary.top[project], n);
      any = true;
    };
    bool whole = true;
    if (const std::uint64_t done = l.done()) {
      const Fold& fold = l.folds.at(done);
      auto summaries = co_await read_docs_by(*store, fold.summaries, parse_day_summary, *clock_, deadline);
      whole = summaries.has_value();
      bool read_one = false;
      for (std::size_t i = 0; whole && i < summaries->size(); ++i) {
        auto& doc = (*summaries)[i];
        if (doc.state == Read<DaySummary>::State::Bad) report_unreadable(fold.summaries[i], *doc.error);
        if (doc.state != Read<DaySummary>::State::Ok) continue;
        add(doc.doc);
        read_one = true;
      }
      if (whole && !read_one) {  // no summary to read: the fold's own counts
        auto doc = co_await read_doc(*store, *fold.merged, parse_counted_segment);
        if (doc.state == Read<Segment>::State::Bad) report_unreadable(*fold.merged, *doc.error);
        if (doc.state == Read<Segment>::State::Ok) add(summarize_day(by_project(flatten(doc.doc))));
      }
    }
    const std::vector<std::string> pending = l.pending();
    std::optional<std::vector<Read<Segment>>> segments;
    if (whole) segments = co_await read_docs_by(*store, pending, parse_counted_segment, *clock_, deadline);
    if (!segments) {
      ++left_out;
      continue;
    }
    for (std::size_t i = 0; i < segments->size(); ++i) {
      auto& doc = (*segments)[i];
      if (doc.state == Read<Segment>::State::Bad) report_unreadable(pending[i], *doc.error);
      if (doc.state != Read<Segment>::State::Ok) continue;
      DaySummary part;
      part.top = by_project(flatten(doc.doc));
      for (const auto& [p, n] : part.top) add_count(part.total, n);
      add(part);
    }
    if (any) out.emplace(day_text(day), std::move(summary));
  }
  if (left_out > 0)
    log::warn(kTarget, "download statistics left out days not read within the time budget",
              {{"days", left_out}, {"budget_secs", static_cast<std::uint64_t>(kReadBudget.count())}});
  co_return out;
}

asio::awaitable<WindowCounts> DownloadCounters::read_window(std::string metric, std::int64_t first, std::int64_t last) {
  WindowCounts out;
  if (!enabled()) co_return out;
  auto store = settings_->buckets->home_store();
  const auto deadline = clock_->now_steady() + kReadBudget;
  auto listing = co_await list_metric(*store, metric, first, last);
  std::size_t left_out = 0;
  for (auto it = listing.rbegin(); it != listing.rend(); ++it) {
    const auto& [day, l] = *it;
    std::vector<std::string> keys = l.pending();
    if (const std::uint64_t done = l.done()) keys.insert(keys.begin(), *l.folds.at(done).merged);
    auto docs = co_await read_docs_by(*store, keys, parse_counted_segment, *clock_, deadline);
    if (!docs) {
      ++left_out;
      continue;
    }
    CounterCounts counts;
    for (std::size_t i = 0; i < docs->size(); ++i) {
      auto& doc = (*docs)[i];
      if (doc.state == Read<Segment>::State::Bad) report_unreadable(keys[i], *doc.error);
      if (doc.state != Read<Segment>::State::Ok) continue;
      for (const auto& [k, n] : flatten(doc.doc)) add_count(counts[k], n);
    }
    if (!counts.empty()) out.emplace(day_text(day), std::move(counts));
  }
  if (left_out > 0)
    log::warn(kTarget, "download statistics left out days not read within the time budget",
              {{"days", left_out}, {"budget_secs", static_cast<std::uint64_t>(kReadBudget.count())}});
  co_return out;
}

asio::awaitable<PackageDays> DownloadCounters::read_package_counters(std::string metric, std::string project,
                                                                     std::int64_t first, std::int64_t last) {
  // Reads the window for all projects and filters afterwards, so the cost follows the metric's
  // size and not the project's.
  auto window = co_await read_window(std::move(metric), first, last);
  PackageDays out;
  for (const auto& [day, counts] : window)
    for (const auto& [key, n] : counts) {
      auto slash = key.find('/');
      // Compares the whole part before the slash, so project "ab" does not match "abc/x". Keys
      // without a slash, such as "_overflow", are left out.
      if (slash == std::string::npos || std::string_view(key).substr(0, slash) != project) continue;
      // Just the project is cut off: "p/1.0/f" is counted as "1.0/f".
      add_count(out[day][key.substr(slash + 1)], n);
    }
  co_return out;
}

}  // namespace marlith::counters
