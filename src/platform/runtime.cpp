// runtime.cpp: worker threads, the blocking pool and block_on.
#include "platform/runtime.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <future>
#include <mutex>

namespace marlith::platform {

namespace {
std::mutex g_pool_mutex;
asio::thread_pool* g_pool = nullptr;
}  // namespace

asio::thread_pool& blocking_pool() {
  std::lock_guard lock(g_pool_mutex);
  if (!g_pool) {
    static asio::thread_pool fallback(4);
    return fallback;
  }
  return *g_pool;
}

Runtime::Runtime(Options options) : options_(options) {}

Result<std::unique_ptr<Runtime>> Runtime::create(Options options) {
  std::unique_ptr<Runtime> rt(new Runtime(options));
  unsigned n = options.worker_threads ? options.worker_threads : std::max(1u, std::thread::hardware_concurrency());
  unsigned b = options.blocking_threads ? options.blocking_threads : std::max(8u, 2 * n);
  try {
    rt->blocking_ = std::make_unique<asio::thread_pool>(b);
    rt->work_.emplace(asio::make_work_guard(rt->io_));
    for (unsigned i = 0; i < n; ++i) rt->workers_.emplace_back([r = rt.get()] { r->io_.run(); });
  } catch (const std::exception& e) {
    rt->shutdown();
    return fail("Failed building the Runtime: {}", e.what());
  }
  {
    std::lock_guard lock(g_pool_mutex);
    g_pool = rt->blocking_.get();
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::block_on_impl(asio::awaitable<void> task) {
  std::promise<void> done;
  auto fut = done.get_future();
  asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr e) {
    if (e) done.set_exception(e);
    else done.set_value();
  });
  fut.get();
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  if (blocking_) {
    blocking_->join();
    std::lock_guard lock(g_pool_mutex);
    if (g_pool == blocking_.get()) g_pool = nullptr;
  }
}

}  // namespace marlith::platform
