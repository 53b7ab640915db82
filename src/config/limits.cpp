// limits.cpp: range checks of numeric settings.
#include "config/limits.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace marlith::config {
namespace {

// Turns raw numeric settings into durations or byte counts, or refuses them with an InvalidInput
// error that states the bound. Each limit is tested before the cast or multiplication it protects.
// The functions share only constants, so they may be called in any order.
constexpr std::array<std::string_view, 5> kNonZeroSecs{"worker-interval-secs", "lease-ttl-secs", "quarantine-poll-secs",
                                                       "repl-sweep-interval-secs", "reconcile-interval-secs"};

}  // namespace

Result<std::chrono::seconds> setting_secs(std::string_view key, std::uint64_t secs) {
  // Zero is refused just for the keys in the table; under another key it passes through as zero
  // seconds.
  if (secs == 0 && std::find(kNonZeroSecs.begin(), kNonZeroSecs.end(), key) != kNonZeroSecs.end()) {
    return fail(ErrorKind::InvalidInput, "--{} must be at least 1 second", key);
  }
  if (secs > kMaxSettingSecs) {
    return fail(ErrorKind::InvalidInput, "--{} must be at most {} seconds, got {}", key, kMaxSettingSecs, secs);
  }
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

Result<std::chrono::seconds> retention_span(std::int64_t days) {
  // Division rounds down, 4294967295 / 86400 = 49710 days, so the product below stays within the
  // shared ceiling.
  constexpr std::int64_t kMaxDays = static_cast<std::int64_t>(kMaxSettingSecs / 86400);
  if (days < 1) return fail(ErrorKind::InvalidInput, "retention-days must be at least 1, got {}", days);
  if (days > kMaxDays) {
    return fail(ErrorKind::InvalidInput, "--counters-retention-days must be at most {}, got {}", kMaxDays, days);
  }
  return std::chrono::seconds(days * 86400);
}

Result<std::uint64_t> artifact_write_budget(std::uint64_t units) {
  // The largest count whose product still fits 64 bits: with units of 2^26 bytes that is 2^38 - 1,
  // or 274877906943.
  constexpr std::uint64_t kMaxUnits = std::numeric_limits<std::uint64_t>::max() / kArtifactWriteUnit;
  if (units > kMaxUnits) {
    return fail(ErrorKind::InvalidInput, "--max-concurrent-artifact-writes must be at most {}, got {}", kMaxUnits,
                units);
  }
  return units * kArtifactWriteUnit;
}

Result<void> check_intent_grace(std::uint64_t secs) {
  // The upper bound is the largest value a signed 64-bit count of seconds can hold.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (secs < 3 || secs > kMax)
    return fail(ErrorKind::InvalidInput, "--intent-grace-secs must be between 3 and {} seconds", kMax);
  return {};
}

Result<void> check_bucket_leave_failures(std::uint32_t leave_failures) {
  if (leave_failures == 0) return fail(ErrorKind::InvalidInput, "bucket leave threshold must be greater than zero");
  return {};
}

}  // namespace marlith::config
