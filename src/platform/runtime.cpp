// runtime.cpp: worker threads, the blocking pool, block_on and the shutdown order.
#include "platform/runtime.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

#include "platform/log.hpp"

namespace marlith::platform {

namespace {

struct LiveRuntime {
  asio::execution_context* context;
  asio::thread_pool* pool;
};

std::mutex g_live_mutex;
std::vector<LiveRuntime> g_live;  // in creation order

thread_local const Runtime* t_worker_of = nullptr;

asio::thread_pool& fallback_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace

asio::thread_pool& blocking_pool() {
  std::lock_guard lock(g_live_mutex);
  if (g_live.empty()) return fallback_pool();
  return *g_live.back().pool;
}

asio::thread_pool& detail::blocking_pool_for(const asio::any_io_executor& ex) {
  auto* ctx = &asio::query(ex, asio::execution::context);
  {
    std::lock_guard lock(g_live_mutex);
    for (const auto& l : g_live)
      if (l.context == ctx) return *l.pool;
  }
  return blocking_pool();
}

Runtime::Runtime(Options options) : options_(options), io_(std::make_unique<asio::io_context>()) {}

Result<std::unique_ptr<Runtime>> Runtime::create(Options options) {
  std::unique_ptr<Runtime> rt(new Runtime(options));
  unsigned n = options.worker_threads ? options.worker_threads : std::max(1u, std::thread::hardware_concurrency());
  unsigned b = options.blocking_threads ? options.blocking_threads : std::max(8u, 2 * n);
  try {
    rt->blocking_ = std::make_unique<asio::thread_pool>(b);
    rt->work_.emplace(asio::make_work_guard(*rt->io_));
    for (unsigned i = 0; i < n; ++i) {
      rt->workers_.emplace_back([r = rt.get()] {
        t_worker_of = r;
        // A handler that throws must not take the process down with it.
        for (;;) {
          try {
            r->io_->run();
            return;
          } catch (const std::exception& e) {
            log::error("marlith::runtime", "a handler threw", {{"error", std::string_view(e.what())}});
          } catch (...) {
            log::error("marlith::runtime", "a handler threw", {{"error", "unknown exception"}});
          }
        }
      });
    }
  } catch (const std::exception& e) {
    rt->shutdown();
    return fail("Failed building the Runtime: {}", e.what());
  }
  {
    std::lock_guard lock(g_live_mutex);
    g_live.push_back({rt->io_.get(), rt->blocking_.get()});
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::wake_blockers() {
  std::lock_guard lock(blockers_mutex_);
  for (auto& b : blockers_) {
    // Taking the task's lock orders this wake-up after the waiter's check.
    { std::lock_guard l(b->mutex); }
    b->done_cv.notify_all();
  }
}

void Runtime::block_on_impl(asio::awaitable<void> task) {
  using Outcome = detail::JoinCore::Outcome;
  if (stopping_) throw boost::system::system_error(asio::error::operation_aborted, "block_on after shutdown");
  auto st = std::make_shared<detail::JoinState<void>>(asio::make_strand(executor()), "main", false);
  {
    std::lock_guard lock(blockers_mutex_);
    blockers_.push_back(st);
  }
  detail::launch(st, std::move(task));
  bool running;
  {
    std::unique_lock lock(st->mutex);
    st->done_cv.wait(lock, [&] { return st->outcome != Outcome::Running || stopping_; });
    running = st->outcome == Outcome::Running;
  }
  if (running) {
    // Stopped from inside: finish the shutdown here, which drops the task.
    shutdown();
    std::unique_lock lock(st->mutex);
    st->done_cv.wait(lock, [&] { return st->outcome != Outcome::Running; });
  }
  {
    std::lock_guard lock(blockers_mutex_);
    std::erase(blockers_, st);
  }
  std::lock_guard lock(st->mutex);
  switch (st->outcome) {
    case Outcome::Finished:
      return;
    case Outcome::Failed:
      std::rethrow_exception(st->error);
    default:
      throw boost::system::system_error(asio::error::operation_aborted, "task dropped by shutdown");
  }
}

void Runtime::shutdown() {
  stopping_ = true;
  if (io_) io_->stop();
  wake_blockers();
  if (t_worker_of == this) return;
  tear_down();
}

void Runtime::tear_down() {
  std::lock_guard lock(teardown_mutex_);
  if (torn_down_) return;
  torn_down_ = true;
  {
    std::lock_guard l(g_live_mutex);
    std::erase_if(g_live, [&](const LiveRuntime& x) { return x.pool == blocking_.get(); });
  }
  // Workers finish the handler they run; pending handlers stay queued.
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  // Running blocking jobs finish (their results are queued on the stopped
  // io_context); jobs not yet started are dropped with the pool.
  if (blocking_) {
    blocking_->stop();
    blocking_->join();
    blocking_.reset();
  }
  work_.reset();
  // Destroying the io_context destroys every pending task where it is suspended.
  io_.reset();
}

}  // namespace marlith::platform
