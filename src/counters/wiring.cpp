// wiring.cpp: the download counters of the node's shared state.
#include "counters/wiring.hpp"

#include "app/app_state.hpp"

namespace marlith::counters {

DownloadCounters* download_counters_of(const AppState& state) {
  return static_cast<DownloadCounters*>(state.download_counters.get());
}

std::shared_ptr<DownloadCounters> shared_download_counters(const AppState& state) {
  return std::static_pointer_cast<DownloadCounters>(state.download_counters.shared());
}

}  // namespace marlith::counters
