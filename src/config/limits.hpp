// limits.hpp: bounds on numeric settings (from the file or the command line)
// before they become clock durations or byte counts, so no conversion can
// overflow and no interval is a busy loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/error.hpp"

namespace marlith::config {

// The longest duration any setting may ask for: about 136 years. Its
// nanoseconds, added to any clock reading of this era, stay inside int64.
inline constexpr std::uint64_t kMaxSettingSecs = 4294967295;

// One upload slot of `max-concurrent-artifact-writes`.
inline constexpr std::uint64_t kArtifactWriteUnit = 64ull << 20;

// A number of seconds given under `key` (kebab case). Refuses zero for the
// periodic and lease settings, whose zero would spin a loop or write a lease
// that is already expired, and anything above kMaxSettingSecs.
[[nodiscard]] Result<std::chrono::seconds> setting_secs(std::string_view key, std::uint64_t secs);

// `counters-retention-days` as a span: at least 1 day, at most kMaxSettingSecs.
[[nodiscard]] Result<std::chrono::seconds> retention_span(std::int64_t days);

// `max-concurrent-artifact-writes` in bytes; 0 stays 0 (unbounded).
[[nodiscard]] Result<std::uint64_t> artifact_write_budget(std::uint64_t units);

// "--intent-grace-secs must be between 3 and 9223372036854775807 seconds" outside that range.
[[nodiscard]] Result<void> check_intent_grace(std::uint64_t intent_grace_secs);

// "bucket leave threshold must be greater than zero" for 0, whatever the number of
// buckets (one bucket has no health table to refuse it later).
[[nodiscard]] Result<void> check_bucket_leave_failures(std::uint32_t leave_failures);

}  // namespace marlith::config
