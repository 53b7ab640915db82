// bucket_health.cpp: the health table's transitions and the selection policy.
#include "storage/bucket_health.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace marlith::storage {
namespace {

using State = BucketHealthState;
using C = StorageErrorClass;

// Tracks each bucket's health from call outcomes and derives the write and read buckets from it.
// record_bucket_outcome maps a result to an effect, updates the bucket's entry and runs
// select_buckets; reevaluate_buckets runs the same selection on the clock alone, steers writes off
// converging buckets and returns a snapshot. The caller carries out a pending move and confirms it
// through the acknowledge methods. A recovered bucket stays converging until
// mark_bucket_caught_up. Public methods take the mutex, and the private helpers count on it being
// held.
enum class Effect : std::uint8_t { Success, Failure, None };

Effect effect_of(C klass, std::uint16_t status) {
  switch (klass) {
    case C::Ok: return Effect::Success;
    case C::Timeout:
    case C::Connection: return Effect::Failure;
    case C::HttpStatus:
      if (status == 408 || (status >= 500 && status <= 599)) return Effect::Failure;
      if (status >= 200 && status <= 399) return Effect::Success;
      if (status == 401 || status == 403) return Effect::Failure;
      // Answers such as 404 prove neither health nor failure, so the failure count and the
      // hold-down stay as they are; counts_alarm still counts them.
      return Effect::None;
    default: return Effect::None;
  }
}

bool counts_alarm(C klass, std::uint16_t status) {
  switch (klass) {
    case C::Ok:
    case C::Timeout:
    case C::Connection: return false;
    // Alarms are independent of the effect: 401 and 403 are both failures and alarms, while 408
    // and 5xx are failures only.
    case C::HttpStatus: return !(status >= 200 && status <= 399) && !(status >= 500 && status <= 599) && status != 408;
    default: return true;
  }
}

template <typename T>
void saturating_increment(T& v) {
  // Stops at the maximum, since a wrap to 0 would make a long run of failures or alarms look like
  // none.
  if (v != std::numeric_limits<T>::max()) ++v;
}

}  // namespace

std::string BucketIndexOutOfRange::message() const {
  return fmt::format("bucket index {} is outside configured bucket count {}", index, count);
}

Error BucketIndexOutOfRange::into_error() const { return Error(message(), ErrorKind::InvalidInput); }

Result<std::shared_ptr<BucketHealth>> new_bucket_health(std::size_t buckets, std::chrono::nanoseconds hold_down,
                                                        std::uint32_t leave_threshold, const platform::Clock& clock) {
  if (buckets == 0) return fail("bucket health requires at least one bucket");
  if (leave_threshold == 0) return fail("bucket leave threshold must be greater than zero");
  return std::make_shared<BucketHealth>(buckets, hold_down, leave_threshold, clock);
}

BucketHealth::BucketHealth(std::size_t buckets, std::chrono::nanoseconds hold_down, std::uint32_t leave_threshold,
                           const platform::Clock& clock)
    : clock_(&clock), entries_(buckets), hold_down_(hold_down), leave_threshold_(leave_threshold), alarms_(buckets, 0) {
  // Writes start on bucket 0, so it is healthy before any call was seen. Its healthy_since stays
  // unset, so its hold-down begins only with its first success.
  if (!entries_.empty()) entries_[0].state = State::Healthy;
}

std::size_t BucketHealth::bucket_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

IndexResult<void> BucketHealth::check(std::size_t index) const {
  if (index >= entries_.size()) return std::unexpected(BucketIndexOutOfRange{index, entries_.size()});
  return {};
}

// Caches a flag that select_buckets reads, so it must run before each selection; a change to
// converging_ takes effect there only after the next refresh.
void BucketHealth::refresh_region_converging() { region_converging_ = region_ && converging_.contains(*region_); }

bool BucketHealth::held_down_healthy(std::size_t i, time_point now) const {
  const Entry& e = entries_[i];
  if (e.state != State::Healthy || !e.healthy_since) return false;
  // A clock reading not later than the start counts as zero elapsed time instead of a negative
  // one.
  auto elapsed = now > *e.healthy_since ? now - *e.healthy_since : std::chrono::steady_clock::duration::zero();
  return elapsed >= hold_down_;
}

IndexResult<void> BucketHealth::record_bucket_outcome(std::size_t index, StorageErrorClass klass, std::uint16_t status,
                                                      bool write) {
  std::lock_guard lock(mutex_);
  refresh_region_converging();
  if (auto ok = check(index); !ok) return ok;
  const time_point now = clock_->now_steady();
  Entry& e = entries_[index];
  std::vector<std::size_t> recovered;
  switch (effect_of(klass, status)) {
    case Effect::Success: {
      e.consecutive_failures = 0;
      if (write) e.consecutive_write_failures = 0;
      // A read answered says nothing of writes that keep failing.
      if (e.consecutive_write_failures >= leave_threshold_) break;
      const State old = e.state;
      e.state = State::Healthy;
      if (!e.healthy_since) e.healthy_since = now;
      if (old != State::Healthy) recovered.push_back(index);
      break;
    }
    case Effect::Failure:
      saturating_increment(e.consecutive_failures);
      if (write) {
        saturating_increment(e.consecutive_write_failures);
        if (e.consecutive_write_failures >= leave_threshold_) e.state = State::Unhealthy;
      }
      // Even below the threshold the hold-down starts again at the next success.
      e.healthy_since.reset();
      if (e.consecutive_failures >= leave_threshold_) e.state = State::Unhealthy;
      break;
    case Effect::None: break;
  }
  SelectionChange change = select_buckets(now, std::move(recovered));
  for (std::size_t i : change.recovered) {
    recovered_.insert(i);
    converging_.insert(i);
  }
  if (counts_alarm(klass, status)) saturating_increment(alarms_[index]);
  return {};
}

SelectionChange BucketHealth::select_buckets(time_point now, std::vector<std::size_t> recovered) {
  const std::size_t w = write_index_;
  const std::size_t r = read_index_;
  std::size_t W = w;
  // Leaving a failing bucket waits for no hold-down: the first healthy one takes over, and if none
  // is healthy the writes stay put.
  if (entries_[w].state == State::Unhealthy) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].state == State::Healthy) {
        W = i;
        break;
      }
    }
  } else if (w > 0) {
    // Say writes are on bucket 2 with a hold-down of 30 s. If bucket 0 has been healthy for 10 s
    // and bucket 1 for 40 s, writes move to 1, and on to 0 once its own 30 s are up.
    for (std::size_t i = 0; i < w; ++i) {
      if (held_down_healthy(i, now)) {
        W = i;
        break;
      }
    }
  }
  write_index_ = W;

  if (!region_) {
    read_index_ = W;
  } else {
    const std::size_t g = *region_;
    if (r == g) {
      // reads_follow_writes_ says that reads sit on the region bucket only because the writes do.
      // When the writes leave, the reads go along, and they return on their own only after the
      // hold-down and a new caught-up signal.
      if (reads_follow_writes_ && W != g) {
        read_index_ = W;
        reads_follow_writes_ = false;
        region_caught_up_ = false;
      } else if (entries_[g].state == State::Unhealthy || region_converging_) {
        read_index_ = W;
        // W can itself be g, for instance when writes are on g and no other bucket is healthy.
        // Reads then stay there, but as followers of the writes.
        reads_follow_writes_ = W == g;
        region_caught_up_ = false;
      }
    } else if (held_down_healthy(g, now) && region_caught_up_) {
      read_index_ = g;
      reads_follow_writes_ = false;
    } else {
      read_index_ = W;
      if (W == g) reads_follow_writes_ = true;
    }
  }

  SelectionChange change;
  change.write_moved = W != w;
  change.old_write = w;
  change.read_moved = read_index_ != r;
  change.old_read = r;
  change.recovered = std::move(recovered);
  change.write_index = W;
  change.read_index = read_index_;
  return change;
}

HealthSnapshot BucketHealth::reevaluate_buckets() {
  std::lock_guard lock(mutex_);
  refresh_region_converging();
  select_buckets(clock_->now_steady(), {});
  // Takes the first healthy bucket that is not converging. If there is none, it falls back to the
  // acknowledged bucket, so no write move is pending.
  if (converging_.contains(write_index_)) {
    std::size_t target = acknowledged_write_;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].state == State::Healthy && !converging_.contains(i)) {
        target = i;
        break;
      }
    }
    write_index_ = target;
  }
  std::size_t read_target = write_index_;
  // A converging read choice is reported as the write target instead; read_index_ itself is left
  // unchanged.
  if (region_ && !converging_.contains(read_index_)) read_target = read_index_;

  HealthSnapshot snap;
  snap.write_pending = write_index_ != acknowledged_write_;
  snap.acknowledged_write = acknowledged_write_;
  snap.selected_write = write_index_;
  snap.read_pending = region_.has_value() && read_target != acknowledged_read_;
  snap.acknowledged_read = acknowledged_read_;
  snap.read_target = read_target;
  for (const auto& e : entries_) snap.states.push_back(e.state);
  // recovered_ is copied but not cleared, so a bucket appears in each snapshot until it is marked
  // caught up, unlike the alarms, which restart from 0.
  snap.recovered.assign(recovered_.begin(), recovered_.end());
  snap.alarms = alarms_;
  std::fill(alarms_.begin(), alarms_.end(), 0);
  return snap;
}

IndexResult<bool> BucketHealth::is_bucket_unhealthy(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (auto ok = check(index); !ok) return std::unexpected(ok.error());
  return entries_[index].state == State::Unhealthy;
}

IndexResult<bool> BucketHealth::is_bucket_failing_writes(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (auto ok = check(index); !ok) return std::unexpected(ok.error());
  return entries_[index].consecutive_write_failures >= leave_threshold_;
}

IndexResult<bool> BucketHealth::is_bucket_warm(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (auto ok = check(index); !ok) return std::unexpected(ok.error());
  return entries_[index].state != State::Unhealthy && !converging_.contains(index);
}

IndexResult<void> BucketHealth::acknowledge_write_selection(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (auto ok = check(index); !ok) return ok;
  acknowledged_write_ = index;
  return {};
}

IndexResult<void> BucketHealth::acknowledge_read_selection(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (auto ok = check(index); !ok) return ok;
  acknowledged_read_ = index;
  return {};
}

bool BucketHealth::region_ready_for_reads() const {
  std::lock_guard lock(mutex_);
  if (!region_) return false;
  const std::size_t g = *region_;
  return g != acknowledged_read_ && entries_[g].state == State::Healthy && !converging_.contains(g);
}

std::optional<std::size_t> BucketHealth::region_bucket() const {
  std::lock_guard lock(mutex_);
  return region_;
}

void BucketHealth::set_region_caught_up(bool caught_up) {
  std::lock_guard lock(mutex_);
  region_caught_up_ = caught_up;
}

IndexResult<void> BucketHealth::mark_bucket_caught_up(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (auto ok = check(index); !ok) return ok;
  recovered_.erase(index);
  converging_.erase(index);
  return {};
}

IndexResult<void> BucketHealth::enable_read_affinity(std::size_t region_bucket, std::size_t initial_read_bucket,
                                                     bool caught_up) {
  std::lock_guard lock(mutex_);
  // Both indexes are checked before any field changes, so an error leaves the table as it was.
  if (auto ok = check(region_bucket); !ok) return ok;
  if (auto ok = check(initial_read_bucket); !ok) return ok;
  region_ = region_bucket;
  read_index_ = initial_read_bucket;
  acknowledged_read_ = initial_read_bucket;
  // Reads that start on a region bucket not yet caught up are treated as followers, so they leave
  // it when writes are elsewhere.
  reads_follow_writes_ = initial_read_bucket == region_bucket && !caught_up;
  return {};
}

}  // namespace marlith::storage
