// simple_routes.hpp: the simple-API pages and the download route, wired to the
// application state for the route table.
#pragma once

#include <memory>

#include "app/app_state.hpp"
#include "app/route_handlers.hpp"
#include "simple/downloads.hpp"
#include "simple/simple_api.hpp"

namespace marlith {

// GET /simple, /simple/, /simple/index.json, /simple/:package, /simple/:package/,
// /simple/:package/index.json and /files/:package/:filename, over the state's read
// gate, bucket selections, index cache, download memos and counters. Until the
// upstream proxy and the advisory state exist, the proxy is off and nothing is blocked.
void add_simple_index_handlers(RouteHandlers& handlers, std::shared_ptr<const AppState> state);

// The upstream proxy's halves of these routes; absent members leave the proxy off.
struct SimpleProxyHooks {
  std::shared_ptr<ProxyStep> step;
  std::function<ProxyPageAnswer(std::shared_ptr<const SimpleApiContext>)> page;
};
void add_simple_index_handlers(RouteHandlers& handlers, std::shared_ptr<const AppState> state, SimpleProxyHooks proxy);

}  // namespace marlith
