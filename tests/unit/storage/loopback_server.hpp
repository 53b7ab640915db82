// loopback_server.hpp: the HTTP/1.1 server on 127.0.0.1 under the object-store
// stand-ins: each request is answered with the raw text a handler gives, and
// every request is recorded.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <cctype>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace marlith::storage::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

struct Request {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names

  std::string header(const std::string& n) const {
    auto it = headers.find(n);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline std::string raw_answer(int status, std::string body = "", std::string extra = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(), extra, body);
}

// An empty answer closes the connection without one (a lost answer).
class LoopbackServer {
 public:
  using Handler = std::function<std::string(const Request&)>;

  // On a thread of its own.
  explicit LoopbackServer(Handler h)
      : own_(std::in_place),
        serve_on_(own_->get_executor()),
        acceptor_(*own_, listen_on()),
        core_(std::make_shared<Core>(std::move(h))) {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
    thread_ = std::thread([this] { own_->run(); });
  }
  // On the caller's executor. The acceptor keeps to a strand of it, so that closing
  // it cannot race the accept loop on another of the executor's threads.
  LoopbackServer(asio::any_io_executor ex, Handler h)
      : serve_on_(ex), acceptor_(asio::make_strand(ex), listen_on()), core_(std::make_shared<Core>(std::move(h))) {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
  }
  ~LoopbackServer() {
    if (!own_) {
      // A server dropped before its loop first ran must not leave the loop to start
      // on a destroyed acceptor: close on the strand and wait for the loop to end.
      asio::post(acceptor_.get_executor(), [this] {
        boost::system::error_code ec;
        acceptor_.close(ec);
      });
      accept_ended_.wait();
      // Connections still run on the caller's executor: none may call the handler (and
      // what it captured) once this returns.
      core_->close();
      return;
    }
    asio::post(*own_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    own_->stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }
  std::vector<Request> seen() {
    std::lock_guard lock(core_->mutex);
    return core_->seen;
  }
  void forget() {
    std::lock_guard lock(core_->mutex);
    core_->seen.clear();
  }

 private:
  // What connections share with the server; a connection keeps it alive past the server.
  struct Core {
    explicit Core(Handler h) : handler(std::move(h)) {}
    // Records the request and marks a handler call begun; false once closed.
    bool begin(const Request& r) {
      std::lock_guard lock(mutex);
      if (closed) return false;
      seen.push_back(r);
      ++calls;
      return true;
    }
    void end() {
      std::lock_guard lock(mutex);
      --calls;
      idle.notify_all();
    }
    // No call begins after this, and every call begun has ended.
    void close() {
      std::unique_lock lock(mutex);
      closed = true;
      idle.wait(lock, [&] { return calls == 0; });
    }

    Handler handler;
    std::mutex mutex;
    std::condition_variable idle;
    std::vector<Request> seen;
    int calls = 0;
    bool closed = false;
  };

  static tcp::endpoint listen_on() { return tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0); }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(serve_on_, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        accept_end_.set_value();
        co_return;
      }
      asio::co_spawn(serve_on_, serve(std::move(s), core_), asio::detached);
    }
  }
  static asio::awaitable<void> serve(tcp::socket s, std::shared_ptr<Core> core) {
    beast::flat_buffer buf;
    try {
      for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(256u << 20);
        boost::system::error_code ec;
        co_await bhttp::async_read(s, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        Request r{
            std::string(parser.get().method_string()), std::string(parser.get().target()), parser.get().body(), {}};
        for (const auto& f : parser.get()) {
          std::string n(f.name_string());
          for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          r.headers[n] = std::string(f.value());
        }
        if (!core->begin(r)) co_return;
        std::string answer;
        try {
          answer = core->handler(r);
        } catch (...) {
          core->end();
          throw;
        }
        core->end();
        if (answer.empty()) co_return;
        co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }

  std::optional<asio::io_context> own_;
  asio::any_io_executor serve_on_;
  tcp::acceptor acceptor_;
  std::promise<void> accept_end_;
  std::future<void> accept_ended_ = accept_end_.get_future();
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace marlith::storage::loopback
