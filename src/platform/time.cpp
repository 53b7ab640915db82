// time.cpp: calendar arithmetic (days since the epoch in closed form), RFC 3339 and HTTP date text, clocks.
#include "platform/time.hpp"

#include <array>
#include <limits>

namespace marlith::platform {
namespace {

// Converts between instants (seconds plus nanoseconds since 1970), calendar fields and date text,
// and supplies real and hand-moved clocks. Both directions go through a day count: formatting
// splits an instant into days and a second of the day, then into fields, while parsing reads text
// left to right into fields, checks them and multiplies back up. Divisions that may see negative
// values round down, so instants before 1970 keep a non-negative time of day and fraction. Parsers
// report bad input as an InvalidInput error, and formatters return nothing for years that four
// digits can't hold.
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Beyond this the seconds of a date would not fit in 64 bits.
constexpr std::int64_t kMaxAbsYear = 100'000'000;

// Indexed by weekday_from_days, so Sunday must stay first. The three-letter length also matters:
// parse_http_date tells the date forms apart by the character after it.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};
// Indexed from zero while CivilDate months start at 1, hence the +1 when parsing and the -1 when
// formatting.
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Division rounded down, where C++ rounds towards zero. One second before the epoch gives -1 /
// 86400 = 0 with a remainder of -1, corrected to day -1; without that it would land on 1970-01-01
// with a negative time of day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

Error invalid(std::string message) { return Error(std::move(message), ErrorKind::InvalidInput); }

// Reads fixed-shape date text left to right.
class Cursor {
 public:
  // Keeps a view and copies nothing, so the text must outlive the cursor. Each successful read
  // drops its characters from the front; a failed one leaves the position as it was, which lets
  // callers try alternatives in turn.
  explicit Cursor(std::string_view s) : s_(s) {}

  bool at_end() const { return s_.empty(); }
  std::string_view rest() const { return s_; }

  // Exactly `n` ASCII digits as a number.
  std::optional<unsigned> digits(std::size_t n) {
    // The length test guards the indexing below. The callers ask for at most four digits, so the
    // unsigned sum can't overflow.
    if (s_.size() < n) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s_[i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    s_.remove_prefix(n);
    return v;
  }

  bool take(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  bool take_either(char a, char b) { return take(a) || take(b); }
  bool take(std::string_view word) {
    if (!s_.starts_with(word)) return false;
    s_.remove_prefix(word.size());
    return true;
  }

  // The index of the name in `names` that the text begins with.
  template <std::size_t N>
  std::optional<unsigned> name(const std::array<std::string_view, N>& names) {
    // The first match wins, which is unambiguous because no name in these tables is the beginning
    // of another in the same table.
    for (std::size_t i = 0; i < N; ++i)
      if (take(names[i])) return static_cast<unsigned>(i);
    return std::nullopt;
  }

 private:
  std::string_view s_;
};

// HH:MM:SS with second 60 allowed.
Result<void> read_clock(Cursor& c, CivilDateTime& out) {
  // The whole HH:MM:SS shape is read before any range is tested, so a malformed text is reported
  // by its shape first. `out` is written after every check has passed and stays untouched on
  // failure.
  auto h = c.digits(2);
  if (!h) return fail(invalid("expected a two-digit hour"));
  if (!c.take(':')) return fail(invalid("expected ':' after the hour"));
  auto m = c.digits(2);
  if (!m) return fail(invalid("expected a two-digit minute"));
  if (!c.take(':')) return fail(invalid("expected ':' after the minute"));
  auto s = c.digits(2);
  if (!s) return fail(invalid("expected a two-digit second"));
  if (*h > 23) return fail(invalid(fmt::format("hour {:02} is out of range", *h)));
  if (*m > 59) return fail(invalid(fmt::format("minute {:02} is out of range", *m)));
  if (*s > 60) return fail(invalid(fmt::format("second {:02} is out of range", *s)));
  out.hour = *h;
  out.minute = *m;
  out.second = *s;
  return {};
}

Result<void> check_date(const CivilDate& d) {
  // The month is tested first because days_in_month gives 0 for a bad one, which would turn a
  // month error into a misleading day error.
  if (d.month < 1 || d.month > 12) return fail(invalid(fmt::format("month {:02} is out of range", d.month)));
  if (d.day < 1 || d.day > days_in_month(d.year, d.month))
    return fail(invalid(fmt::format("day {:02} is out of range for {:04}-{:02}", d.day, d.year, d.month)));
  return {};
}

// The instant of a checked civil time, a leap second read as the next minute's first.
UtcTime instant_of(CivilDateTime c) {
  // from_civil refuses second 60, so the leap second goes in as 59 and one second is added
  // afterwards. 23:59:60.5 thus becomes 00:00:00.5 of the next day, with the carry through day,
  // month and year left to the instant.
  bool leap = c.second == 60;
  if (leap) c.second = 59;
  // Dereferenced without a test: the caller must have checked the date and clock fields already.
  UtcTime t = *from_civil(c);
  if (leap) t.seconds += 1;
  return t;
}

std::string clock_text(const CivilDateTime& c) { return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second); }

}  // namespace

// ---- UtcTime ----

UtcTime UtcTime::from_system(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Rounding down keeps nanos within its range: -1 ns becomes second -1 with 999,999,999 ns, not
  // second 0 with a negative remainder that the unsigned cast would wrap.
  std::int64_t s = floor_div(ns, kNanosPerSecond);
  return UtcTime{s, static_cast<std::uint32_t>(ns - s * kNanosPerSecond)};
}

UtcTime UtcTime::from_unix_millis(std::int64_t ms) {
  // The same split in milliseconds: -1 ms gives second -1 and a remainder of 999 ms, stored as
  // 999,000,000 ns.
  std::int64_t s = floor_div(ms, 1000);
  return UtcTime{s, static_cast<std::uint32_t>((ms - s * 1000) * 1'000'000)};
}

std::optional<std::chrono::system_clock::time_point> UtcTime::to_system() const {
  using Tp = std::chrono::system_clock::time_point;
  using Ns = std::chrono::nanoseconds;
  // 64-bit nanoseconds cover roughly 292 years either side of 1970, so the product is formed in
  // 128 bits and compared with the clock's limits before it is narrowed.
  __int128 ns = static_cast<__int128>(seconds) * kNanosPerSecond + nanos;
  __int128 max_ns = std::chrono::duration_cast<Ns>(Tp::max().time_since_epoch()).count();
  __int128 min_ns = std::chrono::duration_cast<Ns>(Tp::min().time_since_epoch()).count();
  if (ns > max_ns || ns < min_ns) return std::nullopt;
  return Tp(std::chrono::duration_cast<Tp::duration>(Ns(static_cast<std::int64_t>(ns))));
}

std::int64_t UtcTime::unix_millis() const {
  // Since nanos counts forward from the second, dropping its remainder rounds to the past before
  // 1970 too: second -1 with 999,999,999 ns gives -1000 + 999 = -1. Results beyond 64 bits are
  // clamped to the nearest limit.
  __int128 ms = static_cast<__int128>(seconds) * 1000 + nanos / 1'000'000;
  if (ms > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (ms < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

std::uint64_t UtcTime::unix_millis_or_zero() const {
  // Testing seconds alone is enough, as nanos adds less than one second and can't lift a negative
  // instant to the epoch.
  if (seconds < 0) return 0;
  unsigned __int128 ms = static_cast<unsigned __int128>(seconds) * 1000 + nanos / 1'000'000;
  return ms > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(ms);
}

std::uint64_t UtcTime::unix_nanos_or_zero() const {
  if (seconds < 0) return 0;
  // Unsigned 64-bit nanoseconds run out in the year 2554, well inside the four-digit years, so the
  // clamp below can be reached by ordinary dates.
  unsigned __int128 ns = static_cast<unsigned __int128>(seconds) * kNanosPerSecond + nanos;
  return ns > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(ns);
}

// ---- Calendar ----

bool is_leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before the table lookup: month 0 would make the unsigned index wrap around.
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Years counted from March, so the leap day ends each 400-year era's year.
std::int64_t days_from_civil(const CivilDate& date) {
  // January and February belong to the previous March-based year. For 1970-01-01, y is 1969, era
  // 4, yoe 369, mp 10 and doy 306, so doe is 135080 and the result 4 * 146097 + 135080 - 719468 =
  // 0.
  const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = date.month > 2 ? date.month - 3 : date.month + 9;
  // (153 * mp + 2) / 5 is the number of days before month mp counted from March: 0 for March, 31
  // for April, 61 for May. It needs no leap-year case because February comes last.
  const std::int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the length of a 400-year era in days, and 719468 the distance from 0000-03-01 to
  // 1970-01-01. civil_from_days adds the same shift back, so the two must change together.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Removes the leap days gathered so far before dividing by 365, which keeps the last day of a
  // leap year from spilling into the next. Day 0 has doe 135080: (135080 - 92 + 3 - 0) / 365 =
  // 369, leaving doy 306, hence mp 10 and 1 January.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

unsigned weekday_from_days(std::int64_t days) {
  // 1970-01-01 was a Thursday.
  std::int64_t w = (days + 4) % 7;
  // The remainder takes the sign of the dividend, so early dates need the +7: day -5 gives -1,
  // which becomes 6, a Saturday.
  return static_cast<unsigned>(w < 0 ? w + 7 : w);
}

CivilDateTime to_civil(UtcTime t) {
  // One second before the epoch falls on day -1 with second of day 86399, which reads as
  // 1969-12-31 23:59:59.
  const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  const std::int64_t sod = t.seconds - days * kSecondsPerDay;
  return CivilDateTime{civil_from_days(days), static_cast<unsigned>(sod / 3600), static_cast<unsigned>(sod / 60 % 60),
                       static_cast<unsigned>(sod % 60), t.nanos};
}

std::optional<UtcTime> from_civil(const CivilDateTime& c) {
  // The year bound comes before the multiplication into seconds below. Every field is checked
  // here, so callers may pass unchecked values and test the result.
  if (c.date.year > kMaxAbsYear || c.date.year < -kMaxAbsYear || !check_date(c.date) || c.hour > 23 || c.minute > 59 ||
      c.second > 59 || c.nanos >= kNanosPerSecond)
    return std::nullopt;
  return UtcTime{days_from_civil(c.date) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second, c.nanos};
}

// ---- RFC 3339 ----

std::optional<std::string> format_rfc3339(UtcTime t, Fraction fraction) {
  const CivilDateTime c = to_civil(t);
  if (c.date.year < 0 || c.date.year > 9999) return std::nullopt;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{}", c.date.year, c.date.month, c.date.day, clock_text(c));
  switch (fraction) {
    case Fraction::None: break;
    case Fraction::Trimmed:
      if (c.nanos != 0) {
        std::string digits = fmt::format("{:09}", c.nanos);
        // The nonzero test above guarantees a digit to stop at. 250,000,000 ns prints as
        // "250000000" and is cut to "25"; the nine-digit padding keeps leading zeros, so 5 ns
        // stays "000000005".
        digits.erase(digits.find_last_not_of('0') + 1);
        out += '.';
        out += digits;
      }
      break;
    // Truncates and doesn't round, so 999,999,999 ns gives .999999 and never has to carry into the
    // seconds.
    case Fraction::Micros: out += fmt::format(".{:06}", c.nanos / 1000); break;
  }
  out += 'Z';
  return out;
}

namespace {

Result<CivilDate> read_date(Cursor& c) {
  auto y = c.digits(4);
  if (!y) return fail(invalid("expected a four-digit year"));
  if (!c.take('-')) return fail(invalid("expected '-' after the year"));
  auto m = c.digits(2);
  if (!m) return fail(invalid("expected a two-digit month"));
  if (!c.take('-')) return fail(invalid("expected '-' after the month"));
  auto d = c.digits(2);
  if (!d) return fail(invalid("expected a two-digit day"));
  CivilDate date{*y, *m, *d};
  // Checked here so that both RFC 3339 parsers get a real calendar date, which instant_of relies
  // on.
  if (auto ok = check_date(date); !ok) return fail(std::move(ok.error()));
  return date;
}

}  // namespace

Result<CivilDate> parse_rfc3339_date(std::string_view text) {
  Cursor c(text);
  auto date = read_date(c);
  if (!date) return date;
  if (!c.at_end()) return fail(invalid("unexpected text after the date"));
  return date;
}

Result<OffsetDateTime> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  CivilDateTime local;
  auto date = read_date(c);
  if (!date) return fail(std::move(date.error()));
  local.date = *date;
  // RFC 3339 lets a space stand for the "T" (the note to its section 5.6).
  if (!c.take_either('T', 't') && !c.take(' ')) return fail(invalid("expected 'T' between the date and the time"));
  if (auto ok = read_clock(c, local); !ok) return fail(std::move(ok.error()));
  if (c.take('.')) {
    std::size_t n = 0;
    std::uint32_t nanos = 0;
    while (auto d = c.digits(1)) {
      if (n < 9) nanos = nanos * 10 + *d;
      ++n;
    }
    if (n == 0) return fail(invalid("expected digits after the decimal point"));
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    local.nanos = nanos;
  }
  std::int32_t offset = 0;
  if (!c.take_either('Z', 'z')) {
    int sign = c.take('+') ? 1 : c.take('-') ? -1 : 0;
    if (sign == 0) return fail(invalid("expected 'Z' or a numeric offset"));
    auto oh = c.digits(2);
    if (!oh || !c.take(':')) return fail(invalid("expected the offset as HH:MM"));
    auto om = c.digits(2);
    if (!om) return fail(invalid("expected the offset as HH:MM"));
    if (*oh > 23 || *om > 59) return fail(invalid("offset is out of range"));
    offset = sign * static_cast<std::int32_t>(*oh * 60 + *om);
  }
  if (!c.at_end()) return fail(invalid("unexpected text after the date-time"));
  UtcTime t = instant_of(local);
  t.seconds -= static_cast<std::int64_t>(offset) * 60;
  return OffsetDateTime{t, offset};
}

// ---- HTTP dates ----

std::optional<std::string> format_http_date(UtcTime t) {
  const CivilDateTime c = to_civil(t);
  if (c.date.year < 0 || c.date.year > 9999) return std::nullopt;
  const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  return fmt::format("{}, {:02} {} {:04} {} GMT", kDayNames[weekday_from_days(days)], c.date.day,
                     kMonthNames[c.date.month - 1], c.date.year, clock_text(c));
}

Result<UtcTime> parse_http_date(std::string_view text, UtcTime now) {
  Cursor c(text);
  CivilDateTime t;
  // One message serves every failure, unlike the RFC 3339 parsers, which name the fault.
  const Error bad = invalid("not an HTTP date");
  // The fourth character picks the form: a comma or space follows a three-letter day name, and
  // anything else is tried as a long name. Text of three characters or fewer also goes there and
  // fails on the name.
  if (text.size() > 3 && text[3] == ',') {
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    if (!c.name(kDayNames) || !c.take(", ")) return fail(bad);
    auto day = c.digits(2);
    if (!day || !c.take(' ')) return fail(bad);
    auto month = c.name(kMonthNames);
    if (!month || !c.take(' ')) return fail(bad);
    auto year = c.digits(4);
    if (!year || !c.take(' ')) return fail(bad);
    t.date = CivilDate{*year, *month + 1, *day};
    if (auto ok = read_clock(c, t); !ok || !c.take(" GMT")) return fail(bad);
  } else if (text.size() > 3 && text[3] == ' ') {
    // asctime: Sun Nov  6 08:49:37 1994
    if (!c.name(kDayNames) || !c.take(' ')) return fail(bad);
    auto month = c.name(kMonthNames);
    if (!month || !c.take(' ')) return fail(bad);
    // asctime pads the day with a space. After the separator, a second space means one digit
    // follows ("Nov  6"); otherwise two are required ("Nov 16").
    auto day = c.take(' ') ? c.digits(1) : c.digits(2);
    if (!day || !c.take(' ')) return fail(bad);
    if (auto ok = read_clock(c, t); !ok || !c.take(' ')) return fail(bad);
    auto year = c.digits(4);
    if (!year) return fail(bad);
    t.date = CivilDate{*year, *month + 1, *day};
  } else {
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    if (!c.name(kLongDayNames) || !c.take(", ")) return fail(bad);
    auto day = c.digits(2);
    if (!day || !c.take('-')) return fail(bad);
    auto month = c.name(kMonthNames);
    if (!month || !c.take('-')) return fail(bad);
    auto yy = c.digits(2);
    if (!yy || !c.take(' ')) return fail(bad);
    if (auto ok = read_clock(c, t); !ok || !c.take(" GMT")) return fail(bad);
    const std::int64_t now_year = to_civil(now).date.year;
    // Puts the two digits into the current century, with the double remainder keeping the result
    // non-negative for years below zero. With now in 2025, 94 gives 2094, which is past 2075 and
    // drops to 1994, while 75 gives 2075 and stays.
    std::int64_t year = now_year - (now_year % 100 + 100) % 100 + *yy;
    if (year > now_year + 50) year -= 100;
    t.date = CivilDate{year, *month + 1, *day};
  }
  if (!c.at_end()) return fail(bad);
  // Shared by all three forms, and needed before instant_of, which doesn't test whether from_civil
  // accepted the date.
  if (!check_date(t.date)) return fail(bad);
  return instant_of(t);
}

// The current time matters for two-digit years alone; the other two forms give the same result
// whatever the clock says.
Result<UtcTime> parse_http_date(std::string_view text) { return parse_http_date(text, real_clock().now_utc()); }

// ---- Clocks ----

namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now_system() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point now_steady() const override { return std::chrono::steady_clock::now(); }
};

std::int64_t nanos_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

const Clock& real_clock() {
  // Built on the first call, which C++ makes thread-safe, so code running during static
  // initialisation can use it too.
  static const RealClock clock;
  return clock;
}

// The wall clock begins at `start` and the steady clock at zero, so the two readings have no
// common origin.
ManualClock::ManualClock(std::chrono::system_clock::time_point start) : system_ns_(nanos_of(start)) {}

std::chrono::system_clock::time_point ManualClock::now_system() const {
  using Tp = std::chrono::system_clock::time_point;
  return Tp(std::chrono::duration_cast<Tp::duration>(std::chrono::nanoseconds(system_ns_.load())));
}

std::chrono::steady_clock::time_point ManualClock::now_steady() const {
  using Tp = std::chrono::steady_clock::time_point;
  return Tp(std::chrono::duration_cast<Tp::duration>(std::chrono::nanoseconds(steady_ns_.load())));
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  // Each addition is atomic on its own but the pair is not: a thread reading between them sees the
  // wall clock moved and the steady clock not yet.
  system_ns_.fetch_add(d.count());
  steady_ns_.fetch_add(d.count());
}

void ManualClock::set_system(std::chrono::system_clock::time_point t) { system_ns_.store(nanos_of(t)); }

}  // namespace marlith::platform
