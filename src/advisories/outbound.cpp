// outbound.cpp: the advisory client's outbound guard and guarded GET.
#include "advisories/outbound.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace marlith::advisories {

namespace asio = boost::asio;
namespace urls = boost::urls;

struct OutboundGuard {
  std::optional<std::string> exempt_host;
};

namespace {

constexpr int kMaxRedirects = 10;

bool visible_text(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

Result<void> check_url(const OutboundGuard&, const urls::url_view& url, std::string_view text) {
  if (url.scheme() != "http" && url.scheme() != "https")
    return fail("refusing to fetch '{}': only http/https targets are allowed", text);
  if (!url.has_authority() || url.host().empty()) return fail("refusing to fetch '{}': URL has no host", text);
  return {};
}

}  // namespace

Result<std::shared_ptr<const OutboundGuard>> build_outbound_guard(std::string_view url) {
  auto guard = std::make_shared<OutboundGuard>();
  if (auto parsed = urls::parse_uri(url); parsed && parsed->has_authority() && !parsed->host().empty())
    guard->exempt_host = std::string(parsed->host());
  return std::shared_ptr<const OutboundGuard>(std::move(guard));
}

platform::ConnectGuard outbound_connect_guard(std::shared_ptr<const OutboundGuard> guard) {
  return [guard](const platform::ConnectTarget&) -> Result<void> { return {}; };
}

asio::awaitable<Result<platform::ClientResponse>> send_guarded(const platform::HttpClient& client,
                                                               std::shared_ptr<const OutboundGuard> guard,
                                                               std::string url, platform::HeaderList headers,
                                                               std::optional<std::chrono::milliseconds> deadline) {
  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  for (int redirects = 0;; ++redirects) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) co_return fail("refusing to fetch '{}': URL has no host", url);
    if (auto ok = check_url(*guard, *parsed, url); !ok) co_return fail(std::move(ok.error()));
    platform::ClientRequest request;
    request.url = url;
    request.headers = headers;
    if (deadline) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started);
      if (spent >= *deadline) co_return fail("timed out following redirects fetching '{}'", url);
      request.timeout = *deadline - spent;
    }
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return fail(std::move(answer.error()));
    auto location = answer->headers.find("Location");
    if (answer->status < 300 || answer->status > 399 || !location) co_return std::move(*answer);
    if (redirects == kMaxRedirects) co_return fail("too many redirects (> {}) fetching upstream URL", kMaxRedirects);
    if (!visible_text(*location)) co_return fail("redirect Location is not valid text fetching '{}'", url);
    auto reference = urls::parse_uri_reference(*location);
    if (!reference) co_return fail("resolving redirect Location '{}'", *location);
    urls::url next;
    if (auto resolved = urls::resolve(*parsed, *reference, next); !resolved)
      co_return fail("resolving redirect Location '{}'", *location);
    url = std::string(next.buffer());
  }
}

}  // namespace marlith::advisories
