// node_parts.hpp: the subsystems' node-local parts that serve builds once and hands
// down through the wiring; the state above app/ never holds them.
#pragma once

#include <memory>

#include "counters/download_counters.hpp"
#include "proxy/state.hpp"

namespace marlith {

struct NodeParts {
  // The upstream proxy's state; none when the proxy is off.
  std::shared_ptr<proxy::ProxyState> proxy;
  // The download counters with their store; none when counting is off here.
  std::shared_ptr<counters::DownloadCounters> download_counters;
};

}  // namespace marlith
