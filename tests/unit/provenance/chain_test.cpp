// chain_test.cpp: the create-only write and the checkpoint pass over in-memory buckets.
#include "provenance/chain.hpp"

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "provenance/checkpoint.hpp"
#include "storage/store_test_support.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::provenance {
namespace {

namespace log = platform::log;
using storage::MemoryStorage;
using testing::run_to_end;

// The log's JSON lines, captured.
class ChainLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::reset_for_tests();
    // Sets the level for marlith::transparency to warn, so an empty capture means no warning from
    // that target.
    log::Setup setup{.format = log::Format::Json, .filter = std::string("marlith::transparency=warn")};
    // The sink captures `this` and the clock is fixed at the epoch, so the lines do not depend on
    // when the test runs.
    log::Sink sink{.write = [this](std::string_view bytes) { lines.emplace_back(bytes); },
                   .clock = [] { return std::chrono::system_clock::time_point{}; }};
    ASSERT_TRUE(log::install_with(setup, std::move(sink)));
  }
  // The installed sink refers to this fixture, so the logger is reset before the fixture goes
  // away.
  void TearDown() override { log::reset_for_tests(); }
  // Counts the lines that contain the text, not its occurrences; a line holding it twice counts
  // once.
  std::size_t logged(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Tests with several scenes clear this between them, so that each count covers one scene.
  std::vector<std::string> lines;
};

// A bucket holding links 0..n-1 that chain properly; `salt` makes histories differ.
std::vector<std::string> make_chain(std::size_t n, std::string_view salt = "") {
  std::vector<std::string> out;
  std::optional<ChainHead> head;
  for (std::size_t i = 0; i < n; ++i) {
    ChainPackages packages;
    // The salt changes the package name in link 0 already, and from there each digest carries the
    // difference on. Two salts therefore give histories with no link in common.
    packages["p" + std::string(salt)]["f-" + std::to_string(i)] = std::string(64, 'a');
    // Times are one second apart and derived from i, so the output is the same on each call, and a
    // shorter chain is a prefix of a longer one with the same salt.
    auto link = next_chain_link(head, {1740830407 + static_cast<std::int64_t>(i), 0}, packages);
    out.push_back(*serialize_chain_link(link));
    // The next link hashes the exact serialized bytes, so the head takes the stored text.
    head = ChainHead{i, out.back()};
  }
  return out;
}

// Stores links 0 to count - 1 under their canonical keys. `count` must not exceed links.size().
std::shared_ptr<MemoryStorage> bucket_with(const std::vector<std::string>& links, std::size_t count) {
  auto mem = MemoryStorage::create();
  for (std::size_t i = 0; i < count; ++i) mem->set(chain_link_key(i), links[i]);
  return mem;
}

TEST_F(ChainLogTest, ListHeadAndCreateOnlyWrite) {
  auto mem = MemoryStorage::create();
  EXPECT_TRUE(run_to_end(list_chain(mem))->empty());
  // The star unwraps the result, so this expects a successful read that found no head, as opposed
  // to a failed read.
  EXPECT_FALSE(*run_to_end(read_chain_head(mem)));

  // Two keys name seq 5. The listing yields a single 5, and the head's bytes must come from the
  // canonical key, not from this one.
  mem->set("_transparency/chain/5.json", "short form");
  mem->set(chain_link_key(5), "canonical");
  mem->set("_transparency/chain/2.json.tmp", "ignored");
  EXPECT_EQ(*run_to_end(list_chain(mem)), (std::set<std::uint64_t>{5}));
  auto head = *run_to_end(read_chain_head(mem));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->seq, 5u);
  EXPECT_EQ(head->bytes, "canonical");

  ChainBucket bucket{mem, "memory://a"};
  // The returned flag means "fork". It is false for a new link and for a repeat with identical
  // bytes, which makes a retry harmless, and true when the bytes differ, in which case the stored
  // ones stay.
  EXPECT_EQ(*run_to_end(write_chain_link(bucket, 6, "six")), false);
  EXPECT_EQ(*run_to_end(write_chain_link(bucket, 6, "six")), false);
  EXPECT_EQ(logged("fork"), 0u);
  EXPECT_EQ(*run_to_end(write_chain_link(bucket, 6, "other")), true);
  EXPECT_EQ(mem->peek(chain_link_key(6)), "six");
  EXPECT_EQ(logged("this bucket already holds different bytes"), 1u);

  // A head listed only under a non-canonical key is read under the canonical one, and fails.
  auto stray = MemoryStorage::create();
  stray->set("_transparency/chain/7.json", "x");
  // Not dereferenced here: the read as a whole must fail, unlike the empty bucket above, which
  // succeeds without a head.
  EXPECT_FALSE(run_to_end(read_chain_head(stray)));

  // A storage fault must come back as an error that names the seq and the bucket's label, not as a
  // fork.
  mem->fail_nth({.ops = {storage::StorageOp::PutIfNoneMatch}}, 1, test_support::injected_fault());
  auto failed = run_to_end(write_chain_link(bucket, 9, "nine"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "writing chain link 9 to bucket memory://a");
}

// Labels the buckets b0, b1 and so on, and returns the indices of those the pass counts as in
// step. `own` is the index of the bucket the pass works for; an empty result means that the pass
// was deferred or could not run.
std::vector<std::size_t> pass(const std::vector<std::shared_ptr<MemoryStorage>>& mems, std::size_t own) {
  std::vector<ChainBucket> buckets;
  for (std::size_t i = 0; i < mems.size(); ++i) buckets.push_back({mems[i], "b" + std::to_string(i)});
  return run_to_end(checkpoint_pass(buckets, own));
}

TEST_F(ChainLogTest, CheckpointPassBringsBucketsIntoStep) {
  auto chain = make_chain(7);
  // A single bucket.
  EXPECT_EQ(pass({bucket_with(chain, 3)}, 0), (std::vector<std::size_t>{0}));
  // `own` points past the only bucket, so there is nothing to work for and the result is empty.
  EXPECT_TRUE(pass({bucket_with(chain, 3)}, 1).empty());

  // Own 0..4 with an empty peer: copy-out of 0..4.
  auto own = bucket_with(chain, 5), empty = MemoryStorage::create();
  EXPECT_EQ(pass({own, empty}, 0), (std::vector<std::size_t>{0, 1}));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(empty->peek(chain_link_key(i)), chain[i]);

  // A peer ahead (0..6) is caught up from, and a later lagging peer receives 5 and 6.
  auto ahead = bucket_with(chain, 7), own2 = bucket_with(chain, 5), behind = bucket_with(chain, 5);
  EXPECT_EQ(pass({ahead, own2, behind}, 1), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(own2->peek(chain_link_key(6)), chain[6]);
  EXPECT_EQ(behind->peek(chain_link_key(6)), chain[6]);
  // Catching up and copying out are routine and must not log a warning.
  EXPECT_EQ(logged("WARN"), 0u);
}

TEST_F(ChainLogTest, CheckpointPassForksAndDeferrals) {
  auto chain = make_chain(6), other = make_chain(6, "x");
  // Same seqs 0..3, the bytes of 3 differ: fork at 3, peer left out, nothing copied.
  {
    // The peer gets links 0 to 2 from the same history, so seq 3 is the one place where they
    // differ.
    auto own = bucket_with(chain, 4), peer = bucket_with(chain, 3);
    peer->set(chain_link_key(3), other[3]);
    EXPECT_EQ(pass({own, peer}, 0), (std::vector<std::size_t>{0}));
    EXPECT_EQ(logged("two buckets hold different links"), 1u);
    EXPECT_EQ(logged("\"seq\":3"), 1u);
  }
  // The lowest common seq differs: the fork is reported there.
  {
    // The scene before also logged a fork, so its lines must go before the seq is counted.
    lines.clear();
    auto own = bucket_with(chain, 4), peer = bucket_with(other, 4);
    // Restores agreement at the highest common seq, so that the difference can show at seq 0.
    peer->set(chain_link_key(3), chain[3]);
    EXPECT_EQ(pass({own, peer}, 0), (std::vector<std::size_t>{0}));
    EXPECT_EQ(logged("\"seq\":0"), 1u);
  }
  // Equal at the lowest and highest common seq, different between: in step.
  {
    auto own = bucket_with(chain, 4), peer = bucket_with(chain, 4);
    peer->set(chain_link_key(2), other[2]);
    EXPECT_EQ(pass({own, peer}, 0), (std::vector<std::size_t>{0, 1}));
  }
  // A failing peer listing defers, while a healthy peer is still caught up.
  {
    auto own = bucket_with(chain, 2), broken = bucket_with(chain, 2), healthy = bucket_with(chain, 4);
    broken->fail_nth({.ops = {storage::StorageOp::ListAll}}, 1, test_support::injected_fault());
    // The empty result reports the deferral; own must nevertheless have taken links 2 and 3 from
    // the healthy peer.
    EXPECT_TRUE(pass({own, broken, healthy}, 0).empty());
    EXPECT_EQ(own->peek(chain_link_key(3)), chain[3]);
  }
  // A failing copy-out write: logged once, copying to that peer stops, the peer still counts.
  {
    lines.clear();
    auto own = bucket_with(chain, 4), peer = MemoryStorage::create();
    // The second write fails: link 0 is stored, link 1 is lost to the fault, and link 2 must not
    // be tried, as it would leave a gap.
    peer->fail_nth({.ops = {storage::StorageOp::PutIfNoneMatch}}, 2, test_support::injected_fault());
    EXPECT_EQ(pass({own, peer}, 0), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(logged("copying a chain link to a peer failed"), 1u);
    EXPECT_TRUE(peer->peek(chain_link_key(0)));
    EXPECT_FALSE(peer->peek(chain_link_key(1)));
    EXPECT_FALSE(peer->peek(chain_link_key(2)));
  }
  // A link listed under a short key cannot be read under its canonical key: catch-up defers.
  {
    auto own = bucket_with(chain, 5), peer = bucket_with(chain, 5);
    // The listing makes the peer look one link ahead, at seq 5, but reading it under the 16-digit
    // key finds nothing.
    peer->set("_transparency/chain/5.json", chain[5]);
    EXPECT_TRUE(pass({own, peer}, 0).empty());
  }
}

TEST_F(ChainLogTest, CatchUpRefusesLinksThatDoNotChainOn) {
  auto chain = make_chain(4), other = make_chain(4, "x");
  struct Case {
    std::string name;
    std::string link3;
  };
  // Each link breaks one rule. The second has the right prev-sha256 but says seq 4 under key 3;
  // the third has the right seq but hashes a link from the other history.
  const Case cases[] = {
      {"not a link", "garbage"},
      {"body seq differs from key seq",
       *serialize_chain_link(ChainLink{.seq = 4, .prev_sha256 = link_digest(chain[2])})},
      {"prev-sha256 of another history", other[3]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    auto own = bucket_with(chain, 3), peer = bucket_with(chain, 3);
    peer->set(chain_link_key(3), c.link3);
    // A refused link defers the pass, stays out of own's bucket and is logged once.
    EXPECT_TRUE(pass({own, peer}, 0).empty());
    EXPECT_FALSE(own->peek(chain_link_key(3)));
    EXPECT_EQ(logged("catch-up did not complete"), 1u);
  }
  // A genesis link from a peer must have an empty prev-sha256.
  auto own = MemoryStorage::create(), peer = MemoryStorage::create();
  // Own is empty, so this link has no predecessor to be checked against; the non-empty digest
  // alone must be reason to refuse it.
  peer->set(chain_link_key(0), *serialize_chain_link(ChainLink{.seq = 0, .prev_sha256 = "x"}));
  EXPECT_TRUE(pass({own, peer}, 0).empty());
  EXPECT_FALSE(own->peek(chain_link_key(0)));
}

// Every fault on every call of the pass ends in one of the allowed outcomes, and
// never leaves a link in storage that differs from the history.
TEST_F(ChainLogTest, CheckpointPassUnderInjectedFaults) {
  auto chain = make_chain(5);
  test_support::for_each_fault([&](test_support::FaultKind kind, std::uint64_t n) {
    auto own = bucket_with(chain, 3), ahead = bucket_with(chain, 5), empty = MemoryStorage::create();
    // Faults go into own's bucket alone, the one that both takes links from `ahead` and supplies
    // `empty`.
    auto id = test_support::inject_fault(*own, kind, n);
    auto result = pass({own, ahead, empty}, 0);
    // No hit means the pass finished without meeting the fault, so the result must be the full one
    // with all three buckets in step.
    bool hit = own->hits(id) > 0;
    if (!hit) {
      EXPECT_EQ(result, (std::vector<std::size_t>{0, 1, 2}));
    }
    for (const auto& mem : {own, ahead, empty})
      for (const auto& key : mem->keys())
        if (auto seq = parse_chain_key_seq(key)) {
          // A bucket may be left with too few links, but each one present must match the history
          // byte for byte.
          EXPECT_EQ(mem->peek(key), chain[*seq]);
        }
    // Either the pass was deferred or own, index 0, is counted; a result with peers but without
    // own is not allowed.
    EXPECT_TRUE(result.empty() || result.front() == 0);
    return hit;
  });
}

}  // namespace
}  // namespace marlith::provenance
