// runtime.hpp: the multi-threaded Asio runtime, its blocking pool and the helpers to reach them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/async_primitives.hpp"

namespace marlith::platform {

namespace asio = boost::asio;

// The process's runtime: worker threads over one io_context, plus a pool for
// blocking work, plus, once asked for, lanes: io_contexts of one thread each,
// for work that should stay on one thread (a server's connections), without
// the shared queue's locking and wake-ups on other threads.
//
// Lifecycle: running -> shutting down -> torn down. shutdown() stops the
// worker threads after the handler each one is running (a running task is
// not interrupted before its next suspension point), waits for the blocking
// jobs that have started, drops the ones that have not, and then destroys
// every pending task: each coroutine frame is destroyed where it is
// suspended, so its RAII guards release what they hold. After shutdown the
// executor and the io_context must no longer be used.
class Runtime {
 public:
  struct Options {
    unsigned worker_threads = 0;    // 0: one per logical processor
    unsigned blocking_threads = 0;  // 0: a default sized for file-system work
    unsigned lanes = 0;             // 0: as many as worker threads
  };

  // Fails only when threads cannot be started.
  static Result<std::unique_ptr<Runtime>> create(Options options);
  static Result<std::unique_ptr<Runtime>> create() { return create(Options{}); }
  // Shuts down; never destroy the runtime from one of its own worker threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_->get_executor(); }
  asio::io_context& io_context() { return *io_; }
  asio::thread_pool& blocking_pool() { return *blocking_; }

  // The executors of the lanes (Options::lanes of them); the lanes start on
  // the first call. Empty once shutting down.
  std::vector<asio::any_io_executor> lanes();

  // Starts `task` on its own strand on the worker threads (see spawn()).
  template <typename T>
  JoinHandle<T> spawn(asio::awaitable<T> task, std::string name = "task") {
    return platform::spawn(executor(), std::move(task), std::move(name));
  }

  // Runs `task` on its own strand on the worker threads and blocks the
  // calling thread until it ends; the caller does nothing else meanwhile.
  // An exception from the task is rethrown here. When the runtime shuts
  // down first (also by a shutdown() from inside a task), the task is
  // dropped and this throws boost::system::system_error(operation_aborted).
  // Never call it from a worker thread.
  template <typename T>
  T block_on(asio::awaitable<T> task);

  // Stops the runtime as described above. Idempotent and callable from any
  // thread; from a worker thread it only stops the workers, and the rest
  // happens in block_on() or in the destructor.
  void shutdown();

 private:
  explicit Runtime(Options options);
  void block_on_impl(asio::awaitable<void> task);
  void tear_down();
  void wake_blockers();

  Options options_;
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};
  std::mutex teardown_mutex_;
  bool torn_down_ = false;  // under teardown_mutex_
  std::mutex blockers_mutex_;
  std::vector<std::shared_ptr<detail::JoinCore>> blockers_;  // under blockers_mutex_
  struct Lane {
    std::unique_ptr<asio::io_context> io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };
  std::mutex lanes_mutex_;
  std::vector<Lane> lanes_;  // under lanes_mutex_ until torn down
};

// The lanes of the runtime whose io_context or lane runs `ex`; empty when
// `ex` belongs to no runtime.
std::vector<asio::any_io_executor> lanes_for(const asio::any_io_executor& ex);

// The pool of the live runtime created last (a fallback pool if none).
asio::thread_pool& blocking_pool();

namespace detail {
// The pool of the runtime whose io_context runs `ex`, else blocking_pool().
asio::thread_pool& blocking_pool_for(const asio::any_io_executor& ex);

// Counts the pool threads still inside the post of a completion into one
// execution context. Asio's post signals the context after releasing its
// lock, so the completion may already have run, and its owner gone on to
// destroy the context, while the posting thread is still in there; the
// context's shutdown waits here until no thread is.
class PostingGate : public asio::execution_context::service {
 public:
  using key_type = PostingGate;
  static inline asio::execution_context::id id;
  explicit PostingGate(asio::execution_context& ctx) : service(ctx) {}
  // `ex`'s context's gate, entered: call from a task running on that context.
  static PostingGate& enter(const asio::any_io_executor& ex);
  void leave();

 private:
  void shutdown() override;
  std::mutex mutex_;
  std::condition_variable idle_;
  int posting_ = 0;  // under mutex_
};
}  // namespace detail

// Runs `f` on the blocking pool of the caller's runtime and resumes the caller
// on its own executor with f's result; an exception from f is rethrown in the
// caller. A job that has started always runs to its end: cancelling the
// caller does not stop it, the caller resumes when it is done.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto& pool = detail::blocking_pool_for(co_await asio::this_coro::executor);
  // The initiation is a named local: g++ 12 destroys a capturing lambda
  // written inside the co_await expression twice.
  auto initiate = [&pool](auto handler, F f) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto* gate = &detail::PostingGate::enter(work.get_executor());
    asio::post(pool, [f = std::move(f), handler = std::move(handler), work = std::move(work), gate]() mutable {
      std::exception_ptr e;
      std::optional<Slot> r;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          r.emplace();
        } else {
          r.emplace(f());
        }
      } catch (...) {
        e = std::current_exception();
      }
      // The guard travels with the completion so it is released on the
      // caller's context, never racing that context's destruction; the
      // gate keeps the context from being destroyed under this post.
      auto ex = work.get_executor();
      asio::dispatch(ex, [handler = std::move(handler), e, r = std::move(r), work = std::move(work)]() mutable {
        std::move(handler)(e, std::move(r));
      });
      gate->leave();
    });
  };
  auto out =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Slot>)>(
          std::move(initiate), asio::use_awaitable, std::move(f));
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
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
