// runtime.hpp: the multi-threaded Asio runtime, its blocking pool and the helpers to reach them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/error.hpp"

namespace marlith::platform {

namespace asio = boost::asio;

// The process's runtime: worker threads over one io_context, plus a pool for
// blocking work. The calling thread of block_on() drives the top-level task.
class Runtime {
 public:
  struct Options {
    unsigned worker_threads = 0;    // 0: one per logical processor
    unsigned blocking_threads = 0;  // 0: a default sized for file-system work
  };

  // Fails only when threads cannot be started.
  static Result<std::unique_ptr<Runtime>> create(Options options);
  static Result<std::unique_ptr<Runtime>> create() { return create(Options{}); }
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io_context() { return io_; }
  asio::thread_pool& blocking_pool() { return *blocking_; }

  // Runs `task` on the worker threads and blocks the caller until it ends.
  template <typename T>
  T block_on(asio::awaitable<T> task);

  // Stops the runtime: pending tasks are cancelled at their next suspension
  // point, running blocking jobs are waited for, worker threads end. Idempotent.
  void shutdown();

 private:
  explicit Runtime(Options options);
  void block_on_impl(asio::awaitable<void> task);

  Options options_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// The pool of the runtime that was created last (a fallback pool if none).
asio::thread_pool& blocking_pool();

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with f's result. A job that has started always runs to its end.
// Not a coroutine itself: g++ 12 destroys a lambda temporary inside a co_await
// expression twice, which would double-free whatever `f` owns.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto& pool = blocking_pool();
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&pool, f = std::move(f)](auto handler) mutable {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          asio::post(pool, [f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
            f();
            auto ex = work.get_executor();
            asio::dispatch(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
          });
        },
        asio::use_awaitable);
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [&pool, f = std::move(f)](auto handler) mutable {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          asio::post(pool, [f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
            R r = f();
            auto ex = work.get_executor();
            asio::dispatch(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
              std::move(handler)(std::move(r));
            });
          });
        },
        asio::use_awaitable);
  }
}

template <typename T>
T Runtime::block_on(asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    block_on_impl(std::move(task));
  } else {
    std::optional<T> out;
    block_on_impl([](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> {
      o.emplace(co_await std::move(t));
    }(std::move(task), out));
    return std::move(*out);
  }
}

}  // namespace marlith::platform
