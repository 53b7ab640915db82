// stats_cache.cpp: the node's 60-second caches of the counter readers.
#include "counters/stats_cache.hpp"

#include "worker/view_state.hpp"

namespace marlith::counters {

namespace asio = boost::asio;

namespace {

// Answers download statistics from entries kept in views.stats and reads the counters only when an
// entry is absent or too old. Both readers look up their key, load the 30-day range on a miss,
// then store the result. The mutex is held inside lookup and store but not across the co_await, so
// requests that miss together may each load, and the last store stays.
constexpr std::string_view kMetric = "downloads";

bool fresh(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::time_point now) {
  if (now < at) return true;
  // The cast drops fractions: 59.9 seconds counts as 59 and is fresh, 60 is not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - at) < kStatsFresh;
}

template <typename T>
std::shared_ptr<const T> lookup(worker::ViewState& views, const std::pair<std::string, std::string>& key) {
  std::lock_guard lock(views.stats.mutex);
  auto it = views.stats.entries.find(key);
  if (it == views.stats.entries.end() || !fresh(it->second.loaded_at, std::chrono::steady_clock::now())) return nullptr;
  // The cast is unchecked, so each key must be used with one type only.
  return std::static_pointer_cast<const T>(it->second.summary);
}

void store(worker::ViewState& views, std::pair<std::string, std::string> key, std::shared_ptr<const void> value) {
  std::lock_guard lock(views.stats.mutex);
  views.stats.entries.insert_or_assign(std::move(key),
                                       worker::StatsCacheEntry{std::chrono::steady_clock::now(), std::move(value)});
}

}  // namespace

std::pair<std::int64_t, std::int64_t> window_start_30d(const platform::Clock& clock) {
  const std::int64_t secs = clock.now_utc().seconds;
  // Rounds down for times before 1970 too: second -1 gives day -1, where plain division would give
  // 0.
  const std::int64_t today = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  // Both ends are included, so 29 days back makes 30.
  return {today - 29, today};
}

asio::awaitable<std::shared_ptr<const DayMap>> cached_summary(worker::ViewState& views, DownloadCounters* counters) {
  const std::pair<std::string, std::string> key{std::string(kMetric), ""};
  if (auto hit = lookup<DayMap>(views, key)) co_return hit;
  DayMap result;
  if (counters) {
    auto [first, last] = window_start_30d();
    std::string metric(kMetric);
    result = co_await counters->summarize_days(std::move(metric), first, last);
  }
  // An empty result is cached too.
  auto shared = std::make_shared<const DayMap>(std::move(result));
  store(views, key, shared);
  co_return shared;
}

asio::awaitable<std::shared_ptr<const WindowCounts>> cached_window(worker::ViewState& views,
                                                                   DownloadCounters* counters) {
  const std::pair<std::string, std::string> key{std::string(kMetric), "\x01window"};
  if (auto hit = lookup<WindowCounts>(views, key)) co_return hit;
  WindowCounts result;
  if (counters) {
    auto [first, last] = window_start_30d();
    std::string metric(kMetric);
    result = co_await counters->read_window(std::move(metric), first, last);
  }
  auto shared = std::make_shared<const WindowCounts>(std::move(result));
  store(views, key, shared);
  co_return shared;
}

}  // namespace marlith::counters
