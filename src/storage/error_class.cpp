// error_class.cpp: outcome classes of storage failures, by kind and code first.
#include "storage/error_class.hpp"

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "platform/ascii.hpp"

namespace marlith::storage {
namespace {

using C = StorageErrorClass;
using Domain = ErrorCode::Domain;
using K = StoreClientFailure::Kind;

// Status stays 0 for classes that carry no HTTP status, so it means something only beside
// C::HttpStatus.
ErrorClassification of(C klass, std::uint16_t status = 0) { return {klass, status}; }

// The display text of the innermost cause, lower-cased.
std::string root_text(const Error& error) { return platform::ascii::lower(error.chain().back()); }

// The range check comes before the cast, so a stored value outside the enum yields no kind instead
// of an invalid one. UnknownConfigurationKey is the upper bound: a kind with a larger value is
// ignored here until the bound moves with it.
std::optional<K> store_kind(const Error& error) {
  const auto& code = error.code();
  if (!code || code->domain != Domain::StoreClient) return std::nullopt;
  if (code->value < 0 || code->value > static_cast<int>(K::UnknownConfigurationKey)) return std::nullopt;
  return static_cast<K>(code->value);
}

std::optional<int> os_errno(const Error& error) {
  const auto& code = error.code();
  if (!code || code->domain != Domain::Os) return std::nullopt;
  return code->value;
}

std::optional<int> http_status(const Error& error) {
  const auto& code = error.code();
  if (!code || code->domain != Domain::HttpStatus) return std::nullopt;
  return code->value;
}

bool connect_failed(const Error& error) {
  const auto& code = error.code();
  return code && code->domain == Domain::Connect;
}

// ETIMEDOUT is left out because classify_transport_error reports it as Timeout, not Connection.
bool broken_connection_errno(int e) {
  return e == ECONNREFUSED || e == ECONNRESET || e == ECONNABORTED || e == ENOTCONN || e == EPIPE;
}

bool in_range(int status, int lo, int hi) { return status >= lo && status <= hi; }

// The status of a store client's "HTTP status {} for {method} {path}" text.
std::optional<std::uint16_t> answer_status(std::string_view text) {
  constexpr std::string_view marker = "HTTP status ";
  if (!text.starts_with(marker) || text.size() < marker.size() + 4) return std::nullopt;
  const std::string_view digits = text.substr(marker.size(), 3);
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (text.substr(marker.size() + 3, 5) != " for " || value < 100 || value > 599) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool chain_has_bucket_unavailable(const Error& error) { return error.is(ErrorKind::BucketUnavailable); }

// Answers only for failures to reach or be served by the store; nullopt means the caller must go
// on with its other checks. Statuses such as 403 or 429 are therefore not decided here.
std::optional<ErrorClassification> classify_transport_error(const Error& error) {
  if (error.is(ErrorKind::TimedOut)) return of(C::Timeout);
  if (connect_failed(error)) return of(C::Connection);
  // A 408 keeps its status under HttpStatus instead of becoming Timeout.
  if (auto s = http_status(error); s && *s != 404 && (*s == 408 || in_range(*s, 500, 599)))
    return of(C::HttpStatus, static_cast<std::uint16_t>(*s));
  if (auto k = store_kind(error)) {
    if (*k == K::Connect) return of(C::Connection);
    if (*k == K::Timeout) return of(C::Timeout);
  }
  if (auto e = os_errno(error)) {
    if (broken_connection_errno(*e)) return of(C::Connection);
    if (*e == ETIMEDOUT) return of(C::Timeout);
  }
  return std::nullopt;
}

// The search is case-sensitive and all words are lower case, so the text must be lower-cased
// first, as root_text does.
std::optional<ErrorClassification> classify_error_text(std::string_view text) {
  struct Group {
    std::initializer_list<std::string_view> words;
    ErrorClassification answer;
  };
  // Order decides when several groups match: "access denied to kms key" is Kms through "kms key",
  // not 403, because the first matching group wins.
  const Group groups[] = {
      {{"aws kms", "kms.", "kms:", "kms key", "kms-key", "kms_key", "kmsinvalidstate", "key management service",
        "keymanagementservice", "invalid key id", "disabledexception"},
       of(C::Kms)},
      {{"quota", "throttl", "slowdown", "too many requests", "rate exceeded", "limit exceeded", "ratelimitexceeded",
        "serverbusy", "server is busy"},
       of(C::Throttled)},
      {{"incorrectly configured", "invalid endpoint", "invalid region", "unknown configuration", "configuration key"},
       of(C::Configuration)},
      {{"permission denied", "access denied", "unauthenticated"}, of(C::HttpStatus, 403)},
      {{"precondition"}, of(C::HttpStatus, 412)},
  };
  for (const auto& g : groups)
    for (auto w : g.words)
      if (text.find(w) != std::string_view::npos) return g.answer;
  return std::nullopt;
}

// Reads the first number after a marker, so "status code: 503 from store" gives 503. Markers are
// tried in the order listed, not in the order they occur in the text, and must be lower case there
// too.
std::optional<std::uint16_t> parse_error_status(std::string_view text) {
  for (std::string_view marker : {"status code:", "http status:", "response status:"}) {
    std::size_t at = text.find(marker);
    if (at == std::string_view::npos) continue;
    std::size_t i = at + marker.size();
    while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
    if (i == text.size()) return std::nullopt;
    std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
    // One or two digits or a leading zero read below 100 and fall through.
    if (value >= 100 && value <= 599) return static_cast<std::uint16_t>(value);
  }
  return std::nullopt;
}

// Maps a typed kind without a general text search; the text only tells a missing bucket (503) from
// a missing object (Ok). Generic and Other give nullopt, which leaves the verdict to the later
// steps of classify_storage_error.
std::optional<ErrorClassification> classify_store_client_error(StoreClientFailure::Kind kind,
                                                               std::string_view cause_text) {
  switch (kind) {
    case K::Generic: return std::nullopt;
    case K::NotFound: return names_missing_bucket(cause_text) ? of(C::HttpStatus, 503) : of(C::Ok);
    case K::InvalidPath:
    case K::NotSupported:
    case K::NotImplemented:
    case K::UnknownConfigurationKey: return of(C::Configuration);
    case K::JoinFailure: return of(C::Other);
    case K::AlreadyExists: return of(C::HttpStatus, 409);
    case K::PreconditionFailed: return of(C::HttpStatus, 412);
    case K::NotModified: return of(C::HttpStatus, 304);
    case K::PermissionDenied: return of(C::HttpStatus, 403);
    case K::Unauthenticated: return of(C::HttpStatus, 401);
    case K::Connect: return of(C::Connection);
    case K::Timeout: return of(C::Timeout);
    case K::Other: return std::nullopt;
  }
  return std::nullopt;
}

ErrorClassification classify_storage_error(const Error& error) {
  if (chain_has_bucket_unavailable(error)) return of(C::HttpStatus, 503);
  if (error.is(ErrorKind::NotFound)) return of(C::Ok);
  const std::string root = root_text(error);

  auto store = store_kind(error);
  if (store) {
    if ((*store == K::Generic || *store == K::NotFound) && names_missing_bucket(root)) return of(C::HttpStatus, 503);
    if (*store == K::NotFound) return of(C::Ok);
  }
  auto os = os_errno(error);
  if (os && *os == ENOENT) return of(C::Ok);

  if (auto t = classify_transport_error(error)) return *t;

  // Typed causes come before any reading of the text.
  if (store) {
    if (auto c = classify_store_client_error(*store, root)) return *c;
    // A generic answer of the store names its HTTP status in its own text, its cause
    // (the store's error document) below: "HTTP status 500 for PUT ...".
    if (*store == K::Generic)
      for (const auto& text : error.chain())
        if (auto s = answer_status(text)) return *s == 404 ? of(C::Ok) : of(C::HttpStatus, *s);
  }
  if (auto s = http_status(error)) {
    if (*s == 404) return of(C::Ok);
    return of(C::HttpStatus, static_cast<std::uint16_t>(*s));
  }
  if (os) {
    switch (*os) {
      case EACCES:
      case EPERM: return of(C::HttpStatus, 403);
      case EINVAL:
      case EILSEQ:
      case ENOSYS:
      case EOPNOTSUPP: return of(C::Configuration);
      default: break;
    }
  }

  // A status written in the text outranks its words, which may be part of a key.
  if (auto s = parse_error_status(root)) {
    if (*s == 404) return of(C::Ok);
    return of(C::HttpStatus, *s);
  }
  if (auto c = classify_error_text(root)) return *c;
  return of(C::Other);
}

std::string failure_kind(const Error& error) {
  if (error.is(ErrorKind::TimedOut)) return "deadline";
  auto c = classify_storage_error(error);
  switch (c.klass) {
    case C::Ok: return "ok";
    case C::Timeout: return "timeout";
    case C::Connection: return "connection";
    case C::HttpStatus: return fmt::format("http {}", c.status);
    case C::Kms: return "kms";
    case C::Throttled: return "throttled";
    case C::Configuration: return "configuration";
    case C::Other: break;
  }
  return "other";
}

// True for timeouts, lost connections, 408 and 5xx. A missing bucket counts too, because it is
// classified as 503, while Throttled, Kms and Configuration do not.
bool is_bucket_unavailable(const Error& error) {
  // Asked first because classify_storage_error tests other kinds, such as NotFound, before it
  // looks at timeouts.
  if (error.is(ErrorKind::TimedOut)) return true;
  auto c = classify_storage_error(error);
  switch (c.klass) {
    case C::Timeout:
    case C::Connection: return true;
    case C::HttpStatus: return c.status == 408 || in_range(c.status, 500, 599);
    default: return false;
  }
}

// An error without an OS code gives an empty optional, which compares unequal to any errno.
bool is_name_too_long(const Error& error) { return os_errno(error) == ENAMETOOLONG; }

bool is_lasting_read_failure(const Error& error) {
  const auto e = os_errno(error);
  return e && (*e == ENAMETOOLONG || *e == EACCES || *e == EPERM || *e == EISDIR || *e == ENOTDIR);
}

bool is_not_a_document(const Error& error) {
  const auto e = os_errno(error);
  return e && (*e == EISDIR || *e == ENOTDIR);
}

// Relies on the errno alone, so a full store reported only in text or by an HTTP status answers
// false.
bool is_storage_full(const Error& error) {
  const auto& code = error.code();
  return code && code->domain == ErrorCode::Domain::Os && (code->value == ENOSPC || code->value == EDQUOT);
}

}  // namespace marlith::storage
