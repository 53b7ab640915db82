// pending.hpp: an operation of the client waiting on the strand for its answer.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include "platform/error.hpp"

namespace marlith::platform::http_client_detail {

namespace asio = boost::asio;

// An operation's completion handler with its cancellation slot. complete() posts
// the result to the handler's own executor, never running it inside a curl callback.
template <typename T>
struct Pending {
  asio::any_completion_handler<void(Result<T>)> handler;
  asio::any_io_executor executor;  // the handler's own

  Pending() = default;
  Pending(asio::any_completion_handler<void(Result<T>)> h, asio::any_io_executor ex)
      : handler(std::move(h)), executor(std::move(ex)) {}
  Pending(Pending&&) noexcept = default;
  // Boost 1.81's any_completion_handler move assignment recurses: swap instead.
  Pending& operator=(Pending&& other) noexcept {
    handler = nullptr;
    handler.swap(other.handler);
    executor = std::move(other.executor);
    return *this;
  }

  explicit operator bool() const { return static_cast<bool>(handler); }

  void complete(Result<T> r) {
    if (!handler) return;
    auto h = std::move(handler);
    handler = nullptr;
    auto slot = asio::get_associated_cancellation_slot(h);
    asio::post(executor, [h = std::move(h), slot, r = std::move(r)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(std::move(r));
    });
  }
};

}  // namespace marlith::platform::http_client_detail
