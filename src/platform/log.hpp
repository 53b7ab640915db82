// log.hpp: the structured diagnostic log: events with level, target, message and fields.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace marlith::platform::log {

enum class Level : std::uint8_t { Trace = 0, Debug, Info, Warn, Error };

enum class Format : std::uint8_t { Text, Json };

// One field value: text is quoted in text lines and a string in JSON;
// numbers and booleans are written plainly.
struct FieldValue {
  std::variant<std::string_view, std::string, std::int64_t, std::uint64_t, double, bool> v;

  FieldValue(std::string_view s) : v(s) {}
  FieldValue(const char* s) : v(std::string_view(s)) {}
  FieldValue(const std::string& s) : v(std::string_view(s)) {}
  FieldValue(std::string&& s) : v(std::move(s)) {}
  FieldValue(bool b) : v(b) {}
  template <std::signed_integral I>
  requires(!std::same_as<I, bool>) FieldValue(I i) : v(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) FieldValue(U u) : v(static_cast<std::uint64_t>(u)) {}
  FieldValue(double d) : v(d) {}
  FieldValue(const Error& e) : v(e.to_string()) {}
};

struct Field {
  std::string_view name;
  FieldValue value;
};

using Fields = std::initializer_list<Field>;

// True when an event of `level` on `target` would be written. Checked before
// any formatting so filtered events cost nothing.
bool enabled(Level level, std::string_view target);

// Writes one event when enabled. Never fails the caller.
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});
// The same, for fields gathered at run time (some only when they are known).
void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::Trace, target)) event(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::Debug, target)) event(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::Info, target)) event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::Warn, target)) event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled(Level::Error, target)) event(Level::Error, target, message, fields);
}

// A named span with recorded fields, entered on this thread for the guard's
// lifetime; events inside it carry its context. The context is per thread:
// hold a guard only over code that stays on one thread (no co_await inside).
class [[nodiscard]] SpanGuard {
 public:
  SpanGuard(std::string_view name, Fields fields = {});
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  const void* stack_ = nullptr;  // the thread's span stack it was pushed on; null: not recorded
  std::size_t depth_ = 0;
};

// One filter directive: events whose target starts with `target` (empty: every
// target) are enabled at `level` and less verbose; no level: off.
struct Directive {
  std::string target;
  std::optional<Level> level;
  bool operator==(const Directive&) const = default;
};

// The level filter. The matching directive with the longest target decides;
// an event no directive matches is not written, so an empty filter enables nothing.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level that some directive enables; none: nothing is enabled.
  std::optional<Level> most_verbose() const;
  // Most specific first, one per target.
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

struct ParsedFilter {
  Filter filter;
  // "ignoring `{piece}`: {reason}", one per piece that did not parse.
  std::vector<std::string> notices;
};

// Parses comma-separated directives ("info", "marlith::worker=debug", "hyper=off")
// leniently: a piece that does not parse is skipped with a notice.
ParsedFilter parse_filter(std::string_view text);

// Used when no filter text is given.
inline constexpr std::string_view default_filter_text = "info,marlith=info,marlith::storage::client=warn";

struct Setup {
  Format format = Format::Text;
  // The filter directives ("info", "marlith::worker=debug,..."); absent or not
  // valid UTF-8: the default filter. An empty text enables nothing.
  std::optional<std::string> filter{};
  // Colour codes in text lines, decided once by the caller: true when standard
  // error, where the lines go, is a terminal. Never used in JSON lines.
  bool color = false;
};

// Installs the process-wide sink over standard error once; a second install
// fails with "Unable to install global subscriber". Filter notices are written
// to standard error.
[[nodiscard]] Result<void> install(const Setup& setup);

// The status line (of `sync`) that log lines step around, on standard error:
// clears the terminal line and shows `text` without a line break; empty hides it.
void set_status_line(std::string text);

// Where the console's bytes go and where event times come from; install() uses
// standard error and the system clock. Tests substitute both.
struct Sink {
  // Receives whole chunks: a line (with the status-line step-around) or a status update.
  std::function<void(std::string_view bytes)> write;
  std::function<std::chrono::system_clock::time_point()> clock;
};

// install() over the given sink; fails the same way when already installed.
[[nodiscard]] Result<void> install_with(const Setup& setup, Sink sink);

// Tests only: back to not installed, the console on standard error, no status line.
// Must not race with emitting threads.
void reset_for_tests();

}  // namespace marlith::platform::log
