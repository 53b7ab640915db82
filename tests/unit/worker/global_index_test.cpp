#include "worker/global_index.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app_state.hpp"
#include "model/listings.hpp"
#include "simple/render.hpp"
#include "support/run.hpp"
#include "server/wiring.hpp"
#include "worker/worker_fixture.hpp"

namespace marlith::worker {
namespace {

using marlith::testing::run_to_end;
using storage::StorageOp;
using testing::WorkerFixture;

using Names = std::vector<std::string>;

// Calls on one fixture share its view state, so the cached set from an earlier update is still
// there for the next one. A test that wants a cold start must reset that cache itself.
Result<void> update(WorkerFixture& f, Names adds, Names removes = {}, std::vector<GuardedRemoval> guarded = {}) {
  return run_to_end(update_global_index(worker_services(*f.state, f.parts()), f.handle(), std::move(adds),
                                        std::move(removes), std::move(guarded)));
}

// The stored views and stamp agree with each other and with `names`.
void expect_consistent(storage::MemoryStorage& store, const Names& names) {
  // Callers pass `names` sorted, because the index holds them in a std::set while these renderers
  // receive a plain list.
  EXPECT_EQ(store.peek("simple/index.json"), render_root_index_json(names));
  EXPECT_EQ(store.peek("simple/index.html"), render_root_index_html(names));
  auto tag = store.etag_of("simple/index.html");
  // The assertion returns from this helper alone, which keeps the dereference of `tag` below from
  // running on an empty optional.
  ASSERT_TRUE(tag);
  EXPECT_TRUE(run_to_end(check_global_html_stamp(store, *tag, names)));
}

TEST(GlobalIndex, EmptyBucketThenAddsAndRemoves) {
  WorkerFixture f;
  auto loaded = run_to_end(load_global_index(f.store()));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->names.empty());
  // With no views and no project listings there is nothing to publish, so absent root views alone
  // do not ask for a write.
  EXPECT_FALSE(loaded->needs_write);

  ASSERT_TRUE(update(f, {"beta", "alpha"}));
  expect_consistent(f.store(), {"alpha", "beta"});

  // A name in both lists ends absent; removing an absent name and adding a present one
  // changes nothing and only verifies: two tag reads, no body read, no write.
  ASSERT_TRUE(update(f, {"gamma"}, {"gamma", "beta"}));
  expect_consistent(f.store(), {"alpha"});
  // The counts below must cover the next update alone, without the writes of the two before it.
  f.store().clear_calls();
  ASSERT_TRUE(update(f, {"alpha"}, {"zeta"}));
  EXPECT_EQ(f.store().call_count(storage::OpSet::writes()), 0u);
  EXPECT_EQ(f.store().call_count({StorageOp::HeadEtag}), 2u);
  EXPECT_EQ(f.store().call_count({StorageOp::Get, StorageOp::GetWithEtag}), 0u);
}

TEST(GlobalIndex, CompareAndSwapUnderConflict) {
  // Two nodes over one bucket. B pauses on its HTML write after loading the set; A adds
  // its name meanwhile; B loses the swap, reloads and adds its own: both names survive.
  WorkerFixture a;
  // Built over the same buckets but with its own parts: both nodes write one store, while caches
  // and conflict counters stay separate and show which node lost.
  auto b_state = default_app_state(a.state->buckets);
  const NodeParts b_parts = node_parts(*b_state);
  // The seed makes the HTML page exist, so B's write is a PutIfMatch against a tag and reaches the
  // pause rule below.
  ASSERT_TRUE(update(a, {"seed"}));

  auto gate = std::make_shared<storage::Gate>();
  a.store().pause_at({.ops = {StorageOp::PutIfMatch}, .key = "simple/index.html", .exact = true}, gate);
  boost::asio::io_context io;
  std::optional<Result<void>> b_done, a_done;
  const WorkerServices b_services = worker_services(*b_state, b_parts);
  const WorkerServices a_services = worker_services(*a.state, a.parts());
  boost::asio::co_spawn(io, update_global_index(b_services, a.handle(), {"bravo"}, {}, {}),
                        [&](std::exception_ptr, Result<void> r) { b_done = std::move(r); });
  // Stepping one handler at a time stops as soon as B is parked at the gate. The loop also ends if
  // the context runs out of work, hence the check that follows.
  while (gate->waiting() == 0 && io.run_one()) {
  }
  ASSERT_EQ(gate->waiting(), 1u);
  boost::asio::co_spawn(io, update_global_index(a_services, a.handle(), {"alpha"}, {}, {}),
                        [&](std::exception_ptr, Result<void> r) { a_done = std::move(r); });
  // B is still parked here, so A completes its whole update between B's load and B's write.
  while (!a_done && io.run_one()) {
  }
  ASSERT_TRUE(a_done && *a_done);
  gate->open();
  io.run();
  ASSERT_TRUE(b_done && *b_done) << b_done->error().to_string();
  // B loses one swap and succeeds on the second attempt; A meets no conflict because it wrote
  // first.
  EXPECT_EQ(b_parts.views->counters.global_cas_conflicts.load(), 1u);
  EXPECT_EQ(a.views().counters.global_cas_conflicts.load(), 0u);
  expect_consistent(a.store(), {"alpha", "bravo", "seed"});
}

TEST(GlobalIndex, RetriesExhausted) {
  WorkerFixture f;
  ASSERT_TRUE(update(f, {"seed"}));
  // With a count of 0 the rule keeps firing from the first matching call on, so no attempt of the
  // second update can win the swap.
  f.store().inject({.match = {.ops = {StorageOp::PutIfMatch}, .key = "simple/index.html", .exact = true},
                    .from_call = 1,
                    .count = 0,
                    .action = storage::fault::LoseRace{}});
  auto r = update(f, {"more"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "global index CAS retries exhausted");
  // The counter goes up once per lost swap, so four attempts were made before the error was
  // returned.
  EXPECT_EQ(f.views().counters.global_cas_conflicts.load(), 4u);
  EXPECT_FALSE(f.views().global_index.cached) << "a failure empties the cache";
}

TEST(GlobalIndex, DerivedFromPerProjectViews) {
  struct Case {
    const char* what;
    std::optional<std::string> json;
  };
  for (const auto& c :
       {Case{"json absent beside html", std::nullopt}, Case{"json without projects", std::string(R"({"meta":{}})")}}) {
    WorkerFixture f;
    f.store().set("simple/index.html", "old");
    if (c.json) f.store().set("simple/index.json", *c.json);
    // Names are derived from the keys under simple/. Alpha has two views and must still appear
    // once, and zeta is stored first to show that the result is sorted.
    f.store().set("simple/zeta/index.json", "{}");
    f.store().set("simple/alpha/index.json", "{}");
    f.store().set("simple/alpha/index.html", "x");
    auto loaded = run_to_end(load_global_index(f.store()));
    ASSERT_TRUE(loaded) << c.what;
    EXPECT_TRUE(loaded->needs_write) << c.what;
    // Nothing is added or removed here; the write comes solely from the loaded set being marked as
    // needing one.
    ASSERT_TRUE(update(f, {})) << c.what;
    expect_consistent(f.store(), {"alpha", "zeta"});
  }
  // Extra keys decode.
  WorkerFixture f;
  f.store().set("simple/index.json",
                R"({"meta":{"api-version":"1.4"},"projects":[{"name":"a","url":"/simple/a/"}],"x":1})");
  auto loaded = run_to_end(load_global_index(f.store()));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->names, (std::set<std::string>{"a"}));
  // The JSON list is usable by itself: the HTML page is absent in this store, and loading still
  // asks for no write.
  EXPECT_FALSE(loaded->needs_write);
}

// The names come from the project pages the layout builds, and from no other key under
// "simple/".
TEST(GlobalIndex, DerivedNamesAreTheProjectPagesOnly) {
  struct Case {
    const char* key;
    bool names_alpha;
  };
  const Case cases[] = {
      {"simple/alpha/index.json", true},      {"simple/alpha/index.html", false},
      {"simple/Alpha/index.json", false},     {"simple/alpha_/index.json", false},
      {"simple/alpha/sub/index.json", false}, {"simple/alpha/index.json.tmp", false},
      {"simple//index.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    WorkerFixture f;
    f.store().set(c.key, "{}");
    f.store().set("simple/zeta/index.json", "{}");
    auto names = run_to_end(derive_global_names(f.store()));
    ASSERT_TRUE(names);
    const std::set<std::string> want =
        c.names_alpha ? std::set<std::string>{"alpha", "zeta"} : std::set<std::string>{"zeta"};
    EXPECT_EQ(*names, want);
  }
}

TEST(GlobalIndex, PeerRewroteOnlyTheHtml) {
  WorkerFixture f;
  ASSERT_TRUE(update(f, {"alpha"}));
  // The JSON and the stamp stay as they were, so the changed page tag is what an otherwise empty
  // update has to notice.
  f.store().set("simple/index.html", "a peer's stale page");
  ASSERT_TRUE(update(f, {}));
  expect_consistent(f.store(), {"alpha"});

  // Stamp missing but bytes equal: verified without a write.
  f.store().erase("_state/global-html.json");
  // Without the cache and the stamp, the update can verify the page only by comparing its bytes
  // with a fresh rendering.
  f.views().global_index.cached.reset();
  f.store().clear_calls();
  ASSERT_TRUE(update(f, {}));
  EXPECT_EQ(f.store().call_count(storage::OpSet::writes()), 0u);
}

TEST(GlobalIndex, GuardedRemoval) {
  WorkerFixture f;
  ASSERT_TRUE(update(f, {"gone", "kept"}));
  auto fp_gone = run_to_end(package_fingerprint(f.store(), "gone"));
  auto fp_kept = run_to_end(package_fingerprint(f.store(), "kept"));
  ASSERT_TRUE(fp_gone && fp_kept);
  f.store().set("packages/kept/kept-1.0.tar.gz", "new upload");  // after the caller looked
  // The fingerprint of "gone" still matches, so it is removed; that of "kept" predates the upload,
  // so its removal is refused.
  ASSERT_TRUE(update(f, {}, {}, {{"gone", *fp_gone}, {"kept", *fp_kept}}));
  expect_consistent(f.store(), {"kept"});
  std::size_t commits = 0;
  // The comparison adds 1 for a match and 0 otherwise. The refused removal leaves one commit
  // marker, which marks the project dirty.
  for (const auto& k : f.store().keys()) commits += k.starts_with("_dirty/kept!") && k.ends_with(".commit");
  EXPECT_EQ(commits, 1u);
}

TEST(PackageFingerprint, ChangesWithListingsOnly) {
  WorkerFixture f;
  f.store().set("packages/a/a-1.0.tar.gz", "x");
  f.store().set("simple/a/index.html", "v");
  auto first = run_to_end(package_fingerprint(f.store(), "a"));
  ASSERT_TRUE(first);
  EXPECT_EQ(run_to_end(package_fingerprint(f.store(), "a")), first);
  (void)run_to_end(f.store().get("packages/a/a-1.0.tar.gz"));
  EXPECT_EQ(run_to_end(package_fingerprint(f.store(), "a")), first) << "reads change nothing";
  // Key and length are unchanged, so the difference has to come from the object's listing data,
  // such as its tag.
  f.store().set("simple/a/index.html", "w");
  EXPECT_NE(run_to_end(package_fingerprint(f.store(), "a")), first);

  f.store().fail_nth({.ops = {StorageOp::ListAll}, .key = "simple/a/"}, 1, Error("list failed"));
  // A failed listing gives an error and not a fingerprint of the part that was read, which a
  // guarded removal could otherwise compare.
  EXPECT_FALSE(run_to_end(package_fingerprint(f.store(), "a")));
}

TEST(GlobalIndex, RenderedRootParses) {
  std::vector<std::string> names = {"alpha", "beta"};
  auto parsed = parse_global_index(render_root_index_json(names));
  ASSERT_TRUE(parsed) << parsed.error().to_string() << " in " << render_root_index_json(names);
}

TEST(NamesDigest, JoinedByLineFeeds) {
  EXPECT_EQ(names_digest(Names{}), sha256_hex(""));
  // The line feed stands between names and not after the last one.
  EXPECT_EQ(names_digest(Names{"a", "b"}), sha256_hex("a\nb"));
}

}  // namespace
}  // namespace marlith::worker
