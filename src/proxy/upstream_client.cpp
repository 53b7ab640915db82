// upstream_client.cpp: building the proxy state around its one upstream client.
#include "proxy/upstream_client.hpp"

#include <fmt/format.h>

#include "platform/extra_ca_certs.hpp"
#include "platform/url_reference.hpp"

namespace marlith::proxy {

// Builds the shared proxy state from the start-up settings, or returns the first refusal. The
// upstream URL loses its trailing slashes and has its scheme checked, then an outbound policy is
// built from that trimmed URL. The HTTP client gets a connect guard made from the same policy,
// which the state keeps as well. The state reaches the caller only once the client exists, so no
// failure hands out a half-filled one.
std::string proxy_user_agent() { return "marlith-proxy/0.1 (+https://github.com/marlith/marlith)"; }

// Specs that repeat a name add to one entry: two specs for "a" give a single key with two
// specifier items, in list order.
ExcludeMap package_spec_map(std::span<const config::PackageSpec> specs) {
  ExcludeMap out;
  for (const auto& spec : specs) out[spec.name].push_back(spec.specifiers);
  return out;
}

Result<std::shared_ptr<ProxyState>> build_upstream_client(boost::asio::any_io_executor executor,
                                                          const UpstreamSettings& settings,
                                                          config::MirrorFilters filters) {
  std::string_view trimmed = settings.url;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // The URL may carry the upstream's credentials; a refusal names it without them.
  if (trimmed.size() >= 7 && trimmed.starts_with("http://")) {
    if (!settings.allow_insecure)
      return fail(ErrorKind::InvalidInput,
                  "--proxy-upstream is plaintext http://, which lets a network MITM forge artifact hashes; pass "
                  "--allow-insecure-upstream to override, got '{}'",
                  platform::without_url_credentials(trimmed));
  } else if (trimmed.size() < 7 || !trimmed.starts_with("https://")) {
    return fail(ErrorKind::InvalidInput, "--proxy-upstream must be an https URL, got '{}'",
                platform::without_url_credentials(trimmed));
  }
  auto policy = platform::build_ssrf_policy(trimmed, settings.allow_hosts, settings.allow_cidrs);
  if (!policy) return fail(std::move(policy.error()));
  auto shared_policy = std::make_shared<const platform::SsrfPolicy>(std::move(*policy));

  auto state = std::make_shared<ProxyState>();
  // Both maps are built while `filters` is still whole; it is moved into the state further down. A
  // given but empty include list still assigns a map.
  if (filters.include) state->include = IncludeMap{package_spec_map(*filters.include)};
  if (filters.exclude) state->exclude = package_spec_map(*filters.exclude);

  platform::HttpClientOptions options{
      .user_agent = proxy_user_agent(),
      .connect_timeout = std::chrono::seconds(10),
      .low_speed_timeout = std::chrono::seconds(30),
      // Every detached and inline fill may hold a connection of its own.
      .max_connections_per_host = static_cast<long>(kDetachedFillPermits + kInlineFillPermits),
      .max_redirects = 0,
      // A socket read of up to 1 MiB; the fill gathers the reads into larger pieces.
      .receive_buffer = 1024 * 1024,
      .connect_guard = platform::make_connect_guard(shared_policy),
  };
  // The roots must be in the options before the client is created from them.
  options = platform::add_root_certificates(std::move(options), platform::upstream_trust_roots().get());
  auto client = platform::HttpClient::create(std::move(executor), std::move(options));
  if (!client) return fail(std::move(client.error()));

  state->filters = std::move(filters);
  state->upstream_base = std::string(trimmed);
  state->client.emplace(std::move(*client));
  state->policy = std::move(shared_policy);
  return state;
}

}  // namespace marlith::proxy
