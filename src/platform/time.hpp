// time.hpp: UTC instants, the proleptic Gregorian calendar without time-zone data,
// RFC 3339 and HTTP dates, and an injectable clock.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace marlith::platform {

// An instant as seconds and nanoseconds since 1970-01-01T00:00:00Z, leap seconds not
// counted. Spans every year from 0000 to 9999, which std::chrono's system clock does not.
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 to 999,999,999

  static UtcTime from_system(std::chrono::system_clock::time_point t);
  static UtcTime from_unix_millis(std::int64_t ms);
  // None when the instant lies outside the system clock's range.
  std::optional<std::chrono::system_clock::time_point> to_system() const;

  // Whole milliseconds, rounded towards the past.
  std::int64_t unix_millis() const;
  // Milliseconds and nanoseconds for unsigned fields: 0 before the epoch, the largest
  // value past its range.
  std::uint64_t unix_millis_or_zero() const;
  std::uint64_t unix_nanos_or_zero() const;

  auto operator<=>(const UtcTime&) const = default;
};

// ---- Calendar ----

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
  bool operator==(const CivilDate&) const = default;
};

struct CivilDateTime {
  CivilDate date;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanos = 0;
  bool operator==(const CivilDateTime&) const = default;
};

bool is_leap_year(std::int64_t year);
// 28 to 31; 0 for a month outside 1 to 12.
unsigned days_in_month(std::int64_t year, unsigned month);
// Days since 1970-01-01 of a valid date (negative before it).
std::int64_t days_from_civil(const CivilDate& date);
CivilDate civil_from_days(std::int64_t days);
// 0 for Sunday to 6 for Saturday.
unsigned weekday_from_days(std::int64_t days);

CivilDateTime to_civil(UtcTime t);
// None when a field is out of range (second 60 included).
std::optional<UtcTime> from_civil(const CivilDateTime& c);

// ---- RFC 3339 ----

// How many fractional digits a formatted time carries.
enum class Fraction : std::uint8_t {
  None,     // whole seconds, the fraction dropped: 2025-01-31T23:59:59Z
  Trimmed,  // nanoseconds without trailing zeros, nothing when zero: 2025-01-31T23:59:59.25Z
  Micros,   // exactly six digits: 2025-01-31T23:59:59.250000Z
};

// `t` in UTC as YYYY-MM-DDTHH:MM:SS[.fraction]Z; none outside the years 0000 to 9999.
std::optional<std::string> format_rfc3339(UtcTime t, Fraction fraction = Fraction::Trimmed);

// A parsed date-time: the instant and the offset it was written with.
struct OffsetDateTime {
  UtcTime instant;
  std::int32_t offset_minutes = 0;  // east of UTC; 0 for "Z" and "-00:00"
  bool operator==(const OffsetDateTime&) const = default;
};

// An RFC 3339 date-time: YYYY-MM-DD "T" HH:MM:SS, an optional fraction of one or more
// digits (beyond nine, truncated), then "Z" or ±HH:MM; "t" and "z" in either case.
// Second 60 (a leap second) reads as the first second of the next minute. Fails
// (InvalidInput) with a description of the first fault.
[[nodiscard]] Result<OffsetDateTime> parse_rfc3339(std::string_view text);
// An RFC 3339 full-date, YYYY-MM-DD.
[[nodiscard]] Result<CivilDate> parse_rfc3339_date(std::string_view text);

// ---- HTTP dates ----

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"; none outside the years 0000 to 9999.
std::optional<std::string> format_http_date(UtcTime t);
// Any of the three forms HTTP allows: IMF-fixdate, the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime's ("Sun Nov  6 08:49:37 1994").
// A two-digit year more than 50 years after `now`'s year is taken from the century
// before. The weekday must be a valid name but is not checked against the date.
// Fails (InvalidInput) for anything else.
[[nodiscard]] Result<UtcTime> parse_http_date(std::string_view text, UtcTime now);
// As above, against the real clock.
[[nodiscard]] Result<UtcTime> parse_http_date(std::string_view text);

// ---- Clocks ----

// Where code reads the time, so tests can hold it still or move it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now_system() const = 0;
  virtual std::chrono::steady_clock::time_point now_steady() const = 0;
  UtcTime now_utc() const { return UtcTime::from_system(now_system()); }
};

// The operating system's clocks.
const Clock& real_clock();

// A clock that moves only when told to; safe to read and move from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{});

  std::chrono::system_clock::time_point now_system() const override;
  std::chrono::steady_clock::time_point now_steady() const override;

  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall clock alone (a wall-clock jump, either way); the steady clock stays.
  void set_system(std::chrono::system_clock::time_point t);

 private:
  std::atomic<std::int64_t> system_ns_;
  std::atomic<std::int64_t> steady_ns_{0};
};

}  // namespace marlith::platform
