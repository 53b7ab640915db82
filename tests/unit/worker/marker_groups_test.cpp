#include "worker/marker_groups.hpp"

#include <gtest/gtest.h>

#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::worker {
namespace {

using storage::ListEntry;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'700'000'000;
const platform::UtcTime now{kNow, 0};

// A listing entry whose last-modified time lies `age` before now (none: no time).
ListEntry marker(std::string key, std::optional<std::chrono::seconds> age = 0s) {
  ListEntry e{.key = std::move(key), .last_modified = std::nullopt, .etag = std::nullopt, .size = 0};
  if (age) e.last_modified = platform::format_rfc3339(platform::UtcTime{kNow - age->count(), 0});
  return e;
}

struct GroupCase {
  const char* what;
  std::vector<ListEntry> listing;
  std::vector<MarkerGroup> expected;
};

TEST(GroupMarkersByPackage, Table) {
  const auto grace = 900s;
  const std::vector<GroupCase> cases = {
      {"lone commit", {marker("_dirty/a!1.commit")}, {{"a", {"_dirty/a!1.commit"}, 0}}},
      {"paired intent",
       {marker("_dirty/a!1.intent"), marker("_dirty/a!1.commit")},
       {{"a", {"_dirty/a!1.intent", "_dirty/a!1.commit"}, 0}}},
      {"young intent holds its project only",
       {marker("_dirty/a!1.intent", 10s), marker("_dirty/a!2.commit"), marker("_dirty/b!3.commit")},
       {{"b", {"_dirty/b!3.commit"}, 0}}},
      {"stale intent alone", {marker("_dirty/a!1.intent", 1000s)}, {{"a", {"_dirty/a!1.intent"}, 1}}},
      {"stale and young intent", {marker("_dirty/a!1.intent", 1000s), marker("_dirty/a!2.intent", 1s)}, {}},
      {"exactly the grace is stale", {marker("_dirty/a!1.intent", 900s)}, {{"a", {"_dirty/a!1.intent"}, 1}}},
      {"intent without a time", {marker("_dirty/a!1.intent", std::nullopt)}, {}},
      {"intent from the future", {marker("_dirty/a!1.intent", -60s)}, {}},
      {"key without '!'", {marker("_dirty/b")}, {{"b", {"_dirty/b"}, 0}}},
      {"other suffix is a commit that pairs nothing", {marker("_dirty/a!x.tmp"), marker("_dirty/a!x.intent", 5s)}, {}},
      {"byte order of names",
       {marker("_dirty/ab!1.commit"), marker("_dirty/a-b!2.commit")},
       {{"a-b", {"_dirty/a-b!2.commit"}, 0}, {"ab", {"_dirty/ab!1.commit"}, 0}}},
      {"keys outside _dirty/ ignored",
       {marker("simple/a!1.commit"), marker("_dirty/c!1.commit")},
       {{"c", {"_dirty/c!1.commit"}, 0}}},
      // An upload's intent holds back nothing: it waits outside the group for its commit.
      {"young upload intent beside a commit",
       {marker("_dirty/a!1-upload.intent", 10s), marker("_dirty/a!2.commit")},
       {{"a", {"_dirty/a!2.commit"}, 0, true}}},
      {"young upload intent alone", {marker("_dirty/a!1-upload.intent", 10s)}, {}},
      {"upload intent without a time",
       {marker("_dirty/a!1-upload.intent", std::nullopt), marker("_dirty/a!2.commit")},
       {{"a", {"_dirty/a!2.commit"}, 0, true}}},
      {"paired upload intent",
       {marker("_dirty/a!1-upload.intent", 10s), marker("_dirty/a!1-upload.commit")},
       {{"a", {"_dirty/a!1-upload.intent", "_dirty/a!1-upload.commit"}, 0}}},
      {"stale upload intent is healed",
       {marker("_dirty/a!1-upload.intent", 1000s)},
       {{"a", {"_dirty/a!1-upload.intent"}, 1}}},
      {"young other intent still holds beside an upload's",
       {marker("_dirty/a!1-upload.intent", 10s), marker("_dirty/a!2.intent", 10s), marker("_dirty/a!3.commit")},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(group_markers_by_package(c.listing, now, grace), c.expected) << c.what;
  }
}

TEST(HasLiveIntent, ReadsOnlyTheProjectsMarkers) {
  auto store = storage::MemoryStorage::create();
  auto real_now = [] { return platform::UtcTime::from_system(std::chrono::system_clock::now()); };
  auto ask = [&](std::string_view pkg, std::chrono::nanoseconds grace) {
    return testing::run_to_end(has_live_intent_at(*store, pkg, real_now(), grace));
  };
  EXPECT_EQ(ask("a", 900s), Result<bool>(false));
  EXPECT_EQ(store->call_count({storage::StorageOp::List}), 1u);

  store->set("_dirty/ab!1.intent", "");  // another project: "_dirty/ab!" is not "_dirty/a!"
  EXPECT_EQ(ask("a", 900s), Result<bool>(false));
  EXPECT_EQ(ask("ab", 900s), Result<bool>(true));
  EXPECT_EQ(ask("ab", 0s), Result<bool>(false)) << "stale intents are not live";
  store->set("_dirty/ab!1.commit", "");
  EXPECT_EQ(ask("ab", 900s), Result<bool>(false)) << "paired";

  store->fail_nth({.ops = {storage::StorageOp::List}}, 1, Error("listing down"));
  auto failed = ask("a", 900s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "listing down");
}

}  // namespace
}  // namespace marlith::worker
