// router.cpp: the segment tree, dispatch with time limits and body caps, and the layer stack.
#include "platform/unicode.hpp"
#include "platform/http_server/router.hpp"
#include "platform/http_server/connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marlith::platform::http {

namespace {

// Matches a request's path against a tree of segments, picks the handler for its method and runs
// it under the route's body cap and time limit. Registration grows the tree one node per new
// segment and hangs an endpoint with its methods on the last node. Dispatch walks the same tree,
// collects raw captures in a fixed array of this size, decodes them into the request's parameters
// and then runs the handler. Layers wrap a handler from outside through a shared stack and an
// index into it. Nodes and endpoints refer to each other by vector index, so growth of the vectors
// breaks no link.
constexpr std::size_t max_captures = 16;

// What a request's time limit shares with the timer that enforces it.
struct Deadline {
  asio::cancellation_signal cancel;
  // Tells a cancellation by the time limit from one by the request itself, since both go through
  // the same signal.
  bool passed = false;
};

// Splits "a/b/c" into "a" and "b/c"; `more` tells "a" from "a/".
struct Split {
  std::string_view head;
  std::string_view tail;
  bool more;
};
// An empty rest gives an empty head with more false, so the path "/" is stored and matched as one
// empty literal segment.
Split split(std::string_view rest) {
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {rest, {}, false};
  return {rest.substr(0, slash), rest.substr(slash + 1), true};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' not followed by two hex digits stays as it is.
void percent_decode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Each escape is decoded once and its result is not scanned again: "%2541" becomes "%41",
        // not "A".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
}

Response too_large() { return Response(413, "text/plain; charset=utf-8", "request body is too large"); }

asio::awaitable<Response> not_found(Request&) { co_return Response(404); }

}  // namespace

// ---- layers

struct LayerStack {
  std::vector<Middleware> layers;
  Handler inner;

  static Next at(const LayerStack* stack, std::size_t index) {
    Next n;
    n.stack_ = stack;
    n.index_ = index;
    return n;
  }
};

asio::awaitable<Response> Next::operator()(Request& request) const {
  // With two layers, indexes 0 and 1 run the layers and index 2 reaches the inner handler. This
  // isn't a coroutine itself; it hands back the awaitable of whatever it calls.
  if (index_ == stack_->layers.size()) return stack_->inner(request);
  return stack_->layers[index_](request, LayerStack::at(stack_, index_ + 1));
}

Handler layered(std::vector<Middleware> layers, Handler inner) {
  auto stack = std::make_shared<const LayerStack>(LayerStack{std::move(layers), std::move(inner)});
  // The returned handler owns the stack while each Next holds only a raw pointer to it, so the
  // handler must outlive the requests it is running.
  return [stack](Request& request) { return LayerStack::at(stack.get(), 0)(request); };
}

// ---- router

Router::Router(std::uint64_t default_body_limit)
    : default_body_limit_(default_body_limit), nodes_(1), fallback_(not_found) {}

// Walks the tree from the root, creating missing nodes, then adds the method to the endpoint of
// the last one. In an empty router "/a/:id" makes node 1 for "a" and node 2 for the capture, with
// capture name "id". A call that fails partway may leave nodes behind, but they carry no endpoint
// and so match nothing.
Result<void> Router::add(std::string_view method, std::string_view path_template, Handler handler,
                         RouteOptions options) {
  if (method.empty() || !Headers::valid_name(method))
    return fail(ErrorKind::InvalidInput, "route method `{}` is not a method name", method);
  if (method == "HEAD")
    return fail(ErrorKind::InvalidInput, "HEAD is answered by the GET route of `{}`", path_template);
  if (!path_template.starts_with('/'))
    return fail(ErrorKind::InvalidInput, "route template `{}` does not start with /", path_template);

  std::uint32_t node = 0;
  std::vector<std::string> names;
  std::string_view rest = path_template.substr(1);
  while (true) {
    Split s = split(rest);
    std::uint32_t next;
    if (s.head.starts_with(':')) {
      if (s.head.size() == 1)
        return fail(ErrorKind::InvalidInput, "route template `{}` has an unnamed capture", path_template);
      if (names.size() == max_captures)
        return fail(ErrorKind::InvalidInput, "route template `{}` has more than {} captures", path_template,
                    max_captures);
      names.emplace_back(s.head.substr(1));
      if (nodes_[node].capture < 0) {
        // The index is taken before the node is appended, when size() is still the new node's
        // position. A node has one capture child, shared by all templates that capture at that
        // position.
        nodes_[node].capture = static_cast<std::int32_t>(nodes_.size());
        nodes_.emplace_back();
      }
      next = static_cast<std::uint32_t>(nodes_[node].capture);
    } else {
      auto& lits = nodes_[node].literals;
      auto it = std::find_if(lits.begin(), lits.end(), [&](const auto& l) { return l.first == s.head; });
      if (it == lits.end()) {
        auto fresh = static_cast<std::uint32_t>(nodes_.size());
        // The link must be stored before nodes_ grows, as growth can move the nodes and leave
        // `lits` and `it` dangling.
        nodes_[node].literals.emplace_back(std::string(s.head), fresh);
        nodes_.emplace_back();
        next = fresh;
      } else {
        next = it->second;
      }
    }
    node = next;
    if (!s.more) break;
    rest = s.tail;
  }

  if (nodes_[node].endpoint < 0) {
    nodes_[node].endpoint = static_cast<std::int32_t>(endpoints_.size());
    endpoints_.push_back(Endpoint{names, {}, {}});
  }
  Endpoint& ep = endpoints_[static_cast<std::size_t>(nodes_[node].endpoint)];
  // Capture names are not part of the tree, so "/u/:id" and "/u/:name" end at the same node.
  // Methods on one endpoint must agree on the names because dispatch pairs them with captures by
  // position.
  if (ep.capture_names != names)
    return fail(ErrorKind::InvalidInput,
                "route template `{}` cannot be told apart from another with other capture names", path_template);
  for (const Method& m : ep.methods)
    if (m.name == method)
      return fail(ErrorKind::InvalidInput, "route {} `{}` is registered twice", method, path_template);
  ep.methods.push_back(Method{std::string(method), std::move(handler), std::move(options)});
  if (!ep.allow.empty()) ep.allow += ',';
  ep.allow += method;
  // GET followed by POST gives "GET,HEAD,POST".
  if (method == "GET") ep.allow += ",HEAD";
  return {};
}

void Router::set_fallback(Handler handler, RouteOptions options) {
  fallback_ = std::move(handler);
  fallback_options_ = std::move(options);
}

// Depth-first search in which `depth` is the number of captures taken so far. With routes
// "/users/new" and "/:x/list", the path "/users/list" first follows the literal "users", finds no
// "list" below it, then returns and matches with x as "users". Captures written by an abandoned
// branch are simply overwritten or ignored.
bool Router::match(std::uint32_t node, std::string_view rest, std::string_view* captures, std::size_t depth,
                   std::int32_t& endpoint) const {
  Split s = split(rest);
  const Node& n = nodes_[node];
  for (const auto& [text, child] : n.literals) {
    if (text != s.head) continue;
    if (!s.more) {
      if (nodes_[child].endpoint >= 0) {
        endpoint = nodes_[child].endpoint;
        return true;
      }
    } else if (match(child, s.tail, captures, depth, endpoint)) {
      return true;
    }
    // add() keeps literals unique within a node, so no other one can match; what remains is the
    // capture.
    break;
  }
  // An empty segment never fills a capture, so "/a/" does not match "/a/:id". The depth test keeps
  // the write below inside the caller's array.
  if (n.capture < 0 || s.head.empty() || depth == max_captures) return false;
  captures[depth] = s.head;
  auto child = static_cast<std::uint32_t>(n.capture);
  if (!s.more) {
    if (nodes_[child].endpoint < 0) return false;
    endpoint = nodes_[child].endpoint;
    return true;
  }
  return match(child, s.tail, captures, depth + 1, endpoint);
}

asio::awaitable<Response> Router::operator()(Request& request) const {
  // The path and the captures are views into the request's own target, so the target must not
  // change before the captures are decoded.
  std::string_view path = request.path();
  std::array<std::string_view, max_captures> captures{};
  std::int32_t found = -1;
  if (!path.starts_with('/') || !match(0, path.substr(1), captures.data(), 0, found))
    co_return co_await run(fallback_, fallback_options_, request);

  const Endpoint& ep = endpoints_[static_cast<std::size_t>(found)];
  std::string_view method = request.method();
  // Only this local copy changes; the handler still sees HEAD in request.method().
  if (method == "HEAD") method = "GET";
  const Method* chosen = nullptr;
  for (const Method& m : ep.methods)
    if (m.name == method) chosen = &m;
  if (!chosen) {
    Response r(405);
    r.headers.add("allow", ep.allow);
    co_return r;
  }

  auto& params = request.mutable_params();
  params.clear();
  for (std::size_t i = 0; i < ep.capture_names.size(); ++i) {
    Request::Param& p = params.emplace_back();
    p.name = ep.capture_names[i];
    // Decoding comes after the path was split, so "%2F" puts a slash inside the parameter instead
    // of starting a new segment.
    percent_decode(captures[i], p.value);
    if (!is_valid_utf8(p.value))
      co_return Response(400, "text/plain; charset=utf-8",
                         fmt::format("Invalid URL: path parameter `{}` is not valid UTF-8", p.name));
  }
  co_return co_await run(chosen->handler, chosen->options, request);
}

asio::awaitable<Response> Router::run(const Handler& handler, const RouteOptions& options, Request& request) const {
  BodyReader& body = request.body();
  // Set before the handler can read, since the reader starts each request without a limit.
  body.set_limit(options.body_limit.value_or(default_body_limit_));
  if (body.declared_length() && *body.declared_length() > body.limit()) co_return too_large();

  Response response;
  if (!options.time_limit) {
    response = co_await handler(request);
  } else if (RouteDeadline* kept = request.route_deadline()) {
    // The connection cancels the handler when the limit passes; once it has
    // unwound, the connection's task is made cancellable afresh.
    kept->arm(options.time_limit->limit);
    // The exception is held so that disarm() runs on both outcomes, and because co_await is not
    // allowed inside a catch block.
    std::exception_ptr failure;
    try {
      response = co_await handler(request);
    } catch (...) {
      failure = std::current_exception();
    }
    // When the limit has passed, the handler's answer or exception is dropped and the route's
    // timeout answer takes its place.
    if (kept->disarm()) {
      co_await asio::this_coro::reset_cancellation_state();
      response = Response(options.time_limit->status);
      if (!options.time_limit->body.empty()) response.body = options.time_limit->body;
    } else if (failure) {
      std::rethrow_exception(failure);
    }
  } else {
    // The handler runs as a child task with a cancellation signal of its own,
    // which the limit's timer and the request's own cancellation both emit.
    // This is what `handler || timer` does, at one task per request instead
    // of two plus the group: on the hot path that was most of a request's cost.
    auto ex = co_await asio::this_coro::executor;
    auto deadline = std::make_shared<Deadline>();
    asio::steady_timer timer(ex, options.time_limit->limit);
    // The callback holds its own reference to the shared state, since it may be run or destroyed
    // after this coroutine has moved on. An error code means the timer was cancelled, so the limit
    // didn't pass.
    timer.async_wait([deadline](boost::system::error_code ec) {
      if (ec) return;
      deadline->passed = true;
      deadline->cancel.emit(asio::cancellation_type::terminal);
    });
    auto outer = (co_await asio::this_coro::cancellation_state).slot();
    // The child task listens only to its own signal, so without this forwarding a cancelled
    // request would leave its handler running.
    if (outer.is_connected()) outer.assign([deadline](asio::cancellation_type type) { deadline->cancel.emit(type); });
    auto work = handler(request);
    // as_tuple delivers the handler's exception as a value, so the cleanup below runs before it is
    // rethrown.
    auto token = asio::bind_cancellation_slot(deadline->cancel.slot(), asio::as_tuple(asio::use_awaitable));
    auto [failure, answer] = co_await asio::co_spawn(ex, std::move(work), token);
    if (outer.is_connected()) outer.clear();
    timer.cancel();
    // Tested before `failure`, because a handler cancelled by the limit usually ends in an
    // exception, which must not hide the timeout answer. Cancellation from outside leaves `passed`
    // false and is rethrown.
    if (deadline->passed) {
      response = Response(options.time_limit->status);
      if (!options.time_limit->body.empty()) response.body = options.time_limit->body;
    } else if (failure) {
      std::rethrow_exception(failure);
    } else {
      response = std::move(answer);
    }
  }
  // The body flags override even a timeout answer, and the size limit is checked first. An
  // exception rethrown above skips these checks.
  if (body.over_limit()) co_return too_large();
  // Answered here, inside the layers, so the access log and the metrics see the
  // answer the client gets rather than what the handler made of its failed read.
  if (body.stalled()) co_return stalled_body_answer();
  if (body.malformed()) co_return malformed_body_answer();
  co_return response;
}

Handler as_handler(std::shared_ptr<const Router> router) {
  // The lambda's shared pointer keeps the router alive, but the coroutine it starts uses the
  // router by plain reference, so the handler must outlive the answer in progress.
  return [router](Request& request) { return (*router)(request); };
}

}  // namespace marlith::platform::http
