// read_answers.hpp: answers of the read paths: stored documents ready to answer (entity tag,
// optional gzip copy), format negotiation, If-None-Match, the caching headers, and the
// 404/503/301 answers with their log events. Stateless; safe from any task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http_server/message.hpp"
#include "app/artifact_headers.hpp"
#include "app/responses.hpp"

namespace marlith {

namespace http = platform::http;
namespace asio = boost::asio;

inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
inline constexpr std::string_view kJsonContentType = "application/vnd.pypi.simple.v1+json";

// A stored document made ready to answer. Buffers are shared: copies and answers take
// another handle and never copy the bytes.
struct CachedIndex {
  std::shared_ptr<const std::string> body;  // null only in a negative cache entry
  std::shared_ptr<const std::string> etag;
  std::shared_ptr<const std::string> gzip_body;  // null when gzip is not worth it
  std::shared_ptr<const std::string> gzip_etag;  // set exactly with gzip_body
};

// The first value of `name` when every byte is visible ASCII or a tab; else none, as
// if the header were absent.
std::optional<std::string_view> usable_header(const http::Headers& headers, std::string_view name);

// True (JSON) when Accept names the PEP 691 media type or "application/json" anywhere;
// plain substring tests, parameters and q-values not read. Else HTML.
bool negotiate_simple_format(const http::Headers& headers);

// True when If-None-Match is "*" (trimmed) or holds one of `etags` as a substring of
// the whole value (so W/ forms and lists match).
bool if_none_match_hits(const http::Headers& headers, std::span<const std::string_view> etags);

// '"' + lower-case hex SHA-256 + '"': a strong tag of exactly these bytes.
std::string body_etag(std::string_view bytes);

struct GzipCopy {
  std::string body;
  std::string etag;
};
// The gzip copy (level 6) when the body is at least 1024 bytes and the copy at most
// 90 % of it; none otherwise and when compression fails.
std::optional<GzipCopy> gzip_for_cache(std::string_view bytes);

CachedIndex build_cached_index(std::string bytes);
// The same, for bytes whose body_etag the caller has computed already.
CachedIndex cached_index_with_etag(std::string bytes, std::string etag);

// The answer for a stored document (`doc.body` must be set): 200 or 304, ETag, Vary,
// Cache-Control, Content-Encoding when gzip is chosen, then Content-Type on a 200.
// Accept-Encoding "gzip" (substring) picks the gzip copy when there is one.
http::Response index_response(const CachedIndex& doc, std::string_view content_type, std::string_view cache_control,
                              const http::Headers& request_headers);

// NotFound anywhere in the chain: DEBUG "read miss", 404. Else ERROR "storage error on
// read path", 503. Empty body; the error only goes to the log. The only header is
// `Retry-After` when the store could not be reached (see mark_store_unavailable).
http::Response read_error_response(const Error& error);

// Adds `Retry-After` to a 503 whose cause is a store that did not answer, timed out
// or answered 408 or 5xx (storage::is_bucket_unavailable).
void mark_store_unavailable(http::Response& response, const Error& error);

// 301 with Location = `location` and nothing else; a location that is not a valid
// header value gives not_found_response.
http::Response redirect_permanent(std::string_view location);

}  // namespace marlith
