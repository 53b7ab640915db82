/*
 * Checks what build_upstream_client makes of its options, with an io_context that only lends its
 * executor and is never run. A table of addresses comes first, then a list with one bad CIDR, then
 * the package filters and the host the policy exempts. Messages are compared in full, so rewording
 * one fails here.
 */
#include "proxy/upstream_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace marlith::proxy {
namespace {

TEST(BuildUpstreamClient, AddressRulesAndScope) {
  boost::asio::io_context io;
  struct Case {
    std::string url;
    bool insecure;
    std::string result;  // the kept base, or the error
    bool ok;
  } cases[] = {
      {"https://pypi.org/simple///", false, "https://pypi.org/simple", true},
      {"http://mirror.local/simple", true, "http://mirror.local/simple", true},
      {"http://mirror.local/simple/", false,
       "--proxy-upstream is plaintext http://, which lets a network MITM forge artifact hashes; pass "
       "--allow-insecure-upstream to override, got 'http://mirror.local/simple'",
       false},
      {"ftp://x", true, "--proxy-upstream must be an https URL, got 'ftp://x'", false},
      {"HTTPS://pypi.org", false, "--proxy-upstream must be an https URL, got 'HTTPS://pypi.org'", false},
      {"", false, "--proxy-upstream must be an https URL, got ''", false},
      {"//", false, "--proxy-upstream must be an https URL, got ''", false},
  };
  // The address is trimmed of trailing slashes before it is judged and quoted: "//" is refused as
  // ''. The ASSERT on has_value must come before the next line, which reads either the value or
  // the error.
  for (const auto& c : cases) {
    auto r = build_upstream_client(io.get_executor(), {.url = c.url, .allow_insecure = c.insecure}, {});
    ASSERT_EQ(r.has_value(), c.ok) << c.url;
    EXPECT_EQ(c.ok ? (*r)->upstream_base : r.error().message(), c.result);
  }

  // The first entry is valid, so the error has to name the second one.
  const std::vector<std::string> cidrs{"127.0.0.2/32", "nonsense"};
  auto bad = build_upstream_client(io.get_executor(), {.url = "https://x.example", .allow_cidrs = cidrs}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "--proxy-allow-cidr 'nonsense' is not a valid CIDR");

  config::MirrorFilters scoped;
  scoped.include = std::vector<config::PackageSpec>{{"requests", std::nullopt}, {"flask", std::nullopt}};
  scoped.exclude = std::vector<config::PackageSpec>{{"evil", std::nullopt}};
  auto state = build_upstream_client(io.get_executor(), {.url = "https://pypi.org"}, scoped);
  ASSERT_TRUE(state);
  ASSERT_TRUE((*state)->include);
  EXPECT_EQ((*state)->include->entries.size(), 2u);
  EXPECT_TRUE((*state)->exclude.contains("evil"));
  // Only the host is kept, without its scheme.
  EXPECT_EQ((*state)->policy->exempt_host, "pypi.org");
}

}  // namespace
}  // namespace marlith::proxy
