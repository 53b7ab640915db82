// async_primitives.cpp: the wait queue under every primitive, and the primitives themselves.
#include "platform/async_primitives.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/system/system_error.hpp>

#include "platform/log.hpp"

namespace marlith::platform {

namespace detail {

namespace {

// Lives in a waiter's cancellation slot. Holds the waiter weakly: a slot that
// is never cleared (its coroutine dropped) must not keep the waiter alive.
struct CancelWait {
  std::weak_ptr<Waiter> w;
  void operator()(asio::cancellation_type type) {
    // Types other than none are treated alike: a wait has no partial progress to preserve.
    if (type == asio::cancellation_type::none) return;
    if (auto s = w.lock()) WaitList::cancel(s);
  }
};

// The posted resumption of a waiter. Dropped without running (its io_context
// torn down), it hands the grant back.
struct Resume {
  std::shared_ptr<Waiter> w;
  explicit Resume(std::shared_ptr<Waiter> w) : w(std::move(w)) {}
  // The moved-from object has a null `w`, so however often the post moves it, only the last holder
  // can abandon the waiter.
  Resume(Resume&&) noexcept = default;
  Resume& operator=(Resume&&) = delete;
  ~Resume() {
    if (w) WaitList::abandon(w);
  }
  void operator()() {
    // Emptying `w` first marks the resumption as used, so the destructor that follows does not
    // hand the grant back as well.
    auto s = std::move(w);
    WaitList::resume(s);
  }
};

}  // namespace

// Per io_context: the waiters parked by its coroutines.
class WaitService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit WaitService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // The list holds weak pointers, so registering does not extend a waiter's life. List iterators
  // stay valid while other entries come and go, which lets remove() erase by the stored position.
  void add(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mutex_);
    w->service = this;
    w->registered = true;
    waiters_.push_back(w);
    w->service_pos = std::prev(waiters_.end());
  }
  void remove(Waiter& w) {
    std::lock_guard lock(mutex_);
    // shutdown() clears this flag before it swaps the list away. After that `service_pos` no
    // longer belongs to `waiters_` and must not be erased from it.
    if (!w.registered) return;
    w.registered = false;
    waiters_.erase(w.service_pos);
  }

 private:
  // Takes the whole list under the lock and drops the waiters after releasing it: destroying a
  // handler destroys a coroutine frame, whose destructors may come back into remove() and need the
  // same mutex.
  void shutdown() override {
    std::list<std::weak_ptr<Waiter>> all;
    {
      std::lock_guard lock(mutex_);
      for (auto& weak : waiters_)
        if (auto w = weak.lock()) w->registered = false;
      all.swap(waiters_);
    }
    for (auto& weak : all)
      if (auto w = weak.lock()) WaitList::drop(w);
  }

  std::mutex mutex_;
  std::list<std::weak_ptr<Waiter>> waiters_;
};

asio::execution_context::id WaitService::id;

void WaitList::park(std::shared_ptr<WaitList> self,
                    asio::any_completion_handler<void(boost::system::error_code)> handler, std::uint64_t want,
                    const asio::any_io_executor& ex) {
  // The waiter is filled in before the lock is taken, because once it is queued another thread may
  // grant and resume it.
  auto w = std::make_shared<Waiter>();
  asio::use_service<WaitService>(asio::query(ex, asio::execution::context)).add(w);
  w->owner = self;
  w->want = want;
  // Read before the handler is moved away, as the slot is found through the handler.
  w->slot = asio::get_associated_cancellation_slot(handler);
  w->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  w->handler.emplace(std::move(handler));
  Wakeups ws;
  {
    std::lock_guard lock(self->mutex);
    // The second check and the queueing share one lock. A notify, unlock or publish that lands
    // between the caller's own quick check and this point is therefore seen here and not lost.
    if (self->try_take_locked(*w)) {
      w->state = Waiter::State::Granted;
      ws.push_back(w);
    } else {
      self->queue_.push_back(w);
      w->pos = std::prev(self->queue_.end());
    }
  }
  if (ws.empty() && w->slot.is_connected()) {
    // Installed outside the lock: the handler takes the lock itself.
    w->slot.template emplace<CancelWait>(CancelWait{w});
    w->slot_installed = true;
  }
  wake(ws);
}

// Safe to call in any state: a waiter that is already Cancelled or Done falls through to the
// default and nothing is posted twice.
void WaitList::cancel(const std::shared_ptr<Waiter>& w) {
  auto& owner = *w->owner;
  Wakeups ws;
  {
    std::lock_guard lock(owner.mutex);
    switch (w->state) {
      case Waiter::State::Queued:
        owner.queue_.erase(w->pos);
        w->state = Waiter::State::Cancelled;
        ws.push_back(w);
        // The one that left may have been holding others back. With 1 semaphore permit free and
        // requests for 2 and 1 queued, cancelling the 2 lets the 1 be granted here.
        owner.removed_locked(ws);
        break;
      case Waiter::State::Granted:
        // Its resumption is already posted and will see Cancelled.
        w->state = Waiter::State::Cancelled;
        owner.give_back_locked(*w, ws);
        break;
      default: break;
    }
  }
  wake(ws);
}

void WaitList::resume(const std::shared_ptr<Waiter>& w) {
  boost::system::error_code ec;
  {
    std::lock_guard lock(w->owner->mutex);
    if (w->state != Waiter::State::Granted) ec = asio::error::operation_aborted;
    // Done is set before the handler runs, so a late cancel() finds nothing to take back: the
    // grant now belongs to the coroutine.
    w->state = Waiter::State::Done;
  }
  w->service->remove(*w);
  // Must come before the handler is called, since the resumed coroutine may install its next
  // operation's handler in the same slot.
  if (w->slot_installed) w->slot.clear();
  auto handler = std::move(*w->handler);
  w->handler.reset();
  std::move(handler)(ec);
}

void WaitList::abandon(const std::shared_ptr<Waiter>& w) {
  auto& owner = *w->owner;
  Wakeups ws;
  {
    std::lock_guard lock(owner.mutex);
    // A Cancelled waiter returned its grant in cancel(). Giving it back here too would count it
    // twice.
    if (w->state == Waiter::State::Granted) owner.give_back_locked(*w, ws);
    w->state = Waiter::State::Done;
  }
  w->service->remove(*w);
  wake(ws);
}

void WaitList::drop(const std::shared_ptr<Waiter>& w) {
  auto& owner = *w->owner;
  Wakeups ws;
  {
    std::lock_guard lock(owner.mutex);
    if (w->state != Waiter::State::Queued) return;  // its resumption is queued and dropped with it
    owner.queue_.erase(w->pos);
    w->state = Waiter::State::Done;
    owner.removed_locked(ws);
  }
  // Destroying the handler destroys the suspended coroutine; no lock is held.
  w->handler.reset();
  // Ends the tracked work, so the waiter keeps no claim on the context being shut down.
  w->work = asio::any_io_executor();
  wake(ws);
}

// Resumptions are posted, not run inline, so a coroutine never continues inside the call that woke
// it. The executor is copied first because `w` is moved into the Resume.
void WaitList::wake(Wakeups& ws) {
  for (auto& w : ws) {
    auto ex = w->work;
    asio::post(ex, Resume(std::move(w)));
  }
  ws.clear();
}

void WaitList::grant_locked(Waiter& w, std::uint64_t grant, Wakeups& out) {
  // Keeps its own reference: erasing the queue entry could otherwise destroy the waiter that `w`
  // refers to. The waiter must be queued, or `pos` is not valid.
  auto sp = *w.pos;
  queue_.erase(w.pos);
  sp->grant = grant;
  sp->state = Waiter::State::Granted;
  out.push_back(std::move(sp));
}

void WaitList::grant_all_locked(std::uint64_t grant, Wakeups& out) {
  while (!queue_.empty()) grant_locked(*queue_.front(), grant, out);
}

// Queued waiters hold no grant, so there is nothing to give back. resume() later turns the
// Cancelled state into operation_aborted.
void WaitList::cancel_all_locked(Wakeups& out) {
  for (auto& w : queue_) {
    w->state = Waiter::State::Cancelled;
    out.push_back(w);
  }
  queue_.clear();
}

// as_tuple returns the error code as a value, so a cancelled wait reaches the callers as `ec` and
// not as an exception.
asio::awaitable<std::tuple<boost::system::error_code>> wait_on(std::shared_ptr<WaitList> list, std::uint64_t want) {
  return asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&, void(boost::system::error_code)>(
      [list = std::move(list), want](auto handler) mutable {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        WaitList::park(std::move(list), std::move(handler), want, ex);
      },
      asio::as_tuple(asio::use_awaitable));
}

Error cancelled_wait(std::string_view what) {
  return Error::of_kind(ErrorKind::Cancelled, "stopped waiting for {}", what);
}

}  // namespace detail

using detail::Waiter;
using detail::Wakeups;

// ---- Notify

struct Notify::State : detail::WaitList {
  // Set only while nobody is queued. Being a flag, it merges repeats: three notify_one() calls
  // with no waiter leave one permit.
  bool permit = false;

  // A grant of 1 is a notify_one() permit; 0 a notify_waiters() wake-up.
  void notify_one_locked(Wakeups& out) {
    if (!empty_locked()) grant_locked(front_locked(), 1, out);
    else permit = true;
  }

 protected:
  bool try_take_locked(Waiter& w) override {
    if (!permit) return false;
    permit = false;
    w.grant = 1;
    return true;
  }
  void give_back_locked(Waiter& w, Wakeups& out) override {
    // A notify_waiters() wake-up has grant 0 and is not passed on. A notify_one() permit goes to
    // the next waiter or back into `permit`.
    if (w.grant == 1) notify_one_locked(out);
  }
  friend class Notify;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

// The waiters share ownership of the state, so it stays valid until their posted resumptions have
// run.
Notify::~Notify() {
  Wakeups ws;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancel_all_locked(ws);
  }
  detail::WaitList::wake(ws);
}

void Notify::notify_one() {
  Wakeups ws;
  {
    std::lock_guard lock(state_->mutex);
    state_->notify_one_locked(ws);
  }
  detail::WaitList::wake(ws);
}

void Notify::notify_waiters() {
  Wakeups ws;
  {
    std::lock_guard lock(state_->mutex);
    state_->grant_all_locked(0, ws);
  }
  detail::WaitList::wake(ws);
}

asio::awaitable<Result<void>> Notify::notified() {
  // The coroutine holds its own reference, so the state survives if the Notify is destroyed during
  // the wait.
  auto st = state_;
  {
    std::lock_guard lock(st->mutex);
    if (st->permit) {
      st->permit = false;
      co_return Result<void>{};
    }
  }
  // The lock's scope has ended: a std::mutex must not be held across a suspension. A notify_one()
  // arriving in this gap is stored, and park() takes it.
  auto [ec] = co_await detail::wait_on(st, 0);
  if (ec) co_return std::unexpected(detail::cancelled_wait("a notification"));
  co_return Result<void>{};
}

// ---- AsyncMutex

struct AsyncMutex::State : detail::WaitList {
  // Stays true while the lock is handed from holder to waiter, so take_now_locked() fails
  // throughout the handover.
  bool locked = false;

  // The lock passes straight to the longest waiter, so nobody can barge in.
  void unlock_locked(Wakeups& out) {
    if (!empty_locked()) grant_locked(front_locked(), 1, out);
    else locked = false;
  }

  bool take_now_locked() {
    if (locked || !empty_locked()) return false;
    locked = true;
    return true;
  }

 protected:
  bool try_take_locked(Waiter&) override { return take_now_locked(); }
  void give_back_locked(Waiter&, Wakeups& out) override { unlock_locked(out); }
  friend class AsyncMutex;
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other is taken over. Without this its waiters
    // would never be served.
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  // Emptying `state_` makes a second unlock(), or the destructor after an explicit one, do
  // nothing.
  auto st = std::move(state_);
  if (!st) return;
  Wakeups ws;
  {
    std::lock_guard lock(st->mutex);
    st->unlock_locked(ws);
  }
  detail::WaitList::wake(ws);
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() {
  Wakeups ws;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancel_all_locked(ws);
  }
  detail::WaitList::wake(ws);
}

asio::awaitable<Result<AsyncMutex::Guard>> AsyncMutex::lock() {
  auto st = state_;
  {
    std::lock_guard lock(st->mutex);
    if (st->take_now_locked()) co_return Guard(st);
  }
  auto [ec] = co_await detail::wait_on(st, 0);
  if (ec) co_return std::unexpected(detail::cancelled_wait("a lock"));
  // On success the waiter's grant becomes this Guard. Had the wait been cancelled, the lock would
  // already have gone to the next waiter.
  co_return Guard(st);
}

// ---- AsyncSemaphore

struct AsyncSemaphore::State : detail::WaitList {
  explicit State(std::uint64_t n) : size(n), available(n) {}
  std::size_t queued() const { return queued_locked(); }
  const std::uint64_t size;
  std::uint64_t available;

  // Stops at the first request that does not fit. With 3 available and requests for 2, 2 and 1,
  // the first is granted, 1 remains, and the last waits behind the second although it would fit.
  void serve_locked(Wakeups& out) {
    while (!empty_locked() && front_locked().want <= available) {
      auto& w = front_locked();
      available -= w.want;
      grant_locked(w, w.want, out);
    }
  }
  void release_locked(std::uint64_t n, Wakeups& out) {
    available += n;
    serve_locked(out);
  }
  bool take_now_locked(std::uint64_t n) {
    // Refuses while others are queued even if enough is free, so a newcomer cannot overtake a
    // large request at the head.
    if (!empty_locked() || available < n) return false;
    available -= n;
    return true;
  }

 protected:
  bool try_take_locked(Waiter& w) override {
    if (!take_now_locked(w.want)) return false;
    w.grant = w.want;
    return true;
  }
  void give_back_locked(Waiter& w, Wakeups& out) override { release_locked(w.grant, out); }
  void removed_locked(Wakeups& out) override { serve_locked(out); }
  friend class AsyncSemaphore;
};

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() {
  auto st = std::move(state_);
  // Zeroed together with `state_`, so count() reads 0 after a release and the permits are returned
  // once.
  auto n = std::exchange(count_, 0);
  if (!st) return;
  Wakeups ws;
  {
    std::lock_guard lock(st->mutex);
    st->release_locked(n, ws);
  }
  detail::WaitList::wake(ws);
}

AsyncSemaphore::AsyncSemaphore(std::uint64_t permits) : state_(std::make_shared<State>(permits)) {}

AsyncSemaphore::~AsyncSemaphore() {
  Wakeups ws;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancel_all_locked(ws);
  }
  detail::WaitList::wake(ws);
}

std::uint64_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queued();
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire(std::uint64_t n) {
  std::lock_guard lock(state_->mutex);
  if (!state_->take_now_locked(n)) return std::nullopt;
  return Permit(state_, n);
}

asio::awaitable<Result<AsyncSemaphore::Permit>> AsyncSemaphore::acquire(std::uint64_t n) {
  auto st = state_;
  // Such a request would stay at the head of the queue and block all behind it, so it is refused
  // before it can park.
  if (n > st->size) co_return fail(ErrorKind::InvalidInput, "asked for {} permits of a semaphore of {}", n, st->size);
  {
    std::lock_guard lock(st->mutex);
    if (st->take_now_locked(n)) co_return Permit(st, n);
  }
  auto [ec] = co_await detail::wait_on(st, n);
  if (ec) co_return std::unexpected(detail::cancelled_wait("semaphore permits"));
  co_return Permit(st, n);
}

// ---- Watch

namespace detail {

// The caller stores the new value under the same lock, so a receiver that sees the new version
// also reads the new value.
void WatchCore::publish_locked(Wakeups& out) {
  ++version;
  grant_all_locked(0, out);
}

void WatchCore::close() {
  Wakeups ws;
  {
    std::lock_guard lock(mutex);
    closed = true;
    grant_all_locked(0, ws);
  }
  wake(ws);
}

// `seen` is read and written after suspensions too, so the receiver that owns it must stay alive
// and in place until this ends.
asio::awaitable<Result<void>> watch_changed(std::shared_ptr<WatchCore> core, std::uint64_t* seen) {
  for (;;) {
    bool changed = false;
    bool closed = false;
    {
      std::lock_guard lock(core->mutex);
      // Checked before `closed`, so the last value is not lost. If a receiver has seen 3 and the
      // sender publishes 4 and closes, the first call succeeds and the next one fails.
      if (core->version != *seen) {
        *seen = core->version;
        changed = true;
      } else {
        closed = core->closed;
      }
    }
    if (changed) co_return Result<void>{};
    if (closed) co_return fail("the watch channel's sender is gone");
    // The wake-up itself carries no value: the loop reads the version again. Passing *seen lets
    // park() grant at once if a newer one has appeared since the check.
    auto [ec] = co_await wait_on(core, *seen);
    if (ec) co_return std::unexpected(cancelled_wait("a new value"));
  }
}

// ---- JoinHandle

void JoinCore::finish_locked(Outcome o, Wakeups& out) {
  // TaskEnd calls dropped() after every task, including one that has finished, so later ends must
  // leave the outcome alone.
  if (outcome != Outcome::Running) return;
  outcome = o;
  // A strand must not outlive its io_context; the handle may.
  strand = asio::any_io_executor();
  grant_all_locked(0, out);
}

// Call without the mutex, after finish_locked() has set the outcome: coroutines are woken through
// `out`, blocked threads through the condition variable.
void JoinCore::finished(Wakeups& out) {
  wake(out);
  done_cv.notify_all();
}

void JoinCore::fail_with(std::exception_ptr e) {
  Outcome o = Outcome::Failed;
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    // Only a system_error carrying operation_aborted counts as an abort. Any other exception, even
    // one thrown because of a cancellation, is recorded as Failed.
    if (se.code() == asio::error::operation_aborted) o = Outcome::Aborted;
    what = se.what();
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  if (log_failures) {
    if (o == Outcome::Aborted) log::debug("marlith::runtime", "task cancelled", {{"task", name}});
    else log::error("marlith::runtime", "task failed", {{"task", name}, {"error", what}});
  }
  Wakeups ws;
  {
    std::lock_guard lock(mutex);
    if (outcome != Outcome::Running) return;
    // Stored before the outcome is set and under the same lock, so whoever sees Failed also finds
    // the exception.
    error = e;
    finish_locked(o, ws);
  }
  finished(ws);
}

void JoinCore::dropped() {
  Wakeups ws;
  {
    std::lock_guard lock(mutex);
    if (outcome != Outcome::Running) return;
    finish_locked(Outcome::Dropped, ws);
  }
  finished(ws);
}

void JoinCore::request_abort(std::shared_ptr<JoinCore> self) {
  asio::any_io_executor ex;
  {
    std::lock_guard lock(mutex);
    if (outcome != Outcome::Running) return;
    // Copied under the lock because finish_locked() empties `strand` when the task ends.
    ex = strand;
  }
  asio::post(ex, [self = std::move(self)] {
    {
      std::lock_guard lock(self->mutex);
      // The task may have ended between the post and this run, in which case there is nothing left
      // to cancel.
      if (self->outcome != Outcome::Running) return;
    }
    // Emitted without the lock, because emit() runs the cancellation handler inline and that
    // handler may take locks of its own.
    self->abort_signal.emit(asio::cancellation_type::terminal);
  });
}

// Call with the mutex held. The stored exception is rethrown only to read its message; one not
// derived from std::exception keeps the default text.
Error JoinCore::outcome_error_locked() const {
  switch (outcome) {
    case Outcome::Failed: {
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
      }
      return Error::msg("task '{}' failed: {}", name, what);
    }
    case Outcome::Aborted:
    case Outcome::Dropped: return Error::of_kind(ErrorKind::Cancelled, "task '{}' was cancelled", name);
    // take() gets here with Finished only when `taken` is set, hence the message.
    case Outcome::Finished: return Error::msg("the result of task '{}' was already taken", name);
    case Outcome::Running: break;
  }
  return Error::msg("task '{}' is still running", name);
}

Error timeout_error(const boost::system::error_code& timer_ec, std::chrono::steady_clock::duration limit) {
  // A timer that expires gives no error, so a set code means the wait was cancelled before the
  // limit.
  if (timer_ec) return Error::of_kind(ErrorKind::Cancelled, "cancelled while waiting");
  // The cast truncates: a limit of 1500 microseconds is reported as 1 ms.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return Error::of_kind(ErrorKind::TimedOut, "timed out after {} ms", ms);
}

}  // namespace detail

}  // namespace marlith::platform
