// ssrf.cpp: the outbound request guard: URL checks, guarded resolution, the connect
// guard and the redirect-following GET under one deadline.
#include "platform/ssrf.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstring>
#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/runtime.hpp"
#include "platform/url_reference.hpp"

namespace marlith::platform {

namespace urls = boost::urls;
using asio::ip::address;
using asio::ip::address_v4;
using asio::ip::address_v6;

namespace {

// Decides which hosts and addresses outbound requests may reach, and fetches a URL under those
// rules. build_ssrf_policy() turns settings into a policy that the other functions only read.
// check_fetch_url() judges the scheme and literal addresses, while names are judged by the
// addresses they resolve to, in resolve_guarded() or in the callback from make_connect_guard().
// send_with_deadline() repeats the URL and proxy checks for every redirect hop before it sends.
std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// Takes IPv6 with or without brackets; an empty result means the text is a name, not an address,
// and callers rely on that distinction.
std::optional<address> parse_address(std::string_view text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(strip_brackets(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// The literal's text form as the exempt host holds it: IPv6 in brackets.
std::string literal_text(const address& a) { return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string(); }

// Takes the address as a number with its first octet on top. For 0xAC140101 the /12 mask leaves
// 0xAC100000, so it is blocked; 0xAC200000 keeps 0xAC200000 and passes that test.
bool v4_blocked(std::uint32_t a) {
  auto in = [a](std::uint32_t net, unsigned prefix) {
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (a & mask) == (net & mask);
  };
  return in(0x00000000, 8) ||   // this network
         in(0x0A000000, 8) ||   // private
         in(0x64400000, 10) ||  // shared address space
         in(0x7F000000, 8) ||   // loopback
         in(0xA9FE0000, 16) ||  // link-local, cloud metadata
         in(0xAC100000, 12) ||  // private
         in(0xC0A80000, 16) ||  // private
         a >= 0xE0000000;       // multicast, reserved, broadcast
}

std::uint32_t last_32_bits(const address_v6::bytes_type& b) {
  return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
}

// Compares byte by byte until the prefix is used up. The families must match, so an IPv4 network
// does not cover an IPv4-mapped IPv6 address; prefix 0 covers every address of its own family.
bool network_contains(const IpNetwork& net, const address& a) {
  if (net.network.is_v4() != a.is_v4()) return false;
  auto contains = [&](const auto& nb, const auto& ab) {
    unsigned bits = net.prefix;
    for (std::size_t i = 0; i < nb.size() && bits > 0; ++i) {
      unsigned take = bits >= 8 ? 8 : bits;
      // With a /12, the first byte takes 8 bits (mask 0xFF) and the second takes 4: 0xFF << 4 is
      // 0xFF0, which the cast cuts to 0xF0.
      auto mask = static_cast<unsigned char>(0xFF << (8 - take));
      if ((nb[i] & mask) != (ab[i] & mask)) return false;
      bits -= take;
    }
    return true;
  };
  if (a.is_v4()) return contains(net.network.to_v4().to_bytes(), a.to_v4().to_bytes());
  return contains(net.network.to_v6().to_bytes(), a.to_v6().to_bytes());
}

// An allowed network overrides the blocked ranges; it does not restrict addresses that were not
// blocked anyway.
bool address_allowed(const SsrfPolicy& policy, const address& a) {
  return !is_blocked_address(a) || in_allowed_networks(policy, a);
}

// Of the guard's kind, like a refused URL: the same name would be refused again, so
// callers do not retry it.
Error refused_connect(std::string_view host) {
  return Error::of_kind(ErrorKind::Refused, "refusing to connect to '{}': resolves only to private/loopback addresses",
                        host);
}

}  // namespace

// Tries IPv4 first, then IPv6, so when both fail the message is the one from the IPv6 attempt.
Result<IpNetwork> parse_ip_network(std::string_view text) {
  boost::system::error_code ec;
  auto v4 = asio::ip::make_network_v4(text, ec);
  if (!ec) return IpNetwork{.network = v4.address(), .prefix = static_cast<unsigned>(v4.prefix_length())};
  auto v6 = asio::ip::make_network_v6(text, ec);
  if (!ec) return IpNetwork{.network = v6.address(), .prefix = static_cast<unsigned>(v6.prefix_length())};
  return fail(ErrorKind::InvalidInput, "{}", ec.message());
}

// Gives one spelling per host so that exemptions can be compared as plain strings: addresses are
// reprinted from their bytes, IPv6 in brackets, and names are percent-decoded and lower-cased. A
// URL without a host gives an empty string.
std::string host_text(urls::url_view url) {
  switch (url.host_type()) {
    case urls::host_type::ipv4: return address(address_v4(url.host_ipv4_address().to_bytes())).to_string();
    case urls::host_type::ipv6: return literal_text(address(address_v6(url.host_ipv6_address().to_bytes())));
    case urls::host_type::none: return {};
    default: return ascii::lower(url.host());
  }
}

Result<SsrfPolicy> build_ssrf_policy(std::string_view base_url, std::span<const std::string> allow_hosts,
                                     std::span<const std::string> allow_cidrs) {
  SsrfPolicy policy;
  // A base URL that does not parse or has no host just leaves no exempt host, whereas a bad CIDR
  // below fails the whole policy. Only the host is kept, so the exemption does not depend on
  // scheme or port.
  if (auto base = urls::parse_uri(base_url); base && base->has_authority()) {
    std::string host = host_text(*base);
    if (!host.empty()) policy.exempt_host = std::move(host);
  }
  for (const auto& text : allow_cidrs) {
    auto net = parse_ip_network(text);
    if (!net) return fail(std::move(net.error()).contextf("--proxy-allow-cidr '{}' is not a valid CIDR", text));
    policy.allowed_cidrs.push_back(*net);
  }
  policy.allowed_hosts.insert(allow_hosts.begin(), allow_hosts.end());
  return policy;
}

// Both comparisons are exact, so the caller must pass the host in the form host_text() produces.
bool host_is_exempt(const SsrfPolicy& policy, std::string_view host) {
  if (policy.exempt_host && *policy.exempt_host == host) return true;
  return policy.allowed_hosts.contains(std::string(host));
}

// IPv6 forms that carry an IPv4 address are judged by that address, so wrapping a private one does
// not hide it: a mapped address ending in bytes 0A 00 00 01 is blocked as part of 0x0A000000/8.
bool is_blocked_address(const address& a) {
  if (a.is_v4()) return v4_blocked(a.to_v4().to_uint());
  const auto b = a.to_v6().to_bytes();
  auto zero = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  const bool mapped = zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF;
  // The loopback ::1 has the last 32 bits 0x00000001, which fall in 0x00000000/8, so it needs no
  // test of its own.
  const bool compatible = zero(0, 12);  // includes :: and ::1
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zero(4, 12);
  if (mapped || compatible || nat64) return v4_blocked(last_32_bits(b));
  if (b[0] == 0xFF) return true;                           // multicast
  // The mask ignores the lowest bit, so first bytes 0xFC and 0xFD both match.
  if ((b[0] & 0xFE) == 0xFC) return true;                  // unique local
  // Ten bits are fixed: 0xFE, then a second byte from 0x80 to 0xBF.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // link-local
  return false;
}

bool in_allowed_networks(const SsrfPolicy& policy, const address& a) {
  for (const auto& net : policy.allowed_cidrs)
    if (network_contains(net, a)) return true;
  return false;
}

Result<void> check_fetch_url(const SsrfPolicy& policy, urls::url_view url) {
  // A refusal shows the URL less any password in it.
  const std::string whole = without_url_credentials(url.buffer());
  const std::string scheme = ascii::lower(url.scheme());
  if (scheme != "http" && scheme != "https")
    return fail(ErrorKind::Refused, "refusing to fetch '{}': only http/https targets are allowed", whole);
  const std::string host = url.has_authority() ? host_text(url) : std::string();
  if (host.empty()) return fail(ErrorKind::Refused, "refusing to fetch '{}': URL has no host", whole);
  // A name that spells an address (after percent-decoding) is judged as the literal it is.
  auto literal = parse_address(host);
  if (!literal) return {};
  const std::string text = literal->to_string();
  if (host_is_exempt(policy, text) || host_is_exempt(policy, "[" + text + "]")) return {};
  if (address_allowed(policy, *literal)) return {};
  return fail(ErrorKind::Refused, "refusing to fetch '{}': {} is a private/loopback/link-local address", whole, text);
}

// Resolves on the blocking pool, since getaddrinfo blocks its thread, and keeps just the permitted
// addresses. The policy and host are taken by value so that they outlive the suspension.
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolve_guarded(std::shared_ptr<const SsrfPolicy> policy,
                                                                              std::string host) {
  const bool exempt = host_is_exempt(*policy, host);
  const std::string bare = strip_brackets(host);
  auto lookup = [bare]() -> Result<std::vector<address>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo can list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(bare.c_str(), nullptr, &hints, &found); rc != 0)
      return fail("resolving '{}': {}", bare, ::gai_strerror(rc));
    std::vector<address> out;
    for (addrinfo* p = found; p; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        sockaddr_in sin{};
        std::memcpy(&sin, p->ai_addr, sizeof sin);
        address_v4::bytes_type b;
        std::memcpy(b.data(), &sin.sin_addr, 4);
        out.emplace_back(address_v4(b));
      } else if (p->ai_family == AF_INET6) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, p->ai_addr, sizeof sin6);
        address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6.sin6_addr, 16);
        // The scope id is kept because a link-local address is ambiguous without its interface.
        out.emplace_back(address_v6(b, sin6.sin6_scope_id));
      }
    }
    ::freeaddrinfo(found);
    return out;
  };
  auto resolved = co_await platform::run_blocking(std::move(lookup));
  if (!resolved) co_return fail(std::move(resolved.error()));
  std::vector<asio::ip::tcp::endpoint> kept;
  for (const auto& a : *resolved)
    if (exempt || address_allowed(*policy, a)) kept.emplace_back(a, 0);
  if (kept.empty()) co_return fail(refused_connect(host));
  co_return kept;
}

// The returned callback shares ownership of the policy, so it can outlive the caller. It judges
// the actual address of the connection, not an earlier lookup.
platform::ConnectGuard make_connect_guard(std::shared_ptr<const SsrfPolicy> policy) {
  return [policy = std::move(policy)](const platform::ConnectTarget& target) -> Result<void> {
    // Connections through a proxy pass here; send_with_deadline() has the target's name checked by
    // check_proxied_target() before sending.
    if (target.through_proxy) return {};
    std::string host = ascii::lower(target.host);
    // Reprinting a literal gives it the same bracketed, shortened spelling as the exempt host, so
    // different spellings of one address compare equal.
    if (auto literal = parse_address(host)) host = literal_text(*literal);
    if (host_is_exempt(*policy, host) || address_allowed(*policy, target.address)) return {};
    return fail(refused_connect(target.host));
  };
}

// Does work only when a proxy would carry the request, as a direct connection is left to the
// connect guard. The url is held by reference and must stay alive until the coroutine ends.
asio::awaitable<Result<void>> check_proxied_target(const platform::HttpClient& client,
                                                   std::shared_ptr<const SsrfPolicy> policy, const std::string& url) {
  if (client.proxy_for(url).empty()) co_return Result<void>{};
  auto parsed = urls::parse_uri(url);
  if (!parsed) co_return Result<void>{};  // the client refuses it
  const std::string host = host_text(*parsed);
  if (host.empty() || parse_address(host)) co_return Result<void>{};  // literals: check_fetch_url judged them
  // The lookup is made for its verdict alone; the endpoints are discarded.
  auto kept = co_await resolve_guarded(std::move(policy), host);
  if (!kept) co_return fail(std::move(kept.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<platform::ClientResponse>> send_with_deadline(
    const platform::HttpClient& client, std::shared_ptr<const SsrfPolicy> policy, std::string url,
    std::optional<std::chrono::milliseconds> deadline) {
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> end;
  if (deadline) end = clock::now() + *deadline;
  int hops = 0;
  for (;;) {
    if (hops > kMaxRedirects) co_return fail("too many redirects (> {}) fetching upstream URL", kMaxRedirects);
    const bool last = hops == kMaxRedirects;
    if (!last) ++hops;
    auto parsed = urls::parse_uri(url);
    if (!parsed)
      co_return fail(ErrorKind::Refused, "refusing to fetch '{}': {}", without_url_credentials(url),
                     parsed.error().message());
    if (auto ok = check_fetch_url(*policy, *parsed); !ok) co_return fail(std::move(ok.error()));
    if (auto ok = co_await check_proxied_target(client, policy, url); !ok) co_return fail(std::move(ok.error()));
    platform::ClientRequest req{.method = "GET", .url = url};
    if (end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*end - clock::now());
      if (left.count() <= 0)
        co_return fail(ErrorKind::TimedOut, "timed out following redirects fetching '{}'",
                       without_url_credentials(url));
      req.timeout = left;
    }
    auto resp = co_await client.send(std::move(req));
    if (!resp) co_return fail(std::move(resp.error()));
    auto location = resp->headers.find("location");
    if (resp->status < 300 || resp->status > 399 || !location) co_return std::move(*resp);
    for (unsigned char c : *location)
      if (!(c == '\t' || (c >= 32 && c <= 126)))
        co_return fail("redirect Location is not valid text fetching '{}'", without_url_credentials(url));
    auto next = resolve_url_reference(*parsed, *location);
    if (!next) co_return fail(Error(next.error().message()).contextf("resolving redirect Location '{}'", *location));
    if (last) co_return fail("too many redirects (> {}) fetching upstream URL", kMaxRedirects);
    url = std::move(*next);
  }
}

}  // namespace marlith::platform
