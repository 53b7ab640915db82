// ssrf.hpp: the guard on outbound requests whose URLs come from data (listings,
// redirects, feeds): only public addresses, unless the operator allowed a host or
// a network; the configured base host itself is always trusted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http_client.hpp"

namespace marlith::platform {

namespace asio = boost::asio;

// One network in address/prefix form; the family is the address's.
struct IpNetwork {
  asio::ip::address network;
  unsigned prefix = 0;  // 0..32 or 0..128
};

// Built once, then shared read-only by the client's connect guard and every fetcher.
struct SsrfPolicy {
  std::vector<IpNetwork> allowed_cidrs;
  // The trusted base URL's host in its parsed text form (names in lower case, an
  // IPv6 literal in brackets); absent when that URL does not parse or has no host.
  std::optional<std::string> exempt_host;
  std::set<std::string> allowed_hosts;  // compared byte for byte
};

// Fails with "--proxy-allow-cidr '{}' is not a valid CIDR" on the first bad network.
// A base URL that does not parse is no error: nothing is exempt then.
[[nodiscard]] Result<SsrfPolicy> build_ssrf_policy(std::string_view base_url, std::span<const std::string> allow_hosts,
                                                   std::span<const std::string> allow_cidrs);

// "10.0.0.0/8", "fd00::/8": an IPv4 network, else an IPv6 one; InvalidInput otherwise.
[[nodiscard]] Result<IpNetwork> parse_ip_network(std::string_view text);

// Case-sensitive, no normalisation: the exempt host or one of the allowed hosts.
bool host_is_exempt(const SsrfPolicy& policy, std::string_view host);

// Private, loopback, link-local, multicast and reserved ranges; IPv4-mapped,
// IPv4-compatible and NAT64 IPv6 forms are judged by their IPv4 address.
bool is_blocked_address(const asio::ip::address& address);

// Whether an allowed network of the address's own family contains it.
bool in_allowed_networks(const SsrfPolicy& policy, const asio::ip::address& address);

// The URL's host as the policy compares it: names in ASCII lower case, IPv6
// literals in brackets in their canonical form. Empty when there is none.
std::string host_text(boost::urls::url_view url);

// Scheme, host presence and address literals. Refusals have ErrorKind::Refused:
// "refusing to fetch '{}': only http/https targets are allowed", "... URL has no
// host", "... {} is a private/loopback/link-local address". Host names pass: their
// addresses are judged when the client connects.
[[nodiscard]] Result<void> check_fetch_url(const SsrfPolicy& policy, boost::urls::url_view url);

// Resolves the host (an address literal as it is) on the blocking pool and keeps,
// in order, the addresses the policy allows; all of them for an exempt host.
// Nothing kept: "refusing to connect to '{}': resolves only to private/loopback addresses",
// of ErrorKind::Refused (so is the connect guard's refusal, which the client's error carries).
[[nodiscard]] asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolve_guarded(
    std::shared_ptr<const SsrfPolicy> policy, std::string host);

// The client-side half of resolve_guarded: the HTTP client resolves, this judges
// each address before a socket opens. A connection to a forward proxy is the
// operator's choice and passes; the caller judges such a request's target host
// with resolve_guarded before sending (send_with_deadline does).
platform::ConnectGuard make_connect_guard(std::shared_ptr<const SsrfPolicy> policy);

// For a request that goes through a forward proxy: the target host must resolve
// to an allowed address, since the client's connect guard only sees the proxy.
// Nothing to do for a direct request or an address literal.
[[nodiscard]] asio::awaitable<Result<void>> check_proxied_target(const platform::HttpClient& client,
                                                                 std::shared_ptr<const SsrfPolicy> policy,
                                                                 const std::string& url);

inline constexpr int kMaxRedirects = 10;

// One GET that follows up to 10 redirects itself, each hop through check_fetch_url,
// all under one deadline (which then also bounds the caller's read of the body).
// Returns the first answer that is not a redirect with a Location, whatever its status.
[[nodiscard]] asio::awaitable<Result<platform::ClientResponse>> send_with_deadline(
    const platform::HttpClient& client, std::shared_ptr<const SsrfPolicy> policy, std::string url,
    std::optional<std::chrono::milliseconds> deadline);

}  // namespace marlith::platform
