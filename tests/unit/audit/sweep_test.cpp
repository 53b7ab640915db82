#include "audit/sweep.hpp"

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "audit/carried.hpp"
#include "app/metrics.hpp"
#include "audit/denylist.hpp"
#include "audit/checkpoint_step.hpp"
#include "audit/fingerprints.hpp"
#include "audit/package_maintenance.hpp"
#include "audit/rebuild_index.hpp"
#include "audit/denylist_reconcile.hpp"
#include "model/chain_link.hpp"
#include "model/layout.hpp"
#include "model/origin.hpp"
#include "platform/log.hpp"
#include "support/run.hpp"
#include "records/change_markers.hpp"
#include "replicate/torn_storage.hpp"
#include "storage/counted_storage.hpp"
#include "worker/denylist_stamp.hpp"
#include "worker/worker_fixture.hpp"
#include "server/wiring.hpp"
#include "support/lazy_parts.hpp"

namespace marlith::audit {
namespace {

using marlith::testing::run_to_end;
using storage::OpSet;
using storage::StorageOp;
using worker::testing::pkg;

// A chain kept in memory: one head per storage object. The links themselves go to the
// bucket, where the fixture reads them.
class FakeChain final : public CheckpointChain {
 public:
  std::map<const storage::Storage*, ChainHead> heads;
  bool head_fails = false;

  boost::asio::awaitable<Result<std::optional<ChainHead>>> read_chain_head(const storage::StorageHandle& s) override {
    if (head_fails) co_return fail("chain unreadable");
    auto it = heads.find(s.get());
    if (it == heads.end()) co_return std::optional<ChainHead>{};
    co_return std::optional<ChainHead>{it->second};
  }
  boost::asio::awaitable<std::vector<std::size_t>> checkpoint_pass(std::span<const ChainParticipant>,
                                                                   std::size_t own) override {
    co_return std::vector<std::size_t>{own};
  }
  boost::asio::awaitable<Result<void>> write_chain_link(const ChainParticipant&, std::string_view,
                                                        std::uint64_t) override {
    co_return Result<void>{};
  }
};

// One bucket: a memory store behind the counting layer.
struct AuditFixture {
  // Tests seed and inspect this store directly. Those accesses bypass the counting layer, so
  // counts sees only what goes through the node's handle.
  std::shared_ptr<storage::MemoryStorage> store = storage::MemoryStorage::create();
  std::shared_ptr<storage::StorageOpCounters> counts = std::make_shared<storage::StorageOpCounters>();
  std::shared_ptr<AppState> state;
  // The node's parts, made from the state on first use.
  NodeParts& parts() { return made_parts.of(state); }
  marlith::testing::LazyParts made_parts;
  std::shared_ptr<FakeChain> chain = std::make_shared<FakeChain>();
  // One hour ahead of the real time at which the store dates its objects, so what a test has just
  // written is already old enough to be dropped as an orphan.
  platform::ManualClock clock{std::chrono::system_clock::now() + std::chrono::hours(1)};

  bool with_chain = true;
  // The node's sightings, kept from one sweep to the next as serve keeps them.
  std::shared_ptr<EmptyClaimSightings> sightings = std::make_shared<EmptyClaimSightings>();

  explicit AuditFixture(bool with_chain = true) : with_chain(with_chain) {
    // The counting wrapper, not the raw store, becomes the bucket's handle, and so its address is
    // the key into the chain's heads.
    auto counted = std::make_shared<storage::CountedStorage>(store, counts);
    state = default_app_state(single_bucket_set(counted));
  }
  // What serve hands the sweep: the fake chain, unless the fixture runs without one.
  SweepServices services() const { return {.chain = with_chain ? chain : nullptr, .sightings = sightings}; }

  storage::StorageHandle handle() { return state->buckets->write_selection()->storage; }

  void put(std::string_view project, std::string_view file, std::string bytes, bool sidecar = true) {
    const std::string key = artifact_key(pkg(project), file);
    // Must be built before the bytes are moved into the store below.
    auto s = worker::testing::WorkerFixture::sidecar_for(bytes, version_from_filename(file).value_or(""));
    store->set(key, std::move(bytes));
    if (sidecar) store->set(meta_json_key(key), encode_sidecar(s));
  }

  Result<void> sweep(bool forced = false) {
    SweepOptions options;
    options.forced = forced;
    options.clock = &clock;
    options.services = services();
    return run_to_end(
        audit_sweep(audit_services(*state, parts()), state->buckets->write_selection(), std::move(options)));
  }

  // The links the checkpoint tried to write, lost attempts included.
  std::size_t link_attempts() const {
    std::size_t n = 0;
    for (const auto& call : store->calls())
      n += call.op == StorageOp::PutIfNoneMatch && call.key.starts_with(kChainPrefix);
    return n;
  }
  // The link stored at `seq`, read back.
  ChainLink stored_link(std::uint64_t seq) const {
    auto bytes = store->peek(chain_link_key(seq));
    auto link = parse_chain_link(bytes.value_or(""));
    EXPECT_TRUE(link) << "no link at " << seq;
    return link.value_or(ChainLink{});
  }

  // The chain holds a link, so unchanged projects need no digests.
  void chain_present() { chain->heads[handle().get()] = ChainHead{.seq = 3, .bytes = "head"}; }

  // In the order reads, writes, listings, deletes; the same index must mean the same kind when two
  // snapshots are subtracted.
  std::array<std::uint64_t, 4> totals() const {
    return {counts->read.load(), counts->write.load(), counts->list.load(), counts->del.load()};
  }
};

std::vector<std::string> keys_with(storage::MemoryStorage& s, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& k : s.keys())
    if (k.starts_with(prefix)) out.push_back(k);
  return out;
}

TEST(AuditSweep, RepairsWhatCrashesLeaveAndWritesTheShardDocuments) {
  AuditFixture f;
  f.chain_present();
  f.put("alpha", "alpha-1.0.tar.gz", "aaaa");
  f.put("alpha", "alpha-1.1.tar.gz", "bbbbbb");
  // An interrupted delete: tombstone written, file and sidecar still there.
  f.put("beta", "beta-2.0.tar.gz", "cc");
  f.put("beta", "beta-1.0.tar.gz", "dd");
  f.store->set(tombstone_key(artifact_key(pkg("beta"), "beta-1.0.tar.gz")), R"({"filename":"beta-1.0.tar.gz"})");
  // Orphaned companions: Y.meta.json and Y.metadata without Y.
  const std::string y = artifact_key(pkg("gamma"), "gamma-1.0.tar.gz");
  f.put("gamma", "gamma-2.0.tar.gz", "eee");
  f.store->set(meta_json_key(y), "{}");
  f.store->set(metadata_key(y), "Metadata-Version: 2.1\n");

  ASSERT_TRUE(f.sweep()) << "first sweep";
  EXPECT_FALSE(f.store->peek(artifact_key(pkg("beta"), "beta-1.0.tar.gz")));
  EXPECT_FALSE(f.store->peek(meta_json_key(artifact_key(pkg("beta"), "beta-1.0.tar.gz"))));
  // The interrupted delete is finished, but its tombstone stays.
  EXPECT_TRUE(f.store->peek(tombstone_key(artifact_key(pkg("beta"), "beta-1.0.tar.gz"))));
  EXPECT_FALSE(f.store->peek(meta_json_key(y)));
  EXPECT_FALSE(f.store->peek(metadata_key(y)));
  for (auto p : {"alpha", "beta", "gamma"}) {
    EXPECT_TRUE(f.store->peek(project_html_key(pkg(p)))) << p;
    EXPECT_TRUE(f.store->peek(project_json_key(pkg(p)))) << p;
  }
  // The pass counts what its listing showed; the next counts the repaired corpus.
  EXPECT_EQ(f.store->peek(kInventoryKey), R"({"projects":3,"releases":5,"files":5,"bytes":17})");
  ASSERT_TRUE(f.sweep()) << "second sweep";
  // beta-1.0 and its 2 bytes have left the count: 4 + 6 + 2 + 3 = 15, where the first pass still
  // listed 4 + 6 + 2 + 2 + 3 = 17.
  EXPECT_EQ(f.store->peek(kInventoryKey), R"({"projects":3,"releases":4,"files":4,"bytes":15})");
  // One document for each first character from 0 to 9 and a to z, 10 + 26 = 36. Shards without
  // projects are written too, as an empty object.
  EXPECT_EQ(keys_with(*f.store, "_state/fp-").size(), 36u);
  EXPECT_EQ(f.store->peek("_state/fp-0.json"), "{}");
  auto a = decode_fingerprints(*f.store->peek("_state/fp-a.json"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 1u);
  EXPECT_TRUE(a->contains("alpha"));
}

TEST(AuditSweep, AnyFailedCallIsHealedByTheNextPass) {
  // Fails the n-th storage call of a damaged corpus's sweep, for every n until a sweep
  // makes fewer calls; a clean pass afterwards always ends in the same repaired state.
  for (std::uint64_t n = 1;; ++n) {
    // Each n starts from a fresh damaged corpus, so the failures do not add up.
    AuditFixture f;
    f.chain_present();
    f.put("alpha", "alpha-1.0.tar.gz", "aaaa");
    f.put("beta", "beta-1.0.tar.gz", "dd");
    f.store->set(tombstone_key(artifact_key(pkg("beta"), "beta-1.0.tar.gz")), "{}");
    f.store->set(meta_json_key(artifact_key(pkg("alpha"), "alpha-0.1.tar.gz")), "{}");
    // An empty match takes every call, so n counts all storage calls of the sweep in order. The
    // result of that sweep is dropped because either outcome is allowed; only the state after the
    // clean pass counts.
    auto fault = f.store->fail_nth({}, n, Error("injected"));
    (void)f.sweep();
    // Read before the faults are cleared. Without a hit n lies past the sweep's last call, and the
    // loop ends after one undisturbed round.
    const bool hit = f.store->hits(fault) > 0;
    f.store->clear_faults();
    ASSERT_TRUE(f.sweep()) << n;
    EXPECT_FALSE(f.store->peek(artifact_key(pkg("beta"), "beta-1.0.tar.gz"))) << n;
    EXPECT_FALSE(f.store->peek(meta_json_key(artifact_key(pkg("alpha"), "alpha-0.1.tar.gz")))) << n;
    EXPECT_TRUE(f.store->peek(project_json_key(pkg("alpha")))) << n;
    // The inventory counts what a pass listed, so it settles one pass after the repair.
    ASSERT_TRUE(f.sweep()) << n;
    EXPECT_EQ(f.store->peek(kInventoryKey), R"({"projects":1,"releases":1,"files":1,"bytes":4})") << n;
    if (!hit) break;
    ASSERT_LT(n, 2000u);
  }
}

TEST(AuditSweep, YoungOrphansAndOpenIntentsHoldDropsBack) {
  for (bool young : {true, false}) {
    AuditFixture f;
    f.chain_present();
    f.put("gamma", "gamma-2.0.tar.gz", "eee");
    const std::string y = artifact_key(pkg("gamma"), "gamma-1.0.tar.gz");
    f.store->set(meta_json_key(y), "{}");
    if (young) {
      f.clock.set_system(std::chrono::system_clock::now());  // the companion is seconds old
    } else {
      // Old enough, but a change of the project is in flight.
      ASSERT_TRUE(run_to_end(open_intent_marker(f.handle(), pkg("gamma"))));
      // The companion now counts as an hour old, so age no longer protects it and only the intent
      // marker can hold the deletion back.
      f.clock.set_system(std::chrono::system_clock::now() + std::chrono::hours(1));
    }
    ASSERT_TRUE(f.sweep());
    EXPECT_TRUE(f.store->peek(meta_json_key(y))) << (young ? "young" : "in flight");
  }
}

TEST(AuditSweep, CompanionsBesideAMarkerOfTheirFileAreNoOrphans) {
  using Marker = std::string (*)(std::string_view);
  struct Case {
    const char* what;
    Marker marker;
  };
  const Case cases[] = {
      {"frozen", frozen_key},
      {"mirror-quarantined", mirror_quarantined_key},
      // A supersede between its declared intent and the file it places: dropping the
      // sidecar here races the private one it installs next.
      {"superseding", superseding_key},
  };
  for (const auto& c : cases) {
    AuditFixture f;
    f.chain_present();
    f.put("gamma", "gamma-2.0.tar.gz", "eee");
    const std::string y = artifact_key(pkg("gamma"), "gamma-1.0.tar.gz");
    f.store->set(meta_json_key(y), "{}");
    f.store->set(metadata_key(y), "Metadata-Version: 2.1\n");
    // The file itself is absent and the fixture's clock makes its companions old enough to drop,
    // so the marker alone saves them.
    f.store->set(c.marker(y), "{}");
    ASSERT_TRUE(f.sweep()) << c.what;
    EXPECT_TRUE(f.store->peek(meta_json_key(y))) << c.what;
    EXPECT_TRUE(f.store->peek(metadata_key(y))) << c.what;
  }
}

TEST(AuditSweep, UnchangedPassMakesTheSameCallsAndWritesOnlyTheInventory) {
  for (int projects : {10, 1000}) {
    AuditFixture f;
    f.chain_present();
    for (int i = 0; i < projects; ++i) f.put(fmt::format("p{}", i), fmt::format("p{}-1.0.tar.gz", i), "x");
    ASSERT_TRUE(f.sweep());
    ASSERT_TRUE(f.sweep());  // settles the root views and stamps
    auto before = f.totals();
    f.store->clear_calls();
    ASSERT_TRUE(f.sweep());
    auto first = f.totals();
    auto calls = f.store->calls();
    for (const auto& c : calls) {
      // An unchanged corpus may cost listings and reads of the sweep's own state, but the
      // inventory is its only write.
      if (OpSet::writes().has(c.op) || c.op == StorageOp::DeleteKeys) {
        EXPECT_EQ(c.key, kInventoryKey) << projects;
      }
      // No object under packages/ is read: the listing alone must show that nothing changed.
      if (OpSet::reads().has(c.op)) {
        EXPECT_FALSE(c.key.starts_with("packages/")) << c.key;
      }
    }
    f.store->clear_calls();
    ASSERT_TRUE(f.sweep());
    auto second = f.totals();
    // Equal totals of calls and, below, equal growth of each kind show that repeated passes have
    // reached a steady state.
    EXPECT_EQ(f.store->calls().size(), calls.size()) << projects;
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(second[i] - first[i], first[i] - before[i]) << projects << " " << i;
  }
}

TEST(AuditSweep, OneChangeGivesOneRebuild) {
  struct Change {
    std::string what;
    std::function<void(AuditFixture&)> apply;
  };
  // Three kinds of change a pass must notice: the file's own bytes, a new companion beside an
  // unchanged file, and a lost page while the project's files are as before.
  const std::vector<Change> changes = {
      {"tag and size", [](AuditFixture& f) { f.put("p3", "p3-1.0.tar.gz", "changed bytes"); }},
      {"companion",
       [](AuditFixture& f) {
         f.store->set(metadata_key(artifact_key(pkg("p3"), "p3-1.0.tar.gz")), "Metadata-Version: 2.1\n");
       }},
      {"view", [](AuditFixture& f) { f.store->erase(project_html_key(pkg("p3"))); }},
  };
  for (const auto& change : changes) {
    AuditFixture f;
    f.chain_present();
    // All six projects share the shard of p, so a count of 1 shows that a change does not drag its
    // shard neighbours into the rebuild.
    for (int i = 0; i < 6; ++i) f.put(fmt::format("p{}", i), fmt::format("p{}-1.0.tar.gz", i), "x");
    ASSERT_TRUE(f.sweep());
    // The metric already holds the first sweep's rebuilds, so the test compares differences.
    const auto rebuilt = f.state->metrics->audit_packages_rebuilt_total.load();
    change.apply(f);
    ASSERT_TRUE(f.sweep());
    EXPECT_EQ(f.state->metrics->audit_packages_rebuilt_total.load() - rebuilt, 1u) << change.what;
    EXPECT_TRUE(f.store->peek(project_html_key(pkg("p3")))) << change.what;
  }
}

TEST(AuditSweep, ForcedPassRebuildsEverythingAndRestoresViews) {
  AuditFixture f;
  f.chain_present();
  f.put("alpha", "alpha-1.0.tar.gz", "aaaa");
  f.put("beta", "beta-1.0.tar.gz", "bb");
  ASSERT_TRUE(f.sweep());
  const auto html = f.store->peek(project_html_key(pkg("alpha")));
  const auto json = f.store->peek(project_json_key(pkg("alpha")));
  f.store->erase(project_html_key(pkg("alpha")));
  f.store->erase(project_json_key(pkg("alpha")));
  const auto rebuilt = f.state->metrics->audit_packages_rebuilt_total.load();
  ASSERT_TRUE(f.sweep(true));
  // beta is untouched, yet a forced pass rebuilds it as well, hence 2.
  EXPECT_EQ(f.state->metrics->audit_packages_rebuilt_total.load() - rebuilt, 2u);
  // The pages come back byte for byte, so a rebuild from the same files gives the same output.
  EXPECT_EQ(f.store->peek(project_html_key(pkg("alpha"))), html);
  EXPECT_EQ(f.store->peek(project_json_key(pkg("alpha"))), json);
}

TEST(AuditSweep, VanishedProjectsLeaveTheGlobalIndex) {
  AuditFixture f;
  f.chain_present();
  f.put("alpha", "alpha-1.0.tar.gz", "aaaa");
  f.put("beta", "beta-1.0.tar.gz", "bb");
  ASSERT_TRUE(f.sweep());
  // Files and pages vanish without a change marker, so the sweep has to notice from its listing
  // that beta is gone. keys_with returns a copy, which makes erasing inside the loop possible.
  for (const auto& k : keys_with(*f.store, "packages/beta/")) f.store->erase(k);
  for (const auto& k : keys_with(*f.store, "simple/beta/")) f.store->erase(k);
  ASSERT_TRUE(f.sweep());
  auto root = f.store->peek("simple/index.json");
  ASSERT_TRUE(root);
  EXPECT_NE(root->find("alpha"), std::string::npos);
  EXPECT_EQ(root->find("beta"), std::string::npos);
}

TEST(AuditSweep, SelectionMovedOrFencedStopsMutation) {
  AuditFixture f;
  f.put("alpha", "alpha-1.0.tar.gz", "aaaa");
  f.state->write_fence->store(true);
  auto r = f.sweep();
  ASSERT_FALSE(r);
  EXPECT_FALSE(f.store->peek(project_html_key(pkg("alpha"))));
  // A fenced sweep must not even store its fingerprint documents.
  EXPECT_TRUE(keys_with(*f.store, "_state/").empty());
  EXPECT_EQ(check_audit_fence(*audit_services(*f.state, f.parts()), f.state->buckets->write_selection()->generation)
                .error()
                .message(),
            "bucket topology mismatch; audit mutations are fenced");
  f.state->write_fence->store(false);
  const auto gen = f.state->buckets->write_selection()->generation;
  // The expected generation comes first in the message and the current one second. Passing gen + 1
  // plays a selection that moved after the sweep began.
  EXPECT_EQ(check_audit_fence(*audit_services(*f.state, f.parts()), gen + 1).error().message(),
            fmt::format("bucket selection generation changed from {} to {}", gen + 1, gen));

  // A lapsed lease fences too.
  auto deadline = std::make_shared<std::atomic<std::int64_t>>(0);
  EXPECT_EQ(check_audit_fence(*audit_services(*f.state, f.parts()), gen, deadline).error().message(),
            "audit lease lapsed; audit mutations are fenced");
  // The deadline holds raw ticks of the steady clock, so 0 lies in the past and this value an hour
  // ahead.
  deadline->store((std::chrono::steady_clock::now() + std::chrono::hours(1)).time_since_epoch().count());
  EXPECT_TRUE(check_audit_fence(*audit_services(*f.state, f.parts()), gen, deadline));
}

TEST(AuditSweep, FirstLinkCommitsEveryFileAndDeferralsSurviveARestart) {
  AuditFixture f;
  f.put("alpha", "alpha-1.0.tar.gz", "aaaa");
  f.put("beta", "beta-1.0.tar.gz", "bb");
  ASSERT_TRUE(f.sweep());
  ASSERT_EQ(f.link_attempts(), 1u);
  const ChainLink first = f.stored_link(0);
  EXPECT_EQ(first.seq, 0u);
  EXPECT_EQ(first.prev_sha256, "");
  EXPECT_EQ(first.packages.size(), 2u);
  EXPECT_EQ(first.packages.at("alpha").at("alpha-1.0.tar.gz"), sha256_hex("aaaa"));
  f.chain->heads[f.handle().get()] = ChainHead{.seq = 0, .bytes = "link 0"};

  // A change whose link cannot be written is carried, and its fingerprint dropped.
  f.put("alpha", "alpha-1.1.tar.gz", "aaaa2");
  f.store->lose_race({.ops = {StorageOp::PutIfNoneMatch}, .key = "_transparency/"}, 1);
  f.store->lose_race({.ops = {StorageOp::PutIfNoneMatch}, .key = "_transparency/"}, 2);
  ASSERT_TRUE(f.sweep());
  EXPECT_EQ(f.link_attempts(), 3u);  // two attempts lost
  EXPECT_FALSE(f.store->peek(chain_link_key(1)));
  EXPECT_EQ(f.state->metrics->chain_checkpoint_deferrals_total.load(), 1u);
  auto fps = decode_fingerprints(*f.store->peek("_state/fp-a.json"));
  ASSERT_TRUE(fps);
  EXPECT_FALSE(fps->contains("alpha"));

  // A restart loses the carry: the next process sees a new handle, and still audits
  // alpha in full because its fingerprint is gone.
  auto fresh = std::make_shared<storage::CountedStorage>(f.store, f.counts);
  f.state = default_app_state(single_bucket_set(fresh));
  f.chain->heads[fresh.get()] = ChainHead{.seq = 0, .bytes = "link 0"};
  ASSERT_TRUE(f.sweep());
  ASSERT_EQ(f.link_attempts(), 4u);
  const ChainLink second = f.stored_link(1);
  EXPECT_EQ(second.seq, 1u);
  EXPECT_EQ(second.prev_sha256, sha256_hex("link 0"));
  EXPECT_TRUE(second.packages.at("alpha").contains("alpha-1.1.tar.gz"));
  EXPECT_FALSE(second.packages.contains("beta"));
}

TEST(AuditSweep, ASweepWithFailuresWritesNoLinkAndTheNextCleanOneCommitsEverything) {
  // A store that cuts the reads of one sidecar short fails its project; the link waits
  // for a sweep that read it whole.
  for (const bool chain_present : {false, true}) {
    SCOPED_TRACE(chain_present);
    AuditFixture f;
    auto torn = std::make_shared<replicate::test::TornReads>(f.store);
    f.state = default_app_state(single_bucket_set(torn));
    if (chain_present) f.chain_present();
    f.put("alpha", "alpha-1.0.tar.gz", "aaaa");
    f.put("beta", "beta-1.0.tar.gz", "bb");
    torn->key = meta_json_key(artifact_key(pkg("beta"), "beta-1.0.tar.gz"));
    torn->tear_gets = true;
    torn->tear_at = 1;
    torn->tears = 1000;
    auto failed = f.sweep();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "audit finished with 1 failure(s); the first");
    EXPECT_GT(torn->torn, 0u);
    EXPECT_EQ(f.link_attempts(), 0u);
    EXPECT_EQ(f.state->metrics->chain_checkpoint_deferrals_total.load(), 0u);

    torn->tear_at = 0;
    ASSERT_TRUE(f.sweep());
    ASSERT_EQ(f.link_attempts(), 1u);
    const ChainLink link = f.stored_link(chain_present ? 4u : 0u);
    EXPECT_EQ(link.seq, chain_present ? 4u : 0u);
    EXPECT_EQ(link.packages.at("alpha").at("alpha-1.0.tar.gz"), sha256_hex("aaaa"));
    EXPECT_EQ(link.packages.at("beta").at("beta-1.0.tar.gz"), sha256_hex("bb"));
  }
}

TEST(AuditSweep, FailedShardsEndThePassInOneErrorNamingTheBucketAndTheCount) {
  // What the node logs for a failed pass is this error, once: a bucket that is down fails
  // every shard, and the error counts them and keeps the first failure's text, also when
  // a later step (the global index, here) stops the pass on the same bucket.
  struct Case {
    std::string_view name;
    std::function<void(storage::MemoryStorage&)> fault;
    std::string_view summary;
    std::string_view first;
  };
  // The summary lists the failed shards' characters in brackets: all 36 when the bucket is gone,
  // only b when just the listing under packages/b is refused.
  const Case cases[] = {
      {"bucket gone", [](storage::MemoryStorage& s) { s.bucket_gone_from(1); },
       "36 of 36 shards failed on s3://down (0123456789abcdefghijklmnopqrstuvwxyz); the first: ",
       "bucket memory is gone"},
      {"one shard's listing refused",
       [](storage::MemoryStorage& s) {
         s.inject({.match = {.ops = {StorageOp::ListAll, StorageOp::List, StorageOp::ListPage}, .key = "packages/b"},
                   .count = 0,
                   .action = storage::fault::Fail{Error::msg("listing refused")}});
       },
       "1 of 36 shards failed on s3://down (b); the first: ", "listing refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuditFixture f;
    std::vector<storage::Bucket> list;
    // The bucket is named here because the error must quote this identity.
    list.push_back({.identity = "s3://down", .storage = std::make_shared<storage::CountedStorage>(f.store, f.counts)});
    f.state = default_app_state(std::make_shared<storage::BucketSet>(std::move(list)));
    f.put("alpha", "alpha-1.0.tar.gz", "aaaa");
    f.put("beta", "beta-1.0.tar.gz", "bb");
    c.fault(*f.store);
    auto failed = f.sweep();
    ASSERT_FALSE(failed);
    const std::string text = failed.error().to_string();
    // The search for the first failure's text starts after the summary, so the order of the two is
    // checked as well.
    const auto at = text.find(c.summary);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find(c.first, at + c.summary.size()), std::string::npos) << text;
  }
}

TEST(AuditSweep, FailedProjectsEndThePassInOneErrorWithTheCount) {
  // A bucket that fails after its listings fails every project's repair alike: no ERROR
  // line per project; the pass's error (which the node logs once) counts them and keeps
  // the first.
  struct Case {
    std::string_view name;
    storage::CallMatch match;
    std::string_view step;
  };
  const Case cases[] = {
      {"views refused",
       {.ops = {StorageOp::PutBytes, StorageOp::PutIfMatch, StorageOp::PutIfNoneMatch, StorageOp::PutIfAbsent},
        .key = "simple/"},
       "package rebuild failed"},
      {"status reads refused", {.ops = OpSet::reads(), .key = "packages/", .exact = false}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuditFixture f;
    for (std::string_view p : {"alpha", "beta", "gamma"}) f.put(p, std::string(p) + "-1.0.tar.gz", "bytes");
    // Gives one project a status document, so that the second case has a status read to refuse.
    f.store->set(project_status_key(pkg("beta")), R"({"status":"active"})");
    f.store->inject({.match = c.match, .count = 0, .action = storage::fault::Fail{Error::msg("refused")}});
    platform::log::reset_for_tests();
    std::string logged;
    ASSERT_TRUE(platform::log::install_with({.format = platform::log::Format::Text, .filter = std::string("info")},
                                            platform::log::Sink{[&](std::string_view b) { logged += b; },
                                                                [] { return std::chrono::system_clock::now(); }}));
    auto failed = f.sweep();
    // Taken down before the first assertion, since the sink writes to a local string and a failed
    // assertion leaves the test at once.
    platform::log::reset_for_tests();
    ASSERT_FALSE(failed);
    const std::string text = failed.error().to_string();
    EXPECT_NE(text.find("failure(s); the first: project '"), std::string::npos) << text;
    EXPECT_NE(text.find(c.step), std::string::npos) << text;
    EXPECT_NE(text.find("refused"), std::string::npos) << text;
    EXPECT_EQ(logged.find("ERROR"), std::string::npos) << logged;
  }
}

TEST(AuditSweep, WithoutAChainTheSweepRunsAsTransparencyOff) {
  AuditFixture f(false);
  f.put("alpha", "alpha-1.0.tar.gz", "aaaa");
  ASSERT_TRUE(f.sweep());
  EXPECT_TRUE(f.store->peek(project_html_key(pkg("alpha"))));
  EXPECT_TRUE(keys_with(*f.store, "_transparency/").empty());
}

// Runs the sweep until `gate` holds a call, lets `meanwhile` act as a racing writer,
// then opens the gate and lets the sweep finish.
Result<void> sweep_with_race(AuditFixture& f, std::shared_ptr<storage::Gate> gate,
                             const std::function<void()>& meanwhile) {
  boost::asio::io_context io;
  std::optional<Result<void>> out;
  SweepOptions options;
  options.clock = &f.clock;
  options.services = f.services();
  boost::asio::co_spawn(
      io, audit_sweep(audit_services(*f.state, f.parts()), f.state->buckets->write_selection(), std::move(options)),
      [&](std::exception_ptr e, Result<void> r) {
        if (e) std::rethrow_exception(e);
        out = std::move(r);
      });
  // Runs one handler at a time until the call is held. The loop also ends if the sweep finishes
  // without reaching the gate, and the check below then reports it.
  for (int i = 0; i < 100000 && gate->waiting() == 0 && !out; ++i) io.run_one();
  EXPECT_EQ(gate->waiting(), 1u);
  meanwhile();
  gate->open();
  // run returns when no work is left, so the result is set by then.
  io.run();
  return std::move(*out);
}

TEST(AuditRaces, FilePublishedWhileItsOrphanedCompanionsAreDroppedEndsWhole) {
  AuditFixture f;
  f.chain_present();
  f.put("gamma", "gamma-2.0.tar.gz", "eee");
  const std::string y = artifact_key(pkg("gamma"), "gamma-1.0.tar.gz");
  f.store->set(meta_json_key(y), "stale");
  auto gate = std::make_shared<storage::Gate>();
  // At this point the sweep has listed the project and decided that the companion is an orphan, so
  // its decision is out of date once the upload lands.
  f.store->pause_at({.ops = {StorageOp::DeleteKeys}, .key = meta_json_key(y)}, gate);
  auto r = sweep_with_race(f, gate, [&] {
    // An upload lands between the listing and the deletion.
    f.put("gamma", "gamma-1.0.tar.gz", "fresh bytes");
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(f.store->peek(y));
  // The held deletion takes the upload's new sidecar with it. The marker makes sure that the
  // project is rebuilt.
  EXPECT_FALSE(keys_with(*f.store, "_dirty/gamma!").empty()) << "a rebuild is scheduled";
  // The next sweep sees the file without its sidecar and rebuilds it whole.
  ASSERT_TRUE(f.sweep());
  auto sidecar = f.store->peek(meta_json_key(y));
  ASSERT_TRUE(sidecar);
  // The digest of the new bytes shows that the sidecar was made from the file and is not the stale
  // one.
  EXPECT_NE(sidecar->find(sha256_hex("fresh bytes")), std::string::npos);
  auto view = f.store->peek(project_json_key(pkg("gamma")));
  ASSERT_TRUE(view);
  EXPECT_NE(view->find("gamma-1.0.tar.gz"), std::string::npos);
}

TEST(AuditRaces, EmptyMirrorClaimIsReleasedOnlyAfterTwoSightingsAndARacingUploadRevertsIt) {
  AuditFixture f;
  f.chain_present();
  // No grace period, so that nothing but the number of sightings delays the release.
  f.state->intent_grace = std::chrono::seconds(0);
  const std::string origin = origin_key(pkg("delta"));
  f.store->set(origin, encode_origin_claim(OriginState::Mirror));
  f.put("omega", "omega-1.0.tar.gz", "o");
  ASSERT_TRUE(f.sweep());
  EXPECT_NE(f.store->peek(origin)->find("mirror"), std::string::npos) << "one sighting proves nothing";
  ASSERT_TRUE(f.sweep());
  EXPECT_NE(f.store->peek(origin)->find("unclaimed"), std::string::npos);

  // Claimed again for the mirror, then released while an upload races in.
  f.store->set(origin, encode_origin_claim(OriginState::Mirror));
  // This is the first sighting of the renewed claim, so the raced sweep below is the one that
  // tries the release.
  ASSERT_TRUE(f.sweep());
  auto gate = std::make_shared<storage::Gate>();
  // The upload does not touch the claim, so the held conditional write still goes through when the
  // gate opens. The sweep must look at the files again afterwards and put the mirror claim back.
  f.store->pause_at({.ops = {StorageOp::PutIfMatch}, .key = origin}, gate);
  auto r = sweep_with_race(f, gate, [&] { f.put("delta", "delta-1.0.tar.gz", "d"); });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_NE(f.store->peek(origin)->find("mirror"), std::string::npos) << *f.store->peek(origin);
}

TEST(AuditRaces, SelectionMovedMidSweepStopsMutation) {
  AuditFixture f;
  f.chain_present();
  for (auto p : {"alpha", "beta", "zeta"}) f.put(p, std::string(p) + "-1.0.tar.gz", "x");
  auto gate = std::make_shared<storage::Gate>();
  // Holds the sweep in the listing of the z shard, before it can know of zeta.
  f.store->pause_at({.ops = {StorageOp::ListAll}, .key = "packages/z"}, gate);
  // Selecting the same bucket again is enough: the generation moves, and the sweep compares that,
  // not the bucket.
  auto r = sweep_with_race(f, gate, [&] { (void)f.state->buckets->select_write_bucket(0); });
  ASSERT_FALSE(r);
  EXPECT_FALSE(f.store->peek(project_json_key(pkg("zeta"))));
  EXPECT_FALSE(f.store->peek("_state/fp-z.json"));
  // The inventory covers the whole bucket, so an aborted pass must not write one.
  EXPECT_FALSE(f.store->peek(kInventoryKey));
}

TEST(AuditRaces, EmptyMirrorClaimIsReleasedOnlyWhereEveryHealthyBucketHoldsItEmpty) {
  for (bool peer_has_files : {false, true}) {
    worker::testing::WorkerFixture f(2);
    f.state->intent_grace = std::chrono::seconds(0);
    const std::string origin = origin_key(pkg("delta"));
    for (auto& s : f.stores) s->set(origin, encode_origin_claim(OriginState::Mirror));
    // The first bucket holds no file in either round, so only the file in bucket 1 can keep the
    // claim.
    if (peer_has_files) f.stores[1]->set(artifact_key(pkg("delta"), "delta-1.0.tar.gz"), "d");
    const SweepOptions options;  // one node: both passes share its sightings
    for (int pass = 0; pass < 2; ++pass)
      ASSERT_TRUE(
          run_to_end(audit_sweep(audit_services(*f.state, f.parts()), f.state->buckets->write_selection(), options)));
    const char* want = peer_has_files ? "mirror" : "unclaimed";
    for (auto& s : f.stores) EXPECT_NE(s->peek(origin)->find(want), std::string::npos) << peer_has_files;
  }
}

// Two nodes in one process: each sweep fences on its own lease and proves claims only
// over the sightings of its own node.
TEST(AuditRaces, LeaseAndSightingsBelongToTheSweepTheyAreHanded) {
  AuditFixture f;
  f.chain_present();
  f.state->intent_grace = std::chrono::seconds(0);
  const std::string origin = origin_key(pkg("delta"));
  f.store->set(origin, encode_origin_claim(OriginState::Mirror));
  f.put("omega", "omega-1.0.tar.gz", "o");
  auto sweep_as = [&](std::shared_ptr<EmptyClaimSightings> sightings, LeaseDeadline lease) {
    SweepOptions options;
    options.clock = &f.clock;
    options.lease = std::move(lease);
    options.services = {.chain = f.chain, .sightings = std::move(sightings)};
    return run_to_end(
        audit_sweep(audit_services(*f.state, f.parts()), f.state->buckets->write_selection(), std::move(options)));
  };
  auto other = std::make_shared<EmptyClaimSightings>();

  // A deadline of 0 has passed long ago, and the sweep stops before it builds a page.
  auto lapsed = sweep_as(other, std::make_shared<std::atomic<std::int64_t>>(0));
  ASSERT_FALSE(lapsed);
  EXPECT_EQ(lapsed.error().message(), "audit lease lapsed; audit mutations are fenced");
  EXPECT_FALSE(f.store->peek(project_json_key(pkg("omega"))));

  ASSERT_TRUE(sweep_as(f.sightings, nullptr)) << "the other sweep's lease fences nothing here";
  // If the lapsed sweep had counted a sighting for the other node, this would be its second and
  // would release the claim.
  ASSERT_TRUE(sweep_as(other, nullptr));
  EXPECT_NE(f.store->peek(origin)->find("mirror"), std::string::npos) << "one sighting on each node proves nothing";
  // The second sighting on the same node completes the proof.
  ASSERT_TRUE(sweep_as(f.sightings, nullptr));
  EXPECT_NE(f.store->peek(origin)->find("unclaimed"), std::string::npos);
}

TEST(CarriedEntries, ParkTakeAndDeadHandles) {
  auto a = std::static_pointer_cast<storage::Storage>(storage::MemoryStorage::create());
  CheckpointEntries mine;
  take_carried_checkpoint_entries(a, mine);
  EXPECT_TRUE(mine.empty());

  carry_checkpoint_entries(a, {{"x", {{"x-1.whl", "1"}}}, {"y", {{"y-1.whl", "1"}}}});
  // A later entry for the same project replaces the parked one whole: x-1.whl is gone and only
  // x-2.whl remains.
  carry_checkpoint_entries(a, {{"x", {{"x-2.whl", "2"}}}});
  // What the caller already holds wins over what was parked, so y keeps y-9.whl while x is added.
  mine = {{"y", {{"y-9.whl", "9"}}}};
  take_carried_checkpoint_entries(a, mine);
  EXPECT_EQ(mine.at("x"), (std::map<std::string, std::string>{{"x-2.whl", "2"}}));
  EXPECT_EQ(mine.at("y"), (std::map<std::string, std::string>{{"y-9.whl", "9"}}));
  CheckpointEntries again;
  // Taking removes the parked entries, so they are handed out once.
  take_carried_checkpoint_entries(a, again);
  EXPECT_TRUE(again.empty());

  // A guard dropped before release parks what it holds again.
  { CarriedGuard guard(a, {{"z", {{"z-1.whl", "1"}}}}); }
  take_carried_checkpoint_entries(a, again);
  EXPECT_TRUE(again.contains("z"));

  // Entries of a handle gone everywhere are unreachable by a new handle.
  carry_checkpoint_entries(a, {{"w", {}}});
  a.reset();
  // The new store may get the same address as the old one, so entries filed by address alone could
  // turn up here.
  auto b = std::static_pointer_cast<storage::Storage>(storage::MemoryStorage::create());
  CheckpointEntries none;
  take_carried_checkpoint_entries(b, none);
  EXPECT_TRUE(none.empty());
}

struct ReconcileFixture {
  AuditFixture f;
  Result<void> run(bool boot) { return run_to_end(reconcile_denylist(f.parts().views, f.handle(), boot)); }
  // Until this is called the fixture sets no exclude map, which is the case without a proxy.
  void configure(std::vector<config::PackageSpec> specs) {
    f.parts().views->exclude_map = exclude_map_from_specs(specs);
  }
  std::vector<std::string> marked() {
    std::vector<std::string> out;
    // Cuts the project out of a marker key, which starts with _dirty/ and has a ! after the name.
    // The prefix has 7 characters, so for alpha the ! is at 12 and 12 - 7 = 5 characters are
    // taken.
    for (auto& k : keys_with(*f.store, "_dirty/")) out.push_back(k.substr(7, k.find('!') - 7));
    return out;
  }
};

config::PackageSpec spec(std::string name, std::string_view specifiers = {}) {
  // No specifier means every version, which the stamp writes as *.
  if (specifiers.empty()) return {std::move(name), std::nullopt};
  return {std::move(name), *platform::pep440::SpecifierSet::parse(specifiers)};
}

TEST(DenylistReconcile, WithoutAProxyNothingIsTouched) {
  ReconcileFixture r;
  ASSERT_TRUE(r.run(true));
  EXPECT_EQ(r.f.store->calls().size(), 0u);
}

TEST(DenylistReconcile, BootChangesAndRemovals) {
  ReconcileFixture r;
  r.configure({spec("alpha"), spec("apex", "<2")});
  // avocado shares alpha's shard document but is not on the list, so its fingerprint must survive
  // the rewrite.
  r.f.store->set("_state/fp-a.json", R"({"alpha":"1","apex":"2","avocado":"3"})");
  r.f.store->set("_state/fp-b.json", R"({"beta":"1"})");
  ASSERT_TRUE(r.run(true));
  EXPECT_EQ(r.marked(), (std::vector<std::string>{"alpha", "apex"}));
  EXPECT_EQ(r.f.store->peek("_state/fp-a.json"), R"({"avocado":"3"})");
  EXPECT_EQ(r.f.store->peek("_state/fp-b.json"), R"({"beta":"1"})");
  EXPECT_EQ(r.f.store->peek(kEnforcedExcludesKey), R"({"alpha":["*"],"apex":["<2"]})");

  // Not boot, unchanged: nothing written.
  r.f.store->clear_calls();
  ASSERT_TRUE(r.run(false));
  EXPECT_EQ(r.f.store->call_count(OpSet::writes()), 0u);

  // Boot, unchanged: every listed project re-derived, the stamp left as it is.
  for (auto& k : keys_with(*r.f.store, "_dirty/")) r.f.store->erase(k);
  ASSERT_TRUE(r.run(true));
  EXPECT_EQ(r.marked(), (std::vector<std::string>{"alpha", "apex"}));

  // A project leaving the list is re-derived and the stamp rewritten without it.
  for (auto& k : keys_with(*r.f.store, "_dirty/")) r.f.store->erase(k);
  // alpha leaves the list, and apex goes from below 2 to every version. Both changes call for a
  // rebuild, so both are marked.
  r.configure({spec("apex")});
  ASSERT_TRUE(r.run(false));
  EXPECT_EQ(r.marked(), (std::vector<std::string>{"alpha", "apex"}));
  EXPECT_EQ(r.f.store->peek(kEnforcedExcludesKey), R"({"apex":["*"]})");
}

TEST(RebuildIndex, RestoresViewsUnderTheStampAndWritesIt) {
  AuditFixture f(false);
  f.put("alpha", "alpha-1.0.tar.gz", "aaaa");
  f.put("beta", "beta-0.9.tar.gz", "b09");
  f.put("beta", "beta-2.0.tar.gz", "b20");
  f.put("gamma", "gamma-1.0.tar.gz", "g");
  // Two entries for beta join into one list of specifiers. Version 0.9 matches both and 2.0
  // neither, so only 2.0 stays in the view.
  worker::ExcludeMap configured = exclude_map_from_specs(
      std::vector<config::PackageSpec>{spec("alpha"), spec("beta", "<2.0"), spec("beta", "==0.9")});
  ASSERT_TRUE(run_to_end(run_rebuild_index(maintenance_audit_services(f.state->buckets), configured)));
  EXPECT_EQ(f.store->peek(kEnforcedExcludesKey), R"({"alpha":["*"],"beta":["<2.0","==0.9"]})");
  auto beta = f.store->peek(project_json_key(pkg("beta")));
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->find("beta-0.9.tar.gz"), std::string::npos);
  EXPECT_NE(beta->find("beta-2.0.tar.gz"), std::string::npos);
  EXPECT_FALSE(f.store->peek(project_json_key(pkg("alpha"))));
  const auto gamma = f.store->peek(project_html_key(pkg("gamma")));
  ASSERT_TRUE(gamma);

  // A second run writes nothing under simple/ or packages/.
  f.store->erase(project_html_key(pkg("gamma")));
  ASSERT_TRUE(run_to_end(run_rebuild_index(maintenance_audit_services(f.state->buckets), configured)));
  EXPECT_EQ(f.store->peek(project_html_key(pkg("gamma"))), gamma);
  // The second run had a missing page to restore, so the third is the one that must find nothing
  // to write under the two prefixes.
  f.store->clear_calls();
  ASSERT_TRUE(run_to_end(run_rebuild_index(maintenance_audit_services(f.state->buckets), configured)));
  // Only these two prefixes are checked, so a write elsewhere, such as to the stamp, would pass.
  for (const auto& c : f.store->calls())
    if (OpSet::writes().has(c.op)) {
      EXPECT_FALSE(c.key.starts_with("simple/")) << c.key;
      EXPECT_FALSE(c.key.starts_with("packages/")) << c.key;
    }

  // A corrupt stamp reads as the configured list, not as "nothing excluded".
  f.store->set(std::string(kEnforcedExcludesKey), "not json");
  ASSERT_TRUE(run_to_end(run_rebuild_index(maintenance_audit_services(f.state->buckets), configured)));
  EXPECT_EQ(f.store->peek(kEnforcedExcludesKey), R"({"alpha":["*"],"beta":["<2.0","==0.9"]})");
  // Had the broken stamp counted as an empty list, alpha would now have a view.
  EXPECT_FALSE(f.store->peek(project_json_key(pkg("alpha"))));
}

}  // namespace
}  // namespace marlith::audit
