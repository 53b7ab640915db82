#include "platform/time.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace marlith::platform {
namespace {

using namespace std::chrono_literals;

TEST(TimeCalendar, KnownDates) {
  struct Case {
    CivilDate date;
    std::int64_t days;
    unsigned weekday;
  };
  // Days count from 1970-01-01 and weekdays from Sunday as 0. Rows before 1970 catch arithmetic
  // that rounds toward zero: for day -719162, adding 4 gives -719158, whose C++ remainder by 7 is
  // -6, while the weekday wanted is 1. Year 0 exists and is a leap year, so 0000-01-01 and
  // 0000-03-01 lie 31 + 29 = 60 days apart.
  const Case cases[] = {
      {{1970, 1, 1}, 0, 4},      {{1969, 12, 31}, -1, 3},      {{1969, 12, 28}, -4, 0},   {{2000, 1, 1}, 10957, 6},
      {{2000, 2, 29}, 11016, 2}, {{2000, 3, 1}, 11017, 3},     {{2024, 2, 29}, 19782, 4}, {{2038, 1, 19}, 24855, 2},
      {{2038, 1, 20}, 24856, 3}, {{9999, 12, 31}, 2932896, 5}, {{1, 1, 1}, -719162, 1},   {{0, 1, 1}, -719528, 6},
      {{0, 3, 1}, -719468, 3},   {{1600, 3, 1}, -135080, 3},   {{1900, 3, 1}, -25508, 4},
  };
  // Both directions are checked on the same row, so two conversions that share one mistake and
  // merely undo each other still fail against the written number.
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.date), c.days) << c.date.year << "-" << c.date.month << "-" << c.date.day;
    EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
    EXPECT_EQ(weekday_from_days(c.days), c.weekday) << c.days;
  }
}

TEST(TimeCalendar, LeapYears) {
  // Century years are leap years when 400 divides them, and the same rule runs on through zero
  // into negative years: -400 is a leap year, -100 is not.
  const std::pair<std::int64_t, bool> cases[] = {{1900, false}, {2000, true}, {2023, false}, {2024, true},
                                                 {2100, false}, {2400, true}, {0, true},     {-4, true},
                                                 {-100, false}, {-400, true}};
  for (auto [year, leap] : cases) {
    EXPECT_EQ(is_leap_year(year), leap) << year;
    EXPECT_EQ(days_in_month(year, 2), leap ? 29u : 28u) << year;
  }
  // A month outside 1 to 12 has zero days instead of an error, so comparing a day with this length
  // rejects day 1 and up.
  EXPECT_EQ(days_in_month(2025, 0), 0u);
  EXPECT_EQ(days_in_month(2025, 13), 0u);
}

// Walks every day of the years 0000 to 9999 against a calendar that counts one day at a time.
TEST(TimeCalendar, EveryDayFromYear0To9999) {
  // The date, the day count and the weekday start from the functions under test and then advance
  // by themselves, so an error in any later conversion shows as a difference from the running
  // values.
  CivilDate d{0, 1, 1};
  std::int64_t days = days_from_civil(d);
  unsigned weekday = weekday_from_days(days);
  while (d.year <= 9999) {
    // ASSERT stops at the first wrong day; with EXPECT one mistake could print a failure for each
    // of the 3,652,425 days walked.
    ASSERT_EQ(civil_from_days(days), d) << days;
    ASSERT_EQ(days_from_civil(d), days);
    ASSERT_EQ(weekday_from_days(days), weekday) << days;
    ++days;
    weekday = (weekday + 1) % 7;
    // The carry relies on days_in_month, so a wrong month length there would upset the reference
    // calendar too.
    if (++d.day > days_in_month(d.year, d.month)) {
      d.day = 1;
      if (++d.month > 12) {
        d.month = 1;
        ++d.year;
      }
    }
  }
  // The loop ends one day past 9999-12-31, at day 2932897. The count must carry on into the
  // five-digit year, although the text formats stop before it.
  EXPECT_EQ(days, days_from_civil({10000, 1, 1}));
}

TEST(TimeCalendar, FromCivilRefusesOutOfRangeFields) {
  // Fields left out of a row are zero, so a row is wrong in just one place. February 29 is refused
  // for 2023 because the day limit depends on the year. Second 60 is refused here, although the
  // RFC 3339 and HTTP date parsers accept it as a leap second.
  const CivilDateTime bad[] = {
      {{2025, 13, 1}},       {{2025, 0, 1}},           {{2023, 2, 29}},
      {{2025, 4, 31}},       {{2025, 1, 0}},           {{2025, 1, 1}, 24},
      {{2025, 1, 1}, 0, 60}, {{2025, 1, 1}, 0, 0, 60}, {{2025, 1, 1}, 0, 0, 0, 1'000'000'000},
  };
  for (const auto& c : bad) EXPECT_FALSE(from_civil(c)) << c.date.month << "/" << c.date.day << " " << c.hour;
  // Day 19782 times 86400 is 1709164800, and 12:30:15 adds 45015 seconds.
  EXPECT_EQ(from_civil({{2024, 2, 29}, 12, 30, 15, 7}), (UtcTime{1709209815, 7}));
  EXPECT_EQ(to_civil(UtcTime{1709209815, 7}), (CivilDateTime{{2024, 2, 29}, 12, 30, 15, 7}));
  // Going back from a negative instant has to round the day down: second -1 is day -1 plus 86399
  // seconds, which is 23:59:59, and the 5 nanoseconds still count forward from there.
  EXPECT_EQ(to_civil(UtcTime{-1, 5}), (CivilDateTime{{1969, 12, 31}, 23, 59, 59, 5}));
}

TEST(TimeRfc3339, Formats) {
  struct Case {
    UtcTime t;
    std::string_view none, trimmed, micros;  // empty: cannot be written
  };
  // Shorter fractions are cut, not rounded: one nanosecond prints as .000000 and 999,999,999 as
  // .999999. Rounding up would push the last instant of 9999 into a year that four digits can't
  // hold. The final two rows lie one second outside the years 0000 to 9999 and must be refused in
  // all three forms.
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000Z"},
      {{1, 500'000'000}, "1970-01-01T00:00:01Z", "1970-01-01T00:00:01.5Z", "1970-01-01T00:00:01.500000Z"},
      {{1738367999, 123'456'789},
       "2025-01-31T23:59:59Z",
       "2025-01-31T23:59:59.123456789Z",
       "2025-01-31T23:59:59.123456Z"},
      {{1740830407, 250'000'000}, "2025-03-01T12:00:07Z", "2025-03-01T12:00:07.25Z", "2025-03-01T12:00:07.250000Z"},
      {{1740830407, 1}, "2025-03-01T12:00:07Z", "2025-03-01T12:00:07.000000001Z", "2025-03-01T12:00:07.000000Z"},
      {{-1, 999'999'999}, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999Z"},
      {{2147483647, 0}, "2038-01-19T03:14:07Z", "2038-01-19T03:14:07Z", "2038-01-19T03:14:07.000000Z"},
      {{2147483648, 0}, "2038-01-19T03:14:08Z", "2038-01-19T03:14:08Z", "2038-01-19T03:14:08.000000Z"},
      {{1709164800, 0}, "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000000Z"},
      {{253402300799, 999'999'999},
       "9999-12-31T23:59:59Z",
       "9999-12-31T23:59:59.999999999Z",
       "9999-12-31T23:59:59.999999Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000000Z"},
      {{253402300800, 0}, "", "", ""},
      {{-62167219201, 0}, "", "", ""},
  };
  for (const auto& c : cases) {
    const std::pair<Fraction, std::string_view> forms[] = {
        {Fraction::None, c.none}, {Fraction::Trimmed, c.trimmed}, {Fraction::Micros, c.micros}};
    for (auto [fraction, expected] : forms) {
      auto text = format_rfc3339(c.t, fraction);
      if (expected.empty()) {
        EXPECT_FALSE(text) << c.t.seconds;
      } else {
        ASSERT_TRUE(text) << c.t.seconds;
        EXPECT_EQ(*text, expected);
      }
    }
  }
}

TEST(TimeRfc3339, Parses) {
  struct Case {
    std::string_view text;
    UtcTime instant;
    std::int32_t offset;
  };
  const Case cases[] = {
      {"2025-01-31T23:59:59Z", {1738367999, 0}, 0},
      {"2025-01-31t23:59:59z", {1738367999, 0}, 0},
      {"2025-01-31 23:59:59Z", {1738367999, 0}, 0},  // the space RFC 3339 allows for "T"
      {"1970-01-01T00:00:01.5Z", {1, 500'000'000}, 0},
      {"1970-01-01T00:00:00.123456789123Z", {0, 123'456'789}, 0},
      {"2025-02-01T00:59:59+01:00", {1738367999, 0}, 60},
      {"2025-01-31T18:29:59.25-05:30", {1738367999, 250'000'000}, -330},
      {"2025-01-31T23:59:59-00:00", {1738367999, 0}, 0},
      {"2016-12-31T23:59:60Z", {1483228800, 0}, 0},
      {"2024-02-29T00:00:00Z", {1709164800, 0}, 0},
      {"1969-12-31T23:59:59.999Z", {-1, 999'000'000}, 0},
      {"2038-01-19T03:14:08Z", {2147483648, 0}, 0},
      {"0000-01-01T00:00:00Z", {-62167219200, 0}, 0},
      {"9999-12-31T23:59:59.999999999Z", {253402300799, 999'999'999}, 0},
      {"9999-12-31T23:59:59-23:59", {253402300799 + 23 * 3600 + 59 * 60, 0}, -(23 * 60 + 59)},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(r->instant, c.instant) << c.text;
    EXPECT_EQ(r->offset_minutes, c.offset) << c.text;
  }
}

TEST(TimeRfc3339, Refuses) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "expected a four-digit year"},
      {"25-01-31T00:00:00Z", "expected a four-digit year"},
      {"2025/01/31T00:00:00Z", "expected '-' after the year"},
      {"2025-01/31T00:00:00Z", "expected '-' after the month"},
      {"2025-1-31T00:00:00Z", "expected a two-digit month"},
      {"2025-01-1T00:00:00Z", "expected a two-digit day"},
      {"2025-13-01T00:00:00Z", "month 13 is out of range"},
      {"2025-00-01T00:00:00Z", "month 00 is out of range"},
      {"2023-02-29T00:00:00Z", "day 29 is out of range for 2023-02"},
      {"1900-02-29T00:00:00Z", "day 29 is out of range for 1900-02"},
      {"2025-04-31T00:00:00Z", "day 31 is out of range for 2025-04"},
      {"2025-01-00T00:00:00Z", "day 00 is out of range for 2025-01"},
      {"2025-01-31", "expected 'T' between the date and the time"},
      {"2025-01-31_23:59:59Z", "expected 'T' between the date and the time"},
      {"2025-01-31  23:59:59Z", "expected a two-digit hour"},
      {"2025-01-31T2:59:59Z", "expected a two-digit hour"},
      {"2025-01-31T2359:59Z", "expected ':' after the hour"},
      {"2025-01-31T23:5:59Z", "expected a two-digit minute"},
      {"2025-01-31T23:59Z", "expected ':' after the minute"},
      {"2025-01-31T23:59:5Z", "expected a two-digit second"},
      {"2025-01-31T24:00:00Z", "hour 24 is out of range"},
      {"2025-01-31T23:60:00Z", "minute 60 is out of range"},
      {"2025-01-31T23:59:61Z", "second 61 is out of range"},
      {"2025-01-31T23:59:59", "expected 'Z' or a numeric offset"},
      {"2025-01-31T23:59:59.Z", "expected digits after the decimal point"},
      {"2025-01-31T23:59:59,5Z", "expected 'Z' or a numeric offset"},
      {"2025-01-31T23:59:59+0100", "expected the offset as HH:MM"},
      {"2025-01-31T23:59:59+01", "expected the offset as HH:MM"},
      {"2025-01-31T23:59:59+24:00", "offset is out of range"},
      {"2025-01-31T23:59:59+01:60", "offset is out of range"},
      {"2025-01-31T23:59:59Zx", "unexpected text after the date-time"},
      {"2025-01-31T23:59:59Z ", "unexpected text after the date-time"},
      {" 2025-01-31T23:59:59Z", "expected a four-digit year"},
      {"+2025-01-31T23:59:59Z", "expected a four-digit year"},
      {"２025-01-31T23:59:59Z", "expected a four-digit year"},
  };
  for (auto [text, message] : cases) {
    auto r = parse_rfc3339(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
    EXPECT_TRUE(r.error().is(ErrorKind::InvalidInput));
  }
}

TEST(TimeRfc3339, FormattedTextParsesBack) {
  const UtcTime times[] = {{0, 0},
                           {-1, 1},
                           {1738367999, 123'456'789},
                           {2147483648, 5'000},
                           {253402300799, 999'999'999},
                           {-62167219200, 0},
                           {951782400, 0}};
  for (auto t : times) {
    // Micros is left out because it can't round-trip: 123,456,789 nanoseconds would come back as
    // 123,456,000.
    for (auto fraction : {Fraction::Trimmed, Fraction::None}) {
      auto text = format_rfc3339(t, fraction);
      ASSERT_TRUE(text);
      auto back = parse_rfc3339(*text);
      ASSERT_TRUE(back) << *text;
      // Without a fraction the nanoseconds are lost, so second -1 with 1 nanosecond comes back as
      // second -1 exactly.
      const UtcTime expected = fraction == Fraction::None ? UtcTime{t.seconds, 0} : t;
      EXPECT_EQ(back->instant, expected) << *text;
    }
  }
}

TEST(TimeRfc3339, FullDates) {
  auto d = parse_rfc3339_date("2008-12-03");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (CivilDate{2008, 12, 3}));
  // The date must fill the whole text: even a valid time after it is refused, while the faults
  // inside the date give the same messages as in a full date-time.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"2008-12-3", "expected a two-digit day"},
      {"2008-12-03T00:00:00Z", "unexpected text after the date"},
      {"2009-02-29", "day 29 is out of range for 2009-02"},
      {"", "expected a four-digit year"},
  };
  for (auto [text, message] : bad) {
    auto r = parse_rfc3339_date(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST(TimeHttpDate, Formats) {
  // HTTP dates carry whole seconds and the fraction is cut, so 999 milliseconds after 08:49:37
  // still prints :37.
  const std::pair<UtcTime, std::string_view> cases[] = {
      {{784111777, 999'000'000}, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {{0, 0}, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {{-1, 0}, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {{1709164800, 0}, "Thu, 29 Feb 2024 00:00:00 GMT"},
      {{2147483648, 0}, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {{253402300799, 0}, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (auto [t, text] : cases) {
    auto r = format_http_date(t);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, text);
  }
  // The first second of the year 10000 is refused, as the year field has four digits.
  EXPECT_FALSE(format_http_date({253402300800, 0}));
}

TEST(TimeHttpDate, Parses) {
  // Fixes the current time that decides the century of two-digit years; with the real clock the
  // expected values would change as years pass.
  const UtcTime now{1738367999, 0};  // 2025
  // Three layouts are read: the one that formatting writes, the one with a full weekday name and a
  // two-digit year, and the C asctime one, whose day may be padded with a space or a zero. Seen
  // from 2025, year 75 is exactly 50 years ahead and means 2075, while 76 would be 51 ahead and
  // means 1976; 94 likewise falls back to 1994.
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},  // the weekday is not checked against the date
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
      // Two-digit years: up to 50 years ahead of 2025 stay in this century.
      {"Wednesday, 01-Jan-70 00:00:00 GMT", 3155760000},
      {"Tuesday, 01-Jan-75 00:00:00 GMT", 3313526400},
      {"Thursday, 01-Jan-76 00:00:00 GMT", 189302400},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
  };
  for (auto [text, seconds] : cases) {
    auto r = parse_http_date(text, now);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, (UtcTime{seconds, 0})) << text;
  }
  // Letter case, spacing and field widths must match exactly, and the parts of different layouts
  // don't mix: a full weekday name needs dashes and a two-digit year, a short one with a comma
  // needs spaces and four digits.
  const std::string_view bad[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37 gmt",
      "sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 nov 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 31 Feb 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      "Sun,06 Nov 1994 08:49:37 GMT",
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sun, 06-Nov-94 08:49:37 GMT",
      "Sunday, 06 Nov 1994 08:49:37 GMT",
      "Sun Nov 6 08:49:37 1994",
      "Sun Nov  6 08:49:37 94",
      "Sun Nov  6 08:49:37 1994 GMT",
      "1994-11-06T08:49:37Z",
  };
  for (auto text : bad) {
    auto r = parse_http_date(text, now);
    ASSERT_FALSE(r) << text;
    // All refusals share one message, unlike RFC 3339, where the text names the faulty field.
    EXPECT_EQ(r.error().message(), "not an HTTP date");
  }
}

TEST(TimeUnix, Conversions) {
  EXPECT_EQ(UtcTime::from_unix_millis(-1), (UtcTime{-1, 999'000'000}));
  EXPECT_EQ(UtcTime::from_unix_millis(1'738'367'999'123), (UtcTime{1738367999, 123'000'000}));
  // Milliseconds round toward the past: -1000 plus 999 whole milliseconds gives -1, not 0.
  EXPECT_EQ((UtcTime{-1, 999'999'999}).unix_millis(), -1);
  EXPECT_EQ((UtcTime{1738367999, 123'999'999}).unix_millis(), 1'738'367'999'123);
  // The unsigned forms give zero for instants before 1970, where a plain cast would wrap to a huge
  // number.
  EXPECT_EQ((UtcTime{-1, 999'999'999}).unix_millis_or_zero(), 0u);
  EXPECT_EQ((UtcTime{2147483648, 1'000'000}).unix_millis_or_zero(), 2'147'483'648'001u);
  EXPECT_EQ((UtcTime{-5, 0}).unix_nanos_or_zero(), 0u);
  EXPECT_EQ((UtcTime{1, 5}).unix_nanos_or_zero(), 1'000'000'005u);
  // The product would be about 2.5e20, above the 64-bit limit of about 1.8e19, so the result stays
  // at the maximum instead of wrapping. The signed milliseconds below do the same.
  EXPECT_EQ((UtcTime{253402300799, 0}).unix_nanos_or_zero(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ((UtcTime{std::numeric_limits<std::int64_t>::max(), 0}).unix_millis(),
            std::numeric_limits<std::int64_t>::max());

  using Tp = std::chrono::system_clock::time_point;
  const Tp before_epoch = Tp{} - 1500ms;
  // -1.5 seconds splits into second -2 plus half a second, because the nanoseconds may not be
  // negative.
  EXPECT_EQ(UtcTime::from_system(before_epoch), (UtcTime{-2, 500'000'000}));
  EXPECT_EQ((UtcTime{-2, 500'000'000}).to_system(), before_epoch);
  // Adding 7ns to this type compiles only where the system clock ticks at least as finely as a
  // nanosecond.
  const Tp y2038 = Tp{} + 2147483648s + 7ns;
  EXPECT_EQ(UtcTime::from_system(y2038).to_system(), y2038);
  // The system clock's nanoseconds end in 2262.
  EXPECT_FALSE((UtcTime{253402300799, 0}).to_system());
}

TEST(TimeClock, ManualClockMovesOnlyWhenTold) {
  using Tp = std::chrono::system_clock::time_point;
  ManualClock clock(Tp{} + 1738367999s);
  // Only differences from this first reading are compared, so the test doesn't depend on where the
  // steady clock starts.
  const auto steady0 = clock.now_steady();
  EXPECT_EQ(clock.now_utc(), (UtcTime{1738367999, 0}));
  EXPECT_EQ(clock.now_system(), clock.now_system());
  clock.advance(1500ms);
  // The half second carries over: 1738367999 plus 1.5 seconds is 1738368000 and 500,000,000
  // nanoseconds. advance() moves both clocks by the same amount.
  EXPECT_EQ(clock.now_utc(), (UtcTime{1738368000, 500'000'000}));
  EXPECT_EQ(clock.now_steady() - steady0, 1500ms);
  // A wall-clock jump backwards leaves the steady clock where it was.
  clock.set_system(Tp{} - 1s);
  EXPECT_EQ(clock.now_utc(), (UtcTime{-1, 0}));
  EXPECT_EQ(clock.now_utc().unix_millis_or_zero(), 0u);
  EXPECT_EQ(clock.now_steady() - steady0, 1500ms);
}

TEST(TimeClock, RealClockFollowsTheSystem) {
  const Clock& clock = real_clock();
  // Bracketing the reading between two direct ones proves the source without a tolerance. It
  // assumes the system time is not set back in between.
  const auto before = std::chrono::system_clock::now();
  const auto t = clock.now_system();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
  const auto s1 = clock.now_steady();
  // Equality is allowed because two readings may fall on the same tick.
  EXPECT_LE(s1, clock.now_steady());
}

}  // namespace
}  // namespace marlith::platform
