/*
 * Checks which distribution files a mirror's filters let through and how wildcard patterns match
 * tags. One table pairs a filter set holding a single rule with a file record built by the helpers
 * and the verdict expected from passes_file_filters. A second table feeds patterns straight to
 * tag_matches_any. Upload times are computed from the current clock, so the cooldown rows keep
 * their meaning whenever the tests run.
 */
#include "config/file_filters.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/pep440.hpp"

namespace marlith::config {
namespace {

// Size and upload time stay unset unless a row gives them. That lets a row show that a file
// lacking the value passes max_size and exclude_newer.
SimpleFile file(std::string name, std::optional<std::uint64_t> size = std::nullopt,
                std::optional<std::string> upload = std::nullopt, Yanked yanked = {}) {
  SimpleFile f;
  f.filename = std::move(name);
  f.size = size;
  f.upload_time = std::move(upload);
  f.yanked = std::move(yanked);
  return f;
}

// Counts back whole 24-hour days and formats the result in UTC; the 20 characters and the
// terminating zero fit the 32-byte buffer.
std::string days_ago(int days) {
  std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(24 * days));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

TEST(PassesFileFilters, EachTestInItsOrder) {
  config::MirrorFilters none;
  config::MirrorFilters wheels;
  wheels.formats = {config::FileFormat::Wheel};
  config::MirrorFilters sdists;
  sdists.formats = {config::FileFormat::Sdist};
  config::MirrorFilters sized;
  sized.max_size = 1048576;
  config::MirrorFilters pre;
  pre.exclude_prereleases = true;
  config::MirrorFilters dev;
  dev.exclude_dev = true;
  config::MirrorFilters week;
  // An age of 604800 seconds: an upload from 2 days ago is too new, one from 30 days ago passes,
  // and so does the unparsable "yesterday".
  week.exclude_newer = config::Cutoff{std::chrono::seconds(7 * 86400)};
  config::MirrorFilters win;
  win.exclude_windows = true;
  config::MirrorFilters no_win_tag;
  // The stars let win stand anywhere in the tag, so even darwin_x is refused.
  no_win_tag.exclude_platform_tag = {"*win*"};
  config::MirrorFilters no_pp;
  no_pp.exclude_python_tag = {"pp*"};
  config::MirrorFilters only_any;
  only_any.include_platform_tag = {"any"};
  config::MirrorFilters floor310;
  // cp39 falls below the floor and cp310 meets it. py2.py3 passes through its py3 half, and cp36
  // with abi3 passes because the stable ABI also serves later interpreters.
  floor310.python_floor = config::PythonFloor{3, 10};

  // f points at the locals above, which outlive the table. With ignore_yanked false even the empty
  // filter set refuses a yanked file, also when the reason is an empty text.
  struct Case {
    const config::MirrorFilters* f;
    SimpleFile file;
    bool ignore_yanked;
    bool passes;
  } cases[] = {
      {&wheels, file("a-1.0.tar.gz"), false, false},
      {&sdists, file("a-1.0.tar.xz"), false, false},  // .tar.xz is "other"
      {&sdists, file("a-1.0.tgz"), false, true},
      {&none, file("a-1.0.tar.gz", {}, {}, Yanked::reason("")), false, false},
      {&none, file("a-1.0.tar.gz", {}, {}, Yanked::flag(true)), true, true},  // the proxy keeps yanked files
      {&sized, file("a-1.0.tar.gz", 1048576), false, true},
      {&sized, file("a-1.0.tar.gz", 1048577), false, false},
      {&sized, file("a-1.0.tar.gz"), false, true},
      {&pre, file("a-1.0rc1.tar.gz"), false, false},
      {&pre, file("a-1.0.dev3.tar.gz"), false, false},
      {&pre, file("a-1.0.post1.tar.gz"), false, true},
      {&dev, file("a-1.0.dev3.tar.gz"), false, false},
      {&dev, file("a-1.0a1.dev2.tar.gz"), false, false},
      {&dev, file("a-1.0rc1.tar.gz"), false, true},
      {&week, file("a-1.0.tar.gz", {}, days_ago(2)), true, false},
      {&week, file("a-1.0.tar.gz", {}, days_ago(30)), true, true},
      {&week, file("a-1.0.tar.gz"), true, true},
      {&week, file("a-1.0.tar.gz", {}, std::string("yesterday")), true, true},
      {&win, file("foo-1.0.win-amd64.zip"), false, false},
      {&win, file("foo-1.0.exe"), false, false},
      {&win, file("foo-1.0-cp39-cp39-win_amd64.whl"), false, false},
      {&win, file("foo-1.0-cp39-cp39-win_amd64.manylinux2014_x86_64.whl"), false, true},
      {&no_win_tag, file("foo-1.0-py3-none-darwin_x.whl"), false, false},
      {&no_pp, file("foo-1.0-pp39-none-any.whl"), false, false},
      {&no_pp, file("foo-1.0-cp39.pp39-none-any.whl"), false, true},
      {&only_any, file("foo-1.0.tar.gz"), false, true},
      {&only_any, file("foo-1.0-py3-none-any.whl"), false, true},
      {&only_any, file("foo.whl"), false, false},
      {&floor310, file("foo-1.0-cp39-cp39-linux_x86_64.whl"), false, false},
      {&floor310, file("foo-1.0-cp310-cp310-linux_x86_64.whl"), false, true},
      {&floor310, file("foo-1.0-py2.py3-none-any.whl"), false, true},
      {&floor310, file("foo-1.0-cp36-abi3-linux_x86_64.whl"), false, true},
      {&floor310, file("foo-1.0-cp27-cp27m-linux_x86_64.whl"), false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(passes_file_filters(c.file, *c.f, false, c.ignore_yanked), c.passes) << c.file.filename;

  // ignore_newer leaves the cooldown out.
  EXPECT_TRUE(passes_file_filters(file("a-1.0.tar.gz", {}, days_ago(2)), week, true, false));
}

// A pattern without a star must equal the whole tag, so "macosx" misses while "macosx*" in any
// case hits. Pieces between stars must follow the tag's order, which is why "arm64*macosx" fails.
TEST(TagMatchesAny, PiecesInOrderAnywhere) {
  const std::vector<std::string> tags{"macosx_11_0_arm64"};
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"macosx_*_arm64"}, true}, {{"*"}, true},       {{"**"}, true},
      {{"arm64*macosx"}, false},  {{"MACOSX*"}, true}, {{"macosx_11_0_arm64"}, true},
      {{"macosx"}, false},
  };
  for (const auto& [patterns, hit] : cases) EXPECT_EQ(tag_matches_any(tags, patterns), hit) << patterns.front();
}

}  // namespace
}  // namespace marlith::config
