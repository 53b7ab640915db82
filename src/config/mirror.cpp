// mirror.cpp: resolving the mirror filter set from options and the [mirror] table.
#include "config/mirror.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/unicode.hpp"
#include "model/names.hpp"
#include "platform/log.hpp"
#include "platform/ascii.hpp"

namespace marlith::config {
namespace {

using std::chrono::seconds;

// Turns the mirror options and the [mirror] table into one checked MirrorFilters.
// resolve_mirror_filters settles each setting in turn, a command-line value replacing the file's
// value rather than adding to it, and hands the chosen text to small parsers for cutoffs, sizes,
// Python versions and package lists. Those parsers return three outcomes: an error, an empty
// optional for a setting that is off, or a value. Number reading goes through read_count and
// add_scaled, which report overflow as no value, so an oversized duration ends in an error and not
// in a wrapped number.
constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max();

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whole decimal number; none when empty, not digits or beyond int64.
std::optional<std::int64_t> read_count(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    // Tested before multiplying, since signed overflow is undefined. At 922337203685477580 a
    // further 7 still fits and gives the int64 maximum, while an 8 is refused.
    if (v > (kMaxSecs - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// a * b + c within int64 seconds, or none.
std::optional<std::int64_t> add_scaled(std::int64_t total, std::int64_t count, std::int64_t unit) {
  // The test divides instead of multiplying, so it cannot overflow itself. It relies on total
  // being non-negative and unit positive, which holds for the duration readers below.
  if (count > (kMaxSecs - total) / unit) return std::nullopt;
  return total + count * unit;
}

// ---------------------------------------------------------------------------
// Cutoffs.

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps the month formula free of leap cases.
  y -= m <= 2;
  // An era is 400 years, always 146097 days. Taking 399 off a negative year makes the truncating
  // division round down.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March. For 1970-01-01 the shifted year is 1969: era 4, yoe 369,
  // doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The month must already be 1 to 12, as it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads exactly n digits at a fixed column; none when the text is too short or holds anything else
// there. The length test must come first, because substr throws when its start lies past the end.
std::optional<unsigned> fixed_digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size() || !all_digits(s.substr(at, n))) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<unsigned>(s[i] - '0');
  return v;
}

// YYYY-MM-DD at the start of `s`: days since the epoch.
std::optional<std::int64_t> read_date(std::string_view s) {
  auto y = fixed_digits(s, 0, 4);
  auto m = fixed_digits(s, 5, 2);
  auto d = fixed_digits(s, 8, 2);
  // The separators are indexed only after the day was read, which proves there are at least ten
  // characters.
  if (!y || !m || !d || s[4] != '-' || s[7] != '-') return std::nullopt;
  // The month is checked before days_in_month uses it. Text after the tenth character is not
  // looked at here, so callers judge the length and the rest themselves.
  if (*m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, *m)) return std::nullopt;
  return days_from_civil(*y, *m, *d);
}

// Reads a full timestamp with its zone and gives the UTC instant; none for any other shape, so
// that parse_cutoff can try the next form. 2026-01-01T02:00:00+02:00 gives the same instant as
// 2026-01-01T00:00:00Z.
std::optional<std::chrono::sys_seconds> read_rfc3339(std::string_view s) {
  // Twenty characters is the shortest form, seconds followed by Z; this also covers the fixed
  // indexes read below.
  if (s.size() < 20) return std::nullopt;
  auto days = read_date(s);
  if (!days || (s[10] != 'T' && s[10] != 't')) return std::nullopt;
  auto h = fixed_digits(s, 11, 2);
  auto mi = fixed_digits(s, 14, 2);
  auto se = fixed_digits(s, 17, 2);
  if (!h || !mi || !se || s[13] != ':' || s[16] != ':' || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    std::size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == i + 1) return std::nullopt;
    i = j;  // a fraction of a second does not move a whole-second cutoff
  }
  std::int64_t offset = 0;
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    auto oh = fixed_digits(zone, 1, 2);
    auto om = fixed_digits(zone, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // Kept with the sign as written and subtracted below: a clock at +02:00 is ahead of UTC, so
    // 7200 seconds come off.
    offset = (zone[0] == '+' ? 1 : -1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  // A leap second, written as 60, counts as second 59, because system time has no place for it.
  std::int64_t secs = *days * 86400 + *h * 3600 + *mi * 60 + std::min(*se, 59u) - offset;
  return std::chrono::sys_seconds(seconds(secs));
}

// Sums a duration such as P1DT12H: 86400 + 43200 = 129600 seconds. Days and weeks are accepted
// before the T, hours, minutes and seconds after it. Units may repeat or come in any order, but a
// fraction is refused.
std::optional<std::int64_t> read_iso_duration(std::string_view s) {
  if (s.size() < 2 || (s[0] != 'P' && s[0] != 'p')) return std::nullopt;
  std::size_t i = 1;
  std::int64_t total = 0;
  bool in_time = false, any = false;
  while (i < s.size()) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
    if (c == 'T') {
      if (in_time) return std::nullopt;
      in_time = true;
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    // A unit without a number and a number without a unit are both refused, as in PD and P7.
    if (j == i || j == s.size()) return std::nullopt;
    auto count = read_count(s.substr(i, j - i));
    if (!count) return std::nullopt;
    char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(s[j])));
    std::int64_t scale;
    if (!in_time && unit == 'D') scale = 86400;
    else if (!in_time && unit == 'W') scale = 604800;
    else if (in_time && unit == 'H') scale = 3600;
    else if (in_time && unit == 'M') scale = 60;
    else if (in_time && unit == 'S') scale = 1;
    else return std::nullopt;  // years, and months in the date part
    auto sum = add_scaled(total, *count, scale);
    if (!sum) return std::nullopt;
    total = *sum;
    any = true;
    i = j + 1;
  }
  // "PT" gets through the loop without naming an amount and must not pass for a span of zero.
  if (!any) return std::nullopt;
  return total;
}

// Seconds in a unit word, whatever its case. A lone "m" is minutes; months and years have no fixed
// length and are not listed, so they give none, and so does an empty word.
std::optional<std::int64_t> friendly_unit(std::string_view word) {
  std::string w = platform::ascii::lower(word);
  for (std::string_view u : {"s", "sec", "secs", "second", "seconds"})
    if (w == u) return 1;
  for (std::string_view u : {"m", "min", "mins", "minute", "minutes"})
    if (w == u) return 60;
  for (std::string_view u : {"h", "hr", "hrs", "hour", "hours"})
    if (w == u) return 3600;
  for (std::string_view u : {"d", "day", "days"})
    if (w == u) return 86400;
  for (std::string_view u : {"w", "wk", "wks", "week", "weeks"})
    if (w == u) return 604800;
  return std::nullopt;
}

// Sums pairs of count and unit: "1 day, 12h" gives 86400 + 43200 = 129600 seconds. Spaces, tabs
// and commas separate the pairs, and blanks may stand between a count and its unit.
std::optional<std::int64_t> read_friendly(std::string_view s) {
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == ','; };
  std::size_t i = 0;
  std::int64_t total = 0;
  bool any = false;
  while (true) {
    while (i < s.size() && sep(s[i])) ++i;
    if (i == s.size()) break;
    std::size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    // With no digit here read_count gets empty text and gives none, so a sign or a leading word
    // ends the parse.
    auto count = read_count(s.substr(i, j - i));
    if (!count) return std::nullopt;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    std::size_t k = j;
    while (k < s.size() && std::isalpha(static_cast<unsigned char>(s[k]))) ++k;
    auto unit = friendly_unit(s.substr(j, k - j));
    if (!unit) return std::nullopt;
    auto sum = add_scaled(total, *count, *unit);
    if (!sum) return std::nullopt;
    total = *sum;
    any = true;
    // A pair must end at a separator or at the end of the text, so "2h 30m" is read and "2h30m" is
    // refused.
    if (k < s.size() && !sep(s[k])) return std::nullopt;
    i = k;
  }
  if (!any) return std::nullopt;
  return total;
}

// ---------------------------------------------------------------------------
// Package scope and lists.

struct Side {
  std::string_view option;       // "--include-package"
  std::string_view file_option;  // "--include-packages-from"
  std::string_view list_key;     // "include-packages"
  std::string_view file_key;     // "include-packages-from"
  std::string_view words;        // "include package"
};

// The names of one side as messages show them. Both sides run through resolve_package_scope and
// differ only in these words.
constexpr Side kInclude{"--include-package", "--include-packages-from", "include-packages", "include-packages-from",
                        "include package"};
constexpr Side kExclude{"--exclude-package", "--exclude-packages-from", "exclude-packages", "exclude-packages-from",
                        "exclude package"};

// Appends the lines as they stand, blanks and comments included. They go into an empty list ahead
// of inline entries, so the entry number in a later error is also the line number in this file. A
// newline at the end adds no extra entry.
Result<void> append_file_lines(const std::filesystem::path& path, std::vector<std::string>& out, std::string_view key,
                               bool from_file) {
  auto text = read_utf8_file(path);
  if (!text)
    return fail(path_setting_context(std::move(text.error()).context(fmt::format("reading {}", path.string())), key,
                                     from_file, path));
  std::string_view rest = without_byte_order_mark(*text);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Handles CRLF endings. A carriage return on a last line without a newline stays, and is
    // removed when the entry is trimmed.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
  }
  return {};
}

// Gives no value when nobody set this side, and otherwise a list with at least one package; a list
// that turns out empty is an error. Options and file keys are never mixed: one option is enough to
// set aside both keys of the table.
Result<std::optional<std::vector<PackageSpec>>> resolve_package_scope(
    const std::vector<std::string>& specs, const std::optional<std::filesystem::path>& specs_file,
    const std::optional<std::vector<std::string>>& key_list, const std::optional<std::filesystem::path>& key_file,
    const Side& side) {
  const bool from_cli = !specs.empty() || specs_file.has_value();
  const bool file_set = key_list.has_value() || key_file.has_value();
  std::vector<std::string> entries;
  if (from_cli) {
    // An empty inline list names nothing worth reporting, so it causes no message. When this
    // holds, ignored gets one or two items, which makes ignored[0] below valid.
    const bool file_named = (key_list && !key_list->empty()) || key_file;
    if (file_named) {
      std::vector<std::string> ignored;
      if (key_list && !key_list->empty())
        ignored.push_back(fmt::format("{} ({} spec(s))", side.list_key, key_list->size()));
      if (key_file) ignored.push_back(fmt::format("{} {}", side.file_key, key_file->string()));
      std::string joined = ignored.size() == 2 ? ignored[0] + " + " + ignored[1] : ignored[0];
      platform::log::info("marlith::sync", fmt::format("CLI {}/{} overrides the marlith.toml {} {} set (ignoring {})",
                                                       side.option, side.file_option, "[mirror]", side.words, joined));
    }
    if (specs_file) {
      // The flag says the path came from an option, so an error explains it relative to the
      // working directory and not to the configuration file.
      if (auto r = append_file_lines(*specs_file, entries, side.file_key, false); !r) return fail(std::move(r.error()));
    }
    entries.insert(entries.end(), specs.begin(), specs.end());
  } else if (file_set) {
    if (key_file) {
      if (auto r = append_file_lines(*key_file, entries, side.file_key, true); !r) return fail(std::move(r.error()));
    }
    if (key_list) entries.insert(entries.end(), key_list->begin(), key_list->end());
  } else {
    // No value means "no scope set", which callers must keep apart from an empty list.
    return std::optional<std::vector<PackageSpec>>();
  }

  std::vector<PackageSpec> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string_view entry = platform::trim_unicode_white_space(entries[i]);
    // Skipped entries still advance i, which keeps the reported numbers in step with the lines.
    if (entry.empty() || entry.front() == '#') continue;
    auto wrap = [&](Error e) {
      return fail(std::move(e).context(fmt::format("package entry {} ('{}')", i + 1, entry)));
    };
    // The name ends at the first operator or space: "foo>=1,<2" splits into "foo" and ">=1,<2". A
    // bare name has no cut, and substr then takes the whole entry.
    std::size_t cut = entry.find_first_of("<>=!~ ");
    std::string_view name_text = platform::trim_unicode_white_space(entry.substr(0, cut));
    std::string name = normalize_project_name(name_text);
    // The normalized name is what gets checked and stored, while the message quotes the name as
    // the user wrote it.
    if (!validated_project_name(name)) return wrap(Error(fmt::format("invalid package name '{}'", name_text)));
    PackageSpec spec{std::move(name), std::nullopt};
    std::string_view rest =
        cut == std::string_view::npos ? std::string_view() : platform::trim_unicode_white_space(entry.substr(cut));
    if (!rest.empty()) {
      auto parsed = platform::pep440::SpecifierSet::parse(rest);
      if (!parsed) {
        return wrap(Error(fmt::format("invalid version specifiers '{}': {}", rest, parsed.error().to_string())));
      }
      // Only commas ("foo ,") name no version: the whole project, as a bare name does.
      if (!parsed->empty()) spec.specifiers = std::move(*parsed);
    }
    out.push_back(std::move(spec));
  }
  // A file holding just comments and blank lines also ends here. It is refused because an empty
  // scope would widen what is served.
  if (out.empty()) {
    if (from_cli) {
      return fail(ErrorKind::InvalidInput,
                  "{}/{} was given but lists no packages; an empty {} list does not turn the scope off \xE2\x80\x94 it "
                  "erases it (and any marlith.toml {} {} set), serving more than intended. Omit the flag and its env "
                  "var entirely to leave the scope unset.",
                  side.option, side.file_option, side.words, "[mirror]", side.words);
    }
    return fail(ErrorKind::InvalidInput,
                "{} {}/{} is set but lists no packages; an empty {} list does not turn the scope off \xE2\x80\x94 it "
                "erases it, serving more than intended. Omit the key entirely to leave the scope unset.",
                "[mirror]", side.list_key, side.file_key, side.words);
  }
  return std::optional<std::vector<PackageSpec>>(std::move(out));
}

// Upper case with underscores: "include-python-tag" gives "INCLUDE_PYTHON_TAG", to which the
// message adds its own prefix.
std::string env_name(std::string_view key) {
  std::string out;
  for (char c : key) out.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

// An empty result means the filter is off and arises only when neither source set it. An option
// list with one non-blank value replaces the key's list entirely. Values are returned untouched,
// blank ones beside real ones included.
Result<std::vector<std::string>> resolve_filter_list(const std::vector<std::string>& option,
                                                     const std::optional<std::vector<std::string>>& key_list,
                                                     std::string_view key) {
  if (!option.empty()) {
    if (std::any_of(option.begin(), option.end(), [](const std::string& v) { return !platform::is_blank(v); }))
      return option;
    return fail(ErrorKind::InvalidInput,
                "--{0}/MARLITH_{1} was given but lists no values; an empty {0} list does not turn the filter off "
                "\xE2\x80\x94 it erases it (and any marlith.toml [mirror] {0} set), changing what the mirror keeps. "
                "Omit the flag and its env var entirely to leave the filter unset.",
                key, env_name(key));
  }
  if (!key_list) return std::vector<std::string>();
  // An empty list has no non-blank value either, so a key written as [] is refused like one
  // holding only blanks.
  if (std::any_of(key_list->begin(), key_list->end(), [](const std::string& v) { return !platform::is_blank(v); })) {
    return *key_list;
  }
  return fail(ErrorKind::InvalidInput,
              "[mirror] {0} is set but lists no values; an empty {0} list does not turn the filter off \xE2\x80\x94 "
              "it erases it, changing what the mirror keeps. Omit the key entirely to leave the filter unset.",
              key);
}

// The option wins even when it is an empty string, which is how a command line can switch off a
// setting made in the file. The view points into the caller's string, which must outlive it.
template <class T>
std::optional<std::string_view> pick(const std::optional<std::string>& option, const std::optional<T>& key) {
  if (option) return std::string_view(*option);
  if (key) return std::string_view(*key);
  return std::nullopt;
}

}  // namespace

std::chrono::sys_seconds Cutoff::at(std::chrono::sys_seconds now) const {
  if (const auto* instant = std::get_if<std::chrono::sys_seconds>(&when)) return *instant;
  const std::int64_t span = std::get<seconds>(when).count();  // never negative
  const std::int64_t n = now.time_since_epoch().count();
  const std::int64_t earliest = std::numeric_limits<std::int64_t>::min();
  // Only a clock reading before the epoch can be pushed past the earliest instant.
  if (n < 0 && span > n - earliest) return std::chrono::sys_seconds(seconds(earliest));
  // With n at zero or later and a span that is not negative, the difference cannot fall below the
  // int64 minimum; earlier clock readings were handled above.
  return std::chrono::sys_seconds(seconds(n - span));
}

// Missing or blank text gives no cutoff, and text that fits no form is an error. Timestamps and
// dates become fixed instants; counts and durations stay spans, which Cutoff::at later subtracts
// from the time it is given.
Result<std::optional<Cutoff>> parse_cutoff(std::string_view key, std::optional<std::string_view> text) {
  if (!text) return std::optional<Cutoff>();
  std::string_view s = platform::trim_unicode_white_space(*text);
  if (s.empty()) return std::optional<Cutoff>();
  if (auto instant = read_rfc3339(s)) return std::optional<Cutoff>(Cutoff{*instant});
  // read_date ignores what follows the date, so the length is checked here. A bare date means
  // midnight UTC, and ten plain digits fall through to the day count.
  if (s.size() == 10) {
    if (auto days = read_date(s))
      return std::optional<Cutoff>(Cutoff{std::chrono::sys_seconds(seconds(*days * 86400))});
  }
  std::string_view count_text = s.starts_with('+') ? s.substr(1) : s;
  if (all_digits(count_text)) {
    auto count = read_count(count_text);
    // A count is in days, so 7 becomes 604800 seconds. One too large to scale skips the other
    // forms and reaches the error below.
    if (count && *count <= kMaxSecs / 86400) return std::optional<Cutoff>(Cutoff{seconds(*count * 86400)});
  } else if (auto iso = read_iso_duration(s)) {
    return std::optional<Cutoff>(Cutoff{seconds(*iso)});
  } else if (auto friendly = read_friendly(s)) {
    return std::optional<Cutoff>(Cutoff{seconds(*friendly)});
  }
  return fail(ErrorKind::InvalidInput,
              "{} '{}' is not a valid cutoff: use an RFC 3339 timestamp (e.g. 2026-01-01T00:00:00Z), a bare date "
              "(e.g. 2008-12-03), a number of days ago (e.g. 7), a friendly duration (e.g. \"30 days\", \"24 "
              "hours\", \"1 week\"), or an ISO 8601 duration (e.g. P30D, PT24H). Calendar months and years are not "
              "allowed.",
              key, s);
}

// "3.10" gives 3 and 10, and "3" gives 3 and 0. Anything after a second dot is ignored, so
// "3.10.4" equals "3.10". Missing or blank text sets no floor.
Result<std::optional<PythonFloor>> parse_python_floor(std::optional<std::string_view> text) {
  if (!text) return std::optional<PythonFloor>();
  std::string_view s = platform::trim_unicode_white_space(*text);
  if (s.empty()) return std::optional<PythonFloor>();
  auto part = [](std::string_view p) -> std::optional<std::uint32_t> {
    if (p.starts_with('+')) p.remove_prefix(1);
    auto v = read_count(p);
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  };
  std::size_t dot = s.find('.');
  auto major = part(s.substr(0, dot));
  std::optional<std::uint32_t> minor = 0;
  if (dot != std::string_view::npos) {
    std::string_view after = s.substr(dot + 1);
    // "3." leaves an empty minor, which is refused and not read as zero.
    minor = part(after.substr(0, after.find('.')));
  }
  if (!major || !minor) {
    return fail(ErrorKind::InvalidInput, "exclude-python-below '{}' is not a version like 3.10", s);
  }
  return std::optional<PythonFloor>(PythonFloor{*major, *minor});
}

// Splits the text at its first letter into number and unit, and counts units in powers of 1024:
// "250MB" is 250 * 1048576 = 262144000 bytes. Missing or blank text means no limit.
Result<std::optional<std::uint64_t>> parse_size(std::string_view key, std::optional<std::string_view> text) {
  if (!text) return std::optional<std::uint64_t>();
  std::string_view s = platform::trim_unicode_white_space(*text);
  if (s.empty()) return std::optional<std::uint64_t>();
  std::size_t letter = 0;
  while (letter < s.size() && !std::isalpha(static_cast<unsigned char>(s[letter]))) ++letter;
  std::string number(platform::trim_unicode_white_space(s.substr(0, letter)));
  std::string unit = platform::ascii::lower(platform::trim_unicode_white_space(s.substr(letter)));

  // A decimal number: optional sign, digits, optional fraction.
  std::size_t i = number.starts_with('+') || number.starts_with('-') ? 1 : 0;
  std::size_t int_start = i;
  while (i < number.size() && std::isdigit(static_cast<unsigned char>(number[i]))) ++i;
  std::size_t int_end = i;
  std::size_t frac_start = i, frac_end = i;
  if (i < number.size() && number[i] == '.') {
    frac_start = ++i;
    while (i < number.size() && std::isdigit(static_cast<unsigned char>(number[i]))) ++i;
    frac_end = i;
  }
  // One digit on either side of the point is enough, so "5." and ".5" are numbers while "." is
  // not. Leftover characters, as in "1 000", are refused.
  if (i != number.size() || (int_end == int_start && frac_end == frac_start)) {
    return fail(ErrorKind::InvalidInput, "{} '{}' is not a size like 250MB or 1048576", key, s);
  }
  // The floating value serves only the sign and finiteness tests, because a double cannot hold
  // every 64-bit count exactly. "-0" passes as zero.
  double magnitude = std::strtod(number.c_str(), nullptr);
  if (number.starts_with('-') && magnitude != 0) {
    return fail(ErrorKind::InvalidInput, "{} '{}' must be a non-negative size", key, s);
  }
  if (!std::isfinite(magnitude)) return fail(ErrorKind::InvalidInput, "{} '{}' must be a non-negative size", key, s);

  unsigned shift;
  if (unit.empty() || unit == "b") shift = 0;
  else if (unit == "k" || unit == "kb" || unit == "kib") shift = 10;
  else if (unit == "m" || unit == "mb" || unit == "mib") shift = 20;
  else if (unit == "g" || unit == "gb" || unit == "gib") shift = 30;
  else if (unit == "t" || unit == "tb" || unit == "tib") shift = 40;
  else return fail(ErrorKind::InvalidInput, "{} '{}' has unknown unit '{}' (use B, KB, MB, GB, TB)", key, s, unit);

  // The whole part exactly, the fraction in floating point; capped at u64 max.
  constexpr unsigned __int128 kCap = std::numeric_limits<std::uint64_t>::max();
  unsigned __int128 whole = 0;
  for (std::size_t k = int_start; k < int_end; ++k) {
    whole = whole * 10 + static_cast<unsigned>(number[k] - '0');
    // Stopping at the cap after each digit keeps the next multiplication well inside 128 bits,
    // however many digits follow.
    if (whole > kCap) return std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max());
  }
  // The whole part is below 2^64 and the shift at most 40, so the result stays under 2^104.
  unsigned __int128 bytes = whole << shift;
  if (frac_end > frac_start) {
    // For "1.5k" this adds floor(0.5 * 1024) = 512 to 1024, giving 1536. A part of a byte is
    // dropped.
    long double frac = std::strtold(("0." + number.substr(frac_start, frac_end - frac_start)).c_str(), nullptr);
    bytes += static_cast<unsigned __int128>(std::floor(frac * static_cast<long double>(1ull << shift)));
  }
  if (bytes > kCap) bytes = kCap;
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(bytes));
}

// Resolves the exclusions alone, by the same rules as the full set, so a bad value in another
// mirror setting cannot make it fail. A null file acts like a table with every key absent.
Result<std::optional<std::vector<PackageSpec>>> resolve_exclude_packages(const MirrorOptions& o,
                                                                         const UpstreamConfig* file) {
  static const UpstreamConfig kEmpty;
  const UpstreamConfig& f = file ? *file : kEmpty;
  return resolve_package_scope(o.exclude_package, o.exclude_packages_from, f.exclude_packages, f.exclude_packages_from,
                               kExclude);
}

Result<MirrorFilters> resolve_mirror_filters(const MirrorOptions& o, const UpstreamConfig* file,
                                             const std::function<Error(Error, std::string_view key)>& name_source) {
  static const UpstreamConfig kEmpty;
  const UpstreamConfig& f = file ? *file : kEmpty;
  MirrorFilters out;
  auto refuse = [&name_source](Error error, std::string_view key) {
    return fail(name_source ? name_source(std::move(error), key) : std::move(error));
  };

  auto include = resolve_package_scope(o.include_package, o.include_packages_from, f.include_packages,
                                       f.include_packages_from, kInclude);
  if (!include) return fail(std::move(include.error()));
  out.include = std::move(*include);
  auto exclude = resolve_package_scope(o.exclude_package, o.exclude_packages_from, f.exclude_packages,
                                       f.exclude_packages_from, kExclude);
  if (!exclude) return fail(std::move(exclude.error()));
  out.exclude = std::move(*exclude);

  auto formats = resolve_filter_list(o.include_format, f.include_format, "include-format");
  if (!formats) return fail(std::move(formats.error()));
  bool seen[3] = {false, false, false};
  for (const auto& value : *formats) {
    std::string_view rest = value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view piece = platform::trim_unicode_white_space(rest.substr(0, comma));
      if (!piece.empty()) {
        std::string lowered = platform::ascii::lower(piece);
        if (lowered == "wheel") seen[0] = true;
        else if (lowered == "sdist") seen[1] = true;
        else if (lowered == "other") seen[2] = true;
        else
          return fail(ErrorKind::InvalidInput, "include-format '{}' is not valid; use wheel, sdist, or other", piece);
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  for (auto [i, format] : {std::pair{0, FileFormat::Wheel}, {1, FileFormat::Sdist}, {2, FileFormat::Other}}) {
    if (seen[i]) out.formats.push_back(format);
  }

  struct TagList {
    const std::vector<std::string>& option;
    const std::optional<std::vector<std::string>>& key_list;
    std::string_view key;
    std::vector<std::string>& into;
  };
  const TagList tags[] = {
      {o.include_python_tag, f.include_python_tag, "include-python-tag", out.include_python_tag},
      {o.include_abi_tag, f.include_abi_tag, "include-abi-tag", out.include_abi_tag},
      {o.include_platform_tag, f.include_platform_tag, "include-platform-tag", out.include_platform_tag},
      {o.exclude_python_tag, f.exclude_python_tag, "exclude-python-tag", out.exclude_python_tag},
      {o.exclude_abi_tag, f.exclude_abi_tag, "exclude-abi-tag", out.exclude_abi_tag},
      {o.exclude_platform_tag, f.exclude_platform_tag, "exclude-platform-tag", out.exclude_platform_tag},
  };
  for (const auto& t : tags) {
    auto list = resolve_filter_list(t.option, t.key_list, t.key);
    if (!list) return fail(std::move(list.error()));
    t.into = std::move(*list);
  }

  // The default window unless something says otherwise; "" turns it off.
  auto newer_text = pick(o.exclude_newer, f.exclude_newer);
  auto newer =
      parse_cutoff("exclude-newer", newer_text ? newer_text : std::optional<std::string_view>(kDefaultExcludeNewer));
  if (!newer) return refuse(std::move(newer.error()), "exclude-newer");
  out.exclude_newer = *newer;
  auto older = parse_cutoff("exclude-older", pick(o.exclude_older, f.exclude_older));
  if (!older) return refuse(std::move(older.error()), "exclude-older");
  out.exclude_older = *older;
  auto floor = parse_python_floor(pick(o.exclude_python_below, f.exclude_python_below));
  if (!floor) return refuse(std::move(floor.error()), "exclude-python-below");
  out.python_floor = *floor;
  auto larger = parse_size("exclude-larger", pick(o.exclude_larger, f.exclude_larger));
  if (!larger) return refuse(std::move(larger.error()), "exclude-larger");
  out.max_size = *larger;

  out.exclude_dev = o.exclude_dev.value_or(f.exclude_dev.value_or(false));
  out.exclude_windows = o.exclude_windows.value_or(f.exclude_windows.value_or(false));
  out.exclude_prereleases = o.exclude_prereleases.value_or(f.exclude_prereleases.value_or(false));
  out.skip_yanked = !o.include_yanked.value_or(f.include_yanked.value_or(false));
  return out;
}

}  // namespace marlith::config
