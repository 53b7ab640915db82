// rfc3339.hpp: reading RFC 3339 date-time texts ("2025-01-31T23:59:59.5+01:00").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace marlith::platform {

// An instant with the offset it was written in.
struct OffsetDateTime {
  std::int64_t unix_seconds = 0;  // the instant, UTC
  std::uint32_t nanos = 0;        // fraction of the second, 0 to 999999999
  std::int32_t offset_seconds = 0;
  bool operator==(const OffsetDateTime&) const = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; 'T' may be 't' or a space and 'Z' may
// be 'z'. Calendar dates and clock ranges are checked; a leap second (:60) is read as
// the last nanosecond of its minute. None for any other text.
std::optional<OffsetDateTime> parse_rfc3339(std::string_view text);

}  // namespace marlith::platform
