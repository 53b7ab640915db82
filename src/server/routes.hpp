// routes.hpp: the route table of the HTTP application, with its time limits,
// body caps and request layers, and the router's own handlers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "app/route_handlers.hpp"
#include "platform/error.hpp"
#include "platform/http_server/message.hpp"
#include "platform/http_server/router.hpp"
#include "server/node_parts.hpp"

namespace marlith {

namespace http = platform::http;

inline constexpr std::uint64_t kDefaultBodyCap = std::uint64_t{1} << 30;
inline constexpr std::chrono::seconds kUploadTimeLimit{3600};
inline constexpr std::chrono::seconds kRouteTimeLimit{120};

// 200, "image/x-icon", a day of public caching, the built-in icon.
http::Response handle_favicon();

// 404 "No route found for {method} {target}" after the warn event
// "No route matched: {method} {target}".
http::Response handle_fallback(const http::Request& request);

// Every handler the subsystems provide over `state` and the node's `parts`.
RouteHandlers app_route_handlers(std::shared_ptr<const AppState> state, const NodeParts& parts);

// The application: every route of the table over `state`, the fallback, and
// the request layers around all of it. Rows with no entry in `handlers` answer
// as the fallback does. Fails on a broken table or a handler for a path the
// table does not hold.
[[nodiscard]] Result<http::Handler> build_router(std::shared_ptr<const AppState> state, RouteHandlers handlers);
[[nodiscard]] Result<http::Handler> build_router(std::shared_ptr<const AppState> state, const NodeParts& parts);

}  // namespace marlith
