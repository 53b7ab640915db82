// read_answers.cpp: stored documents as HTTP answers, and the answers of failed reads.
#include "app/read_answers.hpp"

#include "platform/http_server/shared_body.hpp"
#include "platform/gzip.hpp"
#include "app/responses.hpp"
#include "storage/error_class.hpp"

#include <algorithm>
#include <limits>

#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"
#include "platform/ascii.hpp"

namespace marlith {
namespace {

namespace log = platform::log;

// Turns stored documents and storage errors into HTTP answers. A document is prepared ahead: its
// bytes are hashed into an entity tag and, where worthwhile, compressed into a second copy with
// its own tag. For each request one copy is picked, and the client's If-None-Match decides between
// a bodiless 304 and a 200 that shares the stored buffer. Content types, cache rules and redirect
// targets are checked before they become headers; an unfit one gives a logged 404 instead.
constexpr std::string_view kLogTarget = "marlith::app";
constexpr std::size_t kGzipMinBytes = 1024;
constexpr int kGzipLevel = 6;

// One shared buffer, handed out whole as a single piece.
// What a header may carry without changing the message: no control bytes but tab.
bool plain_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    // Where char is signed, a byte such as 0xc3 would be negative and fail the >= 0x20 test
    // without this cast. Bytes above 0x7f pass here, while usable_header turns them down.
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

}  // namespace

std::optional<std::string_view> usable_header(const http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v) return std::nullopt;
  for (char c : *v) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
  }
  return v;
}

bool negotiate_simple_format(const http::Headers& headers) {
  auto accept = usable_header(headers, "accept");
  if (!accept) return false;
  return accept->find("application/vnd.pypi.simple.v1+json") != std::string_view::npos ||
         accept->find("application/json") != std::string_view::npos;
}

bool if_none_match_hits(const http::Headers& headers, std::span<const std::string_view> etags) {
  auto v = usable_header(headers, "if-none-match");
  if (!v) return false;
  if (platform::ascii::trim_ows(*v) == "*") return true;
  // Tags carry their quotes, so both W/"ab" and "x", "ab" hit the tag "ab". An empty tag is
  // skipped because find would locate it in every header and give a false 304.
  return std::any_of(etags.begin(), etags.end(),
                     [&](std::string_view tag) { return !tag.empty() && v->find(tag) != std::string_view::npos; });
}

std::string body_etag(std::string_view bytes) {
  auto digest = platform::crypto::sha256(bytes);
  std::string tag;
  // 64 hex digits for the 32-byte digest, plus the two quotes.
  tag.reserve(66);
  tag += '"';
  tag += platform::crypto::hex_lower(digest);
  tag += '"';
  return tag;
}

std::optional<GzipCopy> gzip_for_cache(std::string_view bytes) {
  if (bytes.size() < kGzipMinBytes) return std::nullopt;
  auto z = platform::gzip::compress(bytes, kGzipLevel);
  if (!z) return std::nullopt;
  // Worth keeping only at 90 % of the body or less.
  if (z->size() * 100 > bytes.size() * 90) return std::nullopt;
  GzipCopy copy;
  // A strong tag stands for exact bytes, so the compressed copy cannot reuse the tag of the plain
  // body.
  copy.etag = body_etag(*z);
  copy.body = std::move(*z);
  return copy;
}

CachedIndex build_cached_index(std::string bytes) {
  // Hashed in a statement of its own: the next call moves `bytes` away, and arguments of one call
  // may be evaluated in any order.
  std::string etag = body_etag(bytes);
  return cached_index_with_etag(std::move(bytes), std::move(etag));
}

CachedIndex cached_index_with_etag(std::string bytes, std::string etag) {
  // One allocation holds all four texts; the fields alias into it.
  struct Block {
    std::string body, etag, gzip_body, gzip_etag;
  };
  auto block = std::make_shared<Block>();
  block->etag = std::move(etag);
  // Must run before `bytes` is moved into the block on the next line.
  auto gz = gzip_for_cache(bytes);
  block->body = std::move(bytes);
  CachedIndex doc;
  // Each pointer shares the block's reference count, so a single field still in use, such as a
  // body being sent, keeps all four texts alive.
  doc.body = std::shared_ptr<const std::string>(block, &block->body);
  doc.etag = std::shared_ptr<const std::string>(block, &block->etag);
  if (gz) {
    block->gzip_body = std::move(gz->body);
    block->gzip_etag = std::move(gz->etag);
    doc.gzip_body = std::shared_ptr<const std::string>(block, &block->gzip_body);
    doc.gzip_etag = std::shared_ptr<const std::string>(block, &block->gzip_etag);
  }
  return doc;
}

http::Response index_response(const CachedIndex& doc, std::string_view content_type, std::string_view cache_control,
                              const http::Headers& request_headers) {
  if (!plain_header_value(content_type) || !plain_header_value(cache_control)) {
    return unservable_response(Error::msg("invalid header value for a stored document: {}", content_type));
  }
  auto accept_encoding = usable_header(request_headers, "accept-encoding");
  const bool gzip = doc.gzip_body && accept_encoding && accept_encoding->find("gzip") != std::string_view::npos;
  const std::string& chosen_tag = gzip ? *doc.gzip_etag : *doc.etag;

  // Either tag counts, so a client holding the plain body still gets a 304 when gzip is chosen
  // now. Without gzip both entries are the same tag.
  std::string_view tags[] = {chosen_tag, *doc.etag};
  const bool not_modified = if_none_match_hits(request_headers, tags);

  http::Response r(not_modified ? 304 : 200);
  r.headers.add("etag", chosen_tag);
  // Sent with the plain body and the 304 too, so that caches know the answer depends on what the
  // client accepts.
  r.headers.add("vary", "Accept-Encoding");
  r.headers.add("cache-control", cache_control);
  if (gzip) r.headers.add("content-encoding", "gzip");
  if (not_modified) return r;
  r.headers.add("content-type", content_type);
  r.body = http::shared_body(gzip ? doc.gzip_body : doc.body);
  return r;
}

http::Response read_error_response(const Error& error) {
  if (error.is(ErrorKind::NotFound)) return not_found_response(error);
  log::error(kLogTarget, "storage error on read path", {{"error", error}});
  http::Response r(503);
  mark_store_unavailable(r, error);
  return r;
}

void mark_store_unavailable(http::Response& response, const Error& error) {
  // The status test lets a caller pass any response: one that is not a 503 stays unchanged.
  if (response.status != 503 || !storage::is_bucket_unavailable(error)) return;
  response.headers.add("retry-after", std::to_string(kStoreRetryAfterSecs));
}

http::Response redirect_permanent(std::string_view location) {
  // A CR or LF in the location would end the header line early and turn the rest into further
  // headers.
  if (!plain_header_value(location)) {
    return unservable_response(Error::msg("invalid redirect location {}", location));
  }
  http::Response r(301);
  r.headers.add("location", location);
  return r;
}

}  // namespace marlith
