// string_body.hpp: a string served as a request body in pieces, as a connection would
// hand it out, optionally failing or stalling at an offset.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/error.hpp"
#include "platform/http_server/message.hpp"

namespace marlith::testing {

class StringBody final : public platform::http::BodySource {
 public:
  // Each read hands out at most `piece` bytes (and no more than asked for).
  explicit StringBody(std::string data, std::size_t piece = SIZE_MAX) : data_(std::move(data)), piece_(piece) {}
  // Reaching this offset, the read fails with Io: the peer went away.
  std::optional<std::size_t> fail_at;
  // Reaching this offset, the read calls `on_stall` and then waits a day: a client gone quiet.
  std::optional<std::size_t> stall_at;
  std::function<void()> on_stall;

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> into) override;

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

}  // namespace marlith::testing
