#include "server/feature_steps.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "platform/cli_parser.hpp"

namespace marlith::startup {
namespace {

TEST(IntentGrace, Bounds) {
  const std::string refused = "--intent-grace-secs must be between 3 and 9223372036854775807 seconds";
  const std::pair<std::uint64_t, bool> cases[] = {
      {0, false}, {2, false}, {3, true}, {900, true}, {9223372036854775807u, true}, {9223372036854775808u, false},
  };
  for (const auto& [secs, ok] : cases) {
    auto r = check_intent_grace(secs);
    EXPECT_EQ(r.has_value(), ok) << secs;
    if (!r) {
      EXPECT_EQ(r.error().message(), refused);
    }
  }
}

TEST(UpstreamCaBundle, RefusedBundles) {
  const auto dir = std::filesystem::temp_directory_path() / ("marlith-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](std::string name, std::string text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  };
  struct Case {
    std::filesystem::path path;
    std::string error;  // the outermost message, {} for the path
  };
  const Case cases[] = {
      {dir / "missing.pem", "reading --upstream-ca-cert bundle {}"},
      {write("empty.pem", ""), "--upstream-ca-cert bundle {} contained no PEM certificates"},
      {write("key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       "--upstream-ca-cert bundle {} contained no PEM certificates"},
      {write("bad.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       "--upstream-ca-cert bundle {} is not a usable trust anchor"},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    auto r = check_upstream_ca_bundle(c.path, io.get_executor());
    ASSERT_FALSE(r) << c.path;
    std::string want = c.error;
    want.replace(want.find("{}"), 2, c.path.string());
    EXPECT_EQ(r.error().message(), want);
  }
  std::filesystem::remove_all(dir);
}

TEST(ProxyStreamThreshold, OffSizesAndTheFloor) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;
    std::string error;  // "" when accepted
  };
  const Case cases[] = {
      {"16MiB", 16 * 1048576, ""},
      {"  OFF  ", std::nullopt, ""},
      {"off", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"   ", std::nullopt, ""},
      {"64k", 65536, ""},
      {"65536", 65536, ""},
      {"1.5m", 1572864, ""},
      {"65535", std::nullopt,
       "--proxy-stream-threshold must be at least 65536 bytes — the tail withheld until verification passes — but got "
       "65535. Use 'off' to serve every file the buffered way."},
  };
  for (const auto& c : cases) {
    auto r = parse_proxy_stream_threshold(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.bytes) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto bad = parse_proxy_stream_threshold("lots");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("--proxy-stream-threshold"), std::string::npos) << bad.error().to_string();
}

config::PackageSpec package(std::string name) {
  config::PackageSpec spec;
  spec.name = std::move(name);
  return spec;
}

TEST(UpstreamClient, AddressRulesAndScope) {
  config::MirrorFilters open;
  struct Case {
    std::string url;
    bool insecure;
    std::string result;  // the kept address, or the error
    bool ok;
  };
  const Case cases[] = {
      {"https://pypi.org/simple///", false, "https://pypi.org/simple", true},
      {"http://mirror.local/simple", true, "http://mirror.local/simple", true},
      {"http://mirror.local/simple/", false,
       "--proxy-upstream is plaintext http://, which lets a network MITM forge artifact hashes; pass "
       "--allow-insecure-upstream to override, got 'http://mirror.local/simple'",
       false},
      {"ftp://x", true, "--proxy-upstream must be an https URL, got 'ftp://x'", false},
  };
  for (const auto& c : cases) {
    auto r = build_upstream_client(c.url, open, c.insecure);
    ASSERT_EQ(r.has_value(), c.ok) << c.url;
    EXPECT_EQ(c.ok ? (*r)->index_url : r.error().message(), c.result);
  }

  EXPECT_EQ(describe_proxy_scope(open), "open (any non-private package)");
  config::MirrorFilters scoped;
  scoped.include = std::vector<config::PackageSpec>{package("requests"), package("flask")};
  scoped.exclude = std::vector<config::PackageSpec>{package("evil")};
  EXPECT_EQ(describe_proxy_scope(scoped), "2 package(s), 1 excluded");
  auto client = build_upstream_client("https://pypi.org/simple", scoped, false);
  ASSERT_TRUE(client);
  EXPECT_EQ(*(*client)->scope_names, (std::set<std::string>{"flask", "requests"}));
  config::MirrorFilters only_excludes;
  only_excludes.exclude = std::vector<config::PackageSpec>{package("a"), package("b")};
  EXPECT_EQ(describe_proxy_scope(only_excludes), "open (any non-private package), 2 excluded");
}

TEST(UpstreamClient, SetUpOnlyWithAnUpstream) {
  ServeArgs args;
  args.mirror.include_packages_from = "/nonexistent/packages.txt";
  const cli::Matches matches;
  auto off = set_up_proxy(args, config::UpstreamConfig{}, matches);
  ASSERT_TRUE(off) << off.error().to_string();
  EXPECT_EQ(*off, nullptr);

  args.proxy_upstream = "https://pypi.org/simple/";
  EXPECT_FALSE(set_up_proxy(args, config::UpstreamConfig{}, matches));  // the scope must resolve now
  args.mirror.include_packages_from.reset();
  auto on = set_up_proxy(args, config::UpstreamConfig{}, matches);
  ASSERT_TRUE(on) << on.error().to_string();
  EXPECT_EQ((*on)->index_url, "https://pypi.org/simple");
}

}  // namespace
}  // namespace marlith::startup
