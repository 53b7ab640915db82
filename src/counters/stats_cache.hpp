// stats_cache.hpp: the download statistics as this node last read them: the
// whole-index summary and the full 30-day window, each loaded at most once per
// 60 seconds (clear_stats_cache empties both). Every project's answer comes
// from the one window, so no request name costs a scan of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "counters/download_counters.hpp"
#include "worker/view_state.hpp"

namespace marlith::counters {

inline constexpr std::chrono::seconds kStatsFresh{60};

// (first day, last day) of the 30 days ending today (UTC), as day numbers.
std::pair<std::int64_t, std::int64_t> window_start_30d(const platform::Clock& clock = platform::real_clock());

// The caches live in `views`; `counters` none (counting off): empty answers.
boost::asio::awaitable<std::shared_ptr<const DayMap>> cached_summary(worker::ViewState& views,
                                                                     DownloadCounters* counters);
boost::asio::awaitable<std::shared_ptr<const WindowCounts>> cached_window(worker::ViewState& views,
                                                                          DownloadCounters* counters);

}  // namespace marlith::counters
