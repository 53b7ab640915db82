// responses.hpp: the shared answers (JSON that caches must not store or must revalidate,
// the plain "not found") and the assembly rule that falls back to "not found".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http_server/message.hpp"

namespace marlith {

// Seconds a 503 asks a client to wait (Retry-After) when storage failed or could not
// be reached.
inline constexpr unsigned kStoreRetryAfterSecs = 5;

namespace http = platform::http;

// `status`, `content-type: application/json`, `cache-control: no-store`, then
// exactly `body` (serialised by the caller, neither checked nor re-encoded).
http::Response json_no_store_response(unsigned status, std::string body);

// The same with `cache-control: no-cache`, for bodies fixed at build time.
http::Response json_no_cache_response(unsigned status, std::string_view body);

// What a miss was looking for, for the log line: a project name, a storage key.
struct MissSubject {
  std::string_view name;
  std::string_view key;
};

// 404, no headers, an empty body; first logs the debug event "read miss"
// (target marlith::app) with `name` and `key` when given, then `error`, the
// reason: a text reason quoted and escaped, an error as its chain. A miss is
// ordinary (any client can ask for any name), so it is not a warning.
http::Response not_found_response(std::string_view reason, MissSubject subject = {});
http::Response not_found_response(const Error& reason, MissSubject subject = {});
// The same 404 for an answer that could not be built from what is stored (a
// value unfit for a header): that is a fault, logged as the warn event "read miss".
http::Response unservable_response(const Error& reason);

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// Builds a response whose header values may come from data (a Location from a
// project name, an entity tag). Fails with InvalidInput when a name is not a
// token or a value holds CR, LF or NUL; nothing partial is returned.
[[nodiscard]] Result<http::Response> assemble_response(unsigned status, std::initializer_list<HeaderField> headers,
                                                       http::Body body = {});

// The assembled response, or, when assembly failed, the not-found answer
// carrying the assembly error as its reason.
http::Response response_or_not_found(Result<http::Response> assembled);

}  // namespace marlith
