// observed_storage.cpp: forwards each call and reports its outcome class.
#include "storage/observed_storage.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "storage/error_class.hpp"

namespace marlith::storage {

using namespace asio::experimental::awaitable_operators;

namespace {

using Ticks = std::chrono::steady_clock::duration;

// Gives the scout's place back however its call ends (the frame may be dropped).
struct ScoutPlace {
  std::atomic<bool>* held = nullptr;
  ~ScoutPlace() {
    if (held) held->store(false);
  }
};

}  // namespace

std::int64_t ObservedStorage::now() const { return options_.clock->now_steady().time_since_epoch().count(); }

void ObservedStorage::report(const Error* failure) {
  if (!failure) {
    last_answer_.store(now(), std::memory_order_relaxed);
    asked_.store(kNever, std::memory_order_relaxed);
    (void)health_->record_bucket_outcome(index_, StorageErrorClass::Ok);
    return;
  }
  auto c = classify_storage_error(*failure);
  if (c.klass != StorageErrorClass::Timeout && c.klass != StorageErrorClass::Connection) {
    last_answer_.store(now(), std::memory_order_relaxed);
    asked_.store(kNever, std::memory_order_relaxed);
  }
  (void)health_->record_bucket_outcome(index_, c.klass, c.status);
}

std::int64_t ObservedStorage::asking() {
  const std::int64_t at = now();
  std::int64_t none = kNever;
  (void)asked_.compare_exchange_strong(none, at, std::memory_order_relaxed);
  return at;
}

bool ObservedStorage::silent() const {
  const std::int64_t asked = asked_.load(std::memory_order_relaxed);
  if (asked == kNever || last_answer_.load(std::memory_order_relaxed) >= asked) return false;
  return Ticks(now() - asked) >= options_.silence_limit;
}

asio::awaitable<void> ObservedStorage::silence(std::int64_t started, Ticks limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Any answer of the bucket meanwhile (to another call) shows it alive: the window restarts.
    const std::int64_t since = std::max(started, last_answer_.load(std::memory_order_relaxed));
    const Ticks left = limit - Ticks(now() - since);
    if (left <= Ticks::zero()) co_return;
    timer.expires_after(left);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

Error ObservedStorage::unavailable(Ticks limit) const {
  return BucketUnavailable{"object storage",
                           fmt::format("bucket {} gave no answer within {} ms", index_,
                                       std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())}
      .into_error();
}

Error ObservedStorage::given_up(Ticks limit) {
  (void)health_->record_bucket_outcome(index_, StorageErrorClass::Timeout);
  return unavailable(limit);
}

asio::awaitable<void> ObservedStorage::around(const StorageOpInfo& op, PendingOp& call) {
  // Presign, the copies and checksum confirmation never move a bucket's health.
  if (op.klass == OpClass::Copy || op.klass == OpClass::Other) {
    co_await call.run();
    co_return;
  }
  if (op.batch) {
    // Each answer of a batch reported as its single call's would be.
    co_await call.run();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    for (std::size_t i = 0; i < call.answers(); ++i) {
      const Error* e = call.error(i);
      if (!e || !e->is(ErrorKind::Cancelled)) report(e);
    }
    co_return;
  }
  const bool was_silent = silent();
  const bool limited = op.body == OpBody::Small || (op.body == OpBody::Listing && was_silent);
  ScoutPlace place;
  if (limited && was_silent) {
    // One call at a time asks a silent bucket (and sees it answer again); the others
    // are given up at once instead of each waiting out the limit.
    if (scouting_.exchange(true)) {
      call.fail_with(unavailable(options_.silence_limit));
      co_return;
    }
    place.held = &scouting_;
  }
  if (limited) {
    // Only these calls count towards silence: a file body or a long listing may rightly
    // go a while with nothing to show.
    const std::int64_t started = asking();
    const Ticks limit =
        options_.silence_limit + std::chrono::seconds(op.body_bytes / std::max<std::size_t>(options_.slowest_body, 1));
    auto raced = co_await (call.run() || silence(started, limit));
    auto cs = co_await asio::this_coro::cancellation_state;
    const bool abandoned = cs.cancelled() != asio::cancellation_type::none;
    if (raced.index() == 1) {
      call.fail_with(given_up(limit));
      co_return;
    }
    const Error* e = call.error(0);
    // Dropped by its caller (a probe's or a step's own deadline): the bucket said nothing.
    if (!abandoned && (!e || !e->is(ErrorKind::Cancelled))) report(e);
    co_return;
  }
  co_await call.run();
  auto cs = co_await asio::this_coro::cancellation_state;
  const Error* e = call.error(0);
  const bool abandoned = cs.cancelled() != asio::cancellation_type::none || (e && e->is(ErrorKind::Cancelled));
  if (!abandoned) report(e);
}

asio::awaitable<std::vector<Result<Bytes>>> ObservedStorage::get_batch(std::vector<std::string> keys) {
  // Silent: one read at a time, each given up on its own limit.
  if (silent()) co_return co_await get_each(*this, keys);
  co_return co_await ForwardingStorage::get_batch(std::move(keys));
}

asio::awaitable<std::vector<Result<bool>>> ObservedStorage::exists_batch(std::vector<std::string> keys) {
  if (silent()) co_return co_await exists_each(*this, keys);
  co_return co_await ForwardingStorage::exists_batch(std::move(keys));
}

IndexResult<StorageHandle> new_observed_storage(StorageHandle inner, std::size_t index,
                                                std::shared_ptr<BucketHealth> health, ObservedOptions options) {
  const std::size_t count = health->bucket_count();
  if (index >= count) return std::unexpected(BucketIndexOutOfRange{index, count});
  return std::make_shared<ObservedStorage>(std::move(inner), std::move(health), index, options);
}

IndexResult<std::vector<StorageHandle>> wrap_observed_storage(std::vector<StorageHandle> storages,
                                                              std::shared_ptr<BucketHealth> health,
                                                              ObservedOptions options) {
  std::vector<StorageHandle> out;
  out.reserve(storages.size());
  for (std::size_t i = 0; i < storages.size(); ++i) {
    auto wrapped = new_observed_storage(std::move(storages[i]), i, health, options);
    if (!wrapped) return std::unexpected(wrapped.error());
    out.push_back(std::move(*wrapped));
  }
  return out;
}

}  // namespace marlith::storage
