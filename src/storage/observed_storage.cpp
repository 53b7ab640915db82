// observed_storage.cpp: forwards each call and reports its outcome class.
#include "storage/observed_storage.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "storage/error_class.hpp"

namespace marlith::storage {

using namespace asio::experimental::awaitable_operators;

namespace {

using Ticks = std::chrono::steady_clock::duration;
using std::chrono::milliseconds;

// Gives the scout's place back however its call ends (the frame may be dropped).
struct ScoutPlace {
  std::atomic<bool>* held = nullptr;
  ~ScoutPlace() {
    if (held) held->store(false);
  }
};

// Marks the silence of a call given up: a BucketUnavailable whatever it is
// classified as, recognised without reading its text.
constexpr ErrorCode kGivenUpCode{ErrorCode::Domain::StoreClient, static_cast<int>(StoreClientFailure::Kind::Timeout)};

}  // namespace

milliseconds patience_for(std::optional<Ticks> recent, const ObservedOptions& options) {
  const milliseconds least = options.silence_limit;
  if (!recent) return std::max(options.first_wait, least);
  const auto earned = std::chrono::ceil<milliseconds>(*recent * std::max(options.answer_multiple, 1u));
  return std::clamp(earned, least, std::max(options.longest_wait, least));
}

Ticks next_answer_time(std::optional<Ticks> recent, Ticks took) {
  if (took < Ticks::zero()) took = Ticks::zero();
  if (!recent || took >= *recent) return took;
  return *recent - (*recent - took) / 8;
}

bool is_given_up_for_silence(const Error& error) {
  return error.is(ErrorKind::BucketUnavailable) && error.code() == kGivenUpCode;
}

// One small call waiting for its answer; withdrawn however the call ends.
struct ObservedStorage::Asked {
  ObservedStorage& self;
  std::multiset<std::int64_t>::iterator at;
  explicit Asked(ObservedStorage& s, std::int64_t when) : self(s) {
    std::lock_guard lock(self.mutex_);
    at = self.out_.insert(when);
  }
  ~Asked() {
    std::lock_guard lock(self.mutex_);
    self.out_.erase(at);
  }
  Asked(const Asked&) = delete;
  Asked& operator=(const Asked&) = delete;
};

std::int64_t ObservedStorage::now() const { return options_.clock->now_steady().time_since_epoch().count(); }

std::chrono::milliseconds ObservedStorage::patience() const {
  // What the next call may be given: a scout's limit while the bucket is silent.
  return std::chrono::ceil<milliseconds>(scout_limit());
}

Ticks ObservedStorage::patience_locked() const { return patience_for(recent_, options_); }

Ticks ObservedStorage::scout_limit() const {
  // A scout is often a client's request: it waits no longer than any other call would.
  std::lock_guard lock(mutex_);
  return patience_locked();
}

void ObservedStorage::report(const Error* failure, std::optional<std::int64_t> asked, bool write) {
  auto c = failure ? classify_storage_error(*failure) : ErrorClassification{StorageErrorClass::Ok, 0};
  // A time-out or a lost connection is no answer of the bucket.
  if (!failure || (c.klass != StorageErrorClass::Timeout && c.klass != StorageErrorClass::Connection)) {
    const std::int64_t at = now();
    std::lock_guard lock(mutex_);
    last_answer_ = at;
    given_up_.reset();
    if (asked) recent_ = next_answer_time(recent_, Ticks(at - *asked));
  }
  (void)health_->record_bucket_outcome(index_, c.klass, c.status, write);
}

bool ObservedStorage::silent() const {
  std::lock_guard lock(mutex_);
  if (given_up_) return true;
  if (out_.empty()) return false;
  const std::int64_t since = std::max(*out_.begin(), last_answer_.value_or(*out_.begin()));
  return Ticks(now() - since) >= patience_locked();
}

asio::awaitable<void> ObservedStorage::silence(std::int64_t started, Ticks limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Any answer of the bucket meanwhile (to another call) shows it alive: the window restarts.
    std::int64_t since = started;
    {
      std::lock_guard lock(mutex_);
      if (last_answer_) since = std::max(since, *last_answer_);
    }
    const Ticks left = limit - Ticks(now() - since);
    if (left <= Ticks::zero()) co_return;
    timer.expires_after(left);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

Error ObservedStorage::unavailable(Ticks limit) const {
  return BucketUnavailable{"object storage", fmt::format("bucket {} gave no answer within {} ms", index_,
                                                         std::chrono::duration_cast<milliseconds>(limit).count())}
      .into_error()
      .set_code(kGivenUpCode);
}

Error ObservedStorage::given_up(Ticks limit, Ticks base, bool write) {
  {
    std::lock_guard lock(mutex_);
    given_up_ = std::max(base, given_up_.value_or(Ticks::zero()));
  }
  (void)health_->record_bucket_outcome(index_, StorageErrorClass::Timeout, 0, write);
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
      call.fail_with(unavailable(scout_limit()));
      co_return;
    }
    place.held = &scouting_;
  }
  if (limited) {
    // Only these calls count towards silence: a file body or a long listing may rightly
    // go a while with nothing to show.
    const std::int64_t started = now();
    const Asked asked(*this, started);
    Ticks base = scout_limit();
    if (!was_silent) {
      std::lock_guard lock(mutex_);
      base = patience_locked();
    }
    const Ticks limit = base + std::chrono::seconds(op.body_bytes / std::max<std::size_t>(options_.slowest_body, 1));
    auto raced = co_await (call.run() || silence(started, limit));
    auto cs = co_await asio::this_coro::cancellation_state;
    const bool abandoned = cs.cancelled() != asio::cancellation_type::none;
    if (raced.index() == 1) {
      call.fail_with(given_up(limit, base, op.klass == OpClass::Write));
      co_return;
    }
    const Error* e = call.error(0);
    // Dropped by its caller (a probe's or a step's own deadline): the bucket said nothing.
    if (!abandoned && (!e || !e->is(ErrorKind::Cancelled))) report(e, started, op.klass == OpClass::Write);
    co_return;
  }
  co_await call.run();
  auto cs = co_await asio::this_coro::cancellation_state;
  const Error* e = call.error(0);
  const bool abandoned = cs.cancelled() != asio::cancellation_type::none || (e && e->is(ErrorKind::Cancelled));
  if (!abandoned) report(e, std::nullopt, op.klass == OpClass::Write);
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

std::chrono::milliseconds patience_of(const Storage& storage) {
  for (const Storage* s = &storage; s;) {
    if (const auto* observed = dynamic_cast<const ObservedStorage*>(s)) return observed->patience();
    const auto* forwarding = dynamic_cast<const ForwardingStorage*>(s);
    s = forwarding ? forwarding->inner().get() : nullptr;
  }
  return {};
}

std::chrono::steady_clock::duration bucket_call_limit(const Storage& storage,
                                                      std::chrono::steady_clock::duration least) {
  return std::max<std::chrono::steady_clock::duration>(least, patience_of(storage));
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
