// server.cpp: the accept loop, protocol detection, deadlines and the graceful shutdown.
#include "platform/http_server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>
#include <exception>

#include "platform/ascii.hpp"
#include "platform/http_server/connection.hpp"
#include "platform/log.hpp"

namespace marlith::platform::http {

namespace {
constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t read_chunk = 16 * 1024;

// The executor connections are spread over. Callers usually hand in the
// executor of their own task, which is a strand: a connection strand made on
// top of it would run every connection of the server one at a time on that
// one strand, so the strands are peeled off down to the pool beneath.
asio::any_io_executor pool_executor(asio::any_io_executor ex) {
  while (true) {
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
    } else if (auto* t = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      ex = t->get_inner_executor();
    } else {
      return ex;
    }
  }
}
}  // namespace

// ---- InBuffer

void InBuffer::consume(std::size_t n) {
  rd_ += n;
  if (rd_ == wr_) rd_ = wr_ = 0;
}

std::span<char> InBuffer::prepare(std::size_t min) {
  if (capacity_ - wr_ < min) {
    if (rd_ > 0) {
      std::memmove(base(), base() + rd_, wr_ - rd_);
      wr_ -= rd_;
      rd_ = 0;
    }
    if (capacity_ - wr_ < min) {
      std::size_t grown = wr_ + std::max(min, capacity_);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      if (wr_ > 0) std::memcpy(bigger.get(), base(), wr_);
      heap_ = std::move(bigger);
      capacity_ = grown;
    }
  }
  return {base() + wr_, capacity_ - wr_};
}

void InBuffer::release() {
  if (!empty()) return;
  heap_.reset();
  capacity_ = inline_size;
  rd_ = wr_ = 0;
}

// ---- Watchdog

void Watchdog::arm(Kind k, std::chrono::milliseconds d) {
  auto at = clock::now() + d;
  deadline(k) = at;
  // Only an earlier deadline needs the timer moved; a later one is picked up
  // when the timer fires.
  if (at < timer_.expiry()) timer_.expires_at(at);
}

void Watchdog::stop() {
  stopped_ = true;
  timer_.cancel();
}

asio::awaitable<void> Watchdog::run(std::function<void(Kind)> on_expire) {
  while (!stopped_) {
    timer_.expires_at(std::min({read_, write_, route_}));
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopped_) break;
    auto now = clock::now();
    for (Kind k : {Kind::Read, Kind::Write, Kind::Route}) {
      if (deadline(k) <= now) {
        deadline(k) = never;
        if (k != Kind::Route) expired_ = true;
        on_expire(k);
      }
    }
  }
}

// ---- Connection

Connection::Connection(asio::ip::tcp::socket s, const ServerOptions& o, std::shared_ptr<const Handler> a)
    : socket(std::move(s)), options(o), app(std::move(a)), watchdog(socket.get_executor()) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (!ec) remote = ep;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  // Direct writes try the socket first; one that finds it full must say so
  // rather than block the thread.
  socket.non_blocking(true, ec);
}

void Connection::close() {
  boost::system::error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

asio::awaitable<bool> Connection::fill() {
  if (!in.empty()) {
    auto room = in.prepare(read_chunk);
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(room.data(), room.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    in.commit(n);
    co_return true;
  }
  // Nothing pending: the wait reads into the buffer's inline bytes, so
  // thousands of idle keep-alive connections hold no heap buffer, and a head
  // longer than those is read on into a grown one. A read, unlike a bare
  // readiness wait, does not make the reactor re-register the socket
  // (an epoll_ctl per request).
  in.release();
  auto room = in.prepare(1);
  auto [ec, n] =
      co_await socket.async_read_some(asio::buffer(room.data(), room.size()), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  in.commit(n);
  co_return true;
}

void Connection::begin_shutdown() {
  if (draining) return;
  draining = true;
  if (driver) {
    driver->drain();
  } else {
    // Still telling the protocols apart: nothing is in flight yet.
    close();
  }
}

void Connection::force_close() {
  killed = true;
  if (driver) driver->kill();
  close();
}

asio::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  // The watchdog's task keeps the connection alive until it has seen stop().
  asio::co_spawn(
      socket.get_executor(),
      [self]() -> asio::awaitable<void> {
        std::function<void(Watchdog::Kind)> on_expiry = [c = self.get()](Watchdog::Kind k) {
          if (c->driver) c->driver->expired(k);
          else c->close();
        };
        co_await self->watchdog.run(std::move(on_expiry));
      },
      asio::detached);
  watchdog.arm(Watchdog::Kind::Read, options.header_timeout);
  try {
    // Peek at the first bytes: only the client preface selects HTTP/2.
    bool h2 = false, open = true;
    while (true) {
      std::string_view got = in.data();
      std::size_t n = std::min(got.size(), h2_preface.size());
      if (got.substr(0, n) != h2_preface.substr(0, n)) break;
      if (n == h2_preface.size()) {
        h2 = true;
        break;
      }
      if (!co_await fill()) {
        open = false;
        break;
      }
    }
    if (open) {
      if (h2) co_await serve_http2(*this);
      else co_await serve_http1(*this);
    }
  } catch (const std::exception& e) {
    // Cancellation by force_close unwinds as an exception; anything else is a fault.
    if (!killed) log::error(log_target, "connection failed", {{"error", std::string_view(e.what())}});
  }
  driver = nullptr;
  watchdog.stop();
  close();
}

asio::awaitable<Response> call_app(Connection& c, Request& request) {
  std::string failure;
  try {
    Response r = co_await (*c.app)(request);
    sanitize(r);
    co_return r;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A handler cancelled with its request (client reset, forced shutdown)
  // unwinds by exception; nobody is left to read the answer.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none && !c.killed)
    log::error(log_target, "handler failed", {{"error", std::string_view(failure)}});
  co_return Response(500);
}

Error stalled_body(const ServerOptions& options) {
  return Error::of_kind(ErrorKind::TimedOut, "the request body sent nothing for {} ms",
                        options.body_idle_timeout.count());
}

Response stalled_body_answer() { return Response(408, "text/plain; charset=utf-8", "request body timed out\n"); }

Response malformed_body_answer() { return Response(400, "text/plain; charset=utf-8", "bad chunked encoding\n"); }

bool is_connection_field(std::string_view name) {
  for (std::string_view f : {"content-length", "transfer-encoding", "connection", "keep-alive", "proxy-connection",
                             "upgrade", "te", "trailer"})
    if (ascii::iequals(name, f)) return true;
  return false;
}

void sanitize(Response& r) {
  bool ok = r.status >= 100 && r.status <= 999;
  for (auto f : r.headers)
    if (!Headers::valid_name(f.name) || !Headers::valid_value(f.value)) ok = false;
  if (ok) return;
  log::error(log_target, "handler produced a response that cannot be sent", {{"status", r.status}});
  r = Response(500);
}

// ---- Server

Server::Server(asio::any_io_executor executor, ServerOptions options)
    : executor_(pool_executor(executor)),
      strand_(asio::make_strand(executor_)),
      acceptor_(strand_),
      options_(options),
      drained_(strand_),
      grace_(strand_) {}

Server::~Server() = default;

Result<std::shared_ptr<Server>> Server::bind(asio::any_io_executor executor, const asio::ip::tcp::endpoint& endpoint,
                                             ServerOptions options, std::vector<asio::any_io_executor> lanes) {
  std::shared_ptr<Server> s(new Server(executor, options));
  s->lanes_ = std::move(lanes);
  boost::system::error_code ec;
  s->acceptor_.open(endpoint.protocol(), ec);
  if (!ec) s->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s->acceptor_.bind(endpoint, ec);
  if (!ec) s->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) s->local_ = s->acceptor_.local_endpoint(ec);
  if (ec)
    return fail(ErrorKind::Io, "Failed to bind {}:{}: {}", endpoint.address().to_string(), endpoint.port(),
                ec.message());
  return s;
}

asio::awaitable<Result<void>> Server::serve(Handler app) {
  app_ = std::make_shared<const Handler>(std::move(app));
  co_await asio::co_spawn(strand_, accept_loop(), asio::use_awaitable);
  co_return Result<void>{};
}

asio::awaitable<void> Server::accept_loop() {
  auto self = shared_from_this();
  asio::steady_timer pause(strand_);
  while (!stopping_) {
    // A lane has one thread, which serialises the connection by itself; its
    // requests then never wait for another thread's queue.
    asio::any_io_executor home =
        lanes_.empty() ? asio::any_io_executor(asio::make_strand(executor_)) : lanes_[next_lane_++ % lanes_.size()];
    auto [ec, socket] = co_await acceptor_.async_accept(home, asio::as_tuple(asio::use_awaitable));
    if (stopping_) break;
    if (ec) {
      // Out of descriptors and the like: wait for connections to end, never spin.
      log::warn(log_target, "accept failed", {{"error", ec.message()}});
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket), options_, app_);
    live_.emplace(conn.get(), conn);
    auto ex = conn->socket.get_executor();
    asio::co_spawn(ex, conn->run(), asio::bind_cancellation_slot(conn->cancel.slot(), [self, conn](std::exception_ptr) {
                     asio::post(self->strand_, [self, c = conn.get()] { self->connection_ended(c); });
                   }));
  }
  while (!live_.empty()) co_await drained_.async_wait(asio::as_tuple(asio::use_awaitable));
  grace_.cancel();
}

void Server::connection_ended(Connection* c) {
  live_.erase(c);
  if (live_.empty()) drained_.cancel();
}

void Server::shutdown(std::chrono::milliseconds grace) {
  asio::post(strand_, [self = shared_from_this(), grace] {
    if (self->stopping_) return;
    self->stopping_ = true;
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    for (auto& [ptr, weak] : self->live_)
      if (auto c = weak.lock()) asio::post(c->socket.get_executor(), [c] { c->begin_shutdown(); });
    self->grace_.expires_after(grace);
    self->grace_.async_wait([self](boost::system::error_code ec) {
      if (ec) return;
      for (auto& [ptr, weak] : self->live_)
        if (auto c = weak.lock()) asio::post(c->socket.get_executor(), [c] { c->force_close(); });
    });
  });
}

}  // namespace marlith::platform::http
