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
  Runtime* runtime;
};

std::mutex g_live_mutex;
std::vector<LiveRuntime> g_live;  // in creation order

thread_local const Runtime* t_worker_of = nullptr;

// Runs `io` until stopped; a handler that throws must not take the process
// down with it.
void run_logging_throws(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::error("marlith::runtime", "a handler threw", {{"error", std::string_view(e.what())}});
    } catch (...) {
      log::error("marlith::runtime", "a handler threw", {{"error", "unknown exception"}});
    }
  }
}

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

detail::PostingGate& detail::PostingGate::enter(const asio::any_io_executor& ex) {
  auto& gate = asio::use_service<PostingGate>(asio::query(ex, asio::execution::context));
  std::lock_guard lock(gate.mutex_);
  ++gate.posting_;
  return gate;
}

void detail::PostingGate::leave() {
  std::lock_guard lock(mutex_);
  if (--posting_ == 0) idle_.notify_all();
}

void detail::PostingGate::shutdown() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return posting_ == 0; });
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
        run_logging_throws(*r->io_);
      });
    }
  } catch (const std::exception& e) {
    rt->shutdown();
    return fail("Failed building the Runtime: {}", e.what());
  }
  {
    std::lock_guard lock(g_live_mutex);
    g_live.push_back({rt->io_.get(), rt->blocking_.get(), rt.get()});
  }
  return rt;
}

std::vector<asio::any_io_executor> Runtime::lanes() {
  std::lock_guard lock(lanes_mutex_);
  if (stopping_) return {};
  if (lanes_.empty()) {
    // A lane is run by one thread only, which lets asio skip its locking for
    // work posted from that thread.
    const std::size_t count = options_.lanes ? options_.lanes : workers_.size();
    for (std::size_t i = 0; i < count; ++i) {
      Lane lane;
      lane.io = std::make_unique<asio::io_context>(1);
      lane.work.emplace(asio::make_work_guard(*lane.io));
      lane.thread = std::thread([r = this, io = lane.io.get()] {
        t_worker_of = r;
        run_logging_throws(*io);
      });
      lanes_.push_back(std::move(lane));
    }
    std::lock_guard l(g_live_mutex);
    for (auto& lane : lanes_) g_live.push_back({lane.io.get(), blocking_.get(), this});
  }
  std::vector<asio::any_io_executor> out;
  for (auto& lane : lanes_) out.push_back(lane.io->get_executor());
  return out;
}

std::vector<asio::any_io_executor> lanes_for(const asio::any_io_executor& ex) {
  auto* ctx = &asio::query(ex, asio::execution::context);
  Runtime* rt = nullptr;
  {
    std::lock_guard lock(g_live_mutex);
    for (const auto& l : g_live)
      if (l.context == ctx) rt = l.runtime;
  }
  // Outside g_live_mutex: lanes() takes it when it starts the lanes.
  return rt ? rt->lanes() : std::vector<asio::any_io_executor>{};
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
    case Outcome::Finished: return;
    case Outcome::Failed: std::rethrow_exception(st->error);
    default: throw boost::system::system_error(asio::error::operation_aborted, "task dropped by shutdown");
  }
}

void Runtime::shutdown() {
  {
    // Ordered with lanes(): no lane starts after this.
    std::lock_guard lock(lanes_mutex_);
    stopping_ = true;
    for (auto& lane : lanes_) lane.io->stop();
  }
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
  std::vector<Lane> lanes;
  {
    std::lock_guard l(lanes_mutex_);
    lanes.swap(lanes_);
  }
  for (auto& lane : lanes)
    if (lane.thread.joinable()) lane.thread.join();
  // Running blocking jobs finish (their results are queued on the stopped
  // io_context); jobs not yet started are dropped with the pool.
  if (blocking_) {
    blocking_->stop();
    blocking_->join();
    blocking_.reset();
  }
  work_.reset();
  // Destroying an io_context destroys every pending task where it is
  // suspended. The lanes go first: their tasks (connections, requests) may
  // hold timers and strands of the shared io_context, seldom the reverse.
  for (auto& lane : lanes) {
    lane.work.reset();
    lane.io.reset();
  }
  io_.reset();
}

}  // namespace marlith::platform
