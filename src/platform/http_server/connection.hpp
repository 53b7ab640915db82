// connection.hpp: what the HTTP/1.1 and HTTP/2 drivers share of one accepted connection (private).
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/http_server/server.hpp"

namespace marlith::platform::http {

inline constexpr std::string_view log_target = "marlith::http";

// Bytes read from the socket and not yet consumed. Up to `inline_size` live
// in the object itself: a request head usually fits, so most requests take
// no buffer from the heap.
class InBuffer {
 public:
  static constexpr std::size_t inline_size = 1024;
  std::string_view data() const { return {base() + rd_, wr_ - rd_}; }
  std::span<char> writable_data() { return {base() + rd_, wr_ - rd_}; }
  bool empty() const { return rd_ == wr_; }
  std::size_t size() const { return wr_ - rd_; }
  void consume(std::size_t n);
  // At least `min` writable bytes (compacting or growing).
  std::span<char> prepare(std::size_t min);
  void commit(std::size_t n) { wr_ += n; }
  // Gives heap storage back once nothing is pending: a connection idle
  // between requests holds no buffer beyond the inline bytes.
  void release();

 private:
  char* base() { return heap_ ? heap_.get() : inline_.data(); }
  const char* base() const { return heap_ ? heap_.get() : inline_.data(); }
  std::unique_ptr<char[]> heap_;
  std::size_t capacity_ = inline_size;
  std::size_t rd_ = 0, wr_ = 0;
  std::array<char, inline_size> inline_;
};

// Closes what a connection waits on when a read or write deadline passes.
// One timer per connection whose expiry trails the nearest deadline: moving a
// deadline later costs nothing, which keeps per-request work to a store.
class Watchdog {
 public:
  // Route: the time limit of the request being handled (see RouteDeadline).
  enum class Kind { Read, Write, Route };
  explicit Watchdog(asio::any_io_executor ex) : timer_(ex) {}
  void arm(Kind k, std::chrono::milliseconds d);
  void disarm(Kind k) { deadline(k) = never; }
  bool expired() const { return expired_; }
  // Runs until stop(); calls `on_expire` once per passed deadline.
  asio::awaitable<void> run(std::function<void(Kind)> on_expire);
  void stop();

 private:
  using clock = std::chrono::steady_clock;
  static constexpr clock::time_point never = clock::time_point::max();
  clock::time_point& deadline(Kind k) { return k == Kind::Read ? read_ : k == Kind::Write ? write_ : route_; }
  asio::steady_timer timer_;
  clock::time_point read_ = never, write_ = never, route_ = never;
  bool stopped_ = false;
  bool expired_ = false;
};

// What the connection asks of the protocol it runs.
class Driver {
 public:
  // Graceful shutdown: finish what is in flight, take nothing new.
  virtual void drain() = 0;
  // Grace is over: cancel the handlers still running.
  virtual void kill() = 0;
  // A deadline of the watchdog passed.
  virtual void expired(Watchdog::Kind kind) = 0;

 protected:
  ~Driver() = default;
};

// One accepted connection; all of it runs on the socket's executor: a strand,
// or a lane of one thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket, const ServerOptions& options, std::shared_ptr<const Handler> app);

  asio::awaitable<void> run();
  // Both are called on the socket's executor.
  void begin_shutdown();
  void force_close();

  asio::ip::tcp::socket socket;
  ServerOptions options;
  std::shared_ptr<const Handler> app;
  std::optional<asio::ip::tcp::endpoint> remote;
  InBuffer in;
  Watchdog watchdog;
  asio::cancellation_signal cancel;  // bound to the connection's task
  Driver* driver = nullptr;
  bool draining = false;
  bool killed = false;

  // Reads more bytes into `in`; false at the end of the stream or on error.
  asio::awaitable<bool> fill();
  void close();
};

// Runs `app` on `request`; a handler that throws is answered 500.
asio::awaitable<Response> call_app(Connection& c, Request& request);

// A request body from which nothing arrived for the idle limit
// (ServerOptions::body_idle_timeout), over either protocol: the handler's read
// fails with stalled_body(), and whatever it answers the client gets
// stalled_body_answer(): from the router, inside the layers, so it is logged
// and counted as sent; from the connection for an app without a router.
Error stalled_body(const ServerOptions& options);
Response stalled_body_answer();
// A request body whose chunked framing does not parse gets this answer, by the
// same two paths.
Response malformed_body_answer();

// A response that would corrupt the framing (bad field name or value) is
// replaced by a bare 500.
void sanitize(Response& response);
// The framing and hop-by-hop fields that the server writes itself.
bool is_connection_field(std::string_view name);
// 1xx, 204 and 304 carry no body and no Content-Length.
inline bool status_has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

// The connection's driver for as long as it runs: cleared however the run ends, so a
// shutdown or an expired timer never reaches a driver that is gone.
class DriverScope {
 public:
  DriverScope(Connection& c, Driver& driver) : c_(c) { c_.driver = &driver; }
  ~DriverScope() { c_.driver = nullptr; }
  DriverScope(const DriverScope&) = delete;
  DriverScope& operator=(const DriverScope&) = delete;

 private:
  Connection& c_;
};

asio::awaitable<void> serve_http1(Connection& c);
asio::awaitable<void> serve_http2(Connection& c);

}  // namespace marlith::platform::http
