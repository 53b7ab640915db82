// routes.cpp: the route table, in registration order, and its assembly.
#include "server/routes.hpp"

#include <array>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "proxy/proxy.hpp"
#include "server/favicon.hpp"
#include "server/middleware.hpp"
#include "server/wiring.hpp"
#include "platform/log.hpp"
#include "server/simple_routes.hpp"
#include "publish/upload_handler.hpp"
#include "publish/admin_edits.hpp"
#include "admin/admin_api.hpp"
#include "pages/pages.hpp"

namespace marlith {

namespace {

// Assembles the HTTP application from a fixed table of routes and a map of handlers that the
// subsystems fill in. Each row takes its handler out of the map by method and path; the favicon
// row can supply its own, and another row left without one answers like an unknown path. The row's
// group sets its limits: both upload groups get the long time limit, but only the first lifts the
// body cap. Whatever remains in the map afterwards is an error, so a handler cannot be registered
// for a path the table lacks. The request layers go around the finished router.
enum class Group : std::uint8_t { Upload, UploadFile, Main };

// Handlers the router gives itself when `handlers` has none for the row; every
// other such row answers as the fallback.
enum class Own : std::uint8_t { None, Favicon };

// One row of the table. `method` and `path` together are the key under which a subsystem must
// register its handler, to the letter: "/simple" and "/simple/" are two rows and need an entry
// each.
struct Route {
  std::string_view method;
  std::string_view path;
  Group group;
  Own own = Own::None;
};

// Upload group first (the five upload endpoints lift the body cap, the file
// route does not), then the main group.
constexpr std::array kRoutes{
    Route{"POST", "/legacy", Group::Upload},
    Route{"POST", "/legacy/", Group::Upload},
    Route{"POST", "/", Group::Upload},
    Route{"POST", "/simple", Group::Upload},
    Route{"POST", "/simple/", Group::Upload},
    Route{"GET", "/files/:package/:filename", Group::UploadFile},
    Route{"DELETE", "/files/:package/:filename", Group::UploadFile},
    Route{"GET", "/", Group::Main},
    Route{"GET", "/favicon.ico", Group::Main, Own::Favicon},
    Route{"GET", "/projects", Group::Main},
    Route{"GET", "/projects/", Group::Main},
    Route{"GET", "/project/:package", Group::Main},
    Route{"GET", "/project/:package/", Group::Main},
    Route{"GET", "/project/:package/:version", Group::Main},
    Route{"GET", "/project/:package/:version/", Group::Main},
    Route{"GET", "/simple", Group::Main},
    Route{"GET", "/simple/", Group::Main},
    Route{"GET", "/simple/index.json", Group::Main},
    Route{"GET", "/simple/:package", Group::Main},
    Route{"GET", "/simple/:package/", Group::Main},
    Route{"GET", "/simple/:package/index.json", Group::Main},
    Route{"POST", "/files/:package/:filename/yank", Group::Main},
    Route{"DELETE", "/files/:package/:filename/yank", Group::Main},
    Route{"POST", "/files/:package/:filename/upload-time", Group::Main},
    Route{"POST", "/project/:package/status", Group::Main},
    Route{"DELETE", "/project/:package/status", Group::Main},
    Route{"GET", "/sync/cursors", Group::Main},
    Route{"PUT", "/sync/cursors", Group::Main},
    Route{"GET", "/advisories/feed", Group::Main},
    Route{"PUT", "/advisories/feed", Group::Main},
    Route{"GET", "/audit", Group::Main},
    Route{"GET", "/audit/", Group::Main},
    Route{"GET", "/audit.json", Group::Main},
    Route{"GET", "/sync/local-index/:package", Group::Main},
    Route{"GET", "/stats/:metric", Group::Main},
    Route{"GET", "/stats/:metric/:package", Group::Main},
    Route{"GET", "/downloads", Group::Main},
    Route{"GET", "/downloads/", Group::Main},
    Route{"POST", "/tokens", Group::Main},
    Route{"GET", "/health", Group::Main},
    Route{"GET", "/ready", Group::Main},
    Route{"GET", "/metrics", Group::Main},
};

http::TimeLimit time_limit(std::chrono::seconds limit) {
  // The limit is stored in milliseconds: 120 seconds become 120000.
  return http::TimeLimit{.limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit)};
}

http::Handler fallback_handler() {
  return [](http::Request& request) -> boost::asio::awaitable<http::Response> { co_return handle_fallback(request); };
}

http::Handler handler_for(Own own) {
  switch (own) {
    case Own::Favicon:
      return [](http::Request&) -> boost::asio::awaitable<http::Response> { co_return handle_favicon(); };
    case Own::None: break;
  }
  // Reached for Own::None; a value added to the enumeration without a case would end up here too.
  return fallback_handler();
}

}  // namespace

http::Response handle_favicon() {
  http::Response response(200);
  response.headers.add("content-type", "image/x-icon");
  response.headers.add("cache-control", "public, max-age=86400");
  response.body = favicon_ico();
  return response;
}

http::Response handle_fallback(const http::Request& request) {
  platform::log::warn("marlith::app", fmt::format("No route matched: {} {}", request.method(), request.target()));
  return http::Response(404, "text/plain; charset=utf-8",
                        fmt::format("No route found for {} {}", request.method(), request.target()));
}

RouteHandlers app_route_handlers(std::shared_ptr<const AppState> state, const NodeParts& parts) {
  RouteHandlers handlers;
  SimpleProxyHooks proxy_hooks;
  // Stays null when the proxy is off, and the page services receive it in that state. When the
  // proxy is on, the step, the page hook and the page services all share this one object.
  std::shared_ptr<const proxy::ProxyServices> proxy;
  if (parts.proxy) {
    proxy = std::make_shared<const proxy::ProxyServices>(proxy_services(state, parts));
    proxy_hooks.step = std::make_shared<proxy::UpstreamProxy>(proxy);
    proxy_hooks.page = [proxy](std::shared_ptr<const SimpleApiContext> ctx) {
      return proxy::proxy_page_answer(proxy, std::move(ctx));
    };
  }
  add_simple_index_handlers(handlers, state, parts.advisories, std::move(proxy_hooks));
  add_upload_handlers(handlers, std::make_shared<const UploadServices>(upload_services(*state)));
  add_admin_handlers(handlers, std::make_shared<const AdminEditServices>(admin_edit_services(*state, parts)));
  admin::add_admin_api_handlers(handlers,
                                std::make_shared<const admin::AdminApiServices>(admin_api_services(*state, parts)));
  pages::add_page_handlers(handlers, std::make_shared<const pages::PageServices>(page_services(*state, parts, proxy)));
  return handlers;
}

Result<http::Handler> build_router(std::shared_ptr<const AppState> state, const NodeParts& parts) {
  // Built from `state` before the next line moves it away.
  auto handlers = app_route_handlers(state, parts);
  return build_router(std::move(state), std::move(handlers));
}

Result<http::Handler> build_router(std::shared_ptr<const AppState> state, RouteHandlers handlers) {
  // Routes that set no body limit of their own fall under this cap of 2^30 bytes, 1 GiB.
  auto router = std::make_shared<http::Router>(kDefaultBodyCap);
  for (const Route& route : kRoutes) {
    http::RouteOptions options;
    // Group::UploadFile shares the 3600 seconds of the uploads, although its body stays capped.
    options.time_limit = time_limit(route.group == Group::Main ? kRouteTimeLimit : kUploadTimeLimit);
    if (route.group == Group::Upload) options.body_limit = http::BodyReader::no_limit;
    http::Handler handler;
    if (auto found = handlers.find(std::pair{std::string(route.method), std::string(route.path)});
        found != handlers.end()) {
      handler = std::move(found->second);
      // Removing the entry marks it as used; the check after the loop relies on that.
      handlers.erase(found);
    } else {
      handler = handler_for(route.own);
    }
    auto added = router->add(route.method, route.path, std::move(handler), std::move(options));
    // A row the router refuses ends the assembly, so no partly filled router is handed out.
    if (!added) return fail(std::move(added.error()));
  }
  // The message names one leftover handler, even when there are several.
  if (!handlers.empty())
    return fail(ErrorKind::InvalidInput, "no route {} {} in the table", handlers.begin()->first.first,
                handlers.begin()->first.second);
  // The fallback belongs to no row, so its time limit has to be set here.
  http::RouteOptions fallback_options;
  fallback_options.time_limit = time_limit(kRouteTimeLimit);
  router->set_fallback(fallback_handler(), std::move(fallback_options));
  // The layers enclose the fallback as well, so unknown paths are counted too and meet the guard
  // first: an unsafe cross-site request to one gets 403, not 404.
  return http::layered(request_layers(std::move(state)), http::as_handler(std::move(router)));
}

}  // namespace marlith
