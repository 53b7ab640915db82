// bucket_health.hpp: the node's own table of how its buckets behave, fed by the
// outcome of every observed storage call, and the policy that picks the write
// and read buckets from it. The worker acts on its choice; the table never
// talks to storage.
//
// Policy: a bucket that fails `leave threshold` times in a row is left; writes go
// to the first healthy bucket in configured order; a more preferred bucket takes
// writes back only after it has been healthy without a break for the hold-down;
// a bucket that has just recovered is converging until the worker confirms it
// caught up, and meanwhile takes no writes and no region reads; with read
// affinity on, reads prefer the region bucket while it is healthy, caught up
// and not converging, and otherwise follow the writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "storage/error_class.hpp"

namespace marlith::storage {

enum class BucketHealthState : std::uint8_t { Unknown, Healthy, Unhealthy };

// The error of every operation that takes a bucket index.
struct BucketIndexOutOfRange {
  std::size_t index = 0;
  std::size_t count = 0;
  std::string message() const;  // "bucket index {} is outside configured bucket count {}"
  Error into_error() const;
  bool operator==(const BucketIndexOutOfRange&) const = default;
};

template <typename T>
using IndexResult = std::expected<T, BucketIndexOutOfRange>;

struct SelectionChange {
  bool write_moved = false;
  std::size_t old_write = 0;
  bool read_moved = false;
  std::size_t old_read = 0;
  std::vector<std::size_t> recovered;  // buckets that recovered with this outcome
  std::size_t write_index = 0;
  std::size_t read_index = 0;
};

struct HealthSnapshot {
  bool write_pending = false;  // selected write differs from the acknowledged one
  std::size_t acknowledged_write = 0;
  std::size_t selected_write = 0;
  bool read_pending = false;  // read affinity on and the target differs from the acknowledged read
  std::size_t acknowledged_read = 0;
  std::size_t read_target = 0;  // the selected write when read affinity is off
  std::vector<BucketHealthState> states;
  std::vector<std::size_t> recovered;  // ascending
  std::vector<std::uint64_t> alarms;   // since the previous snapshot
};

class BucketHealth {
 public:
  struct Entry {
    std::optional<std::chrono::steady_clock::time_point> healthy_since;
    std::uint32_t consecutive_failures = 0;
    // Puts only: a bucket that answers reads but fails every write serves no upload.
    std::uint32_t consecutive_write_failures = 0;
    BucketHealthState state = BucketHealthState::Unknown;
  };

  // Bucket 0 starts healthy, every other bucket unknown.
  // Times are read from the clock's steady side; it must outlive the table.
  BucketHealth(std::size_t buckets, std::chrono::nanoseconds hold_down, std::uint32_t leave_threshold,
               const platform::Clock& clock);

  std::size_t bucket_count() const;

  // Applies one call's outcome and re-runs the selection. Ok, 2xx/3xx answers:
  // success. Timeouts, connection failures, 408, 5xx, and 401/403 (a bucket
  // that keeps refusing our credentials serves nothing): failure. Anything else
  // leaves the state alone; the classes that say nothing about availability,
  // and answers other than 2xx, 3xx, 408 and 5xx, count an alarm. Writes also
  // count on their own: `leave threshold` failed writes in a row leave the bucket
  // whatever its reads answer, until a write succeeds again.
  IndexResult<void> record_bucket_outcome(std::size_t index, StorageErrorClass klass, std::uint16_t status = 0,
                                          bool write = false);

  // Re-runs the selection on time alone (a hold-down that has run out), keeps
  // writes off converging buckets, and resets the alarm counters.
  HealthSnapshot reevaluate_buckets();

  // Left for failing (unknown and converging buckets are not).
  IndexResult<bool> is_bucket_unhealthy(std::size_t index) const;
  // Its last `leave threshold` writes failed, with no write success since.
  IndexResult<bool> is_bucket_failing_writes(std::size_t index) const;
  // Not unhealthy and not converging (unknown counts as warm).
  IndexResult<bool> is_bucket_warm(std::size_t index) const;
  IndexResult<void> acknowledge_write_selection(std::size_t index);
  IndexResult<void> acknowledge_read_selection(std::size_t index);
  // A region bucket that is healthy, not converging and not the acknowledged
  // read: worth a caught-up check. Looks at neither hold-down nor caught-up.
  bool region_ready_for_reads() const;
  void set_region_caught_up(bool caught_up);
  // The region bucket while read affinity is on; none while it is off.
  std::optional<std::size_t> region_bucket() const;
  // Takes the bucket out of the recovered and converging sets.
  IndexResult<void> mark_bucket_caught_up(std::size_t index);
  // Turns read affinity on for the life of the table.
  IndexResult<void> enable_read_affinity(std::size_t region_bucket, std::size_t initial_read_bucket, bool caught_up);

 private:
  using time_point = std::chrono::steady_clock::time_point;
  // Under mutex_.
  SelectionChange select_buckets(time_point now, std::vector<std::size_t> recovered);
  void refresh_region_converging();
  bool held_down_healthy(std::size_t i, time_point now) const;
  IndexResult<void> check(std::size_t index) const;

  mutable std::mutex mutex_;
  const platform::Clock* clock_;
  std::vector<Entry> entries_;
  std::chrono::nanoseconds hold_down_;
  std::uint32_t leave_threshold_;
  std::optional<std::size_t> region_;
  std::size_t write_index_ = 0;
  std::size_t read_index_ = 0;
  bool region_caught_up_ = false;
  bool reads_follow_writes_ = false;
  bool region_converging_ = false;
  std::vector<std::uint64_t> alarms_;
  std::size_t acknowledged_write_ = 0;
  std::size_t acknowledged_read_ = 0;
  std::set<std::size_t> recovered_;
  std::set<std::size_t> converging_;
};

// Fails with "bucket health requires at least one bucket" for no buckets, then
// "bucket leave threshold must be greater than zero" for a threshold of 0.
[[nodiscard]] Result<std::shared_ptr<BucketHealth>> new_bucket_health(
    std::size_t buckets, std::chrono::nanoseconds hold_down, std::uint32_t leave_threshold,
    const platform::Clock& clock = platform::real_clock());

}  // namespace marlith::storage
