#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

namespace marlith::platform {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;

std::unique_ptr<Runtime> make_runtime(unsigned workers = 4, unsigned blocking = 4) {
  auto rt = Runtime::create({.worker_threads = workers, .blocking_threads = blocking});
  EXPECT_TRUE(rt) << rt.error().to_string();
  return std::move(*rt);
}

// Set when the coroutine frame that owns it is destroyed.
struct Flag {
  std::atomic<bool>* set;
  ~Flag() { *set = true; }
};

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Runtime, BlockOnOutcomes) {
  auto rt = make_runtime();
  EXPECT_EQ(rt->block_on([]() -> awaitable<int> { co_return 7; }()), 7);
  EXPECT_EQ(rt->block_on([]() -> awaitable<Result<std::string>> { co_return fail("no"); }()),
            Result<std::string>(fail("no")));
  bool ran = false;
  rt->block_on([](bool& ran) -> awaitable<void> {
    co_await sleep_for(1ms);
    ran = true;
  }(ran));
  EXPECT_TRUE(ran);
  EXPECT_THROW(rt->block_on([]() -> awaitable<int> {
    co_await sleep_for(0ms);
    throw std::runtime_error("boom");
  }()),
               std::runtime_error);
  // The runtime stays usable after a task threw.
  EXPECT_EQ(rt->block_on([]() -> awaitable<int> { co_return 8; }()), 8);
}

TEST(Runtime, RunBlockingResultsAndExceptions) {
  auto rt = make_runtime();
  auto main_thread = std::this_thread::get_id();
  rt->block_on([](std::thread::id main_thread) -> awaitable<void> {
    auto caller = std::this_thread::get_id();
    std::thread::id job_thread;
    Result<int> r = co_await run_blocking([&]() -> Result<int> {
      job_thread = std::this_thread::get_id();
      return 41 + 1;
    });
    EXPECT_EQ(r, Result<int>(42));
    EXPECT_NE(job_thread, caller);
    EXPECT_NE(job_thread, main_thread);

    Result<int> e = co_await run_blocking([]() -> Result<int> { return fail(ErrorKind::Io, "disk"); });
    EXPECT_TRUE(!e && e.error().is(ErrorKind::Io));

    int touched = 0;
    co_await run_blocking([&] { touched = 1; });
    EXPECT_EQ(touched, 1);

    bool caught = false;
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("job failed"); });
    } catch (const std::runtime_error& ex) {
      caught = std::string(ex.what()) == "job failed";
    }
    EXPECT_TRUE(caught);
  }(main_thread));
}

TEST(Runtime, RunBlockingFromManyTasksOnSeveralThreads) {
  auto rt = make_runtime(8, 6);
  constexpr int tasks = 200, jobs = 25;
  std::atomic<int> active_jobs{0};
  std::atomic<int> max_active{0};
  auto total = rt->block_on([](Runtime& rt, std::atomic<int>& active, std::atomic<int>& max_active) -> awaitable<long> {
    std::vector<JoinHandle<long>> hs;
    for (int t = 0; t < tasks; ++t) {
      hs.push_back(rt.spawn([](int t, std::atomic<int>& active, std::atomic<int>& max_active) -> awaitable<long> {
        long sum = 0;
        for (int j = 0; j < jobs; ++j) {
          Result<int> r = co_await run_blocking([&]() -> Result<int> {
            int now = ++active;
            int seen = max_active.load();
            while (now > seen && !max_active.compare_exchange_weak(seen, now)) {
            }
            --active;
            return t * jobs + j;
          });
          EXPECT_TRUE(r);
          if (r) sum += *r;
        }
        co_return sum;
      }(t, active, max_active)));
    }
    long total = 0;
    for (auto& h : hs) {
      auto r = co_await h.join();
      EXPECT_TRUE(r);
      if (r) total += *r;
    }
    co_return total;
  }(*rt, active_jobs, max_active));
  const long n = long(tasks) * jobs;
  EXPECT_EQ(total, n * (n - 1) / 2);
  EXPECT_LE(max_active, 6) << "jobs ran outside the blocking pool";
}

TEST(Runtime, SpawnedTaskThatThrowsIsKeptForJoin) {
  auto rt = make_runtime();
  auto h = rt->spawn(
      []() -> awaitable<int> {
        co_await sleep_for(0ms);
        throw std::logic_error("bad state");
      }(),
      "doomed");
  auto r = rt->block_on(h.join());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "task 'doomed' failed: bad state");
}

TEST(Runtime, ShutdownDropsPendingTasksAndWaitsForRunningJobs) {
  auto rt = make_runtime(4, 2);
  std::atomic<bool> sleeper_dropped{false}, waiter_dropped{false}, job_done{false}, after_job{false};
  Notify never;
  std::latch job_started(1);
  auto sleeper = rt->spawn([](std::atomic<bool>& d) -> awaitable<void> {
    Flag f{&d};
    co_await sleep_for(1h);
  }(sleeper_dropped));
  auto waiter = rt->spawn([](Notify& n, std::atomic<bool>& d) -> awaitable<void> {
    Flag f{&d};
    (void)co_await n.notified();
  }(never, waiter_dropped));
  auto blocker =
      rt->spawn([](std::latch& started, std::atomic<bool>& done, std::atomic<bool>& after) -> awaitable<void> {
        co_await run_blocking([&] {
          started.count_down();
          // Long enough that shutdown is reached while the job still runs.
          std::this_thread::sleep_for(100ms);
          done = true;
        });
        after = true;
      }(job_started, job_done, after_job));
  job_started.wait();
  rt->shutdown();
  EXPECT_TRUE(job_done) << "shutdown returned before the running job ended";
  EXPECT_FALSE(after_job) << "a task resumed after shutdown";
  EXPECT_TRUE(sleeper_dropped);
  EXPECT_TRUE(waiter_dropped);
  EXPECT_TRUE(sleeper.is_finished());
  rt->shutdown();  // idempotent
  // The Notify outlives the runtime that its waiter ran on.
  never.notify_one();
}

TEST(Runtime, BlockOnEndsWhenATaskShutsTheRuntimeDown) {
  auto rt = make_runtime();
  std::atomic<bool> dropped{false};
  auto run = [&] {
    rt->block_on([](Runtime& rt, std::atomic<bool>& d) -> awaitable<void> {
      Flag f{&d};
      rt.shutdown();
      co_await sleep_for(1h);
    }(*rt, dropped));
  };
  try {
    run();
    ADD_FAILURE() << "block_on returned normally";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(dropped);
  EXPECT_THROW(rt->block_on([]() -> awaitable<int> { co_return 1; }()), boost::system::system_error);
}

TEST(Runtime, LanesRunOnOneThreadEachAndAreDroppedByShutdown) {
  auto rt = make_runtime(3, 2);
  auto lanes = lanes_for(rt->executor());
  ASSERT_EQ(lanes.size(), 3u);
  EXPECT_EQ(rt->lanes(), lanes) << "a second call starts new lanes";
  std::vector<std::thread::id> threads;
  for (auto& lane : lanes) {
    auto on_lane = []() -> awaitable<std::pair<std::thread::id, bool>> {
      auto before = std::this_thread::get_id();
      // A blocking job resumes its caller on the caller's own lane.
      co_await run_blocking([] {});
      co_return std::pair{before, std::this_thread::get_id() == before};
    };
    auto [id, same] = rt->block_on(asio::co_spawn(lane, on_lane(), asio::use_awaitable));
    EXPECT_TRUE(same);
    threads.push_back(id);
  }
  std::sort(threads.begin(), threads.end());
  EXPECT_EQ(std::unique(threads.begin(), threads.end()), threads.end()) << "two lanes share a thread";
  EXPECT_EQ(lanes_for(lanes[1]), lanes);

  std::atomic<bool> dropped{false};
  std::latch parked(1);
  asio::co_spawn(
      lanes[2],
      [](std::atomic<bool>& d, std::latch& parked) -> awaitable<void> {
        Flag f{&d};
        parked.count_down();
        co_await sleep_for(1h);
      }(dropped, parked),
      asio::detached);
  parked.wait();
  rt->shutdown();
  EXPECT_TRUE(dropped) << "a task parked on a lane outlived the runtime";
  EXPECT_TRUE(rt->lanes().empty());
}

TEST(Runtime, BlockingPoolFollowsTheLiveRuntime) {
  auto rt = make_runtime(2, 3);
  auto* live = &rt->blocking_pool();
  EXPECT_EQ(&blocking_pool(), live);
  rt->shutdown();
  EXPECT_NE(&blocking_pool(), live) << "a torn-down pool is still handed out";
}

}  // namespace
}  // namespace marlith::platform
