// store_test_support.hpp: spawning and polling storage coroutines on a hand-driven
// io_context, and the fault loop over MemoryStorage.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "model/names.hpp"
#include "platform/error.hpp"
#include "support/memory_storage.hpp"

namespace marlith::test_support {

inline ValidatedProjectName project(std::string_view name) { return *validated_project_name(name); }

// Spawns `task` on `ctx`; the slot receives its result once it ends.
template <typename T>
void spawn_into(boost::asio::io_context& ctx, boost::asio::awaitable<T> task, std::optional<T>& slot) {
  boost::asio::co_spawn(ctx, std::move(task), [&slot](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    slot.emplace(std::move(v));
  });
}

// Runs what is ready now. A context that ran out of work stops; restarting it first lets
// a test poll again after spawning more.
inline void poll_ready(boost::asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

inline Error injected_fault() { return Error("injected fault", ErrorKind::Io); }

enum class FaultKind : std::uint8_t {
  FailBefore,  // the call fails with no effect
  FailAfter,   // the call has its effect, then fails (a write that landed but timed out)
  BucketGone,  // this call and every later one find the bucket gone
};

inline constexpr FaultKind kFaultKinds[] = {FaultKind::FailBefore, FaultKind::FailAfter, FaultKind::BucketGone};

inline std::string_view fault_kind_name(FaultKind k) {
  switch (k) {
    case FaultKind::FailBefore: return "fail-before";
    case FaultKind::FailAfter: return "fail-after";
    case FaultKind::BucketGone: return "bucket-gone";
  }
  return "?";
}

// Hits the n-th call of any operation.
inline storage::FaultId inject_fault(storage::MemoryStorage& mem, FaultKind kind, std::uint64_t n) {
  switch (kind) {
    case FaultKind::FailBefore: return mem.fail_nth({}, n, injected_fault());
    case FaultKind::FailAfter:
      return mem.inject(
          {.match = {}, .from_call = n, .count = 1, .action = storage::fault::FailAfter{injected_fault()}});
    case FaultKind::BucketGone: return mem.bucket_gone_from(n);
  }
  return 0;
}

// What an injected fault may surface as once it passed through unchanged.
inline bool is_injected(const Error& e) { return e == injected_fault() || e.is(ErrorKind::BucketUnavailable); }

// Calls run(kind, n) for every fault kind and N = 1, 2, ... until a run reports that
// nothing was injected into it.
template <typename Run>
void for_each_fault(Run run) {
  for (FaultKind kind : kFaultKinds) {
    SCOPED_TRACE(fault_kind_name(kind));
    bool ended = false;
    for (std::uint64_t n = 1; n < 500 && !ended; ++n) {
      SCOPED_TRACE(::testing::Message() << "fault at call " << n);
      ended = !run(kind, n);
    }
    EXPECT_TRUE(ended) << "fault loop did not end";
  }
}

}  // namespace marlith::test_support
