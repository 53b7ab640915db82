// middleware.hpp: the request layers around the router, outermost first:
// request metrics, the Basic challenge (app/auth.hpp), the access log
// (access_log.hpp), nosniff, and the cross-site guard.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "app/app_state.hpp"
#include "platform/http_server/message.hpp"
#include "platform/http_server/router.hpp"

namespace marlith {

namespace http = platform::http;

// Counts every answer by route group and status class, and by client tag
// when `metrics_project_labels` is on (refusals 401, 403 and 429 excepted);
// stamps `last_request_unix` for requests outside health and metrics.
boost::asio::awaitable<http::Response> record_request_metrics(std::shared_ptr<const AppState> state,
                                                              http::Request& request, http::Next next);

// Sets `x-content-type-options: nosniff` on the way out, replacing any value.
boost::asio::awaitable<http::Response> set_nosniff(http::Request& request, http::Next next);

// Refuses unsafe methods sent from another site: 403 "cross-site request
// blocked". `sec-fetch-site` decides when present ("same-origin" and "none"
// pass); else an `origin` must name the request's `host`; a request with
// neither header (command-line tools) passes. GET, HEAD and OPTIONS always pass.
boost::asio::awaitable<http::Response> guard_cross_site(http::Request& request, http::Next next);

// The origin's text after "://" equals the `host` header ignoring ASCII case;
// false for an origin without "://" (such as "null") or a missing host.
bool origin_matches_host(std::string_view origin, const http::Headers& headers);

// Every byte a tab or 0x20..0x7E.
bool visible_ascii(std::string_view value);

// The layers above in their order, with `log_access` third.
std::vector<http::Middleware> request_layers(std::shared_ptr<const AppState> state);

}  // namespace marlith
