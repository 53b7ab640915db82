// topology_cas.hpp: the 5-second limit on per-bucket calls in start-up and
// topology work, and the re-read that settles a lost race on the topology stamp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/sync.hpp"
#include "storage/buckets.hpp"

namespace marlith::storage {

inline constexpr std::chrono::steady_clock::duration bucket_op_limit = std::chrono::seconds(5);
inline constexpr std::string_view topology_stamp_key = "_topology/stamp.json";

// The error of a call that ran out of time: "deadline has elapsed", kind TimedOut.
Error bucket_deadline_error();

// Runs one per-bucket call (not yet started) against a deadline fixed when it is
// first awaited; the call's own result when it ends first, else the call is
// cancelled and bucket_deadline_error() is the answer. Never retried.
template <typename T>
[[nodiscard]] asio::awaitable<Result<T>> bucket_op_timeout(asio::awaitable<Result<T>> call,
                                                          std::chrono::steady_clock::duration limit = bucket_op_limit) {
  Result<T> r = co_await platform::with_timeout(std::move(call), limit);
  // Told apart from a time-out the call reported itself by being the timer's exact error.
  if (!r && r.error() == platform::detail::timeout_error({}, limit)) co_return fail(bucket_deadline_error());
  co_return r;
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
