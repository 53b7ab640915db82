// router.hpp: path templates to handlers per method, time limits, body caps, the fallback, and layers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http_server/message.hpp"

namespace marlith::platform::http {

// Answers one request. Never fails: every failure is an answer with a status.
using Handler = std::function<asio::awaitable<Response>(Request&)>;

struct LayerStack;

// The rest of a layer stack, as seen from one layer. Cheap to copy; run at most once.
class Next {
 public:
  asio::awaitable<Response> operator()(Request& request) const;

 private:
  friend struct LayerStack;
  const LayerStack* stack_ = nullptr;
  std::size_t index_ = 0;
};

// A layer wraps the handler inside it: it may change the request, answer by
// itself without running `next`, or change the answer on the way back.
using Middleware = std::function<asio::awaitable<Response>(Request&, Next)>;

// Wraps `inner` in `layers`, outermost first: layers[0] sees the request first
// and the response last.
Handler layered(std::vector<Middleware> layers, Handler inner);

// Within `limit` from the moment the route is entered the handler must have
// produced its status and headers (reading of the request body included);
// else it is cancelled and the answer is `status` with `body` and no other
// header. Sending a streamed body afterwards is not limited.
struct TimeLimit {
  std::chrono::milliseconds limit;
  unsigned status = 408;
  std::string body{};
};

struct RouteOptions {
  std::optional<TimeLimit> time_limit{};
  // Cap on the request body; absent: the router's default. BodyReader::no_limit lifts it.
  std::optional<std::uint64_t> body_limit{};
};

// Maps a request's raw path (before percent-decoding, without the query) and
// method to a handler.
//
// Templates are "/"-separated segments, each literal text or a capture
// ":name" that takes exactly one non-empty segment. "/a" and "/a/" are
// different routes. At one position a literal segment wins over a capture,
// falling back to the capture when the literal leads nowhere. Captures reach
// the handler percent-decoded; one that does not decode to UTF-8 is answered
// 400 without running the handler.
//
// HEAD runs the GET handler (the server sends no body); a method the matched
// path lacks is answered 405 with `Allow` listing the path's methods; a path
// that matches nothing goes to the fallback (404 by default). A declared body
// longer than the route's cap is answered 413 before the handler runs, and a
// handler whose reading crossed the cap is answered 413 whatever it returned.
class Router {
 public:
  explicit Router(std::uint64_t default_body_limit = BodyReader::no_limit);

  // Fails for a template that does not start with "/", has an empty capture
  // name or more than 16 captures; for HEAD (it follows GET); for a method
  // given twice on one template; and for templates that only differ in their
  // capture names (they cannot be told apart).
  [[nodiscard]] Result<void> add(std::string_view method, std::string_view path_template, Handler handler,
                                 RouteOptions options = {});
  void set_fallback(Handler handler, RouteOptions options = {});

  // Answers one request; the router is immutable once built and serves
  // concurrent requests.
  asio::awaitable<Response> operator()(Request& request) const;

 private:
  struct Method {
    std::string name;
    Handler handler;
    RouteOptions options;
  };
  struct Endpoint {
    std::vector<std::string> capture_names;
    std::vector<Method> methods;
    std::string allow;
  };
  struct Node {
    std::vector<std::pair<std::string, std::uint32_t>> literals;
    std::int32_t capture = -1;
    std::int32_t endpoint = -1;
  };

  bool match(std::uint32_t node, std::string_view rest, std::string_view* captures, std::size_t depth,
             std::int32_t& endpoint) const;
  asio::awaitable<Response> run(const Handler& handler, const RouteOptions& options, Request& request) const;

  std::uint64_t default_body_limit_;
  std::vector<Node> nodes_;
  std::vector<Endpoint> endpoints_;
  Handler fallback_;
  RouteOptions fallback_options_;
};

// The router as a handler; it is shared by whoever holds the handler.
Handler as_handler(std::shared_ptr<const Router> router);

}  // namespace marlith::platform::http
