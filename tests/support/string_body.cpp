// string_body.cpp: the string request body of the tests.
#include "support/string_body.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>

namespace marlith::testing {

namespace asio = boost::asio;

asio::awaitable<Result<std::size_t>> StringBody::read_some(std::span<char> into) {
  // The read stops at the nearest of the data's end and the two offsets: with 10 bytes, fail_at 4
  // and a piece of 3, the reads give 3 bytes, then 1, then the Io failure. At the data's own end n
  // is 0, which ends the body.
  std::size_t end = std::min({data_.size(), fail_at.value_or(SIZE_MAX), stall_at.value_or(SIZE_MAX)});
  if (at_ == end && fail_at && at_ == *fail_at) co_return fail(ErrorKind::Io, "peer went away");
  if (at_ == end && stall_at && at_ == *stall_at) {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
    // Runs before the wait, so a test can act while the read is parked.
    if (on_stall) on_stall();
    co_await never.async_wait(asio::use_awaitable);
  }
  std::size_t n = std::min({into.size(), piece_, end - at_});
  std::memcpy(into.data(), data_.data() + at_, n);
  at_ += n;
  co_return n;
}

}  // namespace marlith::testing
