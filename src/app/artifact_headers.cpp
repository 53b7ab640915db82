// artifact_headers.cpp: artifact Cache-Control/Vary and the external base URL.
#include "app/artifact_headers.hpp"

#include "platform/unicode.hpp"

namespace marlith {
namespace {

bool visible(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

bool acceptable_host(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

constexpr std::string_view kFallbackHost = "localhost:8080";

}  // namespace

std::optional<std::string_view> visible_header(const http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v || !visible(*v)) return std::nullopt;
  return v;
}

void artifact_cache_headers(bool private_reads, http::Response& response) {
  bool success = (response.status >= 200 && response.status <= 299) || response.status == 304;
  if (!success) return;
  if (!private_reads) {
    response.headers.set("cache-control", kPublicArtifactCache);
    return;
  }
  response.headers.set("cache-control", kPrivateArtifactCache);
  std::string vary = "Authorization";
  if (auto old = response.headers.get("vary"); old && !old->empty() && visible(*old))
    vary = std::string(*old) + ", Authorization";
  response.headers.set("vary", vary);
}

std::string external_base_url(const http::Headers& headers, bool trusted_proxy) {
  std::string_view scheme = "http";
  std::optional<std::string_view> candidate;
  bool forwarded_host = false;
  if (trusted_proxy) {
    if (auto proto = visible_header(headers, "x-forwarded-proto"); proto && (*proto == "https" || *proto == "http"))
      scheme = *proto;
    candidate = visible_header(headers, "x-forwarded-host");
    forwarded_host = candidate.has_value();
  }
  if (!forwarded_host) candidate = visible_header(headers, "host");
  std::string_view host = candidate && acceptable_host(*candidate) ? *candidate : kFallbackHost;
  std::string out;
  out.reserve(scheme.size() + 3 + host.size());
  out.append(scheme).append("://").append(host);
  return out;
}

http::Response finish_page_with_base_url(std::string page, const http::Headers& headers, bool trusted_proxy) {
  if (page.find(kBaseUrlPlaceholder) != std::string::npos && platform::is_valid_utf8(page)) {
    std::string base = external_base_url(headers, trusted_proxy);
    std::string out;
    out.reserve(page.size());
    std::size_t at = 0;
    for (std::size_t hit; (hit = page.find(kBaseUrlPlaceholder, at)) != std::string::npos;
         at = hit + kBaseUrlPlaceholder.size())
      out.append(page, at, hit - at).append(base);
    out.append(page, at, std::string::npos);
    page = std::move(out);
  }
  http::Response response(200);
  response.headers.add("content-type", "text/html; charset=utf-8");
  response.headers.add("cache-control", "no-cache");
  response.body = std::move(page);
  return response;
}

}  // namespace marlith
