// wiring.hpp: the download counters taken from the node's shared state; the one place
// where the counters meet that state.
#pragma once

#include <memory>

#include "counters/download_counters.hpp"

namespace marlith {
struct AppState;
}

namespace marlith::counters {

// The state's download counters; none when counting is off on this node.
DownloadCounters* download_counters_of(const AppState& state);
std::shared_ptr<DownloadCounters> shared_download_counters(const AppState& state);

}  // namespace marlith::counters
