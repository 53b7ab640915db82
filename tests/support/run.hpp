// run.hpp: runs one coroutine to its end on an io_context driven by the calling thread,
// for tests of asynchronous code without a runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace marlith::testing {

namespace detail {

// Keeps the result in a slot, so that T need not be default-constructible.
template <typename T>
boost::asio::awaitable<void> into(boost::asio::awaitable<T> task, std::optional<T>& slot) {
  slot.emplace(co_await std::move(task));
}

inline boost::asio::awaitable<void> into(boost::asio::awaitable<void> task, bool& ended) {
  co_await std::move(task);
  ended = true;
}

}  // namespace detail

// Runs `io` until it runs out of work, `task` among it, and answers what `task` answered.
// An exception `task` throws comes out here at once. Throws when the work ran out before
// `task` ended (it waits on something nothing will do).
template <typename T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, detail::into(std::move(task), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();  // it stops whenever it runs out of work
  io.run();
  if (!out) throw std::runtime_error("task did not finish");
  return std::move(*out);
}

inline void run_to_end(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  bool ended = false;
  boost::asio::co_spawn(io, detail::into(std::move(task), ended), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  io.run();
  if (!ended) throw std::runtime_error("task did not finish");
}

// The same on a fresh io_context of its own.
template <typename T>
T run_to_end(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return run_to_end(io, std::move(task));
}

inline void run_to_end(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  run_to_end(io, std::move(task));
}

// Runs `io` only until `task` ends, leaving the rest of its work where it stands (a
// server's accept loop, a task parked at a gate). Throws what `task` threw, or when it
// has not ended within `limit`.
template <typename T>
T drive(boost::asio::io_context& io, boost::asio::awaitable<T> task,
        std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, detail::into(std::move(task), out), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) {
    if (io.stopped()) io.restart();  // it stops whenever it runs out of work
    io.run_one_for(std::chrono::milliseconds(10));
  }
  if (error) std::rethrow_exception(error);
  if (!out) throw std::runtime_error("task did not finish");
  return std::move(*out);
}

}  // namespace marlith::testing
