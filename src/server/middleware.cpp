// middleware.cpp: metrics, nosniff and cross-site layers, and their order.
#include "server/middleware.hpp"

#include <chrono>

#include "server/access_log.hpp"
#include "app/auth.hpp"
#include "platform/ascii.hpp"

namespace marlith {

// Wraps the router in layers that see a request on its way in and the answer on its way out. A
// layer calls `next` to go inwards and may change what comes back, or it answers by itself and
// leaves the inner layers unrun, as the cross-site guard does when it refuses. Metrics sit
// outermost, so they count refusals made further in as well. The header checks share one test for
// readable text, which an empty value passes.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

namespace {

std::uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

boost::asio::awaitable<http::Response> record_request_metrics(std::shared_ptr<const AppState> state,
                                                              http::Request& request, http::Next next) {
  RouteGroup group = route_group_of_request(request.method(), request.path());
  bool probe_group = group == RouteGroup::Health || group == RouteGroup::Metrics;
  if (!probe_group) state->last_request_unix->store(unix_seconds_now(), std::memory_order_relaxed);
  std::optional<std::string> tag;
  // Read before the request goes inwards; without the label setting no tag is taken and the
  // project count is skipped.
  if (state->metrics_project_labels) tag = client_tag(request.headers());
  http::Response response = co_await next(request);
  state->metrics->count_request(group, response.status);
  if (tag && !probe_group && response.status != 401 && response.status != 403 && response.status != 429)
    state->metrics->count_project_request(*tag, group);
  co_return response;
}

boost::asio::awaitable<http::Response> set_nosniff(http::Request& request, http::Next next) {
  http::Response response = co_await next(request);
  response.headers.set("x-content-type-options", "nosniff");
  co_return response;
}

bool origin_matches_host(std::string_view origin, const http::Headers& headers) {
  auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view authority = origin.substr(scheme_end + 3);
  auto host = headers.get("host");
  if (!host || !visible_ascii(*host)) return false;
  return platform::ascii::iequals(authority, *host);
}

boost::asio::awaitable<http::Response> guard_cross_site(http::Request& request, http::Next next) {
  auto method = request.method();
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") co_return co_await next(request);
  bool pass = true;
  const auto& headers = request.headers();
  // A value holding other bytes counts as missing, so the origin is looked at next.
  if (auto site = headers.get("sec-fetch-site"); site && visible_ascii(*site)) {
    pass = platform::ascii::iequals(*site, "same-origin") || platform::ascii::iequals(*site, "none");
  } else if (auto origin = headers.get("origin"); origin && visible_ascii(*origin)) {
    pass = origin_matches_host(*origin, headers);
  }
  if (!pass) co_return http::Response(403, "text/plain; charset=utf-8", "cross-site request blocked");
  co_return co_await next(request);
}

std::vector<http::Middleware> request_layers(std::shared_ptr<const AppState> state) {
  // The first entry is the outermost, so the order of these calls is the order of the layers. The
  // guard's 403 therefore still gets the nosniff header and passes through the access log and the
  // metrics.
  std::vector<http::Middleware> layers;
  layers.emplace_back(
      [state](http::Request& request, http::Next next) { return record_request_metrics(state, request, next); });
  layers.emplace_back([](http::Request& request, http::Next next) { return challenge_basic_auth(request, next); });
  layers.emplace_back([state](http::Request& request, http::Next next) { return log_access(state, request, next); });
  layers.emplace_back([](http::Request& request, http::Next next) { return set_nosniff(request, next); });
  layers.emplace_back([](http::Request& request, http::Next next) { return guard_cross_site(request, next); });
  return layers;
}

}  // namespace marlith
