// The feed pass on two in-memory buckets: write-through, reload, re-seed, and the
// mends around unchanged digests, empty archives and failed persists.
#include "advisories/feed_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <set>
#include <gtest/gtest.h>

#include "advisories/advisory_lookups.hpp"
#include "advisories/snapshot.hpp"
#include "app/app_state.hpp"
#include "model/layout.hpp"
#include "platform/log.hpp"
#include "platform/zip_builder.hpp"
#include "support/memory_storage.hpp"
#include "storage/store_test_support.hpp"

namespace marlith::advisories {
namespace {

namespace asio = boost::asio;
using storage::MemoryStorage;
using storage::StorageOp;

const std::string kZipKey(kAdvisoryFeedKey);

// The advisory names no ranges and no versions, so its scope covers the whole project and the
// "1.0" asked for by blocks() matches. Doubled braces are fmt escapes for literal JSON braces.
std::string export_with(std::string_view id, std::string_view name) {
  return testing::build_zip(
      {{"a.json", fmt::format(R"({{"id":"{}","modified":"2024-01-01T00:00:00Z",)"
                              R"("affected":[{{"package":{{"ecosystem":"PyPI","name":"{}"}}}}]}})",
                              id, name)}});
}

// One fixture stands for one node. The state and the memo live across calls to pass(), so a second
// call sees what the first one learned, and a second fixture pointed at the same bucket acts as
// another node.
struct FeedFixture {
  std::shared_ptr<MemoryStorage> own = MemoryStorage::create();
  std::shared_ptr<MemoryStorage> peer = MemoryStorage::create();
  AppState app;
  AdvisoryStateLock state;
  FeedState memo;
  // The process id keeps test processes that run in parallel apart, and the counter does so for
  // several fixtures within one process, such as a leader and its follower.
  std::filesystem::path feed =
      std::filesystem::temp_directory_path() / fmt::format("adv-feed-{}-{}.zip", ::getpid(), counter()++);

  FeedFixture() { app.metrics = std::make_shared<Metrics>(); }
  ~FeedFixture() { std::filesystem::remove(feed); }
  static int& counter() {
    static int n = 0;
    return n;
  }
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before a pass opens it.
  void write_feed(const std::string& bytes) { std::ofstream(feed, std::ios::binary) << bytes; }
  // Runs one pass to its end on a fresh io_context, so a test can check the buckets as soon as
  // this returns. Without the feed path, the stored archive and the copy in memory are the only
  // sources left. An exception from the loop is rethrown out of io.run() and fails the test.
  void pass(bool leader = true, bool with_feed = true) {
    FeedPass p{
        with_feed ? std::optional<std::string>(feed.string()) : std::nullopt, own, {{peer, "peer"}}, true, leader};
    asio::io_context io;
    asio::co_spawn(io, advisory_feed_loop(app.metrics.get(), state, std::move(p), memo), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
  }
  // Asks the same lookup the malware gate uses, so a true result means the snapshot or the overlay
  // has taken effect and not merely that an archive was stored.
  bool blocks(std::string_view project) { return !malware_advisories_for(*state.read(), project, "1.0").empty(); }
};

TEST(AdvisoryFeedPass, WritesThroughReloadsAndReseeds) {
  FeedFixture f;
  const std::string one = export_with("MAL-1", "one");
  f.write_feed(one);
  f.pass();
  EXPECT_EQ(*f.own->peek(kZipKey), one);
  EXPECT_EQ(*f.peer->peek(kZipKey), one);
  EXPECT_TRUE(f.blocks("one"));
  // The recorded tag has to be the one of the copy just written; the pass uses it later to tell
  // whether the bucket holds something it has not seen.
  EXPECT_EQ(f.state.read()->stored_tag, f.own->etag_of(kZipKey));
  EXPECT_NE(f.app.metrics->advisory_last_refresh_unix.load(), 0u);

  // Unchanged: neither parsed again nor written.
  f.own->clear_calls();
  f.pass();
  EXPECT_EQ(f.own->call_count(storage::OpSet::writes()), 0u);

  // Both copies lost: the leader's re-seed writes them back from memory.
  f.own->erase(kZipKey);
  // The feed file has not changed since the last pass, so a changed digest cannot be what triggers
  // this write. The missing objects have to be noticed by themselves.
  f.peer->erase(kZipKey);
  f.pass();
  EXPECT_EQ(*f.own->peek(kZipKey), one);
  EXPECT_EQ(*f.peer->peek(kZipKey), one);

  // A follower installs a newer stored archive.
  FeedFixture follower;
  // The follower shares the bucket but has its own state, and its feed file is never written.
  // Whatever it blocks can only have come from the stored archive.
  follower.own = f.own;
  follower.pass(/*leader=*/false);
  EXPECT_TRUE(follower.blocks("one"));
  const std::string two = export_with("MAL-2", "two");
  f.own->set(kZipKey, two);
  follower.pass(false);
  EXPECT_TRUE(follower.blocks("two"));
  // Installing an archive replaces the snapshot as a whole: a project absent from the newer
  // archive is no longer blocked.
  EXPECT_FALSE(follower.blocks("one"));
}

TEST(AdvisoryFeedPass, EmptyArchiveNeverReplacesEntries) {
  FeedFixture f;
  const std::string one = export_with("MAL-1", "one");
  f.write_feed(one);
  f.pass();
  // This is a valid zip with no advisory in it. Accepting it would lift the block on every project
  // at once, so the pass keeps both the stored archive and the entries in memory.
  f.write_feed(testing::build_zip({{"README.md", "nothing here"}}));
  f.pass();
  // The repeat matters because the pass now runs with the memo left by the first refusal, and the
  // empty archive has to be refused again.
  f.pass();
  EXPECT_EQ(*f.own->peek(kZipKey), one);
  EXPECT_TRUE(f.blocks("one"));
}

TEST(AdvisoryFeedPass, SameDigestUnderANewTagKeepsTheOverlay) {
  FeedFixture f;
  const std::string one = export_with("MAL-1", "one");
  f.write_feed(one);
  f.pass(false);  // nothing stored yet, not leader: nothing installed
  EXPECT_FALSE(f.state.read()->snapshot);
  f.own->set(kZipKey, one);
  f.pass(false);
  BlockMap overlay;
  overlay["late"].push_back(BlockEntry{"MAL-9", ScopeAll{}});
  // The entry is added after the snapshot was installed, as a probe would do it. Installing the
  // snapshot again would start from a different overlay and lose this entry.
  f.state.replace([&](AdvisoryState& s) {
    s.overlay = std::make_shared<const BlockMap>(overlay);
    return true;
  });
  f.own->set(kZipKey, one);  // rewritten: a new tag, the same bytes
  // If the rewrite kept its tag, the next pass would have nothing to notice and the checks below
  // would prove nothing.
  ASSERT_NE(f.own->etag_of(kZipKey), f.state.read()->stored_tag);
  f.pass(false);
  // The new tag is recorded although the snapshot is not replaced; otherwise the same bytes would
  // look new again on each later pass.
  EXPECT_EQ(f.state.read()->stored_tag, f.own->etag_of(kZipKey));
  EXPECT_TRUE(f.blocks("late")) << "the probe's additions survive";
}

TEST(AdvisoryFeedPass, AFailedPersistIsStoredOnTheNextPass) {
  FeedFixture f;
  const std::string old_feed = export_with("MAL-0", "old");
  const std::string fresh = export_with("MAL-1", "fresh");
  f.own->set(kZipKey, old_feed);
  // As start-up leaves it after a persist that failed: the fresh snapshot, no stored tag.
  f.write_feed(fresh);
  auto bytes = std::make_shared<const std::string>(fresh);
  asio::io_context io;
  std::shared_ptr<const AdvisorySnapshot> parsed;
  // The parsed snapshot comes from the real parser, so its digest equals the one the pass computes
  // for the feed file.
  asio::co_spawn(io, parse_feed_blocking(bytes), [&](std::exception_ptr, auto r) { parsed = *r; });
  io.run();
  // The digest in memory already matches the feed while the bucket still holds the old archive. A
  // pass that compared only those digests would see no work, so the missing stored tag has to lead
  // to the write.
  f.state.replace([&](AdvisoryState& s) {
    s.snapshot = parsed;
    s.snapshot_bytes = bytes;
    s.feed_sha256 = parsed->feed_sha256;
    return true;
  });
  f.pass();
  EXPECT_EQ(*f.own->peek(kZipKey), fresh);
  EXPECT_TRUE(f.blocks("fresh"));
  // The older stored archive must not be loaded over the fresh snapshot just because its tag is
  // unknown to this node.
  EXPECT_FALSE(f.blocks("old"));
}

TEST(AdvisoryFeedPass, ReseedIsCreateOnly) {
  FeedFixture f;
  const std::string one = export_with("MAL-1", "one");
  f.write_feed(one);
  f.pass();
  f.own->erase(kZipKey);
  // A newer archive lands between the absence check and the write.
  const std::string newer = export_with("MAL-2", "newer");
  f.own->rival_write(kZipKey, newer);
  // With no feed given, the only archive the leader can write is the one in memory. The write is
  // conditional on the key being absent, so it loses to the rival's object and leaves it in place.
  f.pass(/*leader=*/true, /*with_feed=*/false);
  EXPECT_EQ(*f.own->peek(kZipKey), newer) << "the re-seed never writes over a newer archive";
}

// One malware advisory per (id, project) pair.
std::string export_of(std::vector<std::pair<std::string, std::string>> advisories) {
  std::vector<testing::ZipMember> members;
  for (const auto& [id, name] : advisories)
    members.push_back({id + ".json", fmt::format(R"({{"id":"{}","modified":"2024-01-01T00:00:00Z",)"
                                                 R"("affected":[{{"package":{{"ecosystem":"PyPI","name":"{}"}}}}]}})",
                                                 id, name)});
  return testing::build_zip(members);
}

// Projects whose block entries a snapshot changed, as the leader's markers name them.
std::set<std::string> dirtied(MemoryStorage& bucket) {
  std::set<std::string> out;
  for (const auto& key : bucket.keys()) {
    if (!key.starts_with("_dirty/")) continue;
    // The project name sits between the seven characters of "_dirty/" and the first '!'. For
    // "_dirty/moved!x" the '!' is at 12, so five characters from position 7 give "moved".
    out.insert(key.substr(7, key.find('!') - 7));
    // Markers are removed once they are read, so each step of the test sees only those its own
    // pass wrote.
    bucket.erase(key);
  }
  return out;
}

TEST(AdvisoryFeedPass, MarksMirrorProjectsWhoseEntriesChanged) {
  FeedFixture f;
  // The origin record decides whether a project can be marked: the test expects markers for
  // "mirror" projects, and none for a private one or one without a record.
  auto claim = [&](std::string_view project, std::string_view origin) {
    f.own->set(fmt::format("packages/{}/.origin", project),
               fmt::format(R"({{"origin":"{}","nonce":"{}"}})", origin, std::string(32, '0')));
  };
  claim("moved", "mirror");
  claim("steady", "mirror");
  claim("gone", "mirror");
  claim("mine", "private");
  struct Step {
    std::vector<std::pair<std::string, std::string>> feed;
    std::set<std::string> dirty;  // mirror projects only; the private one never
  };
  // In the first step all entries are new, so the three mirror projects are marked. In the third,
  // "moved" changes from MAL-1 to MAL-5 and "gone" loses its entry, while "steady" keeps the same
  // one. "mine" changes too but is private. In the last step the new project has no origin record,
  // so nothing is marked.
  const std::vector<Step> steps{
      {{{"MAL-1", "moved"}, {"MAL-2", "steady"}, {"MAL-3", "gone"}, {"MAL-4", "mine"}}, {"gone", "moved", "steady"}},
      {{{"MAL-1", "moved"}, {"MAL-2", "steady"}, {"MAL-3", "gone"}, {"MAL-4", "mine"}}, {}},  // the same archive
      {{{"MAL-5", "moved"}, {"MAL-2", "steady"}, {"MAL-6", "mine"}}, {"gone", "moved"}},
      {{{"MAL-5", "moved"}, {"MAL-2", "steady"}, {"MAL-6", "mine"}, {"MAL-7", "unclaimed"}}, {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    f.write_feed(export_of(steps[i].feed));
    f.pass();
    EXPECT_EQ(dirtied(*f.own), steps[i].dirty) << "step " << i;
  }
  // A follower installs the same snapshots but leaves the marking to the leader.
  FeedFixture g;
  g.own = f.own;
  g.write_feed(export_of(steps[0].feed));
  // Going back to the first archive changes the entries of "gone" and "moved" again, a change for
  // which a leader would leave markers.
  g.own->set(kZipKey, export_of(steps[0].feed));
  g.pass(/*leader=*/false, /*with_feed=*/false);
  EXPECT_TRUE(g.blocks("gone"));
  EXPECT_EQ(dirtied(*g.own), std::set<std::string>{});
}

}  // namespace
}  // namespace marlith::advisories

namespace marlith::advisories {
namespace {

// The messages logged while it lives.
class Messages {
 public:
  Messages() {
    platform::log::reset_for_tests();
    platform::log::Setup setup{.format = platform::log::Format::Json, .filter = std::string("trace")};
    auto ok = platform::log::install_with(
        setup, platform::log::Sink{[this](std::string_view bytes) { lines_.emplace_back(bytes); },
                                   [] { return std::chrono::system_clock::now(); }});
    EXPECT_TRUE(ok);
  }
  ~Messages() { platform::log::reset_for_tests(); }
  std::vector<std::string> with_prefix(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      auto v = boost::json::parse(line);
      const std::string_view message = v.at("fields").at("message").as_string();
      if (message.starts_with(prefix)) out.emplace_back(message);
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

// An unreachable feed is reported with what the node still serves: none on a first
// start, the last snapshot once one was held.
TEST(AdvisoryFeedPass, AnUnreachableFeedSaysWhetherASnapshotIsHeld) {
  struct Case {
    std::string what;
    bool held_before;
    std::string want;
  };
  const Case cases[] = {
      {"first start", false, "advisory feed: source unreachable; no snapshot held yet"},
      {"after a fetch", true, "advisory feed: source unreachable; serving last snapshot"},
  };
  for (const Case& c : cases) {
    FeedFixture f;
    if (c.held_before) {
      f.write_feed(export_with("MAL-1", "evil"));
      f.pass();
      ASSERT_TRUE(f.blocks("evil")) << c.what;
      std::filesystem::remove(f.feed);
    }
    Messages log;
    f.pass();
    EXPECT_EQ(log.with_prefix("advisory feed: source unreachable"), std::vector<std::string>{c.want}) << c.what;
  }
}

}  // namespace
}  // namespace marlith::advisories
