// handlers.hpp: small handlers the router and server tests share.
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <string>

#include "platform/http_server/router.hpp"

namespace marlith::platform::http::test_handlers {

// Answers with `what` and the path parameters.
inline Handler says(std::string what) {
  return [what](Request& r) -> asio::awaitable<Response> {
    std::string out = what;
    for (const auto& p : r.params()) out += " " + std::string(p.name) + "=" + p.value;
    co_return Response(200, "text/plain", out);
  };
}

inline asio::awaitable<Response> fallback(Request& r) {
  co_return Response(404, "text/plain; charset=utf-8",
                     "No route for " + std::string(r.method()) + " " + std::string(r.target()));
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace marlith::platform::http::test_handlers
