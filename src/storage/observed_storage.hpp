// observed_storage.hpp: a Storage wrapper that reports the outcome of every
// data operation of one bucket to the node's bucket-health table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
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
// caller's deadline, a dropped request) reports nothing: the wrapper never saw
// the bucket's answer. Answers exactly what `inner` answers, but for one case:
// a call that moves no file body, while the bucket answers nothing at all for
// `kSilenceLimit` (no call of it ends with an answer), is given up with a
// BucketUnavailable (a 503 with Retry-After to a client) and reported as a
// time-out, instead of waiting out the store client's own time-outs. Whether
// the bucket is in the selection, or has answered this node before, does not
// matter: a hang is seen by the first call that meets it, not only once the
// probes (with their own shorter limit) have left the bucket. While it is
// silent one call at a time (the scout) asks it, with the same limit, so that a
// bucket that answers again is seen to; the others are given up at once, so a
// request of several calls is not held for each one's limit. A small put is
// allowed its body's time at `kSlowestBody` on top. A listing, which may take
// many answers the wrapper does not see, is given up only when it starts while
// the bucket is already silent.
inline constexpr std::chrono::milliseconds kSilenceLimit{2000};
inline constexpr std::size_t kSlowestBody = 1024 * 1024;  // bytes a second

// The limits above and the clock silence is measured on; `serve` keeps the defaults.
struct ObservedOptions {
  const platform::Clock* clock = &platform::real_clock();
  std::chrono::milliseconds silence_limit = kSilenceLimit;
  std::size_t slowest_body = kSlowestBody;  // bytes a second; 0 counts as 1
};

class ObservedStorage final : public ForwardingStorage {
 public:
  ObservedStorage(StorageHandle inner, std::shared_ptr<BucketHealth> health, std::size_t index,
                  ObservedOptions options = {})
      : ForwardingStorage(std::move(inner)), health_(std::move(health)), index_(index), options_(options) {}

  asio::awaitable<std::vector<Result<Bytes>>> get_batch(std::vector<std::string> keys) override;
  asio::awaitable<std::vector<Result<bool>>> exists_batch(std::vector<std::string> keys) override;

 protected:
  asio::awaitable<void> around(const StorageOpInfo& op, PendingOp& call) override;

 private:
  // The outcome of one answer: null for a success.
  void report(const Error* failure);
  // The clock's steady time in its ticks.
  std::int64_t now() const;
  // Notes that a call goes out (the first since the last answer starts the silence).
  std::int64_t asking();
  // Asked, and no answer for the silence limit.
  bool silent() const;
  // Ends once the bucket has answered nothing for `limit` since `started`.
  asio::awaitable<void> silence(std::int64_t started, std::chrono::steady_clock::duration limit);
  Error unavailable(std::chrono::steady_clock::duration limit) const;
  // Reported as a time-out: the bucket was asked and said nothing.
  Error given_up(std::chrono::steady_clock::duration limit);

  // No answer yet, or no call out since the last one.
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

  std::shared_ptr<BucketHealth> health_;
  std::size_t index_;
  ObservedOptions options_;
  // When the bucket last answered a call, and when the first call since then
  // went out, in steady clock ticks.
  std::atomic<std::int64_t> last_answer_{kNever};
  std::atomic<std::int64_t> asked_{kNever};
  std::atomic<bool> scouting_{false};
};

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
