// run_all.hpp: awaits a list of coroutines concurrently inside the caller's task and
// answers their results in the order given (not the order they finished).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>
#include <vector>

namespace marlith::platform {

// Every task runs to its end; an exception of one is rethrown after all have ended.
// Cancelling the caller cancels them all.
template <typename T>
boost::asio::awaitable<std::vector<T>> run_all(std::vector<boost::asio::awaitable<T>> tasks) {
  namespace asio = boost::asio;
  if (tasks.empty()) co_return std::vector<T>{};
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::move(tasks.front()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto [order, exceptions, results] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (auto& e : exceptions) {
    if (e) std::rethrow_exception(e);
  }
  co_return std::move(results);
}

}  // namespace marlith::platform
