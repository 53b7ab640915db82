#include "server/feature_steps.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "platform/cli_parser.hpp"
#include "worker/denylist_stamp.hpp"

namespace marlith::startup {
namespace {

TEST(SpoolDir, MissingFileOrUnwritableIsRefusedByName) {
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("spool-check-" + std::to_string(::getpid()));
  std::filesystem::create_directories(base / "ok");
  std::ofstream(base / "file") << "x";
  std::filesystem::create_directories(base / "locked");
  std::filesystem::permissions(base / "locked",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {base / "ok", ""},
      {base / "missing", "--spool-dir " + (base / "missing").string() + " does not exist"},
      {base / "file", "--spool-dir " + (base / "file").string() + " is not a directory"},
      {base / "locked", "--spool-dir " + (base / "locked").string() + " is not writable: Permission denied"},
  };
  for (const auto& [dir, message] : cases) {
    auto r = check_spool_dir(dir);
    if (message.empty()) {
      EXPECT_TRUE(r) << dir;
    } else if (dir.filename() == "locked" && ::geteuid() == 0) {
      // root writes anywhere
    } else {
      ASSERT_FALSE(r) << dir;
      EXPECT_EQ(r.error().message(), message);
    }
  }
  std::filesystem::permissions(base / "locked", std::filesystem::perms::owner_all);
  std::filesystem::remove_all(base);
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

TEST(ProxyScope, Description) {
  config::MirrorFilters open;
  EXPECT_EQ(describe_proxy_scope(open), "open (any non-private package)");
  config::MirrorFilters scoped;
  scoped.include = std::vector<config::PackageSpec>{package("requests"), package("flask")};
  scoped.exclude = std::vector<config::PackageSpec>{package("evil")};
  EXPECT_EQ(describe_proxy_scope(scoped), "2 package(s), 1 excluded");
  config::MirrorFilters only_excludes;
  only_excludes.exclude = std::vector<config::PackageSpec>{package("a"), package("b")};
  EXPECT_EQ(describe_proxy_scope(only_excludes), "open (any non-private package), 2 excluded");
}

TEST(SetUpProxy, OnlyWithAnUpstream) {
  boost::asio::io_context io;
  ServeArgs args;
  args.mirror.include_packages_from = "/nonexistent/packages.txt";
  const cli::Matches matches;
  auto off = set_up_proxy(args, config::UpstreamConfig{}, matches, io.get_executor());
  ASSERT_TRUE(off) << off.error().to_string();
  EXPECT_EQ(*off, nullptr);

  args.proxy_upstream = "https://pypi.org/simple/";
  EXPECT_FALSE(set_up_proxy(args, config::UpstreamConfig{}, matches, io.get_executor()));  // the scope must resolve now
  args.mirror.include_packages_from.reset();
  auto on = set_up_proxy(args, config::UpstreamConfig{}, matches, io.get_executor());
  ASSERT_TRUE(on) << on.error().to_string();
  EXPECT_EQ((*on)->upstream_base, "https://pypi.org/simple");
}

// The exclude list a serving node's views enforce, with or without a proxy: the
// command line over the file, as every [mirror] setting; empty, never none, without one.
TEST(ServeExcludeMap, HeldWithOrWithoutAProxy) {
  using Stamp = worker::EnforcedExcludeMap;
  struct Case {
    const char* name;
    std::vector<std::string> cli;
    std::optional<std::vector<std::string>> file;
    bool proxy;
    Stamp want;
  };
  const std::vector<Case> cases = {
      {"nothing configured", {}, std::nullopt, false, {}},
      {"command line", {"exd>=2", "Gone"}, std::nullopt, false, {{"exd", {">=2"}}, {"gone", {"*"}}}},
      {"file", {}, std::vector<std::string>{"exd>=2"}, false, {{"exd", {">=2"}}}},
      {"command line over the file", {"gone"}, std::vector<std::string>{"exd>=2"}, false, {{"gone", {"*"}}}},
      {"with a proxy", {"gone"}, std::nullopt, true, {{"gone", {"*"}}}},
      {"with a proxy, nothing excluded", {}, std::nullopt, true, {}},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeArgs args;
    args.mirror.exclude_package = c.cli;
    config::UpstreamConfig file;
    file.exclude_packages = c.file;
    const cli::Matches matches;
    std::shared_ptr<proxy::ProxyState> upstream;
    if (c.proxy) {
      args.proxy_upstream = "https://pypi.org/simple/";
      auto on = set_up_proxy(args, file, matches, io.get_executor());
      ASSERT_TRUE(on) << on.error().to_string();
      upstream = *on;
    }
    auto map = serve_exclude_map(args, file, matches, upstream.get());
    ASSERT_TRUE(map) << map.error().to_string();
    EXPECT_EQ(worker::enforced_exclude_map(*map), c.want);
  }
  ServeArgs bad;
  bad.mirror.exclude_packages_from = "/nonexistent/excludes.txt";
  EXPECT_FALSE(serve_exclude_map(bad, config::UpstreamConfig{}, cli::Matches{}, nullptr));
}

}  // namespace
}  // namespace marlith::startup
