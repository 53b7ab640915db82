// log.cpp: the level filter, the text and JSON line forms and the console writer on standard error.
#include "platform/log.hpp"
#include "platform/log_counts.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fmt/format.h>
#include <iterator>
#include <mutex>
#include <utility>

#include "platform/ascii.hpp"
#include "platform/json_escape.hpp"
#include "platform/unicode.hpp"

namespace marlith::platform::log {
namespace {

// ---- Levels -------------------------------------------------------------

constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the five enumerators, such as one made by a cast.
  return "?";
}

// Gives only the opening colour code; the caller has to write `reset` after the text it colours.
constexpr std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// A level name, or "off" (leaves `level` empty); false for anything else.
bool parse_level(std::string_view text, std::optional<Level>& level) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error},
  };
  // Cleared first, so both "off" and a word that does not parse leave `level` empty. Only the
  // return value tells them apart: true for "off", false for "loud".
  level.reset();
  for (const auto& [name, l] : names)
    if (ascii::iequals(text, name)) return level = l, true;
  return ascii::iequals(text, "off");
}

// ---- UTF-8 and escaping -------------------------------------------------

using Buffer = fmt::memory_buffer;

void put(Buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

// The body of a JSON string (no quotes). Bytes that are not UTF-8 become
// U+FFFD so that every line stays valid JSON.
void put_escaped(Buffer& out, std::string_view s) {
  // `run` is the start of the bytes not yet written and `i` the scan position. For the bytes 'a',
  // 0xFF, 'b' the scan stops at 1, writes "a" and U+FFFD, moves both to 2, and the last call
  // writes "b".
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    // A length of 0 means no valid sequence starts here. A valid one is stepped over whole and
    // stays part of the pending run.
    if (std::size_t n = utf8_sequence_length(s.substr(i)); n != 0) {
      i += n;
      continue;
    }
    json::append_json_escaped(out, s.substr(run, i - run));
    put(out, "\xEF\xBF\xBD");
    // Skips a single byte, so the next one is tried as a fresh start: two stray bytes give two
    // replacement characters, and valid text right after a bad byte is kept.
    run = ++i;
  }
  json::append_json_escaped(out, s.substr(run));
}

void put_quoted(Buffer& out, std::string_view s) {
  out.push_back('"');
  put_escaped(out, s);
  out.push_back('"');
}

// ---- Field values -------------------------------------------------------

// A field value kept beyond the call that gave it (span fields).
using OwnedValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct OwnedField {
  std::string name;
  OwnedValue value;
};

// One entered span. It owns all its text, because it outlives the arguments of the SpanGuard
// constructor that built it.
struct SpanRecord {
  std::string name;
  std::vector<OwnedField> fields;
};

// Turns a view into a string of its own, since the viewed text may be gone before the span ends.
// The other alternatives are copied as they are.
OwnedValue own(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> OwnedValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) return std::string(x);
        else return x;
      },
      v.v);
}

// This pair of overloads lets the field writers below take event fields and span fields alike.
// Both return references, so the views text_of makes from them last as long as the field does.
const auto& variant_of(const Field& f) { return f.value.v; }
const OwnedValue& variant_of(const OwnedField& f) { return f.value; }

// The text of a text value; none for numbers and booleans.
template <typename Value>
std::optional<std::string_view> text_of(const Value& v) {
  // The returned view points into `v` and must not outlive it.
  return std::visit(
      [](const auto& x) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) return std::string_view(x);
        else return std::nullopt;
      },
      v);
}

// Numbers and booleans in their plain rendering (finite doubles in shortest form).
template <typename Value>
void put_plain(Buffer& out, const Value& v) {
  // Text alternatives match neither branch and write nothing, so callers try text_of first.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) put(out, x ? "true" : "false");
        else if constexpr (std::is_arithmetic_v<T>) fmt::format_to(std::back_inserter(out), "{}", x);
      },
      v);
}

template <typename Value>
bool is_finite(const Value& v) {
  // get_if gives null for anything but a double, so integers and booleans count as finite.
  auto* d = std::get_if<double>(&v);
  return !d || std::isfinite(*d);
}

// ---- Line forms ---------------------------------------------------------

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view bold = "\x1b[1m";
constexpr std::string_view italic = "\x1b[3m";

// Styles do not nest: `reset` ends every attribute at once, so an outer style has to be closed
// before a styled piece is written inside it.
void put_styled(Buffer& out, bool color, std::string_view style, std::string_view s) {
  if (!color) return put(out, s);
  put(out, style);
  put(out, s);
  put(out, reset);
}

void put_timestamp(Buffer& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day is never negative, even before the epoch:
  // one microsecond before it gives the previous day and 23:59:59.999999, where truncation would
  // give day zero and a negative remainder.
  auto us = floor<microseconds>(t);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{us - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", int(ymd.year()),
                 unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                 hms.seconds().count(), hms.subseconds().count());
}

// name=value pairs separated by blanks; text values quoted.
template <typename Range>
void put_text_fields(Buffer& out, bool color, const Range& fields, bool leading_blank) {
  for (const auto& f : fields) {
    // The parameter decides only about the first field; from the second on there is a separator in
    // every case.
    if (leading_blank) out.push_back(' ');
    leading_blank = true;
    put_styled(out, color, italic, f.name);
    put_styled(out, color, dim, "=");
    const auto& v = variant_of(f);
    if (auto text = text_of(v)) put_quoted(out, *text);
    else put_plain(out, v);
  }
}

template <typename Range>
void put_json_fields(Buffer& out, const Range& fields, bool leading_comma) {
  for (const auto& f : fields) {
    if (leading_comma) out.push_back(',');
    leading_comma = true;
    put_quoted(out, f.name);
    out.push_back(':');
    const auto& v = variant_of(f);
    if (auto text = text_of(v)) {
      put_quoted(out, *text);
    } else if (is_finite(v)) {
      put_plain(out, v);
    } else {  // NaN and infinities have no JSON number
      // Rendered into a buffer of its own first, so that it can be passed on as text and quoted,
      // for example "nan" or "-inf".
      Buffer plain;
      put_plain(plain, v);
      put_quoted(out, std::string_view(plain.data(), plain.size()));
    }
  }
}

// Holds views and a reference into the caller's data and the thread's span stack, so it is valid
// only during the event() call that builds it.
struct Event {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  const std::vector<SpanRecord>& spans;
};

// Without colour, a line reads after its time stamp: "  INFO job{id=7}: app: started n=2", with
// span `job`, target `app` and message `started`.
void format_text(Buffer& out, const Event& e, bool color) {
  Buffer ts;
  put_timestamp(ts, e.time);
  put_styled(out, color, dim, std::string_view(ts.data(), ts.size()));
  out.push_back(' ');
  auto name = level_name(e.level);
  // Right-aligns the four-letter names with the five-letter ones, so the text after them starts in
  // the same column.
  std::string_view pad = name.size() < 5 ? " " : "";
  if (color) put(out, level_color(e.level));
  put(out, pad);
  put(out, name);
  if (color) put(out, reset);
  out.push_back(' ');
  // Outermost span first, the order in which the guards pushed them.
  for (const auto& span : e.spans) {
    if (span.fields.empty()) {
      put_styled(out, color, bold, span.name);
    } else {
      if (color) put(out, bold);
      put(out, span.name);
      out.push_back('{');
      // Bold ends before the fields, which bring their own styles and resets; the closing brace
      // then turns it on again for itself.
      if (color) put(out, reset);
      put_text_fields(out, color, span.fields, false);
      put_styled(out, color, bold, "}");
    }
    put_styled(out, color, dim, ":");
  }
  // Each span already ends in a colon, so two of them read "a:b:" and a single blank sets them off
  // from the target.
  if (!e.spans.empty()) out.push_back(' ');
  if (color) put(out, dim);
  put(out, e.target);
  out.push_back(':');
  if (color) put(out, reset);
  out.push_back(' ');
  put(out, e.message);
  // With an empty message the blank written after the target already separates the first field, so
  // no second one is added.
  put_text_fields(out, color, e.fields, !e.message.empty());
  out.push_back('\n');
}

void put_json_span(Buffer& out, const SpanRecord& span) {
  out.push_back('{');
  put_json_fields(out, span.fields, false);
  // The name comes last, so the comma is needed only when fields precede it; without fields the
  // object is just {"name":"job"}.
  if (!span.fields.empty()) out.push_back(',');
  put(out, "\"name\":");
  put_quoted(out, span.name);
  out.push_back('}');
}

// Builds one JSON object per line. `message` is always the first member of "fields", which is why
// the event's own fields follow with a leading comma.
void format_json(Buffer& out, const Event& e) {
  put(out, "{\"timestamp\":\"");
  put_timestamp(out, e.time);
  put(out, "\",\"level\":\"");
  put(out, level_name(e.level));
  put(out, "\",\"fields\":{\"message\":");
  put_quoted(out, e.message);
  put_json_fields(out, e.fields, true);
  put(out, "},\"target\":");
  put_quoted(out, e.target);
  // "span" repeats the innermost span, which is also the last element of "spans". Outside any span
  // both keys are left out.
  if (!e.spans.empty()) {
    put(out, ",\"span\":");
    put_json_span(out, e.spans.back());
    put(out, ",\"spans\":[");
    for (std::size_t i = 0; i < e.spans.size(); ++i) {
      if (i) out.push_back(',');
      put_json_span(out, e.spans[i]);
    }
    out.push_back(']');
  }
  put(out, "}\n");
}

// ---- Console ------------------------------------------------------------

void write_stderr(std::string_view bytes) {
  // write may take only part of the bytes: if 60 of 100 are accepted, the next round sends the
  // remaining 40. A call interrupted by a signal is repeated.
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the line is lost; there is nowhere left to say so
    bytes.remove_prefix(std::size_t(n));
  }
}

// The carriage return is needed because the erase code clears the whole line but leaves the cursor
// in its column.
constexpr std::string_view clear_line = "\r\x1b[2K";

// Whole lines and status updates go out under one lock, so lines of different
// threads never interleave and the status line is never left cut.
struct Console {
  std::mutex lock;
  std::string status;  // guarded by lock
  // Called with `lock` held, so a sink must not log or set the status line itself: the mutex is
  // not recursive.
  std::function<void(std::string_view)> write = write_stderr;

  void write_line(std::string_view line) {
    std::lock_guard g(lock);
    if (status.empty()) return write(line);
    // Erases the status, writes the line in its place and draws the status again below it, relying
    // on the line break that ends `line`. A single chunk keeps the three steps together in one
    // call of the sink.
    std::string chunk;
    chunk.reserve(clear_line.size() + line.size() + status.size());
    chunk.append(clear_line).append(line).append(status);
    write(chunk);
  }
};

Console& console() {
  static Console* c = new Console();  // never destroyed: threads may log during exit
  return *c;
}

// ---- Installed state ----------------------------------------------------

struct State {
  // A State is not changed once g_state points to it, so logging threads read it without a lock.
  Filter filter;
  Format format;
  bool color;
  // Called by whichever thread logs, with no lock held, so it must allow concurrent calls.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// One above Level::Error (4), so every level compares below it and is rejected.
constexpr std::uint8_t nothing_enabled = 5;

// Checked first on every event: anything more verbose than this is off everywhere.
std::atomic<std::uint8_t> g_most_verbose{nothing_enabled};
// Null while not installed. The release store in install_with pairs with the acquire loads, so a
// thread that sees the pointer also sees the finished State.
std::atomic<const State*> g_state{nullptr};
std::mutex g_install_lock;

// The spans open on this thread, outermost first. Only its own thread touches it, so it needs no
// lock.
thread_local std::vector<SpanRecord> t_spans;

}  // namespace

// ---- Filter -------------------------------------------------------------

Filter::Filter(std::vector<Directive> directives) {
  // One directive per target, the later one winning, most specific first.
  for (auto& d : directives) {
    // A repeated target is overwritten in place: "a=info,a=off" leaves one directive, with `a`
    // off.
    auto same =
        std::find_if(directives_.begin(), directives_.end(), [&](const Directive& x) { return x.target == d.target; });
    if (same != directives_.end()) *same = std::move(d);
    else directives_.push_back(std::move(d));
  }
  // Longest target first lets enabled() stop at its first match. Two different targets of equal
  // length cannot both be prefixes of one target, so their order does not matter.
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The first match decides even when it says off: with "a=info,a::b=off" an event on a::b::c is
  // refused and never reaches the shorter `a`. The prefix is plain text, so `app` also matches
  // `apple`.
  for (const auto& d : directives_)
    if (target.starts_with(d.target)) return d.level && level >= *d.level;
  return false;
}

// A smaller number is more verbose, so this is the minimum over the directives that are not off.
// It ignores targets and is therefore only a bound: an event that passes it still has to pass
// enabled().
std::optional<Level> Filter::most_verbose() const {
  std::optional<Level> most;
  for (const auto& d : directives_)
    if (d.level && (!most || *d.level < *most)) most = d.level;
  return most;
}

ParsedFilter parse_filter(std::string_view text) {
  constexpr std::string_view levels = "trace, debug, info, warn, error or off";
  std::vector<Directive> directives;
  std::vector<std::string> notices;
  while (true) {
    auto comma = text.find(',');
    auto piece = ascii::trim_ows(text.substr(0, comma));
    // Empty pieces, as in "info,,warn" or an empty text, are skipped without a notice.
    if (!piece.empty()) {
      // Splits at the first '=', so "a=b=info" has target `a` and the unknown level "b=info".
      auto eq = piece.find('=');
      std::string reason;
      std::optional<Level> level;
      if (eq == std::string_view::npos) {
        // A bare level gets the empty target, which matches everything and sorts last, so it acts
        // as the fallback for targets without a directive of their own.
        if (parse_level(piece, level)) directives.push_back({"", level});
        else reason = fmt::format("expected a level ({}) or target=level", levels);
      } else {
        auto target = ascii::trim_ows(piece.substr(0, eq));
        auto level_text = ascii::trim_ows(piece.substr(eq + 1));
        if (target.empty()) reason = "empty target";
        else if (target.find_first_of(" \t[]{}\"") != std::string_view::npos)
          reason = fmt::format("invalid target `{}`", target);
        else if (!parse_level(level_text, level))
          reason = fmt::format("unknown level `{}`, expected {}", level_text, levels);
        else directives.push_back({std::string(target), level});
      }
      if (!reason.empty()) notices.push_back(fmt::format("ignoring `{}`: {}", piece, reason));
    }
    // Tested after the piece is handled, so the last one, which has no comma behind it, is parsed
    // too.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return {Filter(std::move(directives)), std::move(notices)};
}

// ---- Events -------------------------------------------------------------

bool enabled(Level level, std::string_view target) {
  // With Info (2) as the most verbose level, Debug (1) stops here and Warn (3) goes on to the
  // filter. Relaxed order is enough, because a stale value that lets an event through still meets
  // the checks on the state below.
  if (std::uint8_t(level) < g_most_verbose.load(std::memory_order_relaxed)) return false;
  const State* s = g_state.load(std::memory_order_acquire);
  return s && s->filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

namespace {
std::atomic<std::uint64_t> g_errors_written{0};
// Set while a repair is written: its error is not one that remains.
thread_local bool t_repair = false;
}  // namespace

std::uint64_t errors_written() { return g_errors_written.load(std::memory_order_relaxed); }

void repaired(std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(Level::Error, target)) return;
  t_repair = true;
  event(Level::Error, target, message, fields);
  t_repair = false;
}

void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  // A log call never fails or throws into its caller (it may run in a destructor).
  try {
    if (!enabled(level, target)) return;
    if (level == Level::Error && !t_repair) g_errors_written.fetch_add(1, std::memory_order_relaxed);
    const State* s = g_state.load(std::memory_order_acquire);
    if (!s) return;
    Event e{s->clock(), level, target, message, fields, t_spans};
    Buffer line;
    if (s->format == Format::Json) format_json(line, e);
    else format_text(line, e, s->color);
    console().write_line(std::string_view(line.data(), line.size()));
  } catch (...) {
  }
}

SpanGuard::SpanGuard(std::string_view name, Fields fields) {
  // With everything off, or before installation, the span is not recorded and `stack_` stays null.
  // Such a span stays absent even if the log is installed while the guard lives.
  if (g_most_verbose.load(std::memory_order_relaxed) == nothing_enabled) return;
  SpanRecord span{std::string(name), {}};
  span.fields.reserve(fields.size());
  for (const auto& f : fields) span.fields.push_back({std::string(f.name), own(f.value)});
  // The size before the push is the index of this span's record, and the size the destructor cuts
  // the stack back to.
  depth_ = t_spans.size();
  t_spans.push_back(std::move(span));
  stack_ = &t_spans;
}

SpanGuard::~SpanGuard() {
  // A guard ended on another thread than it began on cannot touch its stack.
  if (stack_ != &t_spans) return;
  // Copes with guards that end out of order: if the outer one (depth 0) goes first it removes the
  // inner record as well, and the inner one (depth 1) then finds nothing to cut.
  if (t_spans.size() > depth_) t_spans.resize(depth_);
}

// ---- Installation -------------------------------------------------------

Result<void> install_with(const Setup& setup, Sink sink) {
  // Held to the end, so the check for an earlier install and the store of the new state cannot
  // interleave with another install or a reset.
  std::lock_guard g(g_install_lock);
  if (g_state.load(std::memory_order_acquire)) return fail("Unable to install global subscriber");
  bool use_default = !setup.filter || !is_valid_utf8(*setup.filter);
  auto parsed = parse_filter(use_default ? default_filter_text : std::string_view(*setup.filter));
  {
    // The inner block releases the console lock before the notices go out, since write_line takes
    // it again. The sink is set first so that the notices reach it.
    std::lock_guard c(console().lock);
    console().write = std::move(sink.write);
  }
  for (const auto& notice : parsed.notices) console().write_line(notice + "\n");
  // Has to be read before the next statement moves the filter away.
  auto most = parsed.filter.most_verbose();
  auto* state = new State{std::move(parsed.filter), setup.format, setup.color && setup.format == Format::Text,
                          std::move(sink.clock)};
  g_state.store(state, std::memory_order_release);
  // Raised last, once the state is published. A thread that sees this value before the pointer
  // finds a null state and drops the event.
  g_most_verbose.store(most ? std::uint8_t(*most) : nothing_enabled, std::memory_order_relaxed);
  return {};
}

Result<void> install(const Setup& setup) {
  return install_with(setup, Sink{write_stderr, [] { return std::chrono::system_clock::now(); }});
}

void reset_for_tests() {
  std::lock_guard g(g_install_lock);
  // Turned off first, so new events stop at the cheap check before the state is withdrawn.
  g_most_verbose.store(nothing_enabled, std::memory_order_relaxed);
  // Kept allocated: a late reader may still hold it.
  static auto* retired = new std::vector<const State*>();
  if (auto* old = g_state.exchange(nullptr, std::memory_order_acq_rel)) retired->push_back(old);
  std::lock_guard c(console().lock);
  console().write = write_stderr;
  console().status.clear();
  // Clears the calling thread's spans only; other threads keep theirs.
  t_spans.clear();
}

void set_status_line(std::string text) {
  auto& c = console();
  std::lock_guard g(c.lock);
  std::string chunk;
  chunk.reserve(clear_line.size() + text.size());
  // An empty `text` leaves only the clearing code, which removes the old status. The text is
  // copied into the chunk before it is moved into `status`, where write_line finds it for
  // redrawing.
  chunk.append(clear_line).append(text);
  c.write(chunk);
  c.status = std::move(text);
}

}  // namespace marlith::platform::log
