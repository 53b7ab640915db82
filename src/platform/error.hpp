// error.hpp: the one general error value (message, chain of causes, kind) and Result<T>.
#pragma once

#include <cstdint>
#include <expected>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marlith::platform {

// Kinds that callers tell apart (to map to an HTTP status, to retry, ...).
// A kind travels with the error through every added context.
enum class ErrorKind : std::uint8_t {
  Other = 0,
  NotFound,
  BucketUnavailable,
  HomeWriteCorrupt,
  InvalidInput,
  Cancelled,
  TimedOut,
  Io,
  Refused,  // an outbound request the guard would not send
};

// A machine-readable cause, for callers that sort failures by where they came
// from rather than by their text (bucket health). It travels with every added
// context, like the kind.
struct ErrorCode {
  enum class Domain : std::uint8_t {
    Os,           // value: the errno of a failed system call
    HttpStatus,   // value: the status of an HTTP answer
    Connect,      // no connection could be made, or it broke; value unused
    StoreClient,  // value: the object-store client's failure kind
  };
  Domain domain = Domain::Os;
  int value = 0;
  bool operator==(const ErrorCode&) const = default;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

  template <typename... Args>
  static Error msg(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  static Error of_kind(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...), kind);
  }

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // Underlying causes, outermost first (excludes message()).
  std::vector<std::string_view> causes() const;
  // Message and causes, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }
  Error& set_kind(ErrorKind k) & {
    kind_ = k;
    return *this;
  }
  Error&& set_kind(ErrorKind k) && {
    kind_ = k;
    return std::move(*this);
  }

  const std::optional<ErrorCode>& code() const { return code_; }
  Error& set_code(ErrorCode c) & {
    code_ = c;
    return *this;
  }
  Error&& set_code(ErrorCode c) && {
    code_ = c;
    return std::move(*this);
  }

  // Wraps: `message` becomes the outermost message, the old chain its causes.
  Error context(std::string message) const&;
  Error context(std::string message) &&;
  template <typename... Args>
  Error contextf(fmt::format_string<Args...> f, Args&&... args) && {
    return std::move(*this).context(fmt::format(f, std::forward<Args>(args)...));
  }

  // "a: b: c", the whole chain on one line (for log fields).
  std::string to_string() const;
  // The report printed by the process entry: "Error: ", then "Caused by:" with the causes.
  std::string report() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_{std::string()};
  ErrorKind kind_ = ErrorKind::Other;
  std::optional<ErrorCode> code_;
};

template <typename T>
using Result = std::expected<T, Error>;

using Unexpected = std::unexpected<Error>;

inline Unexpected fail(Error e) { return Unexpected(std::move(e)); }

template <typename... Args>
Unexpected fail(fmt::format_string<Args...> f, Args&&... args) {
  return Unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

template <typename... Args>
Unexpected fail(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return Unexpected(Error(fmt::format(f, std::forward<Args>(args)...), kind));
}

// Adds a context message to a failed result; a success passes unchanged.
template <typename T>
Result<T> with_context(Result<T>&& r, std::string message) {
  if (r) return std::move(r);
  return std::unexpected(std::move(r.error()).context(std::move(message)));
}

}  // namespace marlith::platform

namespace marlith {
using platform::Error;
using platform::ErrorCode;
using platform::ErrorKind;
using platform::fail;
using platform::Result;
using platform::with_context;
}  // namespace marlith
