/*
 * Runs the dirty-marker pass and the single-project rebuild against an in-memory store, then
 * checks the keys, views, counters and recorded calls they leave behind. Markers are keys of the
 * form _dirty/<project>!<id>.commit or .intent, and a pass turns them into rebuilt project views,
 * an updated root index and a deletion of the markers it has dealt with. Faults and gates set on
 * the store make a chosen call fail or stall, which shows what survives for the next pass. The
 * fixture's store, counters and state carry over between passes within a test, so expected counter
 * values are running totals.
 */
#include "worker/dirty_pass.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "model/listings.hpp"
#include "records/change_markers.hpp"
#include "simple/render.hpp"
#include "support/run.hpp"
#include "worker/inventory.hpp"
#include "worker/rebuild.hpp"
#include "worker/worker_fixture.hpp"

namespace marlith::worker {
namespace {

using marlith::testing::run_to_end;
using storage::OpSet;
using storage::StorageOp;
using testing::pkg;
using testing::WorkerFixture;

// Services and the write selection are built again on each call, so two passes in one test share
// only what the fixture itself holds.
Result<void> pass(WorkerFixture& f) {
  return run_to_end(process_dirty_markers(worker_services(*f.state, f.parts()), f.state->buckets->write_selection()));
}

// Keeps the order in which the store lists its keys; callers compare the result with lists written
// in sorted order.
std::vector<std::string> dirty_keys(storage::MemoryStorage& store) {
  std::vector<std::string> out;
  for (auto& k : store.keys()) {
    if (k.starts_with("_dirty/")) out.push_back(k);
  }
  return out;
}

// A missing or undecodable root index comes back as one bracketed entry, so a failed comparison
// prints the reason and a test can expect "<absent>". An index that decodes but holds no projects
// gives an empty list instead.
std::vector<std::string> root_names(storage::MemoryStorage& store) {
  auto body = store.peek("simple/index.json");
  if (!body) return {"<absent>"};
  auto parsed = parse_global_index(*body);
  if (!parsed) return {"<undecodable: " + parsed.error().to_string() + ">"};
  std::vector<std::string> out;
  for (auto& p : *parsed) out.push_back(p.name);
  return out;
}

TEST(DirtyPass, NoMarkersListsOnce) {
  WorkerFixture f;
  ASSERT_TRUE(pass(f));
  // Counts calls of every kind, so a pass that finds no markers may not read or write a view
  // either.
  EXPECT_EQ(f.store().calls().size(), 1u);
}

TEST(DirtyPass, CommitsBecomeViewsAndAreConsumedOnce) {
  WorkerFixture f;
  f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
  f.put_file("beta", "beta-2.0.tar.gz", "BB");
  f.store().set("_dirty/alpha!1.commit", "");
  // This intent has a commit with the same id, so the upload is finished and both keys go. The
  // gamma intent below has no such partner.
  f.store().set("_dirty/alpha!2.intent", "");
  f.store().set("_dirty/alpha!2.commit", "");
  f.store().set("_dirty/beta!3.commit", "");
  // An upload still in flight keeps its project and its markers for later.
  f.store().set("_dirty/gamma!4.intent", "");
  ASSERT_TRUE(pass(f));
  EXPECT_EQ(root_names(f.store()), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(f.store().peek("simple/alpha/index.html"));
  EXPECT_TRUE(f.store().peek("simple/beta/index.json"));
  EXPECT_EQ(dirty_keys(f.store()), std::vector<std::string>{"_dirty/gamma!4.intent"});
  // Counts calls, not keys: the four consumed markers of alpha and beta must go in a single
  // DeleteKeys call.
  std::size_t marker_deletions = 0;
  for (const auto& c : f.store().calls())
    marker_deletions += c.op == StorageOp::DeleteKeys && c.key.starts_with("_dirty/");
  EXPECT_EQ(marker_deletions, 1u) << "one deletion call for the whole pass";
  // Three commits but two rebuilds, because alpha's markers 1 and 2 are served by the same one.
  EXPECT_EQ(f.views().counters.index_rebuilds.load(), 2u);

  // Nothing left to do: one listing, no rebuild.
  f.store().clear_calls();
  // The gamma intent is still listed here, so this also shows that an intent within its grace
  // period causes no write.
  ASSERT_TRUE(pass(f));
  EXPECT_EQ(f.store().call_count(OpSet::writes()), 0u);
  EXPECT_EQ(f.views().counters.index_rebuilds.load(), 2u);
}

TEST(DirtyPass, StaleIntentHealedAndRearmed) {
  WorkerFixture f;
  // With no grace, an intent that lacks a commit counts as stale at once instead of as an upload
  // in flight.
  f.state->intent_grace = std::chrono::seconds(0);
  f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
  f.store().set("_dirty/alpha!dead.intent", "");
  ASSERT_TRUE(pass(f));
  EXPECT_EQ(f.views().counters.stale_intents_healed.load(), 1u);
  auto left = dirty_keys(f.store());
  ASSERT_EQ(left.size(), 1u);
  // The id of the new marker is not known in advance, so only its project and kind are checked.
  // Being a commit, it gets the project rebuilt again without waiting for any grace period.
  EXPECT_TRUE(left[0].starts_with("_dirty/alpha!") && left[0].ends_with(".commit")) << left[0];
  // The next pass rebuilds once more and consumes the fresh commit.
  ASSERT_TRUE(pass(f));
  EXPECT_TRUE(dirty_keys(f.store()).empty());
  EXPECT_EQ(f.views().counters.index_rebuilds.load(), 2u);
}

TEST(DirtyPass, RearmFailureRetainsTheGroup) {
  WorkerFixture f;
  f.state->intent_grace = std::chrono::seconds(0);
  f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
  f.store().set("_dirty/alpha!dead.intent", "");
  // The key matches as a prefix, so this hits the first marker the pass itself writes for alpha,
  // which is the fresh commit. The intent above was set before the fault existed.
  f.store().fail_nth({.ops = {StorageOp::PutBytes}, .key = "_dirty/alpha!"}, 1, Error("write refused"));
  auto r = pass(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "1 package(s) failed this tick");
  // The old intent may go only once its replacement is stored; otherwise nothing would ask for
  // alpha's rebuild any more. The healed counter likewise stays at zero.
  EXPECT_EQ(dirty_keys(f.store()), std::vector<std::string>{"_dirty/alpha!dead.intent"});
  EXPECT_EQ(f.views().counters.stale_intents_healed.load(), 0u);
}

TEST(DirtyPass, ErrorsLeaveMarkersForTheNextPass) {
  struct Case {
    const char* what;
    // Chooses the storage call that fails, once, during the first pass.
    storage::CallMatch match;
    const char* error;                      // the pass's error; nullptr: success
    std::vector<std::string> markers_left;  // of alpha, beta, gamma
    std::vector<std::string> names;         // in the root view after the pass
  };
  // The rows follow the order of a pass. A failed project keeps only its own marker while the
  // others are published and consumed. A failed root index keeps all markers, since they are
  // deleted only after it is written. A failed deletion costs nothing but a repeated rebuild, so
  // the pass still succeeds.
  const std::vector<Case> cases = {
      {"one project fails to rebuild",
       {.ops = {StorageOp::List}, .key = "packages/beta/"},
       "1 package(s) failed this tick",
       {"_dirty/beta!2.commit"},
       {"alpha", "gamma"}},
      {"global index fails",
       {.ops = {StorageOp::GetWithEtag}, .key = "simple/index.json"},
       "index down",
       {"_dirty/alpha!1.commit", "_dirty/beta!2.commit", "_dirty/gamma!3.commit"},
       {"<absent>"}},
      {"marker deletion fails",
       {.ops = {StorageOp::DeleteKeys}, .key = "_dirty/"},
       nullptr,
       {"_dirty/alpha!1.commit", "_dirty/beta!2.commit", "_dirty/gamma!3.commit"},
       {"alpha", "beta", "gamma"}},
      {"listing fails",
       {.ops = {StorageOp::List}, .key = "_dirty/"},
       "index down",
       {"_dirty/alpha!1.commit", "_dirty/beta!2.commit", "_dirty/gamma!3.commit"},
       {"<absent>"}},
  };
  for (const auto& c : cases) {
    WorkerFixture f;
    int i = 0;
    for (const char* p : {"alpha", "beta", "gamma"}) {
      f.put_file(p, std::string(p) + "-1.0.tar.gz", p);
      // Ids follow the loop, giving alpha!1, beta!2 and gamma!3 as the table expects.
      f.store().set(fmt::format("_dirty/{}!{}.commit", p, ++i), "");
    }
    // Only the first matching call fails, which is what lets the second pass below succeed without
    // clearing the fault.
    f.store().fail_nth(c.match, 1, Error(c.error ? c.error : "index down"));
    auto r = pass(f);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what;
    }
    EXPECT_EQ(dirty_keys(f.store()), c.markers_left) << c.what;
    EXPECT_EQ(root_names(f.store()), c.names) << c.what;
    // The next pass heals.
    ASSERT_TRUE(pass(f)) << c.what;
    EXPECT_TRUE(dirty_keys(f.store()).empty()) << c.what;
    EXPECT_EQ(root_names(f.store()), (std::vector<std::string>{"alpha", "beta", "gamma"})) << c.what;
  }
}

// A marker under a name no project can have is set aside once, not retried every pass.
TEST(DirtyPass, MarkersNamingNoProjectAreSetAside) {
  WorkerFixture f;
  f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
  // Four ways to name no project: uppercase letters, an empty name, non-ASCII bytes and a key
  // without the "!" separator.
  const std::vector<std::string> nameless = {"_dirty/UPPER!abc.commit", "_dirty/!abc.commit",
                                             "_dirty/caf\xc3\xa9!abc.commit", "_dirty/no-bang.commit"};
  for (const auto& k : nameless) f.store().set(k, "");
  f.store().set("_dirty/alpha!1.commit", "");
  ASSERT_TRUE(pass(f));
  EXPECT_TRUE(dirty_keys(f.store()).empty());
  EXPECT_EQ(root_names(f.store()), std::vector<std::string>{"alpha"});
  // Only alpha was rebuilt; the four other markers started no work.
  EXPECT_EQ(f.views().counters.index_rebuilds.load(), 1u);
  // A deletion that fails keeps them for the next pass, which is not failed for them.
  f.store().set(nameless[0], "");
  f.store().fail_nth({.ops = {StorageOp::DeleteKeys}, .key = "_dirty/UPPER"}, 1, Error("refused"));
  ASSERT_TRUE(pass(f));
  EXPECT_EQ(dirty_keys(f.store()), std::vector<std::string>{nameless[0]});
  ASSERT_TRUE(pass(f));
  EXPECT_TRUE(dirty_keys(f.store()).empty());
}

// A file the worker may not read leaves the index; the project's other files are published.
TEST(DirtyPass, UnreadableFileIsLeftOutNotTheProject) {
  WorkerFixture f;
  f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
  f.put_file("alpha", "alpha-2.0.tar.gz", "BBBB");
  f.store().set("_dirty/alpha!1.commit", "");
  // A permission error is treated as lasting, so the pass leaves the file out and succeeds. The
  // EIO further down is treated as passing and fails the project.
  auto denied = Error("Permission denied (os error 13)", ErrorKind::Io).set_code({ErrorCode::Domain::Os, EACCES});
  // A count of 0 keeps the fault active until clear_faults, and naming all three read operations
  // denies the metadata however it is fetched.
  f.store().inject({.match = {.ops = {StorageOp::Get, StorageOp::GetWithEtag, StorageOp::GetRanged},
                              .key = "packages/alpha/alpha-1.0.tar.gz.meta.json"},
                    .count = 0,
                    .action = storage::fault::Fail{denied}});
  ASSERT_TRUE(pass(f));
  auto view = f.store().peek("simple/alpha/index.json");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->find("alpha-1.0.tar.gz"), std::string::npos) << *view;
  EXPECT_NE(view->find("alpha-2.0.tar.gz"), std::string::npos) << *view;
  // The marker is consumed although a file was left out; keeping it would repeat the same denied
  // read on every pass.
  EXPECT_TRUE(dirty_keys(f.store()).empty());
  // A passing failure is retried instead: the project's old view stays.
  f.store().clear_faults();
  f.store().set("_dirty/alpha!2.commit", "");
  f.store().fail_nth({.ops = {StorageOp::Get}, .key = "packages/alpha/alpha-1.0.tar.gz.meta.json"}, 1,
                     Error("Input/output error (os error 5)", ErrorKind::Io).set_code({ErrorCode::Domain::Os, EIO}));
  EXPECT_FALSE(pass(f));
  EXPECT_EQ(dirty_keys(f.store()), std::vector<std::string>{"_dirty/alpha!2.commit"});
  // The EIO fault is used up, so the retained marker leads to a rebuild that reads the metadata
  // and lists version 1.0 again.
  ASSERT_TRUE(pass(f));
  view = f.store().peek("simple/alpha/index.json");
  EXPECT_NE(view->find("alpha-1.0.tar.gz"), std::string::npos) << *view;
}

TEST(DirtyPass, LastFileDeletedLeavesTheIndexAndInventory) {
  WorkerFixture f;
  f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
  f.put_file("beta", "beta-1.0.tar.gz", "BB");
  f.store().set("_dirty/alpha!1.commit", "");
  f.store().set("_dirty/beta!2.commit", "");
  ASSERT_TRUE(pass(f));
  EXPECT_FALSE(f.store().peek("_state/inventory.json")) << "the statistics are not complete yet";
  // The inventory document is written only while the statistics are marked complete, so without
  // this line the second pass would not store it either.
  f.views().inventory.data.complete = true;  // as the audit marks it; no task runs now
  f.store().erase("packages/alpha/alpha-1.0.tar.gz");
  f.store().erase("packages/alpha/alpha-1.0.tar.gz.meta.json");
  f.store().set("_dirty/alpha!3.commit", "");
  ASSERT_TRUE(pass(f));
  EXPECT_EQ(root_names(f.store()), std::vector<std::string>{"beta"});
  // Only beta is left: one project, one release, one file, and 2 bytes for its body "BB".
  EXPECT_EQ(f.store().peek("_state/inventory.json"), encode_inventory({1, 1, 1, 2}));
  // This node's own gauges show what it stored: a leader never reads the document back.
  const RegistryGauges& gauges = *f.state->metrics->registry;
  EXPECT_TRUE(gauges.has_inventory.load());
  EXPECT_EQ((std::array{gauges.projects.load(), gauges.releases.load(), gauges.files.load(), gauges.bytes.load()}),
            (std::array<std::uint64_t, 4>{1, 1, 1, 2}));
}

TEST(DirtyPass, NeverMoreThanEightRebuildsAtOnce) {
  WorkerFixture f;
  // Twenty projects are well above the limit of eight, so the cap is what holds the count down,
  // not a lack of work.
  for (int i = 0; i < 20; ++i) {
    std::string p = fmt::format("p{:02}", i);
    f.put_file(p, p + "-1.0.tar.gz", p);
    f.store().set(fmt::format("_dirty/{}!{}.commit", p, i), "");
  }
  // Every rebuild holds at its directory listing until the test lets it go.
  auto gate = std::make_shared<storage::Gate>();
  f.store().inject({.match = {.ops = {StorageOp::List}, .key = "packages/"},
                    .from_call = 1,
                    .count = 0,
                    .action = storage::fault::Pause{gate}});
  // The context is driven by hand because the pass cannot finish while the gate is closed.
  boost::asio::io_context io;
  std::optional<Result<void>> done;
  boost::asio::co_spawn(
      io, process_dirty_markers(worker_services(*f.state, f.parts()), f.state->buckets->write_selection()),
      [&](std::exception_ptr, Result<void> r) { done = std::move(r); });
  for (int i = 0; i < 1000 && io.poll() > 0;) {
  }
  // No handler is ready any more: eight rebuilds wait at their listing and the other twelve have
  // not reached theirs.
  EXPECT_EQ(gate->waiting(), 8u);
  gate->open();
  io.run();
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(root_names(f.store()).size(), 20u);
}

// ---- Overlapping rebuilds ----

TEST(Rebuild, FileDeletedWhileRebuildsOverlapStaysGone) {
  // A pass's rebuild lists the project, then stalls before writing its views. The file
  // is deleted and the DELETE handler rebuilds with it left out. Whatever the order the
  // two finish in, the views end without the file.
  WorkerFixture f;
  f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
  f.put_file("alpha", "alpha-2.0.tar.gz", "BBBB");
  f.store().set("_dirty/alpha!1.commit", "");
  auto gate = std::make_shared<storage::Gate>();
  // The rebuild reads the old HTML view after listing the files and before writing, so stopping it
  // here leaves it holding a list that still names version 1.0. The exact match keeps the JSON
  // view out of the fault.
  f.store().pause_at({.ops = {StorageOp::Get}, .key = "simple/alpha/index.html", .exact = true}, gate);

  boost::asio::io_context io;
  std::optional<Result<void>> pass_done;
  std::optional<Result<RebuiltProject>> delete_done;
  boost::asio::co_spawn(
      io, process_dirty_markers(worker_services(*f.state, f.parts()), f.state->buckets->write_selection()),
      [&](std::exception_ptr, Result<void> r) { pass_done = std::move(r); });
  // Runs one handler at a time so that nothing goes on past the moment the rebuild reaches the
  // gate. If the work runs out first, the loop ends and the assertion below reports it.
  while (gate->waiting() == 0 && io.run_one()) {
  }
  ASSERT_EQ(gate->waiting(), 1u) << "the pass's rebuild has listed both files";

  const std::string art = "packages/alpha/alpha-1.0.tar.gz";
  f.store().set(art + ".tombstone", R"({"filename":"alpha-1.0.tar.gz"})");
  f.store().erase(art);
  f.store().erase(art + ".meta.json");
  const auto alpha = pkg("alpha");  // borrowed by the rebuild until it ends
  boost::asio::co_spawn(io, rebuild_package_now(f.services(), f.handle(), alpha, "alpha-1.0.tar.gz"),
                        [&](std::exception_ptr, Result<RebuiltProject> r) { delete_done = std::move(r); });
  // Lets the second rebuild get as far as it can while the first still holds its outdated list;
  // poll returns instead of blocking when nothing is ready.
  for (int i = 0; i < 100; ++i) io.poll();
  gate->open();
  io.run();
  ASSERT_TRUE(pass_done && *pass_done);
  ASSERT_TRUE(delete_done && *delete_done);
  for (const char* view : {"simple/alpha/index.html", "simple/alpha/index.json"}) {
    auto body = f.store().peek(view);
    ASSERT_TRUE(body) << view;
    EXPECT_EQ(body->find("alpha-1.0.tar.gz"), std::string::npos) << view << " lists the deleted file";
    // Version 2.0 must still be there, so an emptied view does not pass for a correct one.
    EXPECT_NE(body->find("alpha-2.0.tar.gz"), std::string::npos) << view;
  }
}

TEST(Rebuild, IntentMarkersWithTwoBuckets) {
  {
    // Success: an intent while the views are written, none afterwards.
    WorkerFixture f(2);
    f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
    bool intent_seen = false;
    // The callback runs just before the first write of the HTML view, the moment at which an
    // intent must already exist. If the process stopped between the view writes, that intent would
    // go stale and a later pass would rebuild the project.
    f.store().inject({.match = {.ops = {StorageOp::PutBytes}, .key = "simple/alpha/index.html", .exact = true},
                      .from_call = 1,
                      .count = 1,
                      .action = storage::fault::Before{[&](storage::MemoryStorage& m) {
                        for (auto& k : m.keys())
                          intent_seen |= k.starts_with("_dirty/alpha!") && k.ends_with(".intent");
                      }}});
    auto r =
        run_to_end(rebuild_package_now(worker_services(*f.state, f.parts()), f.handle(), pkg("alpha"), std::nullopt));
    ASSERT_TRUE(r);
    EXPECT_TRUE(intent_seen);
    EXPECT_TRUE(dirty_keys(f.store()).empty());
  }
  {
    // A failed rebuild takes its own intent back: its caller keeps what asked for it, so a
    // failure that lasts adds no marker pair per try.
    WorkerFixture f(2);
    f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
    // Fails the listing, so the rebuild ends before it has any files to build views from.
    f.store().fail_nth({.ops = {StorageOp::List}, .key = "packages/alpha/"}, 1, Error("list failed"));
    auto r =
        run_to_end(rebuild_package_now(worker_services(*f.state, f.parts()), f.handle(), pkg("alpha"), std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_TRUE(dirty_keys(f.store()).empty());
  }
  {
    // One bucket: no marker at all.
    WorkerFixture f(1);
    f.put_file("alpha", "alpha-1.0.tar.gz", "AAAA");
    ASSERT_TRUE(
        run_to_end(rebuild_package_now(worker_services(*f.state, f.parts()), f.handle(), pkg("alpha"), std::nullopt)));
    // Looks at the recorded calls and not at the remaining keys, so a marker written and then
    // removed would be caught too.
    for (const auto& c : f.store().calls()) EXPECT_FALSE(c.key.starts_with("_dirty/")) << c.key;
  }
}

TEST(ProjectStats, FromListedArtifacts) {
  std::vector<ListedArtifact> files = {{"a-1.0.tar.gz", 10}, {"a-1.0-py3-none-any.whl", 20}, {"a-2.0.tar.gz", 30}};
  // Bytes, files, releases: 10 + 20 + 30 = 60 bytes in 3 files, and 2 releases because the 1.0
  // archive and the 1.0 wheel count as one.
  EXPECT_EQ(project_stats_from_files(files), (ProjectStats{60, 3, 2}));
  EXPECT_EQ(project_stats_from_files({}), ProjectStats{});
  InventoryMap map;
  EXPECT_TRUE(record_project_stats(map, "a", {60, 3, 2}));
  // Reset by hand so that the next call shows whether recording identical figures sets the flag
  // again; it must not.
  map.changed = false;
  EXPECT_FALSE(record_project_stats(map, "a", {60, 3, 2}));
  EXPECT_FALSE(map.changed);
  // All-zero statistics remove the project's entry instead of storing zeros, and the removal
  // counts as a change.
  EXPECT_TRUE(record_project_stats(map, "a", {0, 0, 0}));
  EXPECT_TRUE(map.projects.empty());
}

}  // namespace
}  // namespace marlith::worker
