// read_path_fixture.hpp: helpers for the read-path tests: build request headers, read a
// response body, capture log events.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_server/message.hpp"
#include "platform/log.hpp"
#include "support/run.hpp"

namespace marlith::testing {

namespace asio = boost::asio;
namespace http = platform::http;

inline http::Headers headers(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  http::Headers h;
  for (auto [n, v] : fields) h.add(n, v);
  return h;
}

// The whole body, draining a streamed one.
inline asio::awaitable<std::string> read_body(http::Response& r) {
  // The numbers follow the order of the alternatives in the body variant, so reordering those
  // means changing this switch. 0 is the empty body and 3 the stream.
  switch (r.body.index()) {
    case 0: co_return std::string();
    case 1: co_return std::get<1>(r.body);
    case 2: co_return std::string(std::get<2>(r.body));
    default: break;
  }
  std::string out;
  auto& streamed = std::get<3>(r.body);
  while (true) {
    auto piece = co_await streamed.stream->next();
    // A false result or an empty piece ends the read, and whatever arrived before it is returned
    // as the body.
    if (!piece || piece->empty()) break;
    out.append(*piece);
  }
  co_return out;
}

// Runs the coroutine to its end so that an ordinary test can call it. The response is not const
// because reading a stream uses it up.
inline std::string body_text(http::Response& r) { return run_to_end(read_body(r)); }

// Header fields in order, as (name, value).
inline std::vector<std::pair<std::string, std::string>> fields(const http::Response& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto f : r.headers) out.emplace_back(std::string(f.name), std::string(f.value));
  return out;
}

// Captures log events as JSON lines while it lives.
class LogCapture {
 public:
  struct Event {
    // `error` stays empty when the log line has no such field or its value is not a string.
    std::string level, target, message, error;
    bool operator==(const Event&) const = default;
  };

  // The filter is `trace` so that debug events are kept too. The sink stores a pointer to this
  // object, which is why copying is deleted.
  LogCapture() {
    platform::log::reset_for_tests();
    platform::log::Setup setup{.format = platform::log::Format::Json, .filter = std::string("trace")};
    auto ok = platform::log::install_with(
        setup, platform::log::Sink{[this](std::string_view bytes) { lines_.emplace_back(bytes); },
                                   [] { return std::chrono::system_clock::now(); }});
    (void)ok;
  }
  // Runs before `lines_` is destroyed, so the sink is dropped while its target still exists.
  ~LogCapture() { platform::log::reset_for_tests(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Event> events() const {
    std::vector<Event> out;
    for (const auto& line : lines_) {
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      // Lines that are not JSON objects are skipped. An object without level, target, fields or
      // message makes at() throw, which fails the test.
      if (ec || !v.is_object()) continue;
      const auto& o = v.as_object();
      Event e;
      e.level = o.at("level").as_string().c_str();
      e.target = o.at("target").as_string().c_str();
      const auto& f = o.at("fields").as_object();
      e.message = f.at("message").as_string().c_str();
      if (auto* err = f.if_contains("error"); err && err->is_string()) e.error = err->as_string().c_str();
      out.push_back(std::move(e));
    }
    return out;
  }
  void clear() { lines_.clear(); }
  // The events as written, one JSON object each.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace marlith::testing
