// artifact_headers.hpp: the long-lived cache header of artifact answers, and the
// index's external address as the client sees it.
#pragma once

#include <string>
#include <string_view>

#include "platform/http_server/message.hpp"

namespace marlith {

namespace http = platform::http;

inline constexpr std::string_view kPublicArtifactCache = "public, max-age=31536000, immutable";
inline constexpr std::string_view kPrivateArtifactCache = "private, max-age=31536000, immutable";

// The first value of `name` when every byte is visible ASCII or a tab; else none,
// as if the header were absent.
std::optional<std::string_view> visible_header(const http::Headers& headers, std::string_view name);

// On a 2xx or 304: Cache-Control public (reads open) or private (reads need a
// credential), replacing any; under private reads Vary gains ", Authorization"
// (or becomes "Authorization"). Other statuses are left alone.
void artifact_cache_headers(bool private_reads, http::Response& response);

// Scheme "://" host. The forwarded headers count only behind a trusted proxy: a
// client talking to the node directly could otherwise point every link of a page
// at a host of its choosing. Refused hosts give "localhost:8080".
std::string external_base_url(const http::Headers& headers, bool trusted_proxy);

// U+0001 "marlith-base-url" U+0001, written by page renderers where the address goes.
inline constexpr std::string_view kBaseUrlPlaceholder = "\x01marlith-base-url\x01";

// The page with every placeholder replaced by external_base_url (only when the
// page is valid UTF-8), answered 200 as text/html with no-cache.
http::Response finish_page_with_base_url(std::string page, const http::Headers& headers, bool trusted_proxy);

}  // namespace marlith
