// topology_cas.hpp: the 5-second limit on per-bucket calls in start-up and
// topology work, and the re-read that settles a lost race on the topology stamp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "model/layout.hpp"
#include "platform/error.hpp"
#include "platform/async_primitives.hpp"
#include "storage/buckets.hpp"

namespace marlith::storage {

inline constexpr std::chrono::steady_clock::duration bucket_op_limit = std::chrono::seconds(5);
inline constexpr std::string_view topology_stamp_key = kTopologyStampKey;

// The error of a call that ran out of time: "deadline has elapsed", kind TimedOut;
// the second form keeps what the call had met by then as the cause.
Error bucket_deadline_error();
Error bucket_deadline_error(Error cause);
// The error is bucket_op_timeout's own deadline (with or without a cause), not a
// time-out the call itself met and reported: only then was the call abandoned.
bool is_bucket_deadline(const Error& error);

// Runs one per-bucket call (not yet started) against a deadline fixed when it is
// first awaited; the call's own result when it ends first, else the call is
// cancelled and bucket_deadline_error() is the answer, with the failure the
// cancelled call ended with (the last attempt's, say a refused connection) as
// its cause. Never retried.
template <typename T>
[[nodiscard]] asio::awaitable<Result<T>> bucket_op_timeout(
    asio::awaitable<Result<T>> call, std::chrono::steady_clock::duration limit = bucket_op_limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, e0, r0, ec1] = co_await asio::experimental::make_parallel_group(
                                  asio::co_spawn(ex, platform::detail::as_optional(std::move(call)), asio::deferred),
                                  timer.async_wait(asio::deferred))
                                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return std::move(*r0);
  }
  if (ec1) co_return fail(platform::detail::timeout_error(ec1, limit));  // the caller was cancelled
  if (!e0 && r0 && !*r0 && !r0->error().is(ErrorKind::Cancelled)) {
    co_return fail(bucket_deadline_error(std::move(r0->error())));
  }
  co_return fail(bucket_deadline_error());
}

// After losing a conditional write of the topology stamp: re-reads the stamp
// that won. True: it is this node's topology at `expected_generation`. False:
// the bucket is unavailable (deadline, timeout, connection, 408, 5xx), logged
// as deferred. Errors: the stamp vanished, the read failed otherwise (under
// "re-read topology stamp on bucket '{}'"), it does not parse, it names another
// topology, or another generation. Writes nothing.
[[nodiscard]] asio::awaitable<Result<bool>> stamp_topology_cas(
    const Bucket& bucket, std::string_view configured_hash, std::span<const std::string> configured_identities,
    std::uint64_t expected_generation, std::chrono::steady_clock::duration limit = bucket_op_limit);

}  // namespace marlith::storage
