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

std::int64_t steady_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

using Ticks = std::chrono::steady_clock::duration;

// Gives the scout's place back however its call ends (the frame may be dropped).
struct ScoutPlace {
  std::atomic<bool>* held = nullptr;
  ~ScoutPlace() {
    if (held) held->store(false);
  }
};

}  // namespace

template <typename T>
void ObservedStorage::report(const Result<T>& result) {
  if (result) {
    last_answer_.store(steady_ticks(), std::memory_order_relaxed);
    asked_.store(0, std::memory_order_relaxed);
    (void)health_->record_bucket_outcome(index_, StorageErrorClass::Ok);
    return;
  }
  auto c = classify_storage_error(result.error());
  if (c.klass != StorageErrorClass::Timeout && c.klass != StorageErrorClass::Connection) {
    last_answer_.store(steady_ticks(), std::memory_order_relaxed);
    asked_.store(0, std::memory_order_relaxed);
  }
  (void)health_->record_bucket_outcome(index_, c.klass, c.status);
}

std::int64_t ObservedStorage::asking() {
  const std::int64_t now = steady_ticks();
  std::int64_t none = 0;
  (void)asked_.compare_exchange_strong(none, now, std::memory_order_relaxed);
  return now;
}

bool ObservedStorage::silent() const {
  const std::int64_t asked = asked_.load(std::memory_order_relaxed);
  if (asked == 0 || last_answer_.load(std::memory_order_relaxed) >= asked) return false;
  return Ticks(steady_ticks() - asked) >= kSilenceLimit;
}

asio::awaitable<void> ObservedStorage::silence(std::int64_t started, Ticks limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Any answer of the bucket meanwhile (to another call) shows it alive: the window restarts.
    const std::int64_t since = std::max(started, last_answer_.load(std::memory_order_relaxed));
    const Ticks left = limit - Ticks(steady_ticks() - since);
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

template <typename T>
asio::awaitable<Result<T>> ObservedStorage::observe(asio::awaitable<Result<T>> call, Body body, std::size_t put_bytes) {
  const bool was_silent = silent();
  const bool limited = body == Body::Small || (body == Body::Listing && was_silent);
  ScoutPlace place;
  if (limited && was_silent) {
    // One call at a time asks a silent bucket (and sees it answer again); the others
    // are given up at once instead of each waiting out the limit.
    if (scouting_.exchange(true)) co_return fail(unavailable(kSilenceLimit));
    place.held = &scouting_;
  }
  if (limited) {
    // Only these calls count towards silence: a file body or a long listing may rightly
    // go a while with nothing to show.
    const std::int64_t started = asking();
    const Ticks limit = kSilenceLimit + std::chrono::seconds(put_bytes / kSlowestBody);
    auto raced = co_await (std::move(call) || silence(started, limit));
    auto cs = co_await asio::this_coro::cancellation_state;
    const bool abandoned = cs.cancelled() != asio::cancellation_type::none;
    if (raced.index() == 1) co_return fail(given_up(limit));
    Result<T> r = std::move(std::get<0>(raced));
    // Dropped by its caller (a probe's or a step's own deadline): the bucket said nothing.
    if (!abandoned && (r || !r.error().is(ErrorKind::Cancelled))) report(r);
    co_return r;
  }
  Result<T> r = co_await std::move(call);
  auto cs = co_await asio::this_coro::cancellation_state;
  const bool abandoned = cs.cancelled() != asio::cancellation_type::none || (!r && r.error().is(ErrorKind::Cancelled));
  if (!abandoned) report(r);
  co_return r;
}

template <typename T>
asio::awaitable<std::vector<Result<T>>> ObservedStorage::observe_batch(asio::awaitable<std::vector<Result<T>>> call) {
  std::vector<Result<T>> answers = co_await std::move(call);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return answers;
  for (const auto& a : answers)
    if (a || !a.error().is(ErrorKind::Cancelled)) report(a);
  co_return answers;
}

asio::awaitable<std::vector<Result<Bytes>>> ObservedStorage::get_batch(std::vector<std::string> keys) {
  // Silent: one read at a time, each given up on its own limit.
  if (silent()) co_return co_await get_each(*this, keys);
  co_return co_await observe_batch(get_many(inner_, std::move(keys)));
}

asio::awaitable<std::vector<Result<bool>>> ObservedStorage::exists_batch(std::vector<std::string> keys) {
  if (silent()) co_return co_await exists_each(*this, keys);
  co_return co_await observe_batch(exists_many(inner_, std::move(keys)));
}

IndexResult<StorageHandle> new_observed_storage(StorageHandle inner, std::size_t index,
                                                std::shared_ptr<BucketHealth> health) {
  const std::size_t count = health->bucket_count();
  if (index >= count) return std::unexpected(BucketIndexOutOfRange{index, count});
  return std::make_shared<ObservedStorage>(std::move(inner), std::move(health), index);
}

IndexResult<std::vector<StorageHandle>> wrap_observed_storage(std::vector<StorageHandle> storages,
                                                              std::shared_ptr<BucketHealth> health) {
  std::vector<StorageHandle> out;
  out.reserve(storages.size());
  for (std::size_t i = 0; i < storages.size(); ++i) {
    auto wrapped = new_observed_storage(std::move(storages[i]), i, health);
    if (!wrapped) return std::unexpected(wrapped.error());
    out.push_back(std::move(*wrapped));
  }
  return out;
}

asio::awaitable<Result<bool>> ObservedStorage::exists(std::string_view key) {
  auto call = inner_->exists(key);
  co_return co_await observe(std::move(call));
}

asio::awaitable<Result<std::optional<std::uint64_t>>> ObservedStorage::size(std::string_view key) {
  auto call = inner_->size(key);
  co_return co_await observe(std::move(call));
}

asio::awaitable<Result<RangedResponse>> ObservedStorage::get_ranged(std::string_view key,
                                                                    std::optional<std::string_view> range) {
  auto call = inner_->get_ranged(key, range);
  co_return co_await observe(std::move(call));
}

asio::awaitable<Result<void>> ObservedStorage::put_bytes(std::string_view key, Bytes bytes,
                                                         std::optional<std::string_view> content_type) {
  const std::size_t n = bytes.size();
  auto call = inner_->put_bytes(key, std::move(bytes), content_type);
  co_return co_await observe(std::move(call), Body::Small, n);
}

asio::awaitable<Result<bool>> ObservedStorage::put_if_absent(std::string_view key, Bytes bytes,
                                                             std::optional<std::string_view> content_type) {
  const std::size_t n = bytes.size();
  auto call = inner_->put_if_absent(key, std::move(bytes), content_type);
  co_return co_await observe(std::move(call), Body::Small, n);
}

asio::awaitable<Result<bool>> ObservedStorage::put_file_if_absent(std::string_view key, std::string_view spool_path,
                                                                  std::optional<std::string_view> content_type) {
  auto call = inner_->put_file_if_absent(key, spool_path, content_type);
  co_return co_await observe(std::move(call), Body::File);
}

asio::awaitable<Result<std::optional<std::string>>> ObservedStorage::put_file_if_absent_md5(
    std::string_view key, std::string_view spool_path, std::optional<std::string_view> content_type) {
  auto call = inner_->put_file_if_absent_md5(key, spool_path, content_type);
  co_return co_await observe(std::move(call), Body::File);
}

asio::awaitable<Result<bool>> ObservedStorage::put_growing_file_if_absent(
    std::string_view key, std::shared_ptr<GrowingFile> file, std::optional<std::string_view> content_type) {
  auto call = storage::put_growing_file_if_absent(*inner_, key, std::move(file), content_type);
  co_return co_await observe(std::move(call), Body::File);
}

asio::awaitable<Result<Bytes>> ObservedStorage::get(std::string_view key) {
  auto call = inner_->get(key);
  co_return co_await observe(std::move(call));
}

asio::awaitable<Result<std::vector<ListEntry>>> ObservedStorage::list(std::string_view prefix) {
  auto call = inner_->list(prefix);
  co_return co_await observe(std::move(call));
}

asio::awaitable<Result<std::vector<KeyEntry>>> ObservedStorage::list_all(std::string_view prefix) {
  auto call = inner_->list_all(prefix);
  co_return co_await observe(std::move(call), Body::Listing);
}

asio::awaitable<Result<std::vector<KeyEntry>>> ObservedStorage::list_page(std::string_view prefix,
                                                                          std::optional<std::string_view> start_after,
                                                                          std::size_t limit) {
  auto call = inner_->list_page(prefix, start_after, limit);
  co_return co_await observe(std::move(call));
}

asio::awaitable<Result<void>> ObservedStorage::delete_keys(std::span<const std::string> keys) {
  auto call = inner_->delete_keys(keys);
  co_return co_await observe(std::move(call));
}

asio::awaitable<Result<std::optional<std::pair<Bytes, ETag>>>> ObservedStorage::get_with_etag(std::string_view key) {
  auto call = inner_->get_with_etag(key);
  co_return co_await observe(std::move(call));
}

asio::awaitable<Result<std::optional<ETag>>> ObservedStorage::head_etag(std::string_view key) {
  auto call = inner_->head_etag(key);
  co_return co_await observe(std::move(call));
}

asio::awaitable<Result<std::optional<ETag>>> ObservedStorage::put_if_none_match(std::string_view key, Bytes bytes) {
  const std::size_t n = bytes.size();
  auto call = inner_->put_if_none_match(key, std::move(bytes));
  co_return co_await observe(std::move(call), Body::Small, n);
}

asio::awaitable<Result<std::optional<ETag>>> ObservedStorage::put_if_match(std::string_view key,
                                                                           std::string_view expected_etag,
                                                                           Bytes bytes) {
  const std::size_t n = bytes.size();
  auto call = inner_->put_if_match(key, expected_etag, std::move(bytes));
  co_return co_await observe(std::move(call), Body::Small, n);
}

}  // namespace marlith::storage
