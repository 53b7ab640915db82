// log.hpp: the structured diagnostic log: events with level, target, message and fields.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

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
    requires(!std::same_as<I, bool>)
  FieldValue(I i) : v(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  FieldValue(U u) : v(static_cast<std::uint64_t>(u)) {}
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
// lifetime; events inside it carry its context.
class [[nodiscard]] SpanGuard {
 public:
  SpanGuard(std::string_view name, Fields fields = {});
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
};

struct Setup {
  Format format = Format::Text;
  // The filter directives ("info", "marlith::worker=debug,..."); absent: the default filter.
  std::optional<std::string> filter;
  // Colour codes in text lines (decided once by the caller: stdout is a terminal).
  bool color = false;
};

// Installs the process-wide sink once; a second install fails.
[[nodiscard]] Result<void> install(const Setup& setup);

// The status line (of `sync`) that log lines step around; empty hides it.
void set_status_line(std::string text);

}  // namespace marlith::platform::log
