// node_parts.hpp: the subsystems' node-local parts, which serve builds once and hands
// down through the wiring; the state below the server never holds them.
#pragma once

#include <memory>

#include "advisories/advisory_state.hpp"
#include "app/app_state.hpp"
#include "counters/download_counters.hpp"
#include "proxy/state.hpp"
#include "worker/view_state.hpp"

namespace marlith {

struct NodeParts {
  // The upstream proxy's state; none when the proxy is off.
  std::shared_ptr<proxy::ProxyState> proxy;
  // The download counters with their store; none when counting is off here.
  std::shared_ptr<counters::DownloadCounters> download_counters;
  // The node's advisory record: snapshot, malware overlay and quarantined set.
  std::shared_ptr<advisories::AdvisoryStateLock> advisories;
  // The worker's view caches, counters and locks.
  std::shared_ptr<worker::ViewState> views;
};

// The views of `state`: the pages the worker rewrites leave its index cache at once, and
// a damaged sidecar is looked for on each of its buckets. Reads the state's fields now.
std::shared_ptr<worker::ViewState> make_views(const AppState& state);

// The parts of a node that neither proxies nor counts: an empty advisory record and the
// views of `state`.
NodeParts node_parts(const AppState& state);

}  // namespace marlith
