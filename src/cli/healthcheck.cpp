// healthcheck.cpp: the liveness probe client.
#include "cli/healthcheck.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "config/file.hpp"
#include "platform/http_client.hpp"
#include "platform/url_reference.hpp"
#include "platform/unicode.hpp"

namespace marlith {

namespace {

namespace asio = boost::asio;

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

struct SocketAddress {
  std::string host;  // as it stands in a URL: dotted IPv4, or IPv6 in brackets
  std::uint16_t port = 0;
};

// Only literal addresses: "a.b.c.d:port" and "[v6]:port".
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  boost::system::error_code ec;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    std::string inner(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    auto v6 = asio::ip::make_address_v6(inner, ec);
    if (ec || !port) return std::nullopt;
    if (v6.is_unspecified()) return SocketAddress{"127.0.0.1", *port};
    return SocketAddress{"[" + v6.to_string() + "]", *port};
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  std::string host(text.substr(0, colon));
  // inet_pton's dotted form only: four decimal parts, no shorthand.
  auto v4 = asio::ip::make_address_v4(host, ec);
  if (ec || !port) return std::nullopt;
  if (v4.is_unspecified()) return SocketAddress{"127.0.0.1", *port};
  return SocketAddress{v4.to_string(), *port};
}

}  // namespace

std::string default_healthcheck_url(std::optional<std::string_view> bind_addr) {
  SocketAddress target{"127.0.0.1", 8080};
  if (bind_addr)
    if (auto parsed = parse_socket_address(*bind_addr)) target = *parsed;
  return fmt::format("http://{}:{}/health", target.host, target.port);
}

asio::awaitable<Result<void>> run_healthcheck(const HealthcheckArgs& args,
                                              const std::optional<std::filesystem::path>& config,
                                              const cli::EnvLookup& env) {
  std::string url;
  if (args.url) {
    url = *args.url;
  } else if (auto bind = env("MARLITH_BIND_ADDR"); bind && platform::is_valid_utf8(*bind)) {
    url = default_healthcheck_url(*bind);
  } else {
    auto loaded = config::load_config(config);
    if (!loaded) co_return fail(std::move(loaded.error()));
    const auto& addr = loaded->serve.bind_addr;
    url = default_healthcheck_url(addr ? std::optional<std::string_view>(*addr) : std::nullopt);
  }

  platform::HttpClientOptions options;
  options.user_agent = "marlith-healthcheck";
  options.total_timeout = std::chrono::seconds(5);
  options.connect_timeout = std::chrono::seconds(5);
  options.max_redirects = 10;
  auto executor = co_await asio::this_coro::executor;
  auto client = platform::HttpClient::create(executor, std::move(options));
  if (!client) co_return fail(std::move(client.error()).context("building healthcheck client"));

  platform::ClientRequest request;
  request.method = "GET";
  request.url = url;
  auto response = co_await client->send(std::move(request));
  // A URL may carry the credentials of its user; the message names it without them.
  if (!response)
    co_return fail(std::move(response.error())
                       .contextf("health probe could not reach {}", platform::without_url_credentials(url)));
  long status = response->status;
  // The body is dropped unread.
  { platform::ResponseBody drop = std::move(response->body); }
  if (status < 200 || status > 299)
    co_return fail("health probe {} returned HTTP {}", platform::without_url_credentials(url), status);
  co_return Result<void>{};
}

}  // namespace marlith
