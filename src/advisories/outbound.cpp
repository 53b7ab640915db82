// outbound.cpp: the advisory client's outbound guard and guarded GET.
#include "advisories/outbound.hpp"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/url_reference.hpp"

namespace marlith::advisories {

namespace asio = boost::asio;
namespace urls = boost::urls;

// Fetches a URL while holding every hop to an outbound policy built from the configured address.
// The guard is built once and shared: the connect hook takes it for connections, and send_guarded
// checks each URL against it before sending. Redirects are followed here by hand, so a new target
// passes the same checks as the first.
Result<std::shared_ptr<const OutboundGuard>> build_outbound_guard(std::string_view url) {
  auto policy = platform::build_ssrf_policy(url, std::span<const std::string>(), std::span<const std::string>());
  if (!policy) return fail(std::move(policy.error()));
  return std::make_shared<const OutboundGuard>(std::move(*policy));
}

platform::ConnectGuard outbound_connect_guard(std::shared_ptr<const OutboundGuard> guard) {
  return platform::make_connect_guard(std::move(guard));
}

asio::awaitable<Result<platform::ClientResponse>> send_guarded(const platform::HttpClient& client,
                                                               std::shared_ptr<const OutboundGuard> guard,
                                                               std::string url, platform::HeaderList headers,
                                                               std::optional<std::chrono::milliseconds> deadline) {
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> end;
  // One end time covers all hops. With a 10 s deadline and 7 s spent on the first hop, the second
  // gets about 3 s.
  if (deadline) end = clock::now() + *deadline;
  for (int redirects = 0;; ++redirects) {
    // `parsed` is a view into `url`, so `url` must stay unchanged until the redirect has been
    // resolved.
    auto parsed = urls::parse_uri(url);
    if (!parsed) co_return fail(ErrorKind::Refused, "refusing to fetch '{}': {}", url, parsed.error().message());
    if (auto ok = platform::check_fetch_url(*guard, *parsed); !ok) co_return fail(std::move(ok.error()));
    if (auto ok = co_await platform::check_proxied_target(client, guard, url); !ok)
      co_return fail(std::move(ok.error()));
    platform::ClientRequest request;
    request.url = url;
    request.headers = headers;
    if (end) {
      // Truncated to whole milliseconds, so less than one left counts as timed out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*end - clock::now());
      if (left.count() <= 0) co_return fail(ErrorKind::TimedOut, "timed out following redirects fetching '{}'", url);
      request.timeout = left;
    }
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return fail(std::move(answer.error()));
    auto location = answer->headers.find("Location");
    // A 3xx answer without a Location goes back to the caller as it is, like any other status.
    if (answer->status < 300 || answer->status > 399 || !location) co_return std::move(*answer);
    // Only tab and printable ASCII pass, which keeps control bytes out of the next URL and the
    // error texts below.
    for (unsigned char c : *location)
      if (!(c == '\t' || (c >= 32 && c <= 126)))
        co_return fail("redirect Location is not valid text fetching '{}'", url);
    // A relative Location is resolved against the URL of the current hop, not the first one.
    auto next = platform::resolve_url_reference(*parsed, *location);
    if (!next) co_return fail(Error(next.error().message()).contextf("resolving redirect Location '{}'", *location));
    // The counter holds redirects already followed. If the limit were 3, four requests could be
    // sent and a redirect in the fourth answer would fail.
    if (redirects == platform::kMaxRedirects)
      co_return fail("too many redirects (> {}) fetching upstream URL", platform::kMaxRedirects);
    url = std::move(*next);
  }
}

}  // namespace marlith::advisories
