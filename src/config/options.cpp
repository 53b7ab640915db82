// options.cpp: the closed value sets of the options and their texts.
#include "config/options.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/process.hpp"

namespace marlith {

// ---- value enumerations -------------------------------------------------------------

namespace {

// The order of these arrays carries meaning: lazy_default takes the front element, and
// possible_values and parse_value_ignoring_case walk them from front to back. A new enumerator has
// to be added here as well as to its description switch, because nothing ties the array to the
// enum at compile time and a value left out is neither offered nor matched.
constexpr std::array kLogFormats{LogFormat::Text, LogFormat::Json};
constexpr std::array kArtifactDeliveries{ArtifactDelivery::Auto, ArtifactDelivery::Redirect, ArtifactDelivery::Stream};
constexpr std::array kAccessLogFormats{AccessLogFormat::Structured, AccessLogFormat::Clf};
constexpr std::array kSourceKinds{SourceKind::Simple, SourceKind::Pypicloud};

cli::PossibleValue value(std::string_view name, std::string_view help) {
  return cli::PossibleValue{std::string(name), std::string(help), {}, false};
}

// The name of the enumeration's first value, published once.
// (A function-local static is initialised once even with concurrent first callers.)
template <typename E>
const std::string& lazy_default() {
  // Needs a non-empty array, since front() of an empty span is undefined. The string has static
  // storage, so the returned reference stays good after the call.
  static const std::string text = describe(all_values<E>().front()).name;
  return text;
}

}  // namespace

cli::PossibleValue log_format_value(LogFormat v) {
  // The switch has no default label, which lets a compiler warn when an enumerator is left out. A
  // value cast from outside the enumeration falls through to the panic.
  switch (v) {
    case LogFormat::Text: return value("text", "Human-readable lines (default)");
    case LogFormat::Json: return value("json", "One JSON object per line, for log pipelines");
  }
  platform::panic("LogFormat value without a description");
}

cli::PossibleValue artifact_delivery_value(ArtifactDelivery v) {
  switch (v) {
    case ArtifactDelivery::Auto:
      return value("auto",
                   "Per-client: redirect clients verified immune to presigned-URL churn (uv keys its cache by index + "
                   "filename), stream everyone else");
    case ArtifactDelivery::Redirect:
      return value("redirect", "Always 302 to presigned S3 URLs; this node never touches wheel bytes");
    case ArtifactDelivery::Stream:
      return value("stream", "Always proxy bytes through this node with immutable cache headers");
  }
  platform::panic("ArtifactDelivery value without a description");
}

cli::PossibleValue access_log_format_value(AccessLogFormat v) {
  switch (v) {
    case AccessLogFormat::Structured:
      return value("structured",
                   "One structured event per request on the `marlith::access` target \u2014 key=value in text mode, a "
                   "JSON object under `--log-format json`");
    case AccessLogFormat::Clf:
      return value("clf",
                   "Combined Log Format, written straight to stdout for log tooling (GoAccess/lnav/awstats). Bypasses "
                   "the diagnostic log's timestamp+level prefix, which those parsers can't read");
  }
  platform::panic("AccessLogFormat value without a description");
}

cli::PossibleValue source_kind_value(SourceKind v) {
  switch (v) {
    case SourceKind::Simple: return value("simple", "Standards-based PEP 691 Simple API");
    case SourceKind::Pypicloud:
      return value("pypicloud", "Pypicloud's `/api/package/` API. Valid only for private migration");
  }
  platform::panic("SourceKind value without a description");
}

template <>
std::span<const LogFormat> all_values<LogFormat>() {
  // The span views a constant array with static storage, so callers may keep it; it holds no copy
  // of the values.
  return kLogFormats;
}
template <>
std::span<const ArtifactDelivery> all_values<ArtifactDelivery>() {
  return kArtifactDeliveries;
}
template <>
std::span<const AccessLogFormat> all_values<AccessLogFormat>() {
  return kAccessLogFormats;
}
template <>
std::span<const SourceKind> all_values<SourceKind>() {
  return kSourceKinds;
}

const std::string& default_log_format() { return lazy_default<LogFormat>(); }
const std::string& default_artifact_delivery() { return lazy_default<ArtifactDelivery>(); }
const std::string& default_access_log_format() { return lazy_default<AccessLogFormat>(); }

std::chrono::seconds saturating_secs(std::uint64_t secs) {
  // The bound is applied while the number is still unsigned. Cast first, a count above the signed
  // 64-bit maximum would turn negative, and the largest one would become -1 second and pass as the
  // smaller value.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, config::kMaxSettingSecs)));
}

std::chrono::seconds saturating_days(std::int64_t days) {
  // The division drops any part of a day, so kMaxDays * 86400 never exceeds kMaxSettingSecs.
  constexpr std::int64_t kMaxDays = static_cast<std::int64_t>(config::kMaxSettingSecs / 86400);
  // Clamping comes before the multiplication because signed overflow is undefined. Inside the
  // bound, 90 days give 7776000 seconds, and a negative count keeps its sign: -1 gives -86400.
  return std::chrono::seconds(std::clamp(days, -kMaxDays, kMaxDays) * 86400);
}

// ---- conversions of option values ---------------------------------------------------------

std::optional<std::uint64_t> ServeArgs::upload_budget_bytes() const {
  // Zero is a setting of its own and must be caught first; multiplied through, it would come out
  // as a budget of zero bytes, the opposite of no limit.
  if (max_concurrent_artifact_writes == 0) return std::nullopt;
  // The largest count whose product with the unit still fits in 64 bits. Comparing the count with
  // this quotient finds an overflow before it happens, whereas a wrapped product could look like a
  // small, valid budget.
  constexpr std::uint64_t kMaxUnits = std::numeric_limits<std::uint64_t>::max() / config::kArtifactWriteUnit;
  if (max_concurrent_artifact_writes > kMaxUnits) return std::numeric_limits<std::uint64_t>::max();
  return max_concurrent_artifact_writes * config::kArtifactWriteUnit;
}

}  // namespace marlith
