#include "worker/marker_groups.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/process_identity.hpp"
#include "records/change_markers.hpp"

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
  // A negative age gives a time ahead of now: -60s is stored as kNow + 60.
  if (age) e.last_modified = platform::format_rfc3339(platform::UtcTime{kNow - age->count(), 0});
  return e;
}

// One row of a grouping table. An expected group reads as project, keys, the stale-intent figure
// (0 or 1 in these rows), and a last flag that is true where an upload's intent was left waiting
// outside the group.
struct GroupCase {
  const char* what;
  std::vector<ListEntry> listing;
  std::vector<MarkerGroup> expected;
};

// An unpaired young intent withholds its whole project: with a!1.intent 10 s old, a!2.commit is
// not returned either, while project b is. An intent with no time, or one from the future, counts
// as young. A commit with the same id ends the wait, and so does reaching the grace.
TEST(GroupMarkersByPackage, Table) {
  // The boundary is inclusive: an intent of exactly 900 s is already stale.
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
    // Whole vectors are compared, so the order of groups and of keys counts: '-' is 0x2D and 'b'
    // is 0x62, so "a-b" comes before "ab" although it was listed second.
    EXPECT_EQ(group_markers_by_package(c.listing, now, grace), c.expected) << c.what;
  }
}

// Writers known dead: ids containing "dead". Every writer kind opens its intent the same
// way, so the kind shows only in whether the id is an upload's.
TEST(GroupMarkersByPackage, DeadWritersHoldNothingBack) {
  const auto grace = 900s;
  // This matches "dead" and "dead-upload" alike, so in the upload row it is the upload tag, not
  // the predicate's answer, that keeps the intent waiting.
  const WriterGone gone = [](std::string_view id) { return id.find("dead") != std::string_view::npos; };
  const std::vector<GroupCase> cases = {
      {"young intent of a dead writer is healed at once",
       {marker("_dirty/a!dead.intent", 10s), marker("_dirty/a!2.commit")},
       {{"a", {"_dirty/a!dead.intent", "_dirty/a!2.commit"}, 1}}},
      {"dead writer without a listed time",
       {marker("_dirty/a!dead.intent", std::nullopt)},
       {{"a", {"_dirty/a!dead.intent"}, 1}}},
      {"a live writer beside a dead one still holds",
       {marker("_dirty/a!dead.intent", 10s), marker("_dirty/a!1.intent", 10s)},
       {}},
      {"a dead upload's intent keeps waiting outside the group",
       {marker("_dirty/a!dead-upload.intent", 10s), marker("_dirty/a!2.commit")},
       {{"a", {"_dirty/a!2.commit"}, 0, true}}},
      {"paired intent of a dead writer is not stale",
       {marker("_dirty/a!dead.intent", 10s), marker("_dirty/a!dead.commit")},
       {{"a", {"_dirty/a!dead.intent", "_dirty/a!dead.commit"}, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(group_markers_by_package(c.listing, now, grace, gone), c.expected) << c.what;
  }
}

// This host's own identifiers: an intent of a process that has ended is its writer's
// last word; one of this very process, or of another host, is not.
TEST(IntentWriterGone, TellsThisHostsDeadProcesses) {
  const std::string live = new_intent_id();
  EXPECT_FALSE(intent_writer_gone(live));
  EXPECT_FALSE(intent_writer_gone(live + std::string(kUploadIntentTag)));
  // The ids built below carry this key as their host part, so without one the remaining checks
  // would say nothing.
  ASSERT_FALSE(platform::host_key().empty()) << "this test needs /proc";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and stdio buffers the child inherited from the test runner,
  // which would otherwise run or be written twice.
  if (child == 0) ::_exit(0);
  // Until it is reaped, an ended child stays a zombie that still owns its pid, so the wait must
  // come before the id is judged dead.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // Taken after the child started, so the id cannot look older than the process it names; the last
  // check does the reverse, with 1000000000 ns, one second after the epoch.
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string hex(32, 'a');
  const std::string dead = fmt::format("{}-{}-0-{}-h{}", nanos, child, hex, platform::host_key());
  EXPECT_TRUE(intent_writer_gone(dead));
  EXPECT_TRUE(intent_writer_gone(dead + std::string(kUploadIntentTag)));
  EXPECT_FALSE(intent_writer_gone(fmt::format("{}-{}-0-{}-h{}", nanos, child, hex, std::string(16, '0'))))
      << "another host's process";
  EXPECT_FALSE(intent_writer_gone(fmt::format("{}-{}-0-{}", nanos, child, hex))) << "no host tag";
  // Only the upload tag may follow the host part. With "-x" there the id is not recognised, and
  // the answer falls back to "not gone" although the pid is dead.
  EXPECT_FALSE(intent_writer_gone(fmt::format("{}-{}-0-{}-h{}-x", nanos, child, hex, platform::host_key())));
  // This process, named by an id made before it started (a reused pid), is not the writer.
  EXPECT_TRUE(intent_writer_gone(fmt::format("1000000000-{}-0-{}-h{}", ::getpid(), hex, platform::host_key())));
}

TEST(HasLiveIntent, ReadsOnlyTheProjectsMarkers) {
  auto store = storage::MemoryStorage::create();
  // The markers below are set without a time of their own, so their age is measured against the
  // real clock instead of kNow.
  auto real_now = [] { return platform::UtcTime::from_system(std::chrono::system_clock::now()); };
  auto ask = [&](std::string_view pkg, std::chrono::nanoseconds grace) {
    return testing::run_to_end(has_live_intent_at(*store, pkg, real_now(), grace));
  };
  EXPECT_EQ(ask("a", 900s), Result<bool>(false));
  EXPECT_EQ(store->call_count({storage::StorageOp::List}), 1u);

  store->set("_dirty/ab!1.intent", "");  // another project: "_dirty/ab!" is not "_dirty/a!"
  EXPECT_EQ(ask("a", 900s), Result<bool>(false));
  EXPECT_EQ(ask("ab", 900s), Result<bool>(true));
  // With no grace at all, an age of zero already reaches the limit.
  EXPECT_EQ(ask("ab", 0s), Result<bool>(false)) << "stale intents are not live";
  store->set("_dirty/ab!1.commit", "");
  EXPECT_EQ(ask("ab", 900s), Result<bool>(false)) << "paired";

  // A dead writer's intent is not live, unless it is an upload's (its file keeps the grace).
  const WriterGone gone = [](std::string_view id) { return id.starts_with("dead"); };
  store->set("_dirty/c!dead.intent", "");
  EXPECT_EQ(testing::run_to_end(has_live_intent_at(*store, "c", real_now(), 900s, false, gone)), Result<bool>(false));
  store->set("_dirty/c!dead-upload.intent", "");
  EXPECT_EQ(testing::run_to_end(has_live_intent_at(*store, "c", real_now(), 900s, true, gone)), Result<bool>(true));

  // A failed listing has to come back as an error. Reported as false, it would read as "no live
  // intent".
  store->fail_nth({.ops = {storage::StorageOp::List}}, 1, Error("listing down"));
  auto failed = ask("a", 900s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "listing down");
}

}  // namespace
}  // namespace marlith::worker
