// simple_routes.hpp: the simple-API pages and the download route, wired to the
// application state for the route table.
#pragma once

#include <memory>

#include "advisories/advisory_state.hpp"
#include "app/app_state.hpp"
#include "app/route_handlers.hpp"
#include "simple/downloads.hpp"
#include "simple/simple_api.hpp"

namespace marlith {

// The upstream proxy's halves of these routes; absent members leave the proxy off.
struct SimpleProxyHooks {
  std::shared_ptr<ProxyStep> step;
  std::function<ProxyPageAnswer(std::shared_ptr<const SimpleApiContext>)> page;
};

// GET /simple, /simple/, /simple/index.json, /simple/:package, /simple/:package/,
// /simple/:package/index.json and /files/:package/:filename, over the state's read
// gate, bucket selections, index cache, download memos and counters, the node's
// advisory record (`advisories`) and the proxy's `hooks`.
void add_simple_index_handlers(RouteHandlers& handlers, std::shared_ptr<const AppState> state,
                               std::shared_ptr<advisories::AdvisoryStateLock> advisories, SimpleProxyHooks hooks);

}  // namespace marlith
