#include "audit/checkpoint_step.hpp"

#include <gtest/gtest.h>

#include "app/metrics.hpp"
#include "audit/carried.hpp"
#include "model/chain_link.hpp"
#include "model/layout.hpp"
#include "platform/time.hpp"
#include "provenance/audit_chain.hpp"
#include "server/wiring.hpp"
#include "storage/bucket_health.hpp"
#include "support/run.hpp"
#include "worker/worker_fixture.hpp"

namespace marlith::audit {
namespace {

using marlith::testing::run_to_end;

// How the other bucket meets the checkpoint pass's reads.
enum class Peer { Answers, AnswersLate, Refuses, TimesOut };

void arm(storage::MemoryStorage& peer, Peer how) {
  const storage::CallMatch chain{.key = std::string(kChainPrefix)};
  switch (how) {
    case Peer::Answers: return;
    case Peer::AnswersLate: (void)peer.delay(chain, std::chrono::milliseconds(20)); return;
    case Peer::Refuses: (void)peer.inject({.match = chain, .count = 0, .action = storage::fault::BucketGone{}}); return;
    case Peer::TimesOut:
      (void)peer.inject({.match = chain,
                         .count = 0,
                         .action = storage::fault::Fail{Error("deadline has elapsed", ErrorKind::TimedOut)}});
      return;
  }
}

// Every bucket of the set takes part in a checkpoint, whatever the health table says
// of it: a peer that answers gets the link, one whose chain cannot be read defers it
// (counted, the entries carried) rather than letting the leader write on alone.
TEST(AuditCheckpoint, EveryBucketTakesPartAndAnUnreadablePeerDefers) {
  struct Case {
    const char* name;
    Peer peer;
    bool peer_marked_down;
    std::size_t leader;
    bool linked;
  };
  const std::vector<Case> cases = {
      {"peer answers", Peer::Answers, false, 0, true},
      {"peer the health table calls down answers", Peer::Answers, true, 0, true},
      {"peer answers late", Peer::AnswersLate, true, 0, true},
      {"peer refuses", Peer::Refuses, true, 0, false},
      {"peer times out", Peer::TimesOut, true, 0, false},
      {"peer refuses, healthy by the table", Peer::Refuses, false, 0, false},
      {"leader on the second bucket, peer answers", Peer::Answers, true, 1, true},
      {"leader on the second bucket, peer times out", Peer::TimesOut, true, 1, false},
  };
  const CheckpointEntries entries = {{"alpha", {{"alpha-1.0.tar.gz", std::string(64, 'a')}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    worker::testing::WorkerFixture f(2);
    platform::ManualClock clock;
    auto health = std::make_shared<storage::BucketHealth>(2, std::chrono::seconds(30), 1, clock);
    const std::size_t peer = 1 - c.leader;
    if (c.peer_marked_down) (void)health->record_bucket_outcome(peer, storage::StorageErrorClass::Timeout);
    f.state->bucket_health = health;
    auto selection = c.leader == 0 ? f.state->buckets->write_selection() : f.state->buckets->select_write_bucket(1);
    arm(*f.stores[peer], c.peer);
    auto chain = provenance::make_audit_chain();

    run_to_end(audit_checkpoint_step(*audit_services(*f.state, f.parts()), *chain, *selection, entries, nullptr));
    const std::string key = chain_link_key(0);
    auto mine = f.stores[c.leader]->peek(key);
    EXPECT_EQ(mine.has_value(), c.linked);
    EXPECT_EQ(f.stores[peer]->peek(key), mine);
    EXPECT_EQ(f.state->metrics->chain_checkpoint_deferrals_total.load(), c.linked ? 0u : 1u);
    if (c.linked) continue;

    // The peer back: the carried entries go into the link both buckets receive.
    f.stores[peer]->clear_faults();
    run_to_end(audit_checkpoint_step(*audit_services(*f.state, f.parts()), *chain, *selection, {}, nullptr));
    mine = f.stores[c.leader]->peek(key);
    ASSERT_TRUE(mine.has_value());
    EXPECT_NE(mine->find("alpha-1.0.tar.gz"), std::string::npos);
    EXPECT_EQ(f.stores[peer]->peek(key), mine);
    EXPECT_EQ(f.state->metrics->chain_checkpoint_deferrals_total.load(), 1u);
  }
}

// A link is dated by the clock of the services the audit runs with, and the next link
// chains on the bytes the first one stored.
TEST(AuditCheckpoint, LinksAreDatedByTheServicesClock) {
  worker::testing::WorkerFixture f(1);
  platform::ManualClock clock(std::chrono::system_clock::from_time_t(1740830407) + std::chrono::milliseconds(250));
  auto services = *audit_services(*f.state, f.parts());
  services.worker.clock = &clock;
  auto chain = provenance::make_audit_chain();
  const auto selection = f.state->buckets->write_selection();
  const CheckpointEntries entries = {{"alpha", {{"alpha-1.0.tar.gz", std::string(64, 'a')}}}};

  run_to_end(audit_checkpoint_step(services, *chain, *selection, entries, nullptr));
  clock.advance(std::chrono::seconds(60));
  run_to_end(audit_checkpoint_step(services, *chain, *selection, entries, nullptr));

  const auto first = f.stores[0]->peek(chain_link_key(0));
  const auto second = f.stores[0]->peek(chain_link_key(1));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *serialize_chain_link({.seq = 0, .created = "2025-03-01T12:00:07.25Z", .packages = entries}));
  EXPECT_EQ(
      *second,
      *serialize_chain_link(
          {.seq = 1, .prev_sha256 = link_digest(*first), .created = "2025-03-01T12:01:07.25Z", .packages = entries}));
}

}  // namespace
}  // namespace marlith::audit
