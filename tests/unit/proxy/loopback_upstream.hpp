// loopback_upstream.hpp: a scripted HTTP/1.1 server on 127.0.0.1 for tests of the
// outbound clients: a handler writes each answer raw; every request is recorded.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.hpp"

namespace marlith::testing {

namespace asio = boost::asio;

// Runs on the caller's io_context without a thread of its own: nothing is accepted or answered
// until the test runs that context. Its coroutines use the handler and the list of requests in
// this object, so it must stay alive while they are being resumed.
class LoopbackUpstream {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<platform::Header> headers;
    std::string body;
    // Names are compared without regard to case, as HTTP requires, and the first match wins when a
    // header is repeated.
    std::optional<std::string> header(std::string_view name) const {
      for (const auto& h : headers)
        if (boost::beast::iequals(h.name, name)) return h.value;
      return std::nullopt;
    }
  };
  struct Conn {
    asio::ip::tcp::socket socket;
    // A write error is swallowed on purpose: a client may hang up in the middle of an answer, for
    // example after refusing its Content-Length, and that must not throw into the handler.
    asio::awaitable<void> write(std::string_view s) {
      boost::system::error_code ec;
      co_await asio::async_write(socket, asio::buffer(s.data(), s.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    // Adds the Content-Length from the body itself, so a handler that needs a wrong length or none
    // has to use write() instead.
    asio::awaitable<void> reply(int status, std::string_view body, std::vector<platform::Header> headers = {}) {
      std::string s = fmt::format("HTTP/1.1 {} X\r\n", status);
      for (const auto& h : headers) s += h.name + ": " + h.value + "\r\n";
      s += fmt::format("Content-Length: {}\r\n\r\n", body.size());
      s += body;
      co_await write(s);
    }
    // Until the client closes.
    asio::awaitable<void> hold() {
      char c;
      boost::system::error_code ec;
      co_await socket.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
    }
  };
  // Returns false to close the connection after answering.
  using Handler = std::function<asio::awaitable<bool>(Conn&, const Request&)>;

  // Port 0 lets the system choose a free port, which port() reads back, so servers in parallel
  // tests do not collide. The acceptor listens from here on, before the context first runs.
  LoopbackUpstream(asio::io_context& io, Handler h, std::string_view bind = "127.0.0.1")
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address(bind), 0)), handler_(std::move(h)) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  ~LoopbackUpstream() {
    boost::system::error_code ec;
    // Closing completes the pending accept with an error, on which accept_loop returns.
    // Connections already accepted are left alone.
    acceptor_.close(ec);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string base() const {
    return fmt::format("http://{}:{}", acceptor_.local_endpoint().address().to_string(), port());
  }
  std::string url(std::string_view path) const { return base() + std::string(path); }

  // A request is added before its handler runs, so one that is still held back or was cut off
  // counts as well.
  std::vector<Request> seen;

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket s) {
    namespace bhttp = boost::beast::http;
    Conn conn{std::move(s)};
    // Lives outside the loop because a read may take in bytes of the next request on the same
    // connection, and these must be kept for the next round.
    boost::beast::flat_buffer buf;
    try {
      for (;;) {
        // A Beast parser handles one message, so each request gets a new one.
        bhttp::request_parser<bhttp::string_body> parser;
        boost::system::error_code ec;
        co_await bhttp::async_read(conn.socket, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        Request r;
        r.method = std::string(parser.get().method_string());
        r.target = std::string(parser.get().target());
        for (const auto& f : parser.get()) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        r.body = parser.get().body();
        seen.push_back(r);
        if (!co_await handler_(conn, r)) break;
      }
    } catch (const std::exception&) {
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
};

}  // namespace marlith::testing
