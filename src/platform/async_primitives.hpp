// async_primitives.hpp: primitives for coroutines on a multi-threaded io_context:
// notify, watch channel, FIFO mutex, semaphore, join handle, timeout.
//
// Common rules:
// - Every wait honours asio per-operation cancellation (the coroutine's
//   cancellation slot, a parallel group, `||` with a timer) and then resumes
//   with ErrorKind::Cancelled. A waiter that is cancelled, or whose resumption
//   is dropped with its io_context, takes nothing: what it had been given (a
//   permit, the lock) passes on to the next waiter or is stored again.
// - Waiters are served in arrival order (FIFO).
// - Destroying a primitive resumes its waiters with Cancelled. Guards and
//   permits share ownership of the state, so they may outlive the primitive.
// - Thread-safe: each primitive has one short internal lock, never held while
//   a waiter resumes.
// - Cancellation is emitted on the executor of the cancelled coroutine. On an
//   io_context with several threads, race primitives only within a strand
//   (spawn() gives every task its own), as with any asio operation.
#pragma once

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace marlith::platform {

namespace asio = boost::asio;

namespace detail {

class WaitList;
class WaitService;

// One coroutine parked on a WaitList.
//   Queued    -> Granted    given what it waits for; its resumption is posted
//   Queued    -> Cancelled  removed from the queue; resumes with operation_aborted
//   Granted   -> Cancelled  cancelled before it resumed: the grant goes back
//   Granted   -> Done       resumed with success, or resumption dropped (grant goes back)
//   Cancelled -> Done       resumed with operation_aborted, or resumption dropped
struct Waiter {
  enum class State : std::uint8_t { Queued, Granted, Cancelled, Done };
  std::shared_ptr<WaitList> owner;
  // optional: this Asio's move assignment of any_completion_handler recurses.
  std::optional<asio::any_completion_handler<void(boost::system::error_code)>> handler;
  asio::any_io_executor work;  // tracked: keeps the waiter's context running
  asio::cancellation_slot slot;
  bool slot_installed = false;
  std::uint64_t want = 0;   // what the waiter asks for (permits, a seen version)
  std::uint64_t grant = 0;  // what it was given
  State state = State::Queued;
  std::list<std::shared_ptr<Waiter>>::iterator pos;
  // The waiter's io_context drops it when shut down (a parked coroutine is
  // not in that context's queues, so this is how shutdown reaches it).
  WaitService* service = nullptr;
  bool registered = false;  // under the service's lock
  std::list<std::weak_ptr<Waiter>>::iterator service_pos;
};

using Wakeups = std::vector<std::shared_ptr<Waiter>>;

// The shared core of each primitive: its lock and its FIFO of parked waiters.
class WaitList {
 public:
  virtual ~WaitList() = default;
  std::mutex mutex;

  // Parks a new waiter (or serves it at once). Called by wait_on.
  static void park(std::shared_ptr<WaitList> self,
                   asio::any_completion_handler<void(boost::system::error_code)> handler, std::uint64_t want,
                   const asio::any_io_executor& ex);
  // Runs when the waiter's io_context shuts down.
  static void drop(const std::shared_ptr<Waiter>& w);
  // Runs from a waiter's cancellation slot.
  static void cancel(const std::shared_ptr<Waiter>& w);
  // Runs on the waiter's executor: resumes it, or drops it.
  static void resume(const std::shared_ptr<Waiter>& w);
  static void abandon(const std::shared_ptr<Waiter>& w);
  // Posts the resumptions collected under the lock; call without the lock.
  static void wake(Wakeups& ws);

 protected:
  // Under `mutex`: serve a new waiter at once when possible (taking what it
  // asks for and setting w.grant).
  virtual bool try_take_locked(Waiter& w) = 0;
  // Under `mutex`: a waiter hands back what it was granted but never used.
  virtual void give_back_locked(Waiter& w, Wakeups& out) {}
  // Under `mutex`: a queued waiter left; the queue's head may be servable now.
  virtual void removed_locked(Wakeups& out) {}

  bool empty_locked() const { return queue_.empty(); }
  std::size_t queued_locked() const { return queue_.size(); }
  Waiter& front_locked() { return *queue_.front(); }
  void grant_locked(Waiter& w, std::uint64_t grant, Wakeups& out);
  void grant_all_locked(std::uint64_t grant, Wakeups& out);
  void cancel_all_locked(Wakeups& out);

 private:
  std::list<std::shared_ptr<Waiter>> queue_;
};

// Suspends until `list` grants the wait; operation_aborted when cancelled.
asio::awaitable<std::tuple<boost::system::error_code>> wait_on(std::shared_ptr<WaitList> list, std::uint64_t want);

}  // namespace detail

// Wakes tasks waiting for an event.
// - notify_one(): wakes the longest waiter; with nobody waiting it stores one
//   permit (at most one), which the next notified() takes at once.
// - notify_waiters(): wakes everyone waiting now; stores nothing.
// - notified(): success when woken or a permit was stored; Cancelled when the
//   wait is cancelled or the Notify destroyed. A notify_one() given to a waiter
//   that is cancelled before it resumes passes to the next waiter or is stored;
//   a notify_waiters() wake-up of such a waiter is dropped.
class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  [[nodiscard]] asio::awaitable<Result<void>> notified();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A fair mutex for coroutines: lock() is served in arrival order, and an
// unlock hands the lock straight to the longest waiter.
// - lock(): a Guard that unlocks when destroyed (also when its coroutine is
//   destroyed mid-way); Cancelled when the wait is cancelled or the mutex
//   destroyed, and then the lock is not held.
class AsyncMutex {
 public:
  struct State;

  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  [[nodiscard]] asio::awaitable<Result<Guard>> lock();

 private:
  std::shared_ptr<State> state_;
};

// A counting semaphore for coroutines. Requests are served in arrival order:
// a request that does not fit holds back the smaller ones behind it.
// - acquire(n): a Permit for n that gives them back when destroyed;
//   InvalidInput when n exceeds the semaphore's size (it could never be
//   served); Cancelled when the wait is cancelled or the semaphore destroyed.
// - try_acquire(n): a Permit at once, or nothing when n is not free or others
//   are waiting.
class AsyncSemaphore {
 public:
  struct State;

  class [[nodiscard]] Permit {
   public:
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    void release();
    std::uint64_t count() const { return count_; }

   private:
    friend class AsyncSemaphore;
    Permit(std::shared_ptr<State> s, std::uint64_t n) : state_(std::move(s)), count_(n) {}
    std::shared_ptr<State> state_;
    std::uint64_t count_ = 0;
  };

  explicit AsyncSemaphore(std::uint64_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  [[nodiscard]] asio::awaitable<Result<Permit>> acquire(std::uint64_t n = 1);
  [[nodiscard]] std::optional<Permit> try_acquire(std::uint64_t n = 1);
  std::uint64_t available() const;
  // Acquirers queued for permits now.
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

namespace detail {

class WatchCore : public WaitList {
 public:
  std::uint64_t version = 0;  // under mutex
  bool closed = false;        // under mutex
  void publish_locked(Wakeups& out);
  void close();

 protected:
  bool try_take_locked(Waiter& w) override { return closed || version != w.want; }
};

template <typename T>
class WatchState : public WatchCore {
 public:
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;  // under mutex
};

// The loop behind Receiver::changed(); `seen` is the receiver's last version.
asio::awaitable<Result<void>> watch_changed(std::shared_ptr<WatchCore> core, std::uint64_t* seen);

}  // namespace detail

// A channel holding one value: the sender replaces it, receivers read the
// latest and wait for a newer one.
// - Receiver::changed(): success once a value newer than the last one this
//   receiver saw exists (it is then marked seen); an error once the sender is
//   gone and nothing newer is left; Cancelled when the wait is cancelled.
//   Intermediate values may be skipped; a wake-up is never stolen from
//   another receiver.
// - Receiver::get(): a copy of the latest value.
// - Sender::send(v): stores v and wakes every waiting receiver.
template <typename T>
class Watch {
 public:
  class Receiver {
   public:
    T get() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }
    [[nodiscard]] asio::awaitable<Result<void>> changed() { return detail::watch_changed(state_, &seen_); }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
  };

  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }

    void send(T v) {
      detail::Wakeups ws;
      {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(v);
        state_->publish_locked(ws);
      }
      detail::WaitList::wake(ws);
    }
    // A new receiver that has seen the current value.
    Receiver subscribe() const {
      std::lock_guard lock(state_->mutex);
      return Receiver(state_, state_->version);
    }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
    void close() {
      if (state_) state_->close();
      state_.reset();
    }
    std::shared_ptr<detail::WatchState<T>> state_;
  };

  // The initial value counts as seen by the first receiver.
  static std::pair<Sender, Receiver> channel(T initial) {
    auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {Sender(s), Receiver(s, 0)};
  }
};

namespace detail {

// What join() and with_timeout() give: a task's Result<U> is not wrapped twice.
template <typename T>
struct Flat {
  using type = Result<T>;
};
template <typename U>
struct Flat<std::expected<U, Error>> {
  using type = std::expected<U, Error>;
};
template <typename T>
using flat_t = typename Flat<T>::type;

class JoinCore : public WaitList {
 public:
  enum class Outcome : std::uint8_t { Running, Finished, Failed, Aborted, Dropped };

  JoinCore(asio::any_io_executor strand, std::string name, bool log_failures)
      : strand(std::move(strand)), name(std::move(name)), log_failures(log_failures) {}

  asio::any_io_executor strand;  // under mutex; the task runs here, abort is emitted here; released at the end
  const std::string name;
  const bool log_failures;
  asio::cancellation_signal abort_signal;  // touched only on `strand`

  Outcome outcome = Outcome::Running;  // under mutex
  std::exception_ptr error;            // under mutex
  bool taken = false;                  // under mutex
  std::condition_variable done_cv;     // for threads that block on the task

  // Ends the task with `o` (first end wins); wakes joiners and blocked threads.
  void finish_locked(Outcome o, Wakeups& out);
  void finished(Wakeups& out);
  void fail_with(std::exception_ptr e);
  void dropped();
  void request_abort(std::shared_ptr<JoinCore> self);
  // The error for an outcome other than Finished, or for a taken result.
  Error outcome_error_locked() const;

 protected:
  bool try_take_locked(Waiter&) override { return outcome != Outcome::Running; }
};

template <typename T>
class JoinState : public JoinCore {
 public:
  using JoinCore::JoinCore;
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Stored> value;  // under mutex

  void set(Stored v) {
    Wakeups ws;
    {
      std::lock_guard lock(mutex);
      if (outcome != Outcome::Running) return;
      value.emplace(std::move(v));
      finish_locked(Outcome::Finished, ws);
    }
    finished(ws);
  }

  flat_t<T> take() {
    std::lock_guard lock(mutex);
    if (outcome != Outcome::Finished || taken) return std::unexpected(outcome_error_locked());
    taken = true;
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*value);
    }
  }
};

// Marks the task dropped when its frame is destroyed before it ended.
struct TaskEnd {
  JoinCore* core;
  ~TaskEnd() { core->dropped(); }
};

template <typename T>
asio::awaitable<void> run_task(asio::awaitable<T> task, std::shared_ptr<JoinState<T>> st) {
  TaskEnd end{st.get()};
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      st->set(std::monostate{});
    } else {
      st->set(co_await std::move(task));
    }
  } catch (...) {
    st->fail_with(std::current_exception());
  }
}

// The completion handler of a task. It keeps the state (and so the abort
// signal the coroutine is bound to) alive until the coroutine has ended, and
// then empties the signal's slot, which holds a copy of the task's strand: a
// strand must not outlive its io_context, and the state may.
struct TaskDone {
  std::shared_ptr<JoinCore> core;
  explicit TaskDone(std::shared_ptr<JoinCore> c) : core(std::move(c)) {}
  TaskDone(TaskDone&&) noexcept = default;
  TaskDone& operator=(TaskDone&&) = delete;
  ~TaskDone() {
    if (core) core->abort_signal.slot().clear();
  }
  void operator()(std::exception_ptr) {}
};

template <typename T>
void launch(std::shared_ptr<JoinState<T>> st, asio::awaitable<T> task) {
  auto slot = st->abort_signal.slot();
  asio::any_io_executor ex = st->strand;
  asio::co_spawn(ex, run_task(std::move(task), st), asio::bind_cancellation_slot(slot, TaskDone(st)));
}

}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task.
// - join(): the task's result (a task's Result<U> comes back as Result<U>).
//   Errors: the task threw (message names the task and the exception);
//   Cancelled when the task was aborted or dropped by shutdown; Cancelled
//   when this wait is cancelled, which leaves the task running and joinable
//   again; Other when the result was already taken.
// - join_for(d): as join(), or TimedOut after d with the task still running.
// - abort(): cancels the task at its current or next suspension point.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> s) : state_(std::move(s)) {}

  [[nodiscard]] asio::awaitable<detail::flat_t<T>> join() {
    auto st = state_;
    if (!st) co_return fail("no task to join");
    auto [ec] = co_await detail::wait_on(st, 0);
    if (ec) co_return fail(ErrorKind::Cancelled, "stopped waiting for task '{}'", st->name);
    co_return st->take();
  }

  [[nodiscard]] asio::awaitable<detail::flat_t<T>> join_for(std::chrono::steady_clock::duration limit);

  void abort() {
    if (state_) state_->request_abort(state_);
  }

  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->outcome != detail::JoinCore::Outcome::Running;
  }

  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

// Starts `task` on its own strand over `ex`. An exception that escapes the
// task is logged (target marlith::runtime) and kept for join(); it never ends
// the process.
template <typename T>
JoinHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> task, std::string name = "task") {
  auto st = std::make_shared<detail::JoinState<T>>(asio::make_strand(ex), std::move(name), true);
  detail::launch(st, std::move(task));
  return JoinHandle<T>(std::move(st));
}

namespace detail {

Error timeout_error(const boost::system::error_code& timer_ec, std::chrono::steady_clock::duration limit);

template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> a) {
  co_return std::optional<T>(co_await std::move(a));
}

}  // namespace detail

// Races `task` against a timer of `limit`.
// - the task ends first: its result (exceptions propagate);
// - the timer ends first: TimedOut, and the task is cancelled and awaited
//   (a task that ignores cancellation delays the answer until it ends);
// - the caller is cancelled: both are cancelled, and the first to end gives
//   the answer (the task's outcome, or Cancelled).
template <typename T>
asio::awaitable<detail::flat_t<T>> with_timeout(asio::awaitable<T> task, std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  if constexpr (std::is_void_v<T>) {
    auto [order, e0, ec1] = co_await asio::experimental::make_parallel_group(
                                asio::co_spawn(ex, std::move(task), asio::deferred), timer.async_wait(asio::deferred))
                                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (e0) std::rethrow_exception(e0);
      co_return Result<void>{};
    }
    co_return std::unexpected(detail::timeout_error(ec1, limit));
  } else {
    auto [order, e0, r0, ec1] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, detail::as_optional(std::move(task)), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (e0) std::rethrow_exception(e0);
      co_return std::move(*r0);
    }
    co_return std::unexpected(detail::timeout_error(ec1, limit));
  }
}

template <typename T>
asio::awaitable<detail::flat_t<T>> JoinHandle<T>::join_for(std::chrono::steady_clock::duration limit) {
  co_return co_await with_timeout(join(), limit);
}

}  // namespace marlith::platform
