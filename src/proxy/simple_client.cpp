// simple_client.cpp: the PEP 691 project page GET with its size bound and its errors.
#include "proxy/simple_client.hpp"

#include <charconv>
#include <fmt/format.h>

#include "platform/ascii.hpp"

namespace marlith::proxy {

namespace {

// Space through tilde passes, and so does an empty string; control bytes and anything above 0x7e
// do not. Header values go through this before they reach error text or are kept as an ETag.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace

// All trailing slashes go first, so the last segment is never empty unless the whole base is:
// "host/root//" becomes "host/root/simple", while "host/simple/" becomes "host/simple" and gets no
// second segment. The comparison is exact, so "host/Simple" becomes "host/Simple/simple".
std::string simple_root_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  auto slash = base.rfind('/');
  std::string_view last = slash == std::string_view::npos ? base : base.substr(slash + 1);
  if (last == "simple" || last == "+simple") return std::string(base);
  return std::string(base) + "/simple";
}

std::optional<std::uint64_t> parse_serial(std::string_view text) {
  // One plus sign at most is dropped; from_chars takes none for an unsigned value, so "++5" and
  // "-5" both read as none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text such as "12a", and the error check also covers a number
  // too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Error check_pep691_content_type(std::string_view content_type, std::string_view body,
                                std::optional<Error> decode_error) {
  // Parameters are cut off: "text/html; charset=utf-8" becomes "text/html". Without a ";" find
  // gives npos and substr keeps the whole value.
  std::string_view media = platform::ascii::trim_space(content_type.substr(0, content_type.find(';')));
  const std::string shown = media.empty() ? std::string("none") : std::string(media);
  bool html = platform::ascii::iequals(media, "text/html");
  // The body is looked at even when the type claims JSON, because a login page can come under any
  // type and no JSON text starts with "<".
  if (!html) {
    auto first = body.find_first_not_of(" \t\n\f\r");
    html = first != std::string_view::npos && body[first] == '<';
  }
  if (html)
    return Error::msg(
        "source returned an HTML page (Content-Type: {}), not the PEP 691 JSON marlith migration requires — point "
        "--from at a JSON-capable endpoint, or check credentials if this is a login page. Artifactory/Nexus serve HTML "
        "PEP 503 by default; marlith does not scrape HTML.",
        shown);
  // A JSON page that the strict decoder refused (a `"yanked": null`, say): the
  // decoder's own error says what is wrong, not a guess about the format.
  const auto first = body.find_first_not_of(" \t\n\f\r");
  const bool json_typed = media.ends_with("json") || (first != std::string_view::npos && body[first] == '{');
  if (json_typed && decode_error)
    return std::move(*decode_error).contextf("source's PEP 691 page (Content-Type: {}) does not decode", shown);
  return Error::msg(
      "source returned a non-JSON response (Content-Type: {}) where marlith migration requires a PEP 691 JSON simple "
      "index — point --from at a JSON-capable endpoint or check credentials.",
      shown);
}

boost::asio::awaitable<Result<ProjectFetch>> fetch_project_json(const platform::HttpClient& client, std::string base,
                                                                std::string project,
                                                                std::optional<std::chrono::milliseconds> time_limit,
                                                                std::optional<std::string> etag,
                                                                std::optional<SourceCredentials> credentials) {
  platform::ClientRequest req;
  req.url = fmt::format("{}/{}/", simple_root_url(base), project);
  req.headers.add("Accept", "application/vnd.pypi.simple.v1+json");
  if (etag) req.headers.add("If-None-Match", *etag);
  if (credentials) req.basic_auth = platform::BasicAuth{credentials->user, credentials->password.value_or("")};
  req.timeout = time_limit;
  // The request is moved into send below, so the error messages need their own copy of the URL.
  const std::string url = req.url;
  auto resp = co_await client.send(std::move(req));
  if (!resp) co_return fail(std::move(resp.error()));
  // 304 and 404 are answers, not failures. They must be tested before the two range checks, which
  // would otherwise turn both into errors.
  if (resp->status == 304) co_return ProjectFetch{NotModified{}};
  if (resp->status == 404) co_return ProjectFetch{Absent{}};
  if (resp->status >= 400 && resp->status <= 599) co_return fail(platform::status_error("GET", url, resp->status));
  if (resp->status >= 300 && resp->status <= 399) {
    // Redirects are not followed (a listing must not lead the client elsewhere unasked).
    std::string_view location = "(none given)";
    // The view points into the response's headers and is used while they are alive. A target that
    // is too long or not plain ASCII is reported as "(none given)".
    if (auto l = resp->headers.find("location"); l && visible_ascii(*l) && l->size() <= 2048) location = *l;
    co_return fail("GET {} answered {} with a redirect to {}, which is not followed: use the URL it leads to", url,
                   resp->status, location);
  }

  Fetched out;
  // An unusable tag does not fail the fetch; the result just carries none.
  if (auto tag = resp->headers.find("etag"); tag && visible_ascii(*tag)) out.etag = std::string(*tag);
  if (auto serial = resp->headers.find("x-pypi-last-serial")) out.serial = parse_serial(*serial);
  // A declared length over the bound is refused before any of the body is read. A length that is
  // missing is left to the check in the read loop.
  if (resp->content_length && *resp->content_length > kMaxIndexPageBytes)
    co_return fail("upstream index exceeds {} bytes (Content-Length)", kMaxIndexPageBytes);
  std::string content_type;
  if (auto ct = resp->headers.find("content-type"); ct && visible_ascii(*ct)) content_type = std::string(*ct);

  std::string body;
  body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(resp->content_length.value_or(0), kMaxIndexPageBytes)));
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    auto n = co_await resp->body.read(chunk);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) break;
    // Checked before the append, so the body never grows past the bound: with 67,108,000 bytes
    // held, a read of 1,000 is refused, while one of 864 lands exactly on the limit and passes.
    if (body.size() + *n > kMaxIndexPageBytes) co_return fail("upstream index exceeds {} bytes", kMaxIndexPageBytes);
    body.append(chunk.data(), *n);
  }
  auto index = parse_raw_index(body);
  // The content type matters only once decoding has failed, so a page that decodes is accepted
  // whatever type it was sent with.
  if (!index) co_return fail(check_pep691_content_type(content_type, body, std::move(index.error())));
  out.index = std::move(*index);
  co_return ProjectFetch{std::move(out)};
}

}  // namespace marlith::proxy
