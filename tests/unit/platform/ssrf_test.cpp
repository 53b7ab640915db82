#include "platform/ssrf.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <cstdlib>

#include "proxy/loopback_upstream.hpp"
#include "support/run.hpp"
#include "support/proxy_env.hpp"

// Options are written with designated initialisers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace marlith::proxy {
// The guard lives with the generic layers; its tests share the proxy's loopback upstream.
using namespace marlith::platform;
namespace {

using namespace std::chrono_literals;
using testing::LoopbackUpstream;

asio::ip::address ip(std::string_view s) { return asio::ip::make_address(s); }

SsrfPolicy policy(std::string_view base, std::vector<std::string> hosts = {}, std::vector<std::string> cidrs = {}) {
  auto p = build_ssrf_policy(base, hosts, cidrs);
  EXPECT_TRUE(p) << p.error().to_string();
  return *p;
}

Result<void> check(const SsrfPolicy& p, std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  EXPECT_TRUE(u) << url;
  return check_fetch_url(p, *u);
}

TEST(IsBlockedAddress, RangesPerFamilyAndWrappedIpv4) {
  struct Case {
    const char* address;
    bool blocked;
  } cases[] = {
      {"0.0.0.0", true},
      {"0.255.255.255", true},
      {"10.0.0.1", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"169.254.169.254", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.168.1.1", true},
      {"192.169.0.0", false},
      {"224.0.0.1", true},
      {"255.255.255.255", true},
      {"223.255.255.255", false},
      {"8.8.8.8", false},
      {"192.0.2.1", false},
      {"198.18.0.1", false},  // documentation and benchmark nets stay open
      {"::", true},
      {"::1", true},
      {"ff02::1", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},  // site-local is not blocked
      {"2001:db8::1", false},
      {"2606:4700::1111", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},  // IPv4-mapped
      {"::10.0.0.1", true},
      {"::8.8.8.8", false},  // IPv4-compatible
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::808:808", false},      // NAT64
      {"64:ff9b:1::a9fe:a9fe", false},  // not the well-known prefix
  };
  for (const auto& c : cases) EXPECT_EQ(is_blocked_address(ip(c.address)), c.blocked) << c.address;
}

TEST(CheckFetchUrl, SchemesHostsAndLiterals) {
  const auto plain = policy("https://pypi.example");
  const auto allow10 = policy("https://pypi.example", {}, {"10.0.0.0/8"});
  const auto v6base = policy("https://[fd00::1]/simple");
  const auto v4base = policy("http://10.0.0.5:8080/");
  const auto open_all = policy("https://x.example", {}, {"0.0.0.0/0"});
  struct Case {
    const SsrfPolicy* p;
    const char* url;
    const char* error;  // null: passes
  } cases[] = {
      {&plain, "file:///etc/passwd", "refusing to fetch 'file:///etc/passwd': only http/https targets are allowed"},
      {&plain, "ftp://files.example/x",
       "refusing to fetch 'ftp://files.example/x': only http/https targets are allowed"},
      {&plain, "data:text/plain,hi", "refusing to fetch 'data:text/plain,hi': only http/https targets are allowed"},
      {&plain, "http:///x", "refusing to fetch 'http:///x': URL has no host"},
      {&plain, "https://files.example/a.whl", nullptr},
      {&plain, "HTTPS://files.example/a.whl", nullptr},
      {&plain, "https://127.0.0.1/x",
       "refusing to fetch 'https://127.0.0.1/x': 127.0.0.1 is a private/loopback/link-local address"},
      {&plain, "https://[::1]/x", "refusing to fetch 'https://[::1]/x': ::1 is a private/loopback/link-local address"},
      {&plain, "https://[::ffff:10.0.0.1]/x",
       "refusing to fetch 'https://[::ffff:10.0.0.1]/x': ::ffff:10.0.0.1 is a private/loopback/link-local address"},
      {&plain, "https://[64:ff9b::a9fe:a9fe]/x",
       "refusing to fetch 'https://[64:ff9b::a9fe:a9fe]/x': 64:ff9b::a9fe:a9fe is a private/loopback/link-local address"},
      {&plain, "http://%31%32%37.0.0.1/x",
       "refusing to fetch 'http://%31%32%37.0.0.1/x': 127.0.0.1 is a private/loopback/link-local address"},
      {&plain, "https://8.8.8.8/x", nullptr},
      {&allow10, "https://10.1.2.3/x", nullptr},
      {&allow10, "https://192.168.1.1/x",
       "refusing to fetch 'https://192.168.1.1/x': 192.168.1.1 is a private/loopback/link-local address"},
      // An IPv6 literal is compared with IPv6 networks only.
      {&allow10, "https://[::ffff:10.1.2.3]/x",
       "refusing to fetch 'https://[::ffff:10.1.2.3]/x': ::ffff:10.1.2.3 is a private/loopback/link-local address"},
      {&v6base, "https://[fd00::1]/files/a.whl", nullptr},
      {&v6base, "https://[fd00::2]/files/a.whl",
       "refusing to fetch 'https://[fd00::2]/files/a.whl': fd00::2 is a private/loopback/link-local address"},
      {&v4base, "http://10.0.0.5:9999/other-port", nullptr},
      {&open_all, "http://127.0.0.1/x", nullptr},  // a prefix of 0 holds its whole family
      {&open_all, "http://[::1]/x", "refusing to fetch 'http://[::1]/x': ::1 is a private/loopback/link-local address"},
  };
  for (const auto& c : cases) {
    auto r = check(*c.p, c.url);
    if (!c.error) {
      EXPECT_TRUE(r) << c.url << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(r.error().kind(), ErrorKind::Refused);
    }
  }
}

TEST(BuildSsrfPolicy, ExemptHostFormsAndBadNetworks) {
  EXPECT_EQ(policy("https://PyPI.Example/simple").exempt_host, "pypi.example");
  EXPECT_EQ(policy("https://[FD00::0001]").exempt_host, "[fd00::1]");
  EXPECT_EQ(policy("not a url").exempt_host, std::nullopt);
  EXPECT_EQ(policy("").exempt_host, std::nullopt);

  auto bad = build_ssrf_policy("https://x.example", {}, std::vector<std::string>{"10.0.0.0/8", "10.0.0.0/33"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "--proxy-allow-cidr '10.0.0.0/33' is not a valid CIDR");
  for (const char* text : {"10.0.0.1", "fd00::/129", "example.com/8", ""})
    EXPECT_FALSE(build_ssrf_policy("", {}, std::vector<std::string>{text})) << text;
  EXPECT_TRUE(build_ssrf_policy("", {}, std::vector<std::string>{"fd00::/8", "0.0.0.0/0", "::/0"}));

  // Allowed hosts compare byte for byte.
  auto p = policy("https://x.example", {"Mirror.Internal"});
  EXPECT_TRUE(host_is_exempt(p, "Mirror.Internal"));
  EXPECT_FALSE(host_is_exempt(p, "mirror.internal"));
  EXPECT_TRUE(host_is_exempt(p, "x.example"));
}

TEST(ConnectGuard, JudgesEachAddressUnlessExemptOrProxied) {
  auto p = std::make_shared<const SsrfPolicy>(policy("http://127.0.0.1:3141", {"cache.internal"}, {"10.9.0.0/16"}));
  auto guard = make_connect_guard(p);
  struct Case {
    const char* host;
    const char* address;
    bool through_proxy;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", false, true},       // the upstream, any port
      {"files.example", "127.0.0.1", false, false},  // a name that resolves to loopback
      {"files.example", "93.184.216.34", false, true},
      {"cache.internal", "192.168.0.7", false, true},
      {"files.example", "10.9.3.4", false, true},
      {"proxy.local", "192.168.0.1", true, true},  // the operator's forward proxy
  };
  for (const auto& c : cases) {
    auto r = guard(platform::ConnectTarget{
        .host = c.host, .address = ip(c.address), .port = 443, .through_proxy = c.through_proxy});
    EXPECT_EQ(r.has_value(), c.allowed) << c.host << " " << c.address;
    if (!r) {
      EXPECT_EQ(r.error().message(),
                fmt::format("refusing to connect to '{}': resolves only to private/loopback addresses", c.host));
      EXPECT_EQ(r.error().kind(), ErrorKind::Refused);  // not retried, like a refused URL
    }
  }
}

TEST(ResolveGuarded, KeepsAllowedAddressesOnly) {
  asio::io_context io;
  auto run = [&](SsrfPolicy p, std::string host) {
    return testing::drive(io, resolve_guarded(std::make_shared<const SsrfPolicy>(std::move(p)), std::move(host)));
  };
  auto refused = run(policy("https://x.example"), "127.0.0.1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "refusing to connect to '127.0.0.1': resolves only to private/loopback addresses");
  EXPECT_EQ(refused.error().kind(), ErrorKind::Refused);
  auto exempt = run(policy("http://localhost:1"), "localhost");
  ASSERT_TRUE(exempt) << exempt.error().to_string();
  EXPECT_FALSE(exempt->empty());
  for (const auto& ep : *exempt) EXPECT_EQ(ep.port(), 0);
  auto allowed = run(policy("https://x.example", {}, {"127.0.0.0/8"}), "127.0.0.2");
  ASSERT_TRUE(allowed);
  ASSERT_EQ(allowed->size(), 1u);
  EXPECT_EQ(allowed->front().address(), ip("127.0.0.2"));
  auto unknown = run(policy("https://x.example"), "no-such-host.invalid");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().kind(), ErrorKind::Refused);  // a resolver failure may pass
}

class SendWithDeadline : public ::testing::Test {
 protected:
  void SetUp() override { testing::clear_proxy_env(); }
  void TearDown() override { testing::clear_proxy_env(); }
  Result<platform::ClientResponse> get(const LoopbackUpstream& up, std::string path,
                                       std::optional<std::chrono::milliseconds> deadline = 10s) {
    auto p = std::make_shared<const SsrfPolicy>(policy(up.base()));
    auto c = platform::HttpClient::create(io.get_executor(), {.connect_guard = make_connect_guard(p)});
    EXPECT_TRUE(c);
    return testing::drive(io, send_with_deadline(*c, p, up.url(path), deadline));
  }
  asio::io_context io;
};

// Outside the coroutine: g++ 12 cannot brace-initialise these inside one.
std::vector<platform::Header> location(std::string to) { return {{"Location", std::move(to)}}; }

asio::awaitable<bool> redirects(LoopbackUpstream::Conn& c, const LoopbackUpstream::Request& r) {
  if (r.target.starts_with("/loop/")) {
    int n = std::stoi(r.target.substr(6));
    co_await c.reply(302, "", location(fmt::format("/loop/{}", n + 1)));
  } else if (r.target.starts_with("/hops/")) {
    int n = std::stoi(r.target.substr(6));
    if (n == 0) co_await c.reply(200, "landed");
    else co_await c.reply(301, "", location(fmt::format("../hops/{}", n - 1)));
  } else if (r.target == "/to-metadata") {
    co_await c.reply(302, "", location("http://169.254.169.254/latest/meta-data/"));
  } else if (r.target == "/no-location") {
    co_await c.reply(302, "moved somewhere");
  } else if (r.target == "/bad-location") {
    co_await c.reply(302, "", location("/caf\xc3\xa9"));
  } else {
    co_await c.reply(404, "");
  }
  co_return true;
}

TEST_F(SendWithDeadline, FollowsTenRedirectsAndRefusesTheEleventh) {
  LoopbackUpstream up(io, redirects);
  auto ten = get(up, "/hops/10");
  ASSERT_TRUE(ten) << ten.error().to_string();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(up.seen.size(), 11u);

  up.seen.clear();
  auto eleven = get(up, "/loop/0");
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message(), "too many redirects (> 10) fetching upstream URL");
  EXPECT_EQ(up.seen.size(), 11u);
}

TEST_F(SendWithDeadline, EveryHopPassesTheGuard) {
  LoopbackUpstream up(io, redirects);
  auto r = get(up, "/to-metadata");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Refused);
  EXPECT_EQ(r.error().message(),
            "refusing to fetch 'http://169.254.169.254/latest/meta-data/': 169.254.169.254 is a "
            "private/loopback/link-local address");
  EXPECT_EQ(up.seen.size(), 1u);
}

TEST_F(SendWithDeadline, AnswersLocationsAndDeadlines) {
  LoopbackUpstream up(io, redirects);
  auto bare = get(up, "/no-location");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 302);

  auto bad = get(up, "/bad-location");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            fmt::format("redirect Location is not valid text fetching '{}'", up.url("/bad-location")));

  up.seen.clear();
  auto zero = get(up, "/hops/1", 0ms);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), fmt::format("timed out following redirects fetching '{}'", up.url("/hops/1")));
  EXPECT_TRUE(up.seen.empty());
}

TEST_F(SendWithDeadline, ProxiedTargetsAreResolvedFirst) {
  // The connect guard only sees the forward proxy; the target name is judged before sending.
  LoopbackUpstream fwd(io, redirects);
  setenv("http_proxy", fwd.base().c_str(), 1);
  auto p = std::make_shared<const SsrfPolicy>(policy("https://upstream.example"));
  auto c = platform::HttpClient::create(io.get_executor(), {.connect_guard = make_connect_guard(p)});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->proxy_for("http://localhost:9/x"), fwd.base());
  auto r = testing::drive(io, send_with_deadline(*c, p, "http://localhost:9/x", 5s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to connect to 'localhost': resolves only to private/loopback addresses");
  EXPECT_TRUE(fwd.seen.empty());
}

}  // namespace
}  // namespace marlith::proxy
