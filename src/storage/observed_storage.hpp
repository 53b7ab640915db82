// observed_storage.hpp: a Storage wrapper that reports the outcome of every
// data operation of one bucket to the node's bucket-health table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/time.hpp"
#include "storage/bucket_health.hpp"
#include "storage/forwarding_storage.hpp"
#include "storage/storage.hpp"

namespace marlith::storage {

// A success of any value (false, none, empty, any HTTP answer) reports Ok; a
// failure reports what classify_storage_error makes of it, each answer of a
// batch read as its single read would. presign, the copy
// operations and checksum confirmation are forwarded unreported, so their
// failures never move a bucket's health. A call abandoned before it ended (its
// caller's deadline, a dropped request) reports nothing and proves nothing: the
// wrapper never saw the bucket's answer. Answers exactly what `inner` answers,
// but for one case: a call that moves no file body, while the bucket answers
// nothing at all for its patience (no call of it ends with an answer), is given
// up with a BucketUnavailable (a 503 with Retry-After to a client) and reported
// as a time-out, instead of waiting out the store client's own time-outs.
//
// The patience follows what the bucket has shown: `answer_multiple` times its
// recent answer time (which rises with a slow answer at once and falls back
// slowly), never below `silence_limit` nor above `longest_wait`; before its
// first answer, `first_wait`, twice a start-up call's 5 s, so that a store which
// answers each call in 5 s is seen to answer at all. So a store that is steadily
// slow is waited for, and one that says nothing is given up within a few of its
// own answer times. Whether the bucket is in the selection does not matter: a
// hang is seen by the first call that meets it. While it is silent one call at a
// time (the scout) asks it, as patient as any call, so that a bucket that
// answers again is seen to; the others are given up at once, so a request of
// several calls is not held for each one's limit. A small put is allowed its
// body's time at `kSlowestBody` on top. A listing, which may take many answers
// the wrapper does not see, is given up only when it starts while the bucket is
// already silent.
inline constexpr std::chrono::milliseconds kSilenceLimit{2000};
inline constexpr std::chrono::milliseconds kFirstAnswerWait{10000};
inline constexpr std::chrono::milliseconds kLongestWait{30000};
inline constexpr unsigned kAnswerMultiple = 4;
inline constexpr std::size_t kSlowestBody = 1024 * 1024;  // bytes a second

// The limits above and the clock silence is measured on; `serve` keeps the defaults.
struct ObservedOptions {
  const platform::Clock* clock = &platform::real_clock();
  std::chrono::milliseconds silence_limit = kSilenceLimit;  // the least patience
  std::chrono::milliseconds first_wait = kFirstAnswerWait;
  std::chrono::milliseconds longest_wait = kLongestWait;
  unsigned answer_multiple = kAnswerMultiple;
  std::size_t slowest_body = kSlowestBody;  // bytes a second; 0 counts as 1
};

// The patience a bucket has earned: `recent` is its recent answer time, none
// before its first answer.
std::chrono::milliseconds patience_for(std::optional<std::chrono::steady_clock::duration> recent,
                                       const ObservedOptions& options);

// The recent answer time after one more answer that took `took`: a slower answer
// counts at once, a quicker one an eighth of the way.
std::chrono::steady_clock::duration next_answer_time(std::optional<std::chrono::steady_clock::duration> recent,
                                                     std::chrono::steady_clock::duration took);

// The error is a call given up for the bucket's silence.
bool is_given_up_for_silence(const Error& error);

class ObservedStorage final : public ForwardingStorage {
 public:
  ObservedStorage(StorageHandle inner, std::shared_ptr<BucketHealth> health, std::size_t index,
                  ObservedOptions options = {})
      : ForwardingStorage(std::move(inner)), health_(std::move(health)), index_(index), options_(options) {}

  asio::awaitable<std::vector<Result<Bytes>>> get_batch(std::vector<std::string> keys) override;
  asio::awaitable<std::vector<Result<bool>>> exists_batch(std::vector<std::string> keys) override;
  // How long a small call may now go unanswered before it is given up: callers
  // with a deadline of their own wait at least this long, to see that answer.
  std::chrono::milliseconds patience() const;

 protected:
  asio::awaitable<void> around(const StorageOpInfo& op, PendingOp& call) override;

 private:
  using Ticks = std::chrono::steady_clock::duration;
  struct Asked;

  // The outcome of one answer: null for a success. `asked` is when the call went
  // out, when its answer time counts towards the patience; `write`: a put.
  void report(const Error* failure, std::optional<std::int64_t> asked = std::nullopt, bool write = false);
  // The clock's steady time in its ticks.
  std::int64_t now() const;
  // Given up for silence since the last answer, or a call out for the patience with no answer since.
  bool silent() const;
  Ticks patience_locked() const;
  // The patience, read under the lock.
  Ticks scout_limit() const;
  // Ends once the bucket has answered nothing for `limit` since `started`.
  asio::awaitable<void> silence(std::int64_t started, Ticks limit);
  Error unavailable(Ticks limit) const;
  // Reported as a time-out: the bucket was asked and said nothing.
  Error given_up(Ticks limit, Ticks base, bool write);

  std::shared_ptr<BucketHealth> health_;
  std::size_t index_;
  ObservedOptions options_;

  mutable std::mutex mutex_;
  // When the bucket last answered a call, in steady clock ticks.
  std::optional<std::int64_t> last_answer_;
  std::optional<Ticks> recent_;  // its recent answer time
  // A call was given up for silence since the last answer, with this limit (before any body time).
  std::optional<Ticks> given_up_;
  // When each small call still waiting for its answer went out.
  std::multiset<std::int64_t> out_;
  std::atomic<bool> scouting_{false};
};

// The patience of the ObservedStorage `storage` is or wraps; zero when none watches it.
std::chrono::milliseconds patience_of(const Storage& storage);

// The limit of one start-up, topology or probe call on `storage`: `least`, or the
// patience its bucket has earned when that is longer, so a slow store is not taken
// for a dead one by a call less patient than the bucket's own.
std::chrono::steady_clock::duration bucket_call_limit(const Storage& storage,
                                                      std::chrono::steady_clock::duration least);

// Fails with BucketIndexOutOfRange when `index` is not below the table's bucket
// count (both handles are then released).
[[nodiscard]] IndexResult<StorageHandle> new_observed_storage(StorageHandle inner, std::size_t index,
                                                              std::shared_ptr<BucketHealth> health,
                                                              ObservedOptions options = {});

// One ObservedStorage per storage, the i-th reporting as bucket i.
[[nodiscard]] IndexResult<std::vector<StorageHandle>> wrap_observed_storage(std::vector<StorageHandle> storages,
                                                                            std::shared_ptr<BucketHealth> health,
                                                                            ObservedOptions options = {});

}  // namespace marlith::storage
