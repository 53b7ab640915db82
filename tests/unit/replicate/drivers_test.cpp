// The drivers end to end on in-memory buckets: the publish fan-out, repair notes and
// their drain, the reconcile pass, byte conflicts, and the fault loops: every storage
// call of a replication failed once, or the replication dropped after it, and then a
// clean pass must leave a converged fleet.
#include "replicate/drivers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <random>

#include "app/app_state.hpp"
#include "model/status.hpp"
#include "records/origin_store.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "replicate/repl_markers.hpp"
#include "storage/bucket_health.hpp"
#include "replicate/project.hpp"
#include "replicate/reconcile.hpp"
#include "replicate/staging.hpp"
#include "replicate/marker_sweep.hpp"
#include "support/run.hpp"
#include "worker/rebuild.hpp"
#include "fleet.hpp"
#include "torn_storage.hpp"
#include "server/wiring.hpp"

namespace marlith::replicate {
namespace {

using test::Fleet;
using test::keys_under;
using test::publish;
using test::replicated_keys;
using testing::run_to_end;

constexpr std::string_view kFile = "demo-1.0-py3-none-any.whl";
const std::string kBytes = "wheel bytes of demo 1.0";

// The worker's rebuild of every bucket's project, as it runs between passes: it also
// backfills the sidecar of an artifact that an interrupted copy left without one.
void rebuild_everywhere(Fleet& fleet) {
  for (auto& b : fleet.buckets) {
    for (const char* name : {"demo", "other"}) {
      if (keys_under(*b, fmt::format("packages/{}/", name)).empty()) continue;
      auto rebuilt = run_to_end(worker::rebuild_package_now(worker::worker_services(fleet.node(), fleet.parts()), b,
                                                            test_support::project(name), std::nullopt));
      ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
    }
  }
}

// A clean reconcile from bucket 0, then every note drained: what must hold afterwards.
void expect_converged(Fleet& fleet) {
  fleet.clear_faults();
  for (int round = 0; round < 2; ++round) {
    rebuild_everywhere(fleet);
    auto pass = run_to_end(run_reconcile_pass(fleet.services(), fleet.selection(0)));
    ASSERT_TRUE(pass) << pass.error().to_string();
    for (std::size_t i = 0; i < fleet.buckets.size(); ++i) {
      auto drained = run_to_end(drain_replication_markers(fleet.services(), i));
      ASSERT_TRUE(drained) << drained.error().to_string();
    }
  }
  const auto first = replicated_keys(*fleet.buckets[0]);
  for (std::size_t i = 1; i < fleet.buckets.size(); ++i) EXPECT_EQ(replicated_keys(*fleet.buckets[i]), first);
  for (auto& b : fleet.buckets) {
    EXPECT_TRUE(keys_under(*b, "_repl/").empty());
    // No private sidecar displaced by a mirror one, and each name holds one byte string.
    for (const auto& [key, body] : replicated_keys(*b)) {
      if (!key.ends_with(".meta.json")) continue;
      auto sidecar = parse_sidecar(body);
      ASSERT_TRUE(sidecar);
      const std::string artifact = key.substr(0, key.size() - 10);
      if (auto bytes = b->peek(artifact)) {
        EXPECT_EQ(test::sha256_hex(*bytes), sidecar->sha256) << key;
      }
    }
  }
  EXPECT_EQ(fleet.spool_files(), 0u);
}

// The acknowledged file is present, frozen or tombstoned on every bucket.
void expect_accounted(Fleet& fleet, std::string_view file) {
  const std::string k = fmt::format("packages/demo/{}", file);
  for (auto& b : fleet.buckets) {
    const bool present = b->peek(k) && b->peek(k + ".meta.json");
    const bool fenced = b->peek(k + ".frozen") || b->peek(k + ".tombstone");
    EXPECT_TRUE(present || fenced) << k;
  }
}

TEST(ReplicationFanOut, PeerHoldsTheWholeRecordAtTheAck) {
  Fleet fleet(3);
  publish(*fleet.buckets[0], "demo", kFile, kBytes);
  auto noted = run_to_end(
      note_replication_for_publish(fleet.services(), fleet.selection(0), "demo", std::string(kFile), std::nullopt));
  ASSERT_TRUE(noted) << noted.error().to_string();
  EXPECT_EQ(replicated_keys(*fleet.buckets[1]), replicated_keys(*fleet.buckets[0]));
  EXPECT_EQ(replicated_keys(*fleet.buckets[2]), replicated_keys(*fleet.buckets[0]));
  EXPECT_TRUE(keys_under(*fleet.buckets[0], "_repl/").empty());
  EXPECT_FALSE(keys_under(*fleet.buckets[1], "_dirty/").empty());
  EXPECT_EQ(fleet.node().metrics->replication_objects_total.load(), 2u);
  EXPECT_EQ(fleet.spool_files(), 0u);
}

TEST(ReplicationFanOut, UploadSpoolFeedsTheCopy) {
  Fleet fleet;
  publish(*fleet.buckets[0], "demo", kFile, kBytes);
  const auto path = fleet.spool / "upload.spool";
  { std::ofstream(path) << kBytes; }
  auto noted = run_to_end(
      note_replication_for_publish(fleet.services(), fleet.selection(0), "demo", std::string(kFile), path.string()));
  ASSERT_TRUE(noted) << noted.error().to_string();
  EXPECT_EQ(replicated_keys(*fleet.buckets[1]), replicated_keys(*fleet.buckets[0]));
  EXPECT_TRUE(std::filesystem::exists(path)) << "the upload owns its spool";
  // The source artifact was never read: the bytes came from the spool.
  for (const auto& call : fleet.buckets[0]->calls())
    EXPECT_FALSE(call.op == storage::StorageOp::GetRanged && call.key.ends_with(".whl")) << call.key;
}

// An upload of a new project fans out its claim, then its file: with a peer that
// never answers, the two share one grace, so the file is owed by a note at once.
TEST(ReplicationFanOut, OneRequestWaitsAtMostOneGraceForItsPeers) {
  using namespace std::chrono_literals;
  Fleet fleet;
  fleet.node().fanout_grace = 1s;
  publish(*fleet.buckets[0], "demo", kFile, kBytes);
  fleet.buckets[1]->delay({}, 30s);
  FanOutGrace grace(fleet.node().fanout_grace);
  auto claim = run_to_end(
      note_replication_for_publish(fleet.services(), fleet.selection(0), "demo", ".origin", std::nullopt, &grace));
  ASSERT_TRUE(claim) << claim.error().to_string();
  EXPECT_EQ(grace.left(), std::chrono::steady_clock::duration::zero());
  const auto peer_calls = fleet.buckets[1]->calls().size();
  auto file = run_to_end(note_replication_for_publish(fleet.services(), fleet.selection(0), "demo", std::string(kFile),
                                                      std::nullopt, &grace));
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(fleet.buckets[1]->calls().size(), peer_calls) << "the grace was spent: the peer is not asked";
  EXPECT_EQ(keys_under(*fleet.buckets[0], "_repl/").size(), 2u) << "both owed by notes";
}

TEST(ReplicationFanOut, FenceLeavesANoteThatTheDrainWorksOff) {
  Fleet fleet;
  publish(*fleet.buckets[0], "demo", kFile, kBytes);
  fleet.node().write_fence->store(true);
  auto noted = run_to_end(
      note_replication_for_publish(fleet.services(), fleet.selection(0), "demo", std::string(kFile), std::nullopt));
  ASSERT_TRUE(noted);
  auto notes = keys_under(*fleet.buckets[0], "_repl/");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("_repl/s3---b1/demo/demo-1.0-py3-none-any.whl!"));
  EXPECT_EQ(fleet.buckets[0]->peek(notes[0]), std::optional<storage::Bytes>(""));
  EXPECT_TRUE(replicated_keys(*fleet.buckets[1]).empty());

  // While fenced, the storage hook refuses the drain's writes (its own tests show that);
  // once the fence is down, the drain works the note off.
  fleet.node().write_fence->store(false);
  auto drained = run_to_end(drain_replication_markers(fleet.services(), 0));
  ASSERT_TRUE(drained) << drained.error().to_string();
  EXPECT_EQ((*drained)[1], 0u);
  EXPECT_TRUE(keys_under(*fleet.buckets[0], "_repl/").empty());
  EXPECT_EQ(replicated_keys(*fleet.buckets[1]), replicated_keys(*fleet.buckets[0]));
}

TEST(ReplicationFanOut, NoteThatFailsTwiceRefusesTheAck) {
  Fleet fleet(4);
  publish(*fleet.buckets[0], "demo", kFile, kBytes);
  fleet.node().write_fence->store(true);
  // The second peer's note and its retry fail; the others are still noted.
  fleet.buckets[0]->inject({.match = {.ops = storage::OpSet({storage::StorageOp::PutBytes}), .key = "_repl/s3---b2/"},
                            .from_call = 1,
                            .count = 2,
                            .action = storage::fault::Fail{test_support::injected_fault()}});
  auto noted = run_to_end(
      note_replication_for_publish(fleet.services(), fleet.selection(0), "demo", std::string(kFile), std::nullopt));
  ASSERT_FALSE(noted);
  EXPECT_EQ(noted.error().to_string(),
            "replication gap for demo/demo-1.0-py3-none-any.whl could not be recorded on 1 of 3 other bucket(s)");
  EXPECT_EQ(keys_under(*fleet.buckets[0], "_repl/").size(), 2u);
}

TEST(ReplicationDrain, MarkersOfGoneBucketsAreDroppedAndSentinelsKept) {
  Fleet fleet;
  fleet.buckets[0]->set("_repl/s3---gone/demo/f!1", "");
  fleet.buckets[0]->set("_repl/s3---b1/_backfill!1", "");
  // Keys that are no note and lie under no configured destination are left alone too.
  fleet.buckets[0]->set("_repl/s3---gone/Demo/f!1", "");
  fleet.buckets[0]->set("_repl//demo/f!1", "");
  auto drained = run_to_end(drain_replication_markers(fleet.services(), 0));
  ASSERT_TRUE(drained);
  EXPECT_TRUE(drained->empty());
  EXPECT_EQ(keys_under(*fleet.buckets[0], "_repl/"),
            (std::vector<std::string>{"_repl//demo/f!1", "_repl/s3---b1/_backfill!1", "_repl/s3---gone/Demo/f!1"}));
}

// A note whose project name no file can be stored under can never be worked off: the
// drain sets it aside once with a warning, so the backlog gauge comes back to 0 and the
// any-note test of `buckets migrate` answers false. A failed removal keeps it counted.
TEST(ReplicationDrain, NotesUnderInvalidProjectNamesAreSetAsideOnce) {
  std::string logs;
  platform::log::reset_for_tests();
  ASSERT_TRUE(platform::log::install_with(
      {.format = platform::log::Format::Json, .filter = "info"},
      {[&logs](std::string_view bytes) { logs += bytes; }, [] { return std::chrono::system_clock::time_point{}; }}));
  struct Reset {
    ~Reset() { platform::log::reset_for_tests(); }
  } reset;
  auto warnings = [&logs] {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = logs.find("work off; set aside", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const std::vector<std::string> bad = {"", "Not A Name", "bad!name", "caf\xc3\xa9", std::string(257, 'a'), "Demo"};
  Fleet fleet;
  publish(*fleet.buckets[0], "demo", kFile, kBytes);
  fleet.buckets[0]->set(fmt::format("_repl/s3---b1/demo/{}!9", kFile), "");
  for (std::size_t i = 0; i < bad.size(); ++i)
    fleet.buckets[0]->set(fmt::format("_repl/s3---b1/{}/x-1.0.tar.gz!{}", bad[i], i), "");
  // Other keys under the destination's prefix that no node writes can never be worked
  // off either: a nested file name, a note without its id.
  const std::vector<std::string> strays = {"_repl/s3---b1/demo/sub/x-1.0.tar.gz!1", "_repl/s3---b1/demo/x-1.0.tar.gz"};
  for (const auto& k : strays) fleet.buckets[0]->set(k, "");
  const std::string stuck = "_repl/s3---b1/Not A Name/x-1.0.tar.gz!1";
  auto refused = fleet.buckets[0]->fail_nth({.ops = {storage::StorageOp::DeleteKeys}, .key = stuck, .exact = true}, 1,
                                            Error("delete refused"));

  auto first = run_to_end(replication_marker_sweep(fleet.services()));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(fleet.buckets[0]->hits(refused), 1u);
  EXPECT_EQ(keys_under(*fleet.buckets[0], "_repl/"), std::vector<std::string>{stuck});
  EXPECT_EQ(fleet.node().metrics->marker_backlog()["s3://b1"], 1u);
  EXPECT_EQ(warnings(), bad.size() + strays.size() - 1);
  EXPECT_NE(logs.find("could not be set aside; retained"), std::string::npos);
  EXPECT_EQ(replicated_keys(*fleet.buckets[1]), replicated_keys(*fleet.buckets[0]));

  auto second = run_to_end(replication_marker_sweep(fleet.services()));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_TRUE(keys_under(*fleet.buckets[0], "_repl/").empty());
  EXPECT_EQ(fleet.node().metrics->marker_backlog()["s3://b1"], 0u);
  EXPECT_EQ(warnings(), bad.size() + strays.size());
  auto any = run_to_end(list_replication_markers(fleet.handle(0)));
  ASSERT_TRUE(any);
  EXPECT_FALSE(*any);
}

TEST(ReplicationReconcile, FillsAnEmptyBucketAndLiftsSentinels) {
  Fleet fleet(3);
  publish(*fleet.buckets[0], "demo", kFile, kBytes);
  publish(*fleet.buckets[0], "demo", "demo-1.1.tar.gz", "sdist 1.1");
  publish(*fleet.buckets[1], "other", "other-2.0.tar.gz", "other sdist");
  fleet.buckets[0]->set("_repl/s3---b2/_backfill!1", "");
  auto pass = run_to_end(run_reconcile_pass(fleet.services(), fleet.selection(0)));
  ASSERT_TRUE(pass) << pass.error().to_string();
  EXPECT_EQ(replicated_keys(*fleet.buckets[2]), replicated_keys(*fleet.buckets[0]));
  EXPECT_EQ(replicated_keys(*fleet.buckets[1]), replicated_keys(*fleet.buckets[0]));
  EXPECT_TRUE(keys_under(*fleet.buckets[0], "_repl/").empty());
}

TEST(ReplicationReconcile, UndecidedFilesKeepTheSentinels) {
  Fleet fleet;
  // An artifact without sidecar under no claim: its origin cannot be told.
  fleet.buckets[0]->set("packages/demo/demo-1.0.tar.gz", "bytes");
  fleet.buckets[0]->set("_repl/s3---b1/_backfill!1", "");
  auto pass = run_to_end(run_reconcile_pass(fleet.services(), fleet.selection(0)));
  ASSERT_TRUE(pass);
  EXPECT_EQ(keys_under(*fleet.buckets[0], "_repl/").size(), 1u);
}

TEST(ReplicationConflicts, CloseUploadsFreezeBothAndKeepBothByteStrings) {
  Fleet fleet;
  publish(*fleet.buckets[0], "demo", kFile, "first bytes", "private", 1'000'000);
  publish(*fleet.buckets[1], "demo", kFile, "other bytes", "private", 1'001'500);
  auto pass = run_to_end(run_reconcile_pass(fleet.services(), fleet.selection(0)));
  ASSERT_TRUE(pass);
  const std::string k = fmt::format("packages/demo/{}", kFile);
  for (auto& b : fleet.buckets) {
    EXPECT_TRUE(b->peek(k + ".frozen"));
    EXPECT_TRUE(b->peek(k + ".tombstone"));
    EXPECT_FALSE(b->peek(k));
    EXPECT_FALSE(b->peek(k + ".meta.json"));
  }
  EXPECT_EQ(keys_under(*fleet.buckets[0], "_quarantine/demo/").size(), 1u);
  EXPECT_EQ(keys_under(*fleet.buckets[1], "_quarantine/demo/").size(), 1u);
  EXPECT_NE(keys_under(*fleet.buckets[0], "_quarantine/"), keys_under(*fleet.buckets[1], "_quarantine/"));
  EXPECT_EQ(fleet.node().metrics->replication_freezes_total.load(), 1u);
  expect_converged(fleet);
}

TEST(ReplicationConflicts, DistantUploadsKeepTheFirst) {
  Fleet fleet;
  publish(*fleet.buckets[0], "demo", kFile, "later bytes", "private", 1'005'000);
  publish(*fleet.buckets[1], "demo", kFile, "first bytes", "private", 1'000'000);
  auto pass = run_to_end(run_reconcile_pass(fleet.services(), fleet.selection(0)));
  ASSERT_TRUE(pass) << pass.error().to_string();
  const std::string k = fmt::format("packages/demo/{}", kFile);
  EXPECT_EQ(fleet.buckets[0]->peek(k), std::optional<storage::Bytes>("first bytes"));
  EXPECT_EQ(fleet.buckets[1]->peek(k), std::optional<storage::Bytes>("first bytes"));
  EXPECT_EQ(keys_under(*fleet.buckets[0], "_quarantine/demo/").size(), 1u);
  EXPECT_EQ(fleet.node().metrics->replication_conflict_quarantines_total.load(), 1u);
  expect_converged(fleet);
}

TEST(ReplicationConflicts, MirrorCopyNeverDisplacesAPrivateOne) {
  Fleet fleet;
  publish(*fleet.buckets[0], "demo", kFile, "mirror bytes", "mirror");
  publish(*fleet.buckets[1], "demo", kFile, "private bytes", "private");
  auto pass = run_to_end(run_reconcile_pass(fleet.services(), fleet.selection(0)));
  ASSERT_TRUE(pass) << pass.error().to_string();
  const std::string k = fmt::format("packages/demo/{}", kFile);
  for (auto& b : fleet.buckets) {
    EXPECT_EQ(b->peek(k), std::optional<storage::Bytes>("private bytes"));
    auto sidecar = parse_sidecar(*b->peek(k + ".meta.json"));
    ASSERT_TRUE(sidecar);
    EXPECT_EQ(sidecar->origin, std::optional<std::string>("private"));
  }
  EXPECT_FALSE(keys_under(*fleet.buckets[0], "_quarantine/demo/").empty());
  expect_converged(fleet);
}

TEST(ReplicationEvents, YankAndDeleteReachThePeer) {
  Fleet fleet;
  publish(*fleet.buckets[0], "demo", kFile, kBytes);
  ASSERT_TRUE(run_to_end(
      note_replication_for_publish(fleet.services(), fleet.selection(0), "demo", std::string(kFile), std::nullopt)));
  const std::string k = fmt::format("packages/demo/{}", kFile);
  Sidecar yanked = test::make_sidecar(kBytes, "private");
  yanked.yanked = Yanked::reason("broken");
  yanked.yank_epoch = 1;
  fleet.buckets[0]->set(k + ".meta.json", encode_sidecar(yanked));
  ASSERT_TRUE(run_to_end(
      note_replication_for_publish(fleet.services(), fleet.selection(0), "demo", std::string(kFile), std::nullopt)));
  EXPECT_EQ(fleet.buckets[1]->peek(k + ".meta.json"), fleet.buckets[0]->peek(k + ".meta.json"));

  fleet.buckets[0]->set(k + ".tombstone", "{\"filename\":\"x\"}");
  for (const char* suffix : {"", ".meta.json", ".metadata"}) fleet.buckets[0]->erase(k + suffix);
  ASSERT_TRUE(run_to_end(
      note_replication_for_publish(fleet.services(), fleet.selection(0), "demo", std::string(kFile), std::nullopt)));
  EXPECT_TRUE(fleet.buckets[1]->peek(k + ".tombstone"));
  EXPECT_FALSE(fleet.buckets[1]->peek(k));
  EXPECT_FALSE(fleet.buckets[1]->peek(k + ".meta.json"));
}

// A file beside a deleted or frozen spelling of its name, on either bucket, never stays:
// the fence wins on both buckets, and the file is set aside as a supersede's loser is,
// by the fan-out or the reconcile, wherever it stood; the buckets then agree.
TEST(ReplicationEvents, AFencedSpellingWinsOnBothBuckets) {
  const std::string twin = "packages/demo/Demo-1.0-py3-none-any.whl";
  for (const std::string suffix : {".tombstone", ".frozen"}) {
    for (std::size_t fenced_on : {0u, 1u}) {
      for (bool twin_on_both : {false, true}) {
        for (bool reconcile : {false, true}) {
          SCOPED_TRACE(fmt::format("{} on bucket {}, twin on {}, {}", suffix, fenced_on,
                                   twin_on_both ? "both" : "bucket 0", reconcile ? "reconcile" : "fan-out"));
          Fleet fleet;
          publish(*fleet.buckets[0], "demo", "Demo-1.0-py3-none-any.whl", kBytes);
          if (twin_on_both) {
            publish(*fleet.buckets[1], "demo", "Demo-1.0-py3-none-any.whl", kBytes);
          } else {
            fleet.buckets[1]->set("packages/demo/.origin", *fleet.buckets[0]->peek("packages/demo/.origin"));
          }
          fleet.buckets[fenced_on]->set(fmt::format("packages/demo/{}{}", kFile, suffix),
                                        fmt::format(R"({{"filename":"{}"}})", kFile));
          if (reconcile) {
            ASSERT_TRUE(run_to_end(run_reconcile_pass(fleet.services(), fleet.selection(0))));
          } else {
            ASSERT_TRUE(run_to_end(note_replication_for_publish(fleet.services(), fleet.selection(0), "demo",
                                                                "Demo-1.0-py3-none-any.whl", std::nullopt)));
          }
          for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(fmt::format("bucket {}", i));
            EXPECT_FALSE(fleet.buckets[i]->peek(twin));
            EXPECT_FALSE(fleet.buckets[i]->peek(twin + ".meta.json"));
            const bool stood = i == 0 || twin_on_both;
            EXPECT_EQ(keys_under(*fleet.buckets[i], "_quarantine/demo/Demo-1.0-py3-none-any.whl@").size(),
                      stood ? 1u : 0u);
          }
          expect_converged(fleet);
          for (auto& b : fleet.buckets) EXPECT_TRUE(b->peek(fmt::format("packages/demo/{}{}", kFile, suffix)));
        }
      }
    }
  }
}

TEST(ReplicationEvents, ClaimAndStatusReachThePeer) {
  Fleet fleet;
  const auto pkg = test_support::project("demo");
  publish(*fleet.buckets[0], "demo", kFile, kBytes);
  ASSERT_TRUE(
      run_to_end(note_replication_for_publish(fleet.services(), fleet.selection(0), "demo", ".origin", std::nullopt)));
  EXPECT_EQ(run_to_end(load_origin_claim(*fleet.buckets[1], pkg)),
            Result<std::optional<OriginState>>(OriginState::Private));
  EXPECT_TRUE(replicated_keys(*fleet.buckets[1]).empty()) << "the claim alone travels";

  const std::string status = encode_stored_project_status(
      ProjectStatusDoc{ProjectStatus::Archived, std::string("moved")}, 2, StatusOrigin::Private);
  fleet.buckets[0]->set(project_status_key(pkg), status);
  ASSERT_TRUE(run_to_end(note_replication_for_publish(fleet.services(), fleet.selection(0), "demo",
                                                      ".project-status.json", std::nullopt)));
  EXPECT_EQ(fleet.buckets[1]->peek(project_status_key(pkg)), std::optional<storage::Bytes>(status));
  // The peer's write is bracketed: its intent has its commit.
  std::size_t intents = 0, commits = 0;
  for (const auto& key : keys_under(*fleet.buckets[1], "_dirty/")) {
    intents += key.ends_with(".intent");
    commits += key.ends_with(".commit");
  }
  EXPECT_EQ(intents, 1u);
  EXPECT_GE(commits, 1u);
}

// A status reaches the other bucket whatever the claims, by the note of its write and by
// the reconcile pass alike: the bucket a failover moves to must keep a quarantine.
TEST(ReplicationEvents, StatusReachesThePeerWhateverTheClaims) {
  struct Case {
    const char* name;
    std::optional<OriginState> a, b;
    std::optional<StatusOrigin> origin;
  };
  const Case cases[] = {
      {"mirror on both", OriginState::Mirror, OriginState::Mirror, StatusOrigin::Mirror},
      {"mirror on the writer only", OriginState::Mirror, std::nullopt, StatusOrigin::Mirror},
      {"unclaimed", OriginState::Unclaimed, std::nullopt, std::nullopt},
      {"no claim", std::nullopt, std::nullopt, std::nullopt},
      {"private", OriginState::Private, std::nullopt, StatusOrigin::Private},
  };
  const auto pkg = test_support::project("demo");
  for (const bool by_pass : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, by_pass ? ", reconcile pass" : ", note"));
      Fleet fleet;
      if (c.a) fleet.buckets[0]->set(origin_key(pkg), encode_origin_claim(*c.a));
      if (c.b) fleet.buckets[1]->set(origin_key(pkg), encode_origin_claim(*c.b));
      const std::string status = encode_stored_project_status(
          ProjectStatusDoc{ProjectStatus::Quarantined, std::string("malware")}, 1, c.origin);
      fleet.buckets[0]->set(project_status_key(pkg), status);
      if (by_pass) {
        auto pass = run_to_end(run_reconcile_pass(fleet.services(), fleet.selection(0)));
        ASSERT_TRUE(pass) << pass.error().to_string();
      } else {
        ASSERT_TRUE(run_to_end(note_replication_for_publish(fleet.services(), fleet.selection(0), "demo",
                                                            ".project-status.json", std::nullopt)));
      }
      EXPECT_EQ(fleet.buckets[1]->peek(project_status_key(pkg)), std::optional<storage::Bytes>(status));
    }
  }
}

// A bucket away during uploads owes them by notes; back, one sweep empties "_repl/" and
// the backlog gauge reads 0; objects lost on a bucket meanwhile return by the reconcile.
TEST(ReplicationOutage, NotesPileUpAndDrainWhenTheBucketReturns) {
  Fleet fleet(3);
  fleet.buckets[1]->bucket_gone_from(1);
  for (int v = 0; v < 3; ++v) {
    const std::string file = fmt::format("demo-{}.0.tar.gz", v);
    publish(*fleet.buckets[0], "demo", file, "bytes " + file);
    auto noted =
        run_to_end(note_replication_for_publish(fleet.services(), fleet.selection(0), "demo", file, std::nullopt));
    ASSERT_TRUE(noted) << noted.error().to_string();
  }
  EXPECT_EQ(keys_under(*fleet.buckets[0], "_repl/s3---b1/").size(), 3u);
  EXPECT_TRUE(keys_under(*fleet.buckets[0], "_repl/s3---b2/").empty());
  EXPECT_EQ(replicated_keys(*fleet.buckets[2]), replicated_keys(*fleet.buckets[0]));

  auto away = run_to_end(replication_marker_sweep(fleet.services()));
  ASSERT_TRUE(away);
  EXPECT_EQ(fleet.node().metrics->marker_backlog()["s3://b1"], 3u);

  fleet.buckets[1]->clear_faults();
  auto back = run_to_end(replication_marker_sweep(fleet.services()));
  ASSERT_TRUE(back);
  EXPECT_TRUE(keys_under(*fleet.buckets[0], "_repl/").empty());
  EXPECT_EQ(fleet.node().metrics->marker_backlog()["s3://b1"], 0u);
  EXPECT_EQ(replicated_keys(*fleet.buckets[1]), replicated_keys(*fleet.buckets[0]));

  fleet.buckets[2]->erase("packages/demo/demo-1.0.tar.gz");
  fleet.buckets[2]->erase("packages/demo/demo-2.0.tar.gz.meta.json");
  // The worker backfills the lost sidecar from the stored bytes before the pass.
  rebuild_everywhere(fleet);
  ASSERT_TRUE(run_to_end(run_reconcile_pass(fleet.services(), fleet.selection(0))));
  EXPECT_EQ(replicated_keys(*fleet.buckets[2]), replicated_keys(*fleet.buckets[0]));
}

// With a health table, an unhealthy peer costs no attempt: the publish is owed to it by a
// note, and the drain leaves its notes untouched and counted.
TEST(ReplicationFanOut, UnhealthyPeerGetsANoteAndNoCall) {
  Fleet fleet;
  auto health = std::make_shared<storage::BucketHealth>(2, std::chrono::seconds(0), 1, platform::real_clock());
  ASSERT_TRUE(health->record_bucket_outcome(1, storage::StorageErrorClass::Timeout));
  ASSERT_FALSE(*health->is_bucket_warm(1));
  fleet.node().bucket_health = health;
  publish(*fleet.buckets[0], "demo", kFile, kBytes);
  fleet.buckets[1]->clear_calls();
  ASSERT_TRUE(run_to_end(
      note_replication_for_publish(fleet.services(), fleet.selection(0), "demo", std::string(kFile), std::nullopt)));
  EXPECT_EQ(keys_under(*fleet.buckets[0], "_repl/s3---b1/").size(), 1u);
  auto drained = run_to_end(drain_replication_markers(fleet.services(), 0));
  ASSERT_TRUE(drained);
  EXPECT_EQ((*drained)[1], 1u);
  EXPECT_EQ(fleet.buckets[1]->call_count(storage::OpSet::all()), 0u);
  // The pass skips the pair and so does not converge: the sentinel stays.
  fleet.buckets[0]->set("_repl/s3---b1/_backfill!1", "");
  ASSERT_TRUE(run_to_end(run_reconcile_pass(fleet.services(), fleet.selection(0))));
  EXPECT_TRUE(fleet.buckets[0]->peek("_repl/s3---b1/_backfill!1"));
}

boost::asio::awaitable<int> finished(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return 0;
}

TEST(ReplicationProxyFill, NotesEveryOtherBucketUnlessFenced) {
  Fleet fleet(4);
  auto state = fleet.nodes[0];
  run_to_end(finished(note_proxy_fill_replication(replication_services(*state), 2, "demo", "demo-1.0.tar.gz")));
  auto notes = keys_under(*fleet.buckets[2], "_repl/");
  ASSERT_EQ(notes.size(), 3u);
  for (const char* dest : {"_repl/s3---b0/demo/demo-1.0.tar.gz!", "_repl/s3---b1/demo/demo-1.0.tar.gz!",
                           "_repl/s3---b3/demo/demo-1.0.tar.gz!"})
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const std::string& k) { return k.starts_with(dest); }))
        << dest;
  // A failed note is only logged: the others are still written.
  Fleet failing(4);
  failing.buckets[0]->inject({.match = {.ops = {storage::StorageOp::PutBytes}, .key = "_repl/s3---b1/"},
                              .from_call = 1,
                              .count = 0,
                              .action = storage::fault::Fail{test_support::injected_fault()}});
  run_to_end(finished(note_proxy_fill_replication(failing.services(), 0, "demo", "demo-1.0.tar.gz")));
  EXPECT_EQ(keys_under(*failing.buckets[0], "_repl/").size(), 2u);

  Fleet fenced(2);
  fenced.node().write_fence->store(true);
  run_to_end(finished(note_proxy_fill_replication(fenced.services(), 0, "demo", "demo-1.0.tar.gz")));
  EXPECT_TRUE(keys_under(*fenced.buckets[0], "_repl/").empty());
}

// A crash between an upload's bytes and its repair notes: no note owes the file, yet it
// becomes visible once the worker backfills its sidecar, or a retried upload is refused
// because it exists. Either owes the buckets that lack it, so the drain copies it soon.
TEST(ReplicationCrashGap, BackfillAndRefusedRetryOweTheBucketsThatLackTheFile) {
  const std::string k = fmt::format("packages/demo/{}", kFile);
  Fleet fleet(3);
  auto& a = *fleet.buckets[0];
  a.set(origin_key(test_support::project("demo")), encode_origin_claim(OriginState::Private));
  a.set(k, kBytes);
  auto rebuilt = run_to_end(worker::rebuild_package_now(worker::worker_services(fleet.node(), fleet.parts()),
                                                        fleet.handle(0), test_support::project("demo"), std::nullopt));
  ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
  ASSERT_TRUE(a.peek(k + ".meta.json")) << "the rebuild backfills the sidecar";
  EXPECT_EQ(keys_under(a, "_repl/").size(), 2u);
  // The sidecar is there now: a second rebuild owes nothing more.
  ASSERT_TRUE(run_to_end(worker::rebuild_package_now(worker::worker_services(fleet.node(), fleet.parts()),
                                                     fleet.handle(0), test_support::project("demo"), std::nullopt)));
  EXPECT_EQ(keys_under(a, "_repl/").size(), 2u);
  ASSERT_TRUE(run_to_end(drain_replication_markers(fleet.services(), 0)));
  EXPECT_TRUE(keys_under(a, "_repl/").empty());
  for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(replicated_keys(*fleet.buckets[i]), replicated_keys(a)) << i;

  // A refused retry: only the bucket lacking the artifact or its sidecar gets a note.
  Fleet retry(4);
  publish(*retry.buckets[0], "demo", kFile, kBytes);
  publish(*retry.buckets[1], "demo", kFile, kBytes);
  publish(*retry.buckets[2], "demo", kFile, kBytes);
  retry.buckets[2]->erase(k);
  retry.buckets[2]->erase(k + ".meta.json");
  ASSERT_TRUE(run_to_end(note_peers_lacking(retry.services(), 0, "demo", std::string(kFile))));
  auto notes = keys_under(*retry.buckets[0], "_repl/");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_TRUE(notes[0].starts_with("_repl/s3---b2/demo/") && notes[1].starts_with("_repl/s3---b3/demo/"))
      << notes[0] << " " << notes[1];
  ASSERT_TRUE(run_to_end(drain_replication_markers(retry.services(), 0)));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(replicated_keys(*retry.buckets[i]), replicated_keys(*retry.buckets[0]));
  // Every bucket whole: nothing is noted. A bucket that cannot be asked is noted.
  ASSERT_TRUE(run_to_end(note_peers_lacking(retry.services(), 0, "demo", std::string(kFile))));
  EXPECT_TRUE(keys_under(*retry.buckets[0], "_repl/").empty());
  retry.buckets[3]->inject({.match = {.ops = {storage::StorageOp::Exists}},
                            .from_call = 1,
                            .count = 0,
                            .action = storage::fault::Fail{test_support::injected_fault()}});
  ASSERT_TRUE(run_to_end(note_peers_lacking(retry.services(), 0, "demo", std::string(kFile))));
  notes = keys_under(*retry.buckets[0], "_repl/");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("_repl/s3---b3/demo/")) << notes[0];
}

// A source body that ends early is a transport failure: the sidecar stays. Bytes that
// really differ from their sidecar drop it for a rebuild, but only after setting it aside.
TEST(ReplicationStaging, ShortBodyKeepsTheSidecarAndAStaleOneIsSetAside) {
  const std::string k = fmt::format("packages/demo/{}", kFile);
  {
    Fleet fleet;
    publish(*fleet.buckets[0], "demo", kFile, kBytes);
    Sidecar longer = test::make_sidecar(kBytes + " and more", "private");
    fleet.buckets[0]->set(k + ".meta.json", encode_sidecar(longer));
    auto r = run_to_end(replicate_marked_package(std::nullopt, fleet.handle(0), fleet.handle(1), "demo",
                                                 std::string(kFile), fleet.services()));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("body ended after 23 of 32 bytes"), std::string::npos)
        << r.error().to_string();
    EXPECT_EQ(fleet.buckets[0]->peek(k + ".meta.json"), std::optional<storage::Bytes>(encode_sidecar(longer)));
    EXPECT_FALSE(fleet.buckets[1]->peek(k));
  }
  {
    Fleet fleet;
    publish(*fleet.buckets[0], "demo", kFile, kBytes);
    fleet.buckets[0]->set(k, std::string(kBytes.size(), 'z'));  // same size, other bytes
    const auto stale = fleet.buckets[0]->peek(k + ".meta.json");
    auto r = run_to_end(replicate_marked_package(std::nullopt, fleet.handle(0), fleet.handle(1), "demo",
                                                 std::string(kFile), fleet.services()));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("stale sidecar dropped for rebuild"), std::string::npos);
    EXPECT_FALSE(fleet.buckets[0]->peek(k + ".meta.json"));
    const std::string aside =
        fmt::format("_quarantine/demo/{}.meta.json@{}", kFile, test::sha256_hex(*stale).substr(0, 12));
    EXPECT_EQ(fleet.buckets[0]->peek(aside), stale);
    EXPECT_FALSE(keys_under(*fleet.buckets[0], "_dirty/").empty());
    EXPECT_FALSE(fleet.buckets[1]->peek(k));
  }
}

// The upload's spool of kBytes, as a fan-out gets it: the source's sidecar and
// .metadata are then read beside its listing.
std::optional<std::string> upload_spool(Fleet& fleet, bool wanted) {
  if (!wanted) return std::nullopt;
  const auto path = fleet.spool / "upload.spool";
  { std::ofstream(path) << kBytes; }
  return path.string();
}

// The upload removes its spool once it has answered.
void drop_upload_spool(Fleet& fleet) { std::filesystem::remove(fleet.spool / "upload.spool"); }

// How many storage calls one clean fan-out makes on each bucket.
std::pair<std::uint64_t, std::uint64_t> clean_call_counts(bool spool = false) {
  Fleet fleet;
  publish(*fleet.buckets[0], "demo", kFile, kBytes);
  fleet.buckets[0]->clear_calls();
  auto r = run_to_end(replicate_marked_package(upload_spool(fleet, spool), fleet.handle(0), fleet.handle(1), "demo",
                                               std::string(kFile), fleet.services()));
  EXPECT_TRUE(r);
  drop_upload_spool(fleet);
  return {fleet.buckets[0]->call_count(storage::OpSet::all()), fleet.buckets[1]->call_count(storage::OpSet::all())};
}

TEST(ReplicationFaults, EveryCallFailedOnceThenACleanPassConverges) {
  // Without a spool (a drain) and with one (an upload's fan-out, which reads ahead).
  for (bool spool : {false, true}) {
    const auto [source_calls, dest_calls] = clean_call_counts(spool);
    ASSERT_GT(dest_calls, 5u);
    for (std::size_t side = 0; side < 2; ++side) {
      const std::uint64_t calls = side == 0 ? source_calls : dest_calls;
      for (auto kind : {test_support::FaultKind::FailBefore, test_support::FaultKind::FailAfter}) {
        for (std::uint64_t n = 1; n <= calls; ++n) {
          SCOPED_TRACE(
              fmt::format("spool {} bucket {} {} call {}", spool, side, test_support::fault_kind_name(kind), n));
          Fleet fleet;
          publish(*fleet.buckets[0], "demo", kFile, kBytes);
          test_support::inject_fault(*fleet.buckets[side], kind, n);
          (void)run_to_end(replicate_marked_package(upload_spool(fleet, spool), fleet.handle(0), fleet.handle(1),
                                                    "demo", std::string(kFile), fleet.services()));
          drop_upload_spool(fleet);
          expect_converged(fleet);
          expect_accounted(fleet, kFile);
        }
      }
    }
  }
}

TEST(ReplicationFaults, LostRacesAndRivalWritersBeforeConditionalWrites) {
  for (bool spool : {false, true}) {
    const auto [source_calls, dest_calls] = clean_call_counts(spool);
    (void)source_calls;
    for (std::uint64_t n = 1; n <= dest_calls; ++n) {
      SCOPED_TRACE(fmt::format("spool {} lost race {}", spool, n));
      Fleet fleet;
      publish(*fleet.buckets[0], "demo", kFile, kBytes);
      fleet.buckets[1]->lose_race({}, n);
      (void)run_to_end(replicate_marked_package(upload_spool(fleet, spool), fleet.handle(0), fleet.handle(1), "demo",
                                                std::string(kFile), fleet.services()));
      drop_upload_spool(fleet);
      expect_converged(fleet);
      expect_accounted(fleet, kFile);
    }
  }
  // A rival upload of other bytes lands just before the copy's create-only write
  // (the key was listed free, so the write comes first and settles the race).
  Fleet fleet;
  publish(*fleet.buckets[0], "demo", kFile, kBytes);
  const std::string k = fmt::format("packages/demo/{}", kFile);
  fleet.buckets[1]->rival_write(k, "rival bytes");
  (void)run_to_end(replicate_marked_package(upload_spool(fleet, true), fleet.handle(0), fleet.handle(1), "demo",
                                            std::string(kFile), fleet.services()));
  drop_upload_spool(fleet);
  EXPECT_TRUE(fleet.buckets[0]->peek(k + ".frozen"));
  EXPECT_TRUE(fleet.buckets[1]->peek(k + ".frozen"));
  // Each bucket sets its own bytes aside: both byte strings survive.
  EXPECT_EQ(keys_under(*fleet.buckets[0], "_quarantine/demo/").size(), 1u);
  EXPECT_EQ(keys_under(*fleet.buckets[1], "_quarantine/demo/").size(), 1u);
  EXPECT_NE(keys_under(*fleet.buckets[0], "_quarantine/"), keys_under(*fleet.buckets[1], "_quarantine/"));
  expect_converged(fleet);
}

// A fleet that needs most verdicts at once: a copy, a yank to spread, a freeze, a
// keep-first-upload, a private copy over a mirror one, and a tombstone.
void diverse_fixture(Fleet& fleet) {
  auto& a = *fleet.buckets[0];
  auto& b = *fleet.buckets[1];
  publish(a, "demo", "demo-1.0.tar.gz", "copy me");
  publish(a, "demo", "demo-1.1.tar.gz", "yanked later");
  publish(b, "demo", "demo-1.1.tar.gz", "yanked later");
  Sidecar yanked = test::make_sidecar("yanked later", "private");
  yanked.yanked = Yanked::flag(true);
  yanked.yank_epoch = 3;
  b.set("packages/demo/demo-1.1.tar.gz.meta.json", encode_sidecar(yanked));
  publish(a, "demo", "demo-1.2.tar.gz", "left bytes", "private", 1'000'000);
  publish(b, "demo", "demo-1.2.tar.gz", "right bytes", "private", 1'001'000);
  publish(a, "demo", "demo-1.3.tar.gz", "later upload", "private", 1'009'000);
  publish(b, "demo", "demo-1.3.tar.gz", "first upload", "private", 1'000'000);
  publish(a, "demo", "demo-1.4.tar.gz", "gone");
  b.set("packages/demo/demo-1.4.tar.gz.tombstone", R"({"filename":"demo-1.4.tar.gz"})");
  publish(a, "other", "other-1.0.tar.gz", "upstream copy", "mirror");
  publish(b, "other", "other-1.0.tar.gz", "private upload", "private");
}

TEST(ReplicationFaults, EveryCallOfAReconcileFailedOnceThenACleanPassConverges) {
  std::uint64_t calls[2] = {0, 0};
  {
    Fleet fleet;
    diverse_fixture(fleet);
    ASSERT_TRUE(run_to_end(run_reconcile_pass(fleet.services(), fleet.selection(0))));
    for (int i = 0; i < 2; ++i) calls[i] = fleet.buckets[i]->call_count(storage::OpSet::all());
  }
  for (std::size_t side = 0; side < 2; ++side) {
    for (auto kind : {test_support::FaultKind::FailBefore, test_support::FaultKind::FailAfter}) {
      for (std::uint64_t n = 1; n <= calls[side]; ++n) {
        SCOPED_TRACE(fmt::format("bucket {} {} call {}", side, test_support::fault_kind_name(kind), n));
        Fleet fleet;
        diverse_fixture(fleet);
        test_support::inject_fault(*fleet.buckets[side], kind, n);
        (void)run_to_end(run_reconcile_pass(fleet.services(), fleet.selection(0)));
        expect_converged(fleet);
        for (const char* f : {"demo-1.0.tar.gz", "demo-1.1.tar.gz", "demo-1.2.tar.gz", "demo-1.3.tar.gz"})
          expect_accounted(fleet, f);
        const std::string first = "packages/demo/demo-1.3.tar.gz";
        for (auto& bucket : fleet.buckets)
          if (auto bytes = bucket->peek(first)) {
            EXPECT_EQ(*bytes, "first upload");
          }
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// Above 64 MiB the source is staged in a spool file; a copy dropped while it writes
// leaves neither the spool nor a partial artifact, and the next pass completes it.
TEST(ReplicationLargeCopy, StagesInASpoolAndSurvivesADrop) {
  Fleet fleet;
  std::string big(kInMemoryStageLimit + 1, 'x');
  big[12345] = 'y';
  publish(*fleet.buckets[0], "demo", "demo-9.0.tar.gz", big);
  const std::string k = "packages/demo/demo-9.0.tar.gz";
  auto gate = std::make_shared<storage::Gate>();
  fleet.buckets[1]->pause_at({.ops = {storage::StorageOp::PutFileIfAbsent}}, gate, 1);
  std::size_t spools_while_paused = 0;
  {
    boost::asio::io_context ctx;
    std::optional<Result<ReplicationOutcome>> out;
    test_support::spawn_into(ctx,
                             replicate_marked_package(std::nullopt, fleet.handle(0), fleet.handle(1), "demo",
                                                      "demo-9.0.tar.gz", fleet.services()),
                             out);
    for (int i = 0; i < 200000 && gate->waiting() == 0 && !out; ++i) {
      ctx.restart();
      ctx.run_one_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(gate->waiting(), 1u);
    spools_while_paused = fleet.spool_files();
  }
  EXPECT_EQ(spools_while_paused, 1u) << "the source was staged on disk, not in memory";
  EXPECT_EQ(fleet.spool_files(), 0u);
  EXPECT_FALSE(fleet.buckets[1]->peek(k));
  fleet.clear_faults();
  auto done = run_to_end(replicate_marked_package(std::nullopt, fleet.handle(0), fleet.handle(1), "demo",
                                                  "demo-9.0.tar.gz", fleet.services()));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(fleet.buckets[1]->peek(k), std::optional<storage::Bytes>(big));
  EXPECT_EQ(fleet.spool_files(), 0u);
}

// A node killed mid-copy, then its restart: the killed node's last request (or the
// restarted node's own reconcile) lands the very bytes at the destination between the
// drain's listing and its create-only write, and the store answers a read of that new
// object with part of it. Each read of it is torn in turn: the read proves no conflict,
// so nothing is frozen; the note stays until a pass finds the copy whole, and the record
// is then complete.
TEST(ReplicationKilledMidCopy, TornReadOfTheLandedCopyFreezesNothing) {
  const std::string k = fmt::format("packages/demo/{}", kFile);
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(fmt::format("read {} of the landed copy torn", n));
    auto a = storage::MemoryStorage::create({.conditional_writes = true, .name = "b0"});
    auto b =
        std::make_shared<test::TornReads>(storage::MemoryStorage::create({.conditional_writes = true, .name = "b1"}));
    b->key = k;
    b->tear_at = n;
    auto state = default_app_state(*storage::new_bucket_set({{"s3://b0", a}, {"s3://b1", b}}));
    const NodeParts parts = node_parts(*state);
    state->spool_dir = std::filesystem::temp_directory_path();
    publish(*a, "demo", kFile, kBytes);
    ASSERT_TRUE(run_to_end(put_replication_marker(a, "s3---b1", "demo", std::string(kFile))));
    b->inner->inject({.match = {.ops = {storage::StorageOp::PutIfAbsent}, .key = k, .exact = true},
                      .action = storage::fault::Before{[&](storage::MemoryStorage& m) { m.set(k, kBytes); }}});
    for (int pass = 0; pass < 3 && !keys_under(*a, "_repl/").empty(); ++pass) {
      auto drained = run_to_end(drain_replication_markers(replication_services(*state), 0));
      ASSERT_TRUE(drained) << drained.error().to_string();
      for (const auto& bucket : {a, b->inner}) {
        EXPECT_FALSE(bucket->peek(k + ".frozen")) << "an acknowledged file frozen on a torn read";
        EXPECT_FALSE(bucket->peek(k + ".tombstone"));
      }
      // Between passes the destination's worker backfills the sidecar of a copy that
      // landed without one.
      auto rebuilt = run_to_end(worker::rebuild_package_now(worker::worker_services(*state, parts), b,
                                                            test_support::project("demo"), std::nullopt));
      ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
    }
    EXPECT_EQ(state->metrics->replication_freezes_total.load(), 0u);
    EXPECT_TRUE(keys_under(*a, "_repl/").empty());
    EXPECT_EQ(b->inner->peek(k), std::optional<storage::Bytes>(kBytes));
    EXPECT_EQ(b->inner->peek(k + ".meta.json"), a->peek(k + ".meta.json"));
    if (b->torn == 0) {
      EXPECT_GT(n, 2u) << "the copy was read back";
      break;  // every read of the landed copy has had its turn
    }
  }
}

// The order in which one clean replication calls the two buckets (0 or 1 per call).
std::vector<int> clean_call_sequence() {
  Fleet fleet;
  publish(*fleet.buckets[0], "demo", kFile, kBytes);
  std::vector<int> seq;
  for (int i = 0; i < 2; ++i)
    fleet.buckets[i]->inject(
        {.match = {}, .from_call = 1, .count = 0, .action = storage::fault::Before{[&seq, i](storage::MemoryStorage&) {
                                                    seq.push_back(i);
                                                  }}});
  EXPECT_TRUE(run_to_end(replicate_marked_package(std::nullopt, fleet.handle(0), fleet.handle(1), "demo",
                                                  std::string(kFile), fleet.services())));
  return seq;
}

TEST(ReplicationFaults, DroppedAfterEveryCallThenACleanPassConverges) {
  const std::vector<int> seq = clean_call_sequence();
  ASSERT_GT(seq.size(), 10u);
  std::uint64_t on_bucket[2] = {0, 0};
  for (std::size_t k = 0; k < seq.size(); ++k) {
    const int bucket = seq[k];
    const std::uint64_t nth = ++on_bucket[bucket];
    SCOPED_TRACE(fmt::format("dropped before call {} (bucket {}, its call {})", k + 1, bucket, nth));
    Fleet fleet;
    publish(*fleet.buckets[0], "demo", kFile, kBytes);
    auto gate = std::make_shared<storage::Gate>();
    fleet.buckets[bucket]->pause_at({}, gate, nth);
    {
      boost::asio::io_context ctx;
      std::optional<Result<ReplicationOutcome>> out;
      test_support::spawn_into(ctx,
                               replicate_marked_package(std::nullopt, fleet.handle(0), fleet.handle(1), "demo",
                                                        std::string(kFile), fleet.services()),
                               out);
      test_support::poll_ready(ctx);
      EXPECT_FALSE(out.has_value());
      // The context goes here, and with it the replication stopped mid-flight.
    }
    expect_converged(fleet);
    expect_accounted(fleet, kFile);
  }
}

// Two nodes replicate the same note at once from both sides while a third reconciles;
// the seed picks which node's next step runs.
TEST(ReplicationInterleavings, SeededTwoNodeRunsConverge) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    Fleet fleet(2, 2);
    publish(*fleet.buckets[0], "demo", kFile, kBytes);
    publish(*fleet.buckets[0], "demo", "demo-1.1.tar.gz", "sdist");
    for (auto& b : fleet.buckets) b->delay({}, std::chrono::nanoseconds(0), 1);
    boost::asio::io_context node_a, node_b;
    std::optional<Result<ReplicationOutcome>> ra;
    std::optional<Result<void>> rb;
    test_support::spawn_into(node_a,
                             replicate_marked_package(std::nullopt, fleet.handle(0), fleet.handle(1), "demo",
                                                      std::string(kFile), fleet.services(0)),
                             ra);
    test_support::spawn_into(node_b, run_reconcile_pass(fleet.services(1), fleet.selection(1)), rb);
    std::mt19937 rng(seed);
    for (int step = 0; step < 100000 && !(ra && rb); ++step) {
      auto& ctx = (rng() & 1) ? node_a : node_b;
      ctx.restart();
      ctx.run_one_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(ra && rb);
    EXPECT_TRUE(*ra) << ra->error().to_string();
    EXPECT_TRUE(*rb) << rb->error().to_string();
    expect_converged(fleet);
    expect_accounted(fleet, kFile);
    expect_accounted(fleet, "demo-1.1.tar.gz");
  }
}

}  // namespace
}  // namespace marlith::replicate
