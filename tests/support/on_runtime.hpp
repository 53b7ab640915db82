// on_runtime.hpp: running a test's task on a real runtime (worker threads and a blocking
// pool) until it ends, for code that needs more than a bare io_context.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <utility>

#include "platform/runtime.hpp"

namespace marlith::testing {

// A fixture's own runtime, made in its SetUp, and run(), which blocks on one task there.
class OnRuntime {
 protected:
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return rt->block_on(std::move(task));
  }

  std::unique_ptr<platform::Runtime> rt;
};

// Runs one task to its end on a runtime of its own, whose blocking pool is joined before
// the runtime goes.
template <typename T>
T run_on_own_runtime(boost::asio::awaitable<T> task) {
  auto rt = platform::Runtime::create({.worker_threads = 1, .blocking_threads = 2});
  EXPECT_TRUE(rt);
  return (*rt)->block_on(std::move(task));
}

}  // namespace marlith::testing
