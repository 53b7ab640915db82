/*
 * Exercises the coroutine primitives (notification, mutex, semaphore, watch channel, task handles
 * and timeouts) by running small coroutines on an io_context. Most tests are single-threaded and
 * step by hand: start() queues a coroutine, drain() runs it until it suspends, and the test then
 * notifies, cancels or releases and drains again, which makes the order of events exact. The
 * coroutines append ids to a shared vector, with -1 - id for a failed wait, and the test compares
 * that vector. The threaded tests run eight threads over one context and check totals and
 * invariants, because the order there is not fixed.
 */
#include "platform/async_primitives.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/run.hpp"

namespace marlith::platform {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using testing::run_to_end;

// Starts `c` on `ex`; an exception escaping it fails the run that drives `ex`.
void start(const asio::any_io_executor& ex, awaitable<void> c, asio::cancellation_slot slot = {}) {
  // co_spawn picks up the slot bound to its completion handler, so emitting the matching signal
  // cancels whatever the coroutine is awaiting. The default slot is connected to nothing and
  // leaves the coroutine uncancellable from the test.
  asio::co_spawn(ex, std::move(c), asio::bind_cancellation_slot(slot, [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 }));
}

// Set when the coroutine frame that owns it is destroyed.
struct Flag {
  // Points outside the frame, so the bool must outlive the coroutine for its destructor's write to
  // be valid.
  bool* set;
  ~Flag() { *set = true; }
};

// Suspends and queues its own resumption behind the handlers already waiting. Awaited while a lock
// or permit is held, it gives other coroutines a chance to run and contend, and under several
// threads the rest may continue on a different one.
awaitable<void> yield() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// Runs what is ready; io_context stops when it runs out of work, so restart first.
void drain(asio::io_context& io) {
  io.restart();
  // poll() also runs handlers queued by the ones it runs, but does not wait for timers that have
  // yet to expire. Coroutines still suspended afterwards are therefore waiting for something the
  // test has not done yet.
  io.poll();
}

// Runs `n` threads over `io` until it runs out of work.
void run_threads(asio::io_context& io, int n) {
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) ts.emplace_back([&] { io.run(); });
  for (auto& t : ts) t.join();
}

// ---- Notify

// Each waiter records its id when it wakes ('c' when cancelled).
awaitable<void> wait_notified(Notify& n, int id, std::vector<int>& woke) {
  auto r = co_await n.notified();
  // The offset keeps a failed id 0 apart from a successful one: 0 becomes -1 and 2 becomes -3.
  woke.push_back(r ? id : -1 - id);
}

TEST(Notify, WakeupsAndStoredPermit) {
  struct Case {
    std::string name;
    std::string before;  // calls before anyone waits: '1' notify_one, 'a' notify_waiters
    int waiters;
    std::string after;  // calls once all wait
    std::vector<int> woke;
    bool stored;  // a permit is left for a newcomer
  };
  // In the last row, 'a' grants both queued waiters, so the '1' that follows finds the queue empty
  // and its permit is stored, although neither waiter has resumed yet. In the "111" row waiter 0
  // takes the single stored permit and waiter 1 stays queued.
  const Case cases[] = {
      {"permit taken by the next waiter", "1", 2, "", {0}, false},
      {"at most one permit is stored", "111", 2, "", {0}, false},
      {"permit stored with nobody waiting", "1", 0, "", {}, true},
      {"notify_waiters stores nothing", "a", 0, "", {}, false},
      {"notify_one wakes the longest waiter", "", 3, "1", {0}, false},
      {"notify_one twice wakes two in order", "", 3, "11", {0, 1}, false},
      {"notify_waiters wakes everyone waiting", "", 3, "a", {0, 1, 2}, false},
      {"notify_one after notify_waiters is stored", "", 2, "a1", {0, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Notify n;
    std::vector<int> woke;
    auto apply = [&](const std::string& calls) {
      // Any character other than '1' counts as notify_waiters.
      for (char ch : calls) ch == '1' ? n.notify_one() : n.notify_waiters();
    };
    apply(c.before);
    for (int i = 0; i < c.waiters; ++i) start(io.get_executor(), wait_notified(n, i, woke));
    drain(io);
    // The whole string is applied before the context runs again, so later calls meet waiters that
    // are granted but not resumed.
    apply(c.after);
    drain(io);
    EXPECT_EQ(woke, c.woke);
    woke.clear();
    // Probe for a stored permit: 99 gets through at once if there is one, otherwise it queues and
    // woke stays empty.
    start(io.get_executor(), wait_notified(n, 99, woke));
    drain(io);
    EXPECT_EQ(!woke.empty(), c.stored);
    // Lets the probe and any leftover waiter finish, so that no coroutine still waits on n when it
    // is destroyed, which happens before io is.
    n.notify_waiters();
    drain(io);
  }
}

TEST(Notify, CancelledWaiterTakesNothing) {
  // how: when the wait is cancelled relative to the notify_one
  enum class When { Queued, AfterGrant, TimedOut };
  for (When when : {When::Queued, When::AfterGrant, When::TimedOut}) {
    SCOPED_TRACE(static_cast<int>(when));
    asio::io_context io;
    Notify n;
    std::vector<int> woke;
    asio::cancellation_signal sig;
    if (when == When::TimedOut) {
      start(io.get_executor(), [](Notify& n, std::vector<int>& woke) -> awaitable<void> {
        auto r = co_await with_timeout(n.notified(), 1ms);
        // Three outcomes stay distinguishable: 0 for a notification, -100 for a timeout, -1 for
        // any other error.
        woke.push_back(r ? 0 : (r.error().is(ErrorKind::TimedOut) ? -100 : -1));
      }(n, woke));
      // drain() would return before the 1 ms timer fires; run() blocks until it has.
      io.run();
      EXPECT_EQ(woke, std::vector<int>{-100});
    } else {
      start(io.get_executor(), wait_notified(n, 0, woke), sig.slot());
      drain(io);
      // Cancellation is delivered on the waiter's executor: emit it from there,
      // right after the grant when the waiter has been given the permit.
      asio::post(io, [&] {
        // Grant and cancellation share one handler, so the waiter cannot resume between them. It
        // must report the cancellation and give up the permit it was granted.
        if (when == When::AfterGrant) n.notify_one();  // granted, not yet resumed
        sig.emit(asio::cancellation_type::terminal);
      });
      drain(io);
      EXPECT_EQ(woke, std::vector<int>{-1});
      if (when == When::AfterGrant) {
        // The permit was stored again.
        start(io.get_executor(), wait_notified(n, 1, woke));
        drain(io);
        EXPECT_EQ(woke, (std::vector<int>{-1, 1}));
        // Waiter 1 has just consumed the returned permit, which already proves the point for this
        // case.
        continue;
      }
    }
    // The cancelled waiter left the queue: the next notify is stored for a newcomer.
    woke.clear();
    n.notify_one();
    start(io.get_executor(), wait_notified(n, 7, woke));
    drain(io);
    EXPECT_EQ(woke, std::vector<int>{7});
  }
}

// With a second waiter queued, a permit given up by a cancelled waiter must go to that one instead
// of being stored. notify_one picks waiter 0, the cancellation turns its result into -1, and
// waiter 1 wakes in its place.
TEST(Notify, GrantToCancelledWaiterPassesToNext) {
  asio::io_context io;
  Notify n;
  std::vector<int> woke;
  asio::cancellation_signal sig;
  start(io.get_executor(), wait_notified(n, 0, woke), sig.slot());
  start(io.get_executor(), wait_notified(n, 1, woke));
  drain(io);
  asio::post(io, [&] {
    n.notify_one();
    sig.emit(asio::cancellation_type::terminal);
  });
  drain(io);
  EXPECT_EQ(woke, (std::vector<int>{-1, 1}));
}

TEST(Notify, WaiterDroppedWithItsContext) {
  // Outlives every context here and is reused by both rounds. Each round issues one permit and the
  // last waiter consumes it, so the second round starts with none stored.
  Notify n;
  for (bool granted : {false, true}) {
    SCOPED_TRACE(granted);
    bool destroyed = false;
    {
      asio::io_context io;
      start(io.get_executor(), [](Notify& n, bool& d) -> awaitable<void> {
        // Lives in the coroutine frame, so destroyed turns true exactly when the context's
        // teardown destroys that frame.
        Flag f{&d};
        (void)co_await n.notified();
        ADD_FAILURE() << "resumed after its context was destroyed";
      }(n, destroyed));
      drain(io);
      if (granted) n.notify_one();  // resumption queued, never run
    }
    EXPECT_TRUE(destroyed);
    // A dropped grant comes back as a stored permit; a dropped queued waiter
    // leaves room for the permit to be stored.
    if (!granted) n.notify_one();
    asio::io_context io;
    std::vector<int> woke;
    start(io.get_executor(), wait_notified(n, 0, woke));
    drain(io);
    EXPECT_EQ(woke, std::vector<int>{0});
  }
}

// Two tasks take strict turns: b notifies ping and waits on pong, a waits on ping and then
// notifies pong. A notification can arrive before the other side has begun to wait, so the stored
// permit must bridge the gap. The turns also mean that no second permit is issued while one is
// pending, so the limit of one stored permit loses nothing. A single lost wakeup would stall both
// and keep done below 2.
TEST(Notify, PingPongAcrossThreadsLosesNoWakeup) {
  asio::io_context io;
  Notify ping, pong;
  constexpr int rounds = 5000;
  std::atomic<int> done{0};
  auto player = [](Notify& mine, Notify& other, bool serves, std::atomic<int>& done) -> awaitable<void> {
    for (int i = 0; i < rounds; ++i) {
      if (serves) other.notify_one();
      auto r = co_await mine.notified();
      EXPECT_TRUE(r);
      if (!serves) other.notify_one();
    }
    ++done;
  };
  auto a = spawn(io.get_executor(), player(ping, pong, false, done), "a");
  auto b = spawn(io.get_executor(), player(pong, ping, true, done), "b");
  run_threads(io, 8);
  EXPECT_EQ(done, 2);
}

// ---- AsyncMutex

// Holds the lock until `hold` is notified, then unlocks and emits `after_unlock`.
awaitable<void> lock_and_record(AsyncMutex& m, int id, std::vector<int>& order, Notify* hold = nullptr,
                                asio::cancellation_signal* after_unlock = nullptr) {
  auto g = co_await m.lock();
  if (!g) {
    order.push_back(-1 - id);
    co_return;
  }
  order.push_back(id);
  // Without a hold, the guard is released as the frame ends, which lets the next waiter in.
  if (!hold) co_return;
  (void)co_await hold->notified();
  g->unlock();
  // Runs in the same step as the unlock, so the next waiter has been handed the lock but has not
  // resumed when its cancellation arrives.
  if (after_unlock) after_unlock->emit(asio::cancellation_type::terminal);
}

TEST(AsyncMutex, FifoAndCancellation) {
  struct Case {
    std::string name;
    int cancel;        // waiter to cancel, -1 none
    bool after_grant;  // cancel once the lock was handed to it
    std::vector<int> order;
  };
  // Coroutine 0 holds the lock while 1 to 3 queue. In the second row waiter 2 is cancelled during
  // the hold, so its -3 comes before 1 and 3. In the third, unlocking hands the lock to waiter 1,
  // whose cancellation gives -2 and passes the lock to 2.
  const Case cases[] = {
      {"waiters in arrival order", -1, false, {0, 1, 2, 3}},
      {"a cancelled waiter leaves the queue", 2, false, {0, -3, 1, 3}},
      {"a lock handed to a cancelled waiter passes on", 1, true, {0, -2, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    AsyncMutex m;
    Notify release;
    std::vector<int> order;
    // Indexed by coroutine id. The vector is sized once and never grows, so the slots and the
    // pointer taken below stay valid.
    std::vector<asio::cancellation_signal> sigs(4);
    // cancel is used as an index just for rows with after_grant, where it is not -1.
    asio::cancellation_signal* after_unlock = c.after_grant ? &sigs[c.cancel] : nullptr;
    start(io.get_executor(), lock_and_record(m, 0, order, &release, after_unlock));
    // Coroutine 0 must own the lock before the others start, or they would not queue.
    drain(io);
    for (int i = 1; i < 4; ++i) start(io.get_executor(), lock_and_record(m, i, order), sigs[i].slot());
    drain(io);
    if (c.cancel >= 0 && !c.after_grant) {
      sigs[c.cancel].emit(asio::cancellation_type::terminal);
      drain(io);
    }
    release.notify_one();
    drain(io);
    EXPECT_EQ(order, c.order);
  }
}

// The mutex outlives the context its holder runs on. The first part checks that a timed lock gives
// up while the holder sleeps; the second, on a new context, checks that destroying the holder's
// frame released the lock.
TEST(AsyncMutex, TimedOutLockAndDroppedHolderRelease) {
  AsyncMutex m;
  bool destroyed = false;
  {
    asio::io_context io;
    start(io.get_executor(), [](AsyncMutex& m, bool& d) -> awaitable<void> {
      auto g = co_await m.lock();
      EXPECT_TRUE(g);
      Flag f{&d};
      // Far longer than the test, so the holder ends by the destruction of its context and not by
      // waking up.
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::use_awaitable);
    }(m, destroyed));
    drain(io);
    // Handlers are run one at a time until a result appears, because run() would also wait for the
    // holder's one-hour timer.
    std::vector<int> order;
    start(io.get_executor(), [](AsyncMutex& m, std::vector<int>& order) -> awaitable<void> {
      auto r = co_await with_timeout(m.lock(), 1ms);
      order.push_back(r ? 1 : (r.error().is(ErrorKind::TimedOut) ? 2 : 3));
    }(m, order));
    while (order.empty()) io.run_one();
    EXPECT_EQ(order, std::vector<int>{2});
  }
  // The holder's frame went with its context, and its guard with it.
  EXPECT_TRUE(destroyed);
  asio::io_context io;
  std::vector<int> order;
  start(io.get_executor(), lock_and_record(m, 5, order));
  drain(io);
  EXPECT_EQ(order, std::vector<int>{5});
}

// 64 workers each try the lock 200 times on eight threads. Those with an id divisible by 4, 16 in
// all, use a 50 microsecond limit, so timeouts race with the lock being handed over.
TEST(AsyncMutex, MutualExclusionAcrossThreads) {
  asio::io_context io;
  AsyncMutex m;
  std::atomic<int> inside{0};
  std::atomic<int> entered{0};
  std::atomic<int> timed_out{0};
  std::atomic<bool> overlap{false};
  auto worker = [](AsyncMutex& m, int id, std::atomic<int>& inside, std::atomic<int>& entered,
                   std::atomic<int>& timed_out, std::atomic<bool>& overlap) -> awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      // Filled by one of the two branches below. It is destroyed at the end of each pass, also on
      // continue, and that releases the guard.
      std::optional<Result<AsyncMutex::Guard>> g;
      if (id % 4 == 0) g.emplace(co_await with_timeout(m.lock(), std::chrono::microseconds(50)));
      else g.emplace(co_await m.lock());
      if (!*g) {
        EXPECT_TRUE(g->error().is(ErrorKind::TimedOut)) << g->error().to_string();
        ++timed_out;
        continue;
      }
      // fetch_add returns the count before this worker entered; anything but 0 means two are
      // inside.
      if (inside.fetch_add(1) != 0) overlap = true;
      // Suspending inside the critical section widens the window in which a faulty lock would let
      // somebody else in.
      co_await yield();
      // Must come before the guard is released: the next holder could otherwise still see 1 and
      // report an overlap that never happened.
      inside.fetch_sub(1);
      ++entered;
    }
  };
  std::vector<JoinHandle<void>> hs;
  for (int id = 0; id < 64; ++id)
    hs.push_back(spawn(io.get_executor(), worker(m, id, inside, entered, timed_out, overlap), "w"));
  run_threads(io, 8);
  EXPECT_FALSE(overlap);
  // Each pass ends in exactly one of the two counters, 12800 in total, so a worker that got stuck
  // would show here.
  EXPECT_EQ(entered + timed_out, 64 * 200);
  // Nothing was left locked.
  asio::io_context io2;
  std::vector<int> order;
  start(io2.get_executor(), lock_and_record(m, 1, order));
  drain(io2);
  EXPECT_EQ(order, std::vector<int>{1});
}

// ---- AsyncSemaphore

TEST(AsyncSemaphore, TryAcquire) {
  struct Case {
    std::uint64_t size;
    std::vector<std::uint64_t> tries;
    std::vector<bool> got;
    std::uint64_t left;
  };
  // First row: 2 of 3 are taken, the second request for 2 fails and takes nothing, and the 1 still
  // fits, leaving 0. Asking for 0 succeeds even when nothing is available.
  const Case cases[] = {
      {3, {2, 2, 1}, {true, false, true}, 0},
      {3, {3, 0}, {true, true}, 0},
      {2, {5}, {false}, 2},
      {0, {1, 0}, {false, true}, 0},
  };
  for (const auto& c : cases) {
    AsyncSemaphore s(c.size);
    std::vector<AsyncSemaphore::Permit> held;
    for (size_t i = 0; i < c.tries.size(); ++i) {
      auto p = s.try_acquire(c.tries[i]);
      EXPECT_EQ(p.has_value(), c.got[i]) << i;
      // Permits give their units back when destroyed, so they are kept here until all tries are
      // made.
      if (p) held.push_back(std::move(*p));
    }
    EXPECT_EQ(s.available(), c.left);
    held.clear();
    EXPECT_EQ(s.available(), c.size);
  }
}

// Moves the permit into keep, because leaving it in the frame would return its units as soon as
// the coroutine ended. A request refused as invalid is logged as -100, whatever its id.
awaitable<void> acquire_and_record(AsyncSemaphore& s, std::uint64_t n, int id, std::vector<int>& order,
                                   std::vector<AsyncSemaphore::Permit>& keep) {
  auto p = co_await s.acquire(n);
  if (!p) {
    order.push_back(p.error().is(ErrorKind::InvalidInput) ? -100 : -1 - id);
    co_return;
  }
  order.push_back(id);
  keep.push_back(std::move(*p));
}

TEST(AsyncSemaphore, FifoHeadOfLineAndCancellation) {
  struct Case {
    std::string name;
    int cancel;  // waiter to cancel before the release, -1 none
    // Waiter 3 asks for more than the whole semaphore holds, so it fails at once instead of
    // queueing, and -100 comes first although it started last.
    std::vector<int> order_before_release;
    std::vector<int> order;
  };
  // Size 4; the holder keeps 3, then waiter 1 asks 2, waiter 2 asks 1, waiter 3 asks 9.
  const Case cases[] = {
      {"a small request waits behind a larger one", -1, {-100}, {-100, 1, 2}},
      {"cancelling the head lets the next one in", 1, {-100, -2, 2}, {-100, -2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    AsyncSemaphore s(4);
    std::vector<int> order;
    std::vector<AsyncSemaphore::Permit> keep;
    auto holder = s.try_acquire(3);
    ASSERT_TRUE(holder);
    asio::cancellation_signal sig;
    start(io.get_executor(), acquire_and_record(s, 2, 1, order, keep), sig.slot());
    start(io.get_executor(), acquire_and_record(s, 1, 2, order, keep));
    start(io.get_executor(), acquire_and_record(s, 9, 3, order, keep));
    drain(io);
    // One of the four units is free, yet it is refused: newcomers may not overtake the queue.
    EXPECT_FALSE(s.try_acquire(1)) << "others are waiting";
    // Waiter 1 was blocking the head of the queue with its request for 2. Once it is gone, the
    // free unit is enough for waiter 2, before the holder returns anything.
    if (c.cancel == 1) sig.emit(asio::cancellation_type::terminal);
    drain(io);
    EXPECT_EQ(order, c.order_before_release);
    // Returns three units, making four free: enough for the queued 2 and then the 1.
    holder.reset();
    drain(io);
    EXPECT_EQ(order, c.order);
    keep.clear();
    EXPECT_EQ(s.available(), 4u);
  }
}

TEST(AsyncSemaphore, PermitsHandedToCancelledOrDroppedWaiterComeBack) {
  // Shared by both rounds, so units lost in the first would make the try_acquire(2) of the second
  // fail.
  AsyncSemaphore s(2);
  for (bool drop_context : {false, true}) {
    SCOPED_TRACE(drop_context);
    auto holder = s.try_acquire(2);
    ASSERT_TRUE(holder);
    std::vector<int> order;
    std::vector<AsyncSemaphore::Permit> keep;
    asio::cancellation_signal sig;
    {
      asio::io_context io;
      start(io.get_executor(), acquire_and_record(s, 2, 0, order, keep), sig.slot());
      drain(io);
      if (drop_context) {
        holder.reset();  // granted to the waiter, resumption queued
      } else {
        asio::post(io, [&] {
          // Hands both units to the waiter and cancels it before it can resume, so the coroutine
          // must see a failure and the units must go back.
          holder.reset();
          sig.emit(asio::cancellation_type::terminal);
        });
        drain(io);
        EXPECT_EQ(order, std::vector<int>{-1});
      }
    }
    // In neither round did the coroutine get as far as storing a permit.
    EXPECT_TRUE(keep.empty());
    EXPECT_EQ(s.available(), 2u);
  }
}

TEST(AsyncSemaphore, CountsHoldAcrossThreads) {
  asio::io_context io;
  constexpr std::uint64_t size = 5;
  AsyncSemaphore s(size);
  std::atomic<std::int64_t> in_use{0};
  std::atomic<bool> over{false};
  std::atomic<int> finished{0};
  auto worker = [](AsyncSemaphore& s, int id, std::atomic<std::int64_t>& in_use, std::atomic<bool>& over,
                   std::atomic<int>& finished) -> awaitable<void> {
    // Seeded by id, so each worker asks for the same sizes on every run and the thread timing is
    // what varies.
    std::minstd_rand rng(id);
    for (int i = 0; i < 200; ++i) {
      // Ranges from 1 to 3, below the size of 5, so no request is refused as too large.
      std::uint64_t n = 1 + rng() % 3;
      std::optional<Result<AsyncSemaphore::Permit>> p;
      if (i % 5 == 0) p.emplace(co_await with_timeout(s.acquire(n), std::chrono::microseconds(30)));
      else p.emplace(co_await s.acquire(n));
      if (!*p) {
        EXPECT_TRUE(p->error().is(ErrorKind::TimedOut));
        continue;
      }
      // The old total plus n is the total including this worker. Holding 4 and adding 2 gives 6,
      // above the size of 5, and sets over.
      if (in_use.fetch_add(n) + n > size) over = true;
      co_await yield();
      // Subtracted while the permit is still held; the other way round, its units could be counted
      // twice and trip the check.
      in_use.fetch_sub(n);
    }
    ++finished;
  };
  std::vector<JoinHandle<void>> hs;
  for (int id = 0; id < 64; ++id) hs.push_back(spawn(io.get_executor(), worker(s, id, in_use, over, finished)));
  run_threads(io, 8);
  EXPECT_FALSE(over);
  EXPECT_EQ(finished, 64);
  // Timed-out acquires raced with grants as well, so a full count shows that they leaked no units.
  EXPECT_EQ(s.available(), size);
}

// ---- Watch

TEST(Watch, LatestValueVersionsAndClose) {
  asio::io_context io;
  auto [tx, rx] = Watch<std::string>::channel("a");
  // Subscribed while the value is "a" and not read until the end of the test, when several values
  // have passed it by.
  auto late = tx.subscribe();
  std::vector<std::string> seen;
  // The receiver is taken by reference because the test owns it; it must outlive the coroutine.
  auto reader = [](Watch<std::string>::Receiver& rx, std::vector<std::string>& seen) -> awaitable<void> {
    for (;;) {
      auto r = co_await rx.changed();
      if (!r) {
        seen.push_back("closed");
        co_return;
      }
      seen.push_back(rx.get());
    }
  };
  EXPECT_EQ(rx.get(), "a");
  start(io.get_executor(), reader(rx, seen));
  drain(io);
  EXPECT_TRUE(seen.empty()) << "the initial value counts as seen";
  tx.send("b");
  tx.send("c");  // before the reader runs: it sees only the latest
  drain(io);
  EXPECT_EQ(seen, (std::vector<std::string>{"c"}));
  tx.send("d");
  drain(io);
  { auto gone = std::move(tx); }
  // The sender was destroyed with the block above, and this is what makes changed() fail and the
  // reader log "closed".
  drain(io);
  EXPECT_EQ(seen, (std::vector<std::string>{"c", "d", "closed"}));
  // A receiver with an unseen value gets it before it learns of the close.
  std::vector<std::string> late_seen;
  start(io.get_executor(), reader(late, late_seen));
  drain(io);
  // "b" and "c" were overwritten before this receiver looked, so it gets the latest value once and
  // then the close.
  EXPECT_EQ(late_seen, (std::vector<std::string>{"d", "closed"}));
}

TEST(Watch, CancelledReceiverDoesNotStealTheWakeup) {
  asio::io_context io;
  auto [tx, rx] = Watch<int>::channel(0);
  auto other = tx.subscribe();
  std::vector<int> got;
  auto wait = [](Watch<int>::Receiver& r, int id, std::vector<int>& got) -> awaitable<void> {
    auto c = co_await r.changed();
    got.push_back(c ? id : -1 - id);
  };
  asio::cancellation_signal sig;
  start(io.get_executor(), wait(rx, 0, got), sig.slot());
  start(io.get_executor(), wait(other, 1, got));
  drain(io);
  // tx is a structured binding; the init-capture gives the lambda an ordinary reference to it,
  // which also works where such a name cannot be captured through [&].
  asio::post(io, [&, &tx = tx] {
    tx.send(5);
    sig.emit(asio::cancellation_type::terminal);
  });
  drain(io);
  // Both were woken by the send, but rx was cancelled before resuming: it reports -1 and the other
  // receiver still gets its wakeup.
  EXPECT_EQ(got, (std::vector<int>{-1, 1}));
  // The cancelled receiver has not marked the value seen.
  start(io.get_executor(), wait(rx, 2, got));
  drain(io);
  EXPECT_EQ(got, (std::vector<int>{-1, 1, 2}));
}

TEST(Watch, ReceiversSeeMonotonicValuesAcrossThreads) {
  asio::io_context io;
  constexpr int last = 3000;
  auto [tx, rx] = Watch<int>::channel(0);
  // Six copies of one receiver, each awaiting changes separately. The readers keep references to
  // the elements, so the vector must not grow while they run.
  std::vector<Watch<int>::Receiver> rxs(6, rx);
  std::atomic<int> ok{0};
  auto reader = [](Watch<int>::Receiver& r, std::atomic<int>& ok) -> awaitable<void> {
    int prev = 0;
    for (;;) {
      auto c = co_await r.changed();
      if (!c) break;
      int v = r.get();
      // Intermediate values may be skipped, but an older one must not follow a newer one.
      EXPECT_GE(v, prev);
      prev = v;
    }
    // After the close, prev must hold the final value: a reader that learned of the close first
    // would miss it.
    if (prev == last) ++ok;
  };
  std::vector<JoinHandle<void>> hs;
  for (auto& r : rxs) hs.push_back(spawn(io.get_executor(), reader(r, ok)));
  auto writer = [](Watch<int>::Sender tx) -> awaitable<void> {
    for (int i = 1; i <= last; ++i) {
      tx.send(i);
      // The pauses let readers in between bursts of 16 sends, so they meet both fresh values and
      // overwritten ones.
      if (i % 16 == 0) co_await yield();
    }
  };
  // The sender moves into the writer's frame and is destroyed with it, which closes the channel
  // and ends the readers' loops.
  hs.push_back(spawn(io.get_executor(), writer(std::move(tx))));
  run_threads(io, 8);
  EXPECT_EQ(ok, 6);
}

// ---- JoinHandle and spawn

awaitable<int> after(std::chrono::milliseconds d, int v) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return v;
}

// The message is taken by value, so the frame owns its copy even when the argument was a
// temporary.
awaitable<Result<int>> fails_with(std::string msg) { co_return fail("{}", msg); }

awaitable<int> throws() {
  // Makes the exception come from a resumed coroutine and not from its first step.
  co_await yield();
  throw std::runtime_error("boom");
}

TEST(JoinHandle, Outcomes) {
  struct Case {
    std::string name;
    // Builds the task and joins it on the context it is given; each case gets a new one, so no
    // timer or task carries over.
    std::function<Result<int>(asio::io_context&)> run;
    Result<int> want;
  };
  // Takes the handle by value so that it lives in the joining frame. The return type also checks
  // that joining a task which itself returns Result<int> yields a plain Result<int>.
  auto join_of = [](auto h) -> awaitable<Result<int>> { co_return co_await h.join(); };
  const Case cases[] = {
      {"value",
       [&](asio::io_context& io) { return run_to_end(io, join_of(spawn(io.get_executor(), after(1ms, 7), "t"))); }, 7},
      {"a task's own Result is not wrapped twice",
       [&](asio::io_context& io) { return run_to_end(io, join_of(spawn(io.get_executor(), fails_with("nope"), "t"))); },
       fail("nope")},
      {"exception",
       [&](asio::io_context& io) { return run_to_end(io, join_of(spawn(io.get_executor(), throws(), "t"))); },
       fail("task 't' failed: boom")},
      {"aborted",
       [&](asio::io_context& io) {
         auto h = spawn(io.get_executor(), after(1h, 1), "t");
         // Called before the context has run at all; the join must still complete, with Cancelled,
         // and not wait for the hour.
         h.abort();
         return run_to_end(io, join_of(std::move(h)));
       },
       fail(ErrorKind::Cancelled, "task 't' was cancelled")},
      {"timed join leaves the task running",
       [&](asio::io_context& io) {
         auto h = spawn(io.get_executor(), after(50ms, 3), "t");
         return run_to_end(io, [](JoinHandle<int> h) -> awaitable<Result<int>> {
           // The limit of 1 ms ends well before the 50 ms task. The handle must remain usable, and
           // the second join then receives the 3.
           auto first = co_await h.join_for(1ms);
           EXPECT_TRUE(!first && first.error().is(ErrorKind::TimedOut));
           EXPECT_FALSE(h.is_finished());
           co_return co_await h.join_for(10s);
         }(std::move(h)));
       },
       3},
      {"the result is taken once",
       [&](asio::io_context& io) {
         auto h = spawn(io.get_executor(), after(0ms, 1), "t");
         return run_to_end(io, [](JoinHandle<int> h) -> awaitable<Result<int>> {
           auto first = co_await h.join();
           EXPECT_EQ(first, Result<int>(1));
           // The value went to the first join, so this one must fail with a message instead of
           // waiting for a result that will not come again.
           co_return co_await h.join();
         }(std::move(h)));
       },
       fail("the result of task 't' was already taken")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto got = c.run(io);
    EXPECT_EQ(got, c.want) << (got ? "" : got.error().to_string());
    if (!c.want) {
      EXPECT_EQ(got.error().kind(), c.want.error().kind());
    }
  }
}

// The signal is bound to the coroutine that joins, not to the task. Cancelling it ends that join,
// while the task goes on waiting for go and a second join through the same handle still gets its
// 42.
TEST(JoinHandle, CancelledJoinDoesNotCancelTheTask) {
  asio::io_context io;
  Notify go;
  auto task = [](Notify& go) -> awaitable<int> {
    (void)co_await go.notified();
    co_return 42;
  };
  auto h = spawn(io.get_executor(), task(go), "t");
  std::vector<std::string> log;
  asio::cancellation_signal sig;
  start(
      io.get_executor(),
      [](JoinHandle<int>& h, std::vector<std::string>& log) -> awaitable<void> {
        auto r = co_await h.join();
        log.push_back(r ? "joined" : r.error().message());
      }(h, log),
      sig.slot());
  drain(io);
  sig.emit(asio::cancellation_type::terminal);
  drain(io);
  EXPECT_EQ(log, std::vector<std::string>{"stopped waiting for task 't'"});
  EXPECT_FALSE(h.is_finished());
  go.notify_one();
  start(io.get_executor(), [](JoinHandle<int>& h, std::vector<std::string>& log) -> awaitable<void> {
    auto r = co_await h.join();
    log.push_back(r ? std::to_string(*r) : r.error().message());
  }(h, log));
  drain(io);
  EXPECT_EQ(log, (std::vector<std::string>{"stopped waiting for task 't'", "42"}));
}

// ---- with_timeout

TEST(WithTimeout, Outcomes) {
  struct Case {
    std::string name;
    std::chrono::milliseconds task;
    std::chrono::milliseconds limit;
    bool cancel_outer;
    std::variant<std::monostate, int, ErrorKind> want;  // monostate: whichever ends first
    bool task_cancelled;
  };
  const Case cases[] = {
      {"task first", 0ms, 10s, false, 5, false},
      {"timer first cancels the task", 1h, 1ms, false, ErrorKind::TimedOut, true},
      {"caller cancelled cancels both", 1h, 1h, true, std::monostate{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    bool task_cancelled = false;
    std::optional<Result<int>> got;
    auto task = [](std::chrono::milliseconds d, bool& cancelled) -> awaitable<int> {
      asio::steady_timer t(co_await asio::this_coro::executor, d);
      // as_tuple returns the error code instead of throwing, so a cancelled task can record the
      // cancellation and still return normally. Its 5 must then not replace the timeout in the
      // result.
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      cancelled = ec == asio::error::operation_aborted;
      co_return 5;
    };
    asio::cancellation_signal sig;
    start(
        io.get_executor(),
        [](auto a, std::chrono::milliseconds limit, std::optional<Result<int>>& got) -> awaitable<void> {
          got = co_await with_timeout(std::move(a), limit);
        }(task(c.task, task_cancelled), c.limit, got),
        sig.slot());
    // Starts the task and its timers first, so the outer cancellation hits a wait in progress.
    drain(io);
    if (c.cancel_outer) sig.emit(asio::cancellation_type::terminal);
    // Needed for the timers that fire in real time, such as the 1 ms limit.
    io.run();
    ASSERT_TRUE(got);
    if (std::holds_alternative<int>(c.want)) {
      EXPECT_EQ(*got, Result<int>(std::get<int>(c.want)));
    } else if (std::holds_alternative<ErrorKind>(c.want)) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().kind(), std::get<ErrorKind>(c.want)) << got->error().to_string();
    }
    EXPECT_EQ(task_cancelled, c.task_cancelled);
  }
}

TEST(WithTimeout, ExceptionsPropagateAndVoidTasks) {
  asio::io_context io;
  std::vector<std::string> log;
  start(io.get_executor(), [](std::vector<std::string>& log) -> awaitable<void> {
    try {
      (void)co_await with_timeout(throws(), 10s);
      log.push_back("no exception");
    } catch (const std::runtime_error& e) {
      // An exception in the task reaches the awaiting caller as it is; it is not turned into an
      // error Result, as joining a spawned task does.
      log.push_back(e.what());
    }
    auto v = co_await with_timeout(yield(), 10s);
    log.push_back(v ? "void ok" : v.error().to_string());
    auto forever = []() -> awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::use_awaitable);
    };
    // A void task still needs a Result, because the timeout has to be reported somewhere.
    auto t = co_await with_timeout(forever(), 1ms);
    log.push_back(t ? "void ok" : t.error().to_string());
  }(log));
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"boom", "void ok", "timed out after 1 ms"}));
}

}  // namespace
}  // namespace marlith::platform
