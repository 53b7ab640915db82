// fake_store.hpp: a loopback HTTP stand-in for object stores whose answers
// are raw text from a handler, on the caller's executor; it records every
// request it saw.
#pragma once

#include <mutex>
#include <string>

#include "storage/loopback_server.hpp"

namespace marlith::storage::fake {

namespace asio = boost::asio;
using Request = loopback::Request;
using loopback::raw_answer;

inline std::string answer(int status, std::string body = "", std::string extra = "") {
  return raw_answer(status, std::move(body), std::move(extra));
}

// The handler runs for one request at a time, so it may keep plain state. An
// empty answer closes the connection without one (a lost answer).
class FakeStore : public loopback::LoopbackServer {
 public:
  FakeStore(asio::any_io_executor ex, Handler h)
      : LoopbackServer(std::move(ex),
                       [one_at_a_time = std::make_shared<std::mutex>(), h = std::move(h)](const Request& r) {
                         std::lock_guard lock(*one_at_a_time);
                         return h(r);
                       }) {}
};

}  // namespace marlith::storage::fake
