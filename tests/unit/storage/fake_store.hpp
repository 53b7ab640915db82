// fake_store.hpp: a loopback HTTP stand-in for object stores whose answers
// are raw text from a handler; it records every request it saw.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace marlith::storage::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

struct Request {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// A loopback S3 stand-in whose answers are raw text from a handler; an empty
// answer closes the connection without one (a lost answer).
class FakeStore {
 public:
  using Handler = std::function<std::string(const Request&)>;
  FakeStore(asio::any_io_executor ex, Handler h)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), handler_(std::move(h)) {
    asio::co_spawn(ex, accept_loop(), asio::detached);
  }
  ~FakeStore() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }
  std::vector<Request> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket s) {
    beast::flat_buffer buf;
    try {
      for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(16u << 20);  // a multipart part is 8 MiB
        boost::system::error_code ec;
        co_await bhttp::async_read(s, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        Request r{std::string(parser.get().method_string()), std::string(parser.get().target()), parser.get().body(), {}};
        for (const auto& f : parser.get()) {
          std::string n(f.name_string());
          for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          r.headers[n] = std::string(f.value());
        }
        std::string answer;
        {
          std::lock_guard lock(mutex_);
          seen_.push_back(r);
          answer = handler_(r);
        }
        if (answer.empty()) co_return;
        co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }
  tcp::acceptor acceptor_;
  Handler handler_;
  std::mutex mutex_;
  std::vector<Request> seen_;
};

inline std::string answer(int status, std::string body = "", std::string extra = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(), extra, body);
}

}  // namespace marlith::storage::fake
