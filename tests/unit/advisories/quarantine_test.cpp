// The quarantined set on the in-memory backend: publishing, lost races, unreadable
// documents, the sweep's merge, the poll, re-seeds, and record swaps racing changes.
#include "advisories/quarantine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "advisories/advisory_lookups.hpp"
#include "advisories/probe.hpp"
#include "model/layout.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::advisories {
namespace {

using storage::CallMatch;
using storage::MemoryStorage;
using storage::StorageOp;

using testing::run_to_end;

const std::string kKey(kQuarantinedKey);

// Runs the publishing coroutine to its end, so the bucket, the peers and the state can be checked
// as soon as it returns.
Result<void> publish(std::shared_ptr<MemoryStorage> mem, AdvisoryStateLock& state, std::string name, bool blocked,
                     Peers peers = {}) {
  return run_to_end(publish_quarantine_change(mem, std::move(peers), state, std::move(name), blocked));
}

TEST(QuarantineSet, PublishWritesEpochsAndPeers) {
  auto mem = MemoryStorage::create();
  auto peer = MemoryStorage::create();
  AdvisoryStateLock state;
  Peers peers{{peer, "peer"}};
  // Nothing is stored yet, so the first change creates the document with epoch 1. Each later
  // change that alters the set raises the epoch by one.
  ASSERT_TRUE(publish(mem, state, "zeta", true, peers));
  EXPECT_EQ(*mem->peek(kKey), R"({"quarantined":["zeta"],"marlith-epoch":1})");
  EXPECT_EQ(*peer->peek(kKey), *mem->peek(kKey));
  ASSERT_TRUE(publish(mem, state, "alpha", true, peers));
  // Names are written in sorted order and not in the order they were frozen, so equal sets give
  // equal text.
  EXPECT_EQ(*mem->peek(kKey), R"({"quarantined":["alpha","zeta"],"marlith-epoch":2})");
  auto record = state.read();
  EXPECT_EQ(record->epoch, 2u);
  // A publish leaves the tag empty and clears the local-change mark: the change is stored now, and
  // the epoch tells later copies apart.
  EXPECT_FALSE(record->etag);
  EXPECT_FALSE(record->local_change);
  // Nothing to change: nothing written.
  mem->clear_calls();
  ASSERT_TRUE(publish(mem, state, "alpha", true));
  EXPECT_EQ(mem->call_count({StorageOp::PutIfMatch, StorageOp::PutIfNoneMatch}), 0u);
  // The largest epoch saturates.
  mem->set(kKey, R"({"quarantined":[],"marlith-epoch":18446744073709551615})");
  // Adding one to the largest 64-bit value would wrap to 0 and make the newest set look like the
  // oldest. The result also shows that the stored document is the base of a change: "alpha" and
  // "zeta" are still known in memory but are not written back.
  ASSERT_TRUE(publish(mem, state, "beta", true));
  EXPECT_EQ(*mem->peek(kKey), R"({"quarantined":["beta"],"marlith-epoch":18446744073709551615})");
}

TEST(QuarantineSet, ConcurrentFreezesBothLand) {
  auto mem = MemoryStorage::create();
  AdvisoryStateLock a, b;
  auto gate = std::make_shared<storage::Gate>();
  // Holds the first writer after it has found no document but before it creates one, which is the
  // window where a second writer could be lost.
  mem->pause_at(CallMatch{.ops = {StorageOp::PutIfNoneMatch}}, gate, 1);
  asio::io_context io;
  // The optionals show whether each publish finished at all, apart from whether it succeeded.
  std::optional<Result<void>> ra, rb;
  asio::co_spawn(io, publish_quarantine_change(mem, {}, a, "one", true),
                 [&](std::exception_ptr, Result<void> r) { ra = r; });
  // The coroutine reaches its captures through this lambda object, so the lambda has to stay alive
  // until io.run() has returned.
  auto second = [&]() -> asio::awaitable<void> {
    // Runs once the first writer is held at its create-only put.
    auto ex = co_await asio::this_coro::executor;
    while (gate->waiting() == 0) co_await asio::post(ex, asio::use_awaitable);
    rb = co_await publish_quarantine_change(mem, {}, b, "two", true);
    // The gate opens only once the second document is stored. The first writer's create-only put
    // then fails, and it has to read again and add its name to what it finds.
    gate->open();
  };
  asio::co_spawn(io, second(), asio::detached);
  io.run();
  ASSERT_TRUE(ra && *ra && rb && *rb);
  // The second writer created epoch 1 with "two", and the retry of the first made it epoch 2 with
  // both names.
  EXPECT_EQ(*mem->peek(kKey), R"({"quarantined":["one","two"],"marlith-epoch":2})");
  // The first node never asked for "two"; it took the name over from the document it read on its
  // retry.
  EXPECT_TRUE(is_quarantined(*a.read(), "two"));
}

TEST(QuarantineSet, Failures) {
  {
    auto mem = MemoryStorage::create();
    AdvisoryStateLock state;
    // Each conditional write from the first one on reports a lost race, with no limit on how
    // often, so the publish runs out of attempts.
    mem->inject(storage::FaultRule{.match = CallMatch{.ops = storage::OpSet::conditional_writes()},
                                   .from_call = 1,
                                   .count = 0,
                                   .action = storage::fault::LoseRace{}});
    auto r = publish(mem, state, "x", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "could not publish the quarantined set after 8 attempts");
    // Each attempt reads the document again, since a retry with the old tag would lose once more.
    EXPECT_EQ(mem->call_count({StorageOp::GetWithEtag}), 8u);
    EXPECT_TRUE(is_quarantined(*state.read(), "x"));  // armed on this node all the same
    // The mark stays set because the change exists only on this node and is not yet in the bucket.
    EXPECT_TRUE(state.read()->local_change);
  }
  {
    auto mem = MemoryStorage::create();
    mem->set(kKey, "{not json");
    AdvisoryStateLock state;
    // An unreadable document is reported as an error and not taken for an empty set, which would
    // silently release the names it held.
    auto r = publish(mem, state, "x", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "parsing quarantined set");
    // The sweep's repair replaces it, even with an empty set.
    ASSERT_TRUE(run_to_end(repair_quarantined_set(mem, {}, state, SweepRepair{})));
    // The unreadable text offers no epoch to continue from, so the count starts again at 1.
    EXPECT_EQ(*mem->peek(kKey), R"({"quarantined":[],"marlith-epoch":1})");
  }
}

TEST(QuarantineSet, RepairMergesWhatLandedDuringTheSweep) {
  auto mem = MemoryStorage::create();
  mem->set(kKey, R"({"quarantined":["b","c"],"marlith-epoch":6})");
  AdvisoryStateLock state;
  // The sweep found a and d, and started from a and b at epoch 5. The stored set has since gained
  // c and lost a, so both changes are applied to the findings: a and d, plus c, minus a. The name
  // b stays out because the sweep no longer found it, and the stored epoch 6 becomes 7.
  ASSERT_TRUE(run_to_end(repair_quarantined_set(mem, {}, state, SweepRepair{{"a", "d"}, {"a", "b"}, 5})));
  EXPECT_EQ(*mem->peek(kKey), R"({"quarantined":["c","d"],"marlith-epoch":7})");
}

TEST(QuarantineSet, PollAdoptsNewerAndKeepsNewer) {
  auto mem = MemoryStorage::create();
  AdvisoryStateLock state;
  run_to_end(quarantine_poll(mem, state));  // nothing stored, nothing known: silent
  EXPECT_EQ(state.read()->epoch, 0u);
  mem->set(kKey, R"({"quarantined":["p"],"marlith-epoch":3})");
  run_to_end(quarantine_poll(mem, state));
  EXPECT_TRUE(is_quarantined(*state.read(), "p"));
  // The tag is kept together with the set it belongs to, which lets the next poll skip the body.
  EXPECT_EQ(state.read()->etag, mem->etag_of(kKey));
  mem->clear_calls();
  run_to_end(quarantine_poll(mem, state));
  EXPECT_EQ(mem->call_count({StorageOp::Get}), 0u) << "an unchanged tag reads no body";
  mem->set(kKey, R"({"quarantined":[],"marlith-epoch":2})");
  run_to_end(quarantine_poll(mem, state));
  EXPECT_TRUE(is_quarantined(*state.read(), "p")) << "an older copy never wins";
  // The tag of the older copy is recorded even though its content is refused, so the same copy
  // need not be read again on each poll.
  EXPECT_EQ(state.read()->etag, mem->etag_of(kKey));
  mem->set(kKey, "garbage");
  // A document that does not parse leaves the set in memory as it was, so damage in the bucket
  // releases nothing.
  run_to_end(quarantine_poll(mem, state));
  EXPECT_TRUE(is_quarantined(*state.read(), "p"));
  mem->erase(kKey);
  run_to_end(quarantine_poll(mem, state));
  // A missing document after one was known is a reason to warn, not to empty the set. The flag
  // remembers that the warning was given, and a second poll still keeps the names.
  EXPECT_TRUE(state.absent_warned.load());
  run_to_end(quarantine_poll(mem, state));
  EXPECT_TRUE(is_quarantined(*state.read(), "p"));
}

TEST(QuarantineSet, ReseedOnlyOverOlderOrUnreadable) {
  auto mem = MemoryStorage::create();
  const std::string doc = R"({"quarantined":["n"],"marlith-epoch":4})";
  // The result tells whether the document was written. With nothing stored, it is created.
  EXPECT_TRUE(*run_to_end(reseed_quarantined_onto(mem, doc, 4)));
  mem->set(kKey, R"({"quarantined":["other"],"marlith-epoch":4})");
  // At an equal epoch neither copy is known to be newer, so the one already in the bucket is kept
  // even though its names differ.
  EXPECT_FALSE(*run_to_end(reseed_quarantined_onto(mem, doc, 4))) << "an equal epoch stays";
  mem->set(kKey, R"({"quarantined":[],"marlith-epoch":3})");
  EXPECT_TRUE(*run_to_end(reseed_quarantined_onto(mem, doc, 4)));
  mem->set(kKey, "bad");
  // Unreadable text has no epoch to compare and protects nothing, so it is replaced.
  EXPECT_TRUE(*run_to_end(reseed_quarantined_onto(mem, doc, 4)));
  EXPECT_EQ(*mem->peek(kKey), doc);
}

TEST(AdvisoryStateSwaps, WritersOfDifferentFieldsNeverUndoEachOther) {
  // A snapshot swap racing a quarantine change keeps the change.
  auto mem = MemoryStorage::create();
  AdvisoryStateLock state;
  auto gate = std::make_shared<storage::Gate>();
  // Stops the publish at its write, so the snapshot is swapped in while the quarantine change is
  // still under way.
  mem->pause_at(CallMatch{.ops = {StorageOp::PutIfNoneMatch}}, gate, 1);
  asio::io_context io;
  asio::co_spawn(io, publish_quarantine_change(mem, {}, state, "held", true), asio::detached);
  auto swap = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    while (gate->waiting() == 0) co_await asio::post(ex, asio::use_awaitable);
    auto snapshot = std::make_shared<AdvisorySnapshot>();
    snapshot->feed_sha256 = "new";
    // The change is made on the current record and touches only these three fields. Storing a
    // record that was copied earlier would bring back its old quarantine fields.
    state.replace([&](AdvisoryState& s) {
      s.snapshot = snapshot;
      s.feed_sha256 = "new";
      s.overlay = std::make_shared<const BlockMap>();
      return true;
    });
    gate->open();
  };
  asio::co_spawn(io, swap(), asio::detached);
  io.run();
  auto record = state.read();
  EXPECT_EQ(record->feed_sha256, "new");
  // The publish finishes after the swap and also has to build on the current record; here its own
  // fields and the new snapshot both have to be present.
  EXPECT_TRUE(is_quarantined(*record, "held"));
  EXPECT_EQ(record->epoch, 1u);

  // A probe addition computed against the previous snapshot is dropped.
  std::vector<std::pair<std::string, BlockEntry>> additions{{"late", BlockEntry{"MAL-9", ScopeAll{}}}};
  // The digest names the snapshot the additions were computed against. The state now holds "new",
  // so additions made for "old" are dropped, as they may repeat or contradict what the new
  // snapshot says.
  apply_probe_overlay(state, std::string("old"), additions, {});
  EXPECT_TRUE(state.read()->overlay->empty());
  apply_probe_overlay(state, std::string("new"), additions, {});
  EXPECT_EQ(malware_advisories_for(*state.read(), "late", "1.0"), std::vector<std::string>{"MAL-9"});
  // Re-published with another scope: only the new entry stays; withdrawn: gone.
  std::vector<std::pair<std::string, BlockEntry>> again{{"late", BlockEntry{"MAL-9", ScopeVersions{{"2.0"}}}}};
  // An addition with a known id takes the place of the earlier entry. If both stayed, the old
  // unscoped one would keep blocking 1.0.
  apply_probe_overlay(state, std::string("new"), again, {});
  EXPECT_TRUE(malware_advisories_for(*state.read(), "late", "1.0").empty());
  apply_probe_overlay(state, std::string("new"), {}, {"MAL-9"});
  // Withdrawing the last entry also removes the project's key, so no empty list remains in the
  // overlay.
  EXPECT_TRUE(state.read()->overlay->empty());
}

TEST(MalwareProbe, ChangeListAndBase) {
  using platform::parse_rfc3339;
  auto mark = *parse_rfc3339("2024-01-01T00:00:00Z");
  const auto cutoff = *parse_rfc3339("2024-06-01T00:00:00Z");
  // The list runs from newest to oldest, so reading can stop at the first line that is not newer
  // than the mark. Other id prefixes, lines without a comma, unreadable times and an id with a
  // slash are passed over without ending the scan.
  const std::string text =
      "2024-03-01T00:00:00Z,MAL-3\r\n"
      "2099-01-01T00:00:00Z,MAL-FUTURE\n"
      "2024-02-01T00:00:00Z,PYSEC-1\n"
      "no comma\n"
      "bad time,MAL-X\n"
      "2024-01-15T00:00:00Z,MAL-a/b\n"
      "2024-01-01T00:00:00.000000001Z,MAL-2\n"
      "2024-01-01T00:00:00Z,MAL-1\n"
      "2023-12-01T00:00:00Z,MAL-0\n";
  auto ids = parse_modified_ids(text, mark, false, cutoff.instant);
  EXPECT_TRUE(ids.complete);
  std::vector<std::string> got;
  for (auto& [t, id] : ids.entries) got.push_back(id);
  // MAL-2 is one nanosecond newer than the mark and counts, while MAL-1 is equal to it and ends
  // the scan.
  EXPECT_EQ(got, (std::vector<std::string>{"MAL-3", "MAL-FUTURE", "MAL-2"}));
  ASSERT_TRUE(ids.newest);
  // MAL-FUTURE is returned as an entry but lies beyond the cut-off and does not move the newest
  // time. If it did, the next mark would be in 2099 and real changes would be taken for old ones.
  EXPECT_EQ(*platform::format_rfc3339(ids.newest->instant), "2024-03-01T00:00:00Z");
  // A head cut before the watermark is incomplete and drops its cut last line.
  auto head = parse_modified_ids("2024-03-01T00:00:00Z,MAL-3\n2024-02-01T00:00:00Z,MAL-", mark, false, cutoff.instant);
  EXPECT_FALSE(head.complete);
  EXPECT_EQ(head.entries.size(), 1u);
  // The third argument says that the text is the whole list. The last line is then complete even
  // without a line break and is kept.
  auto whole = parse_modified_ids("2024-03-01T00:00:00Z,MAL-3", mark, true, cutoff.instant);
  EXPECT_EQ(whole.entries.size(), 1u);

  // The base is the address without its final "/all.zip".
  EXPECT_EQ(probe_base_url("https://h/PyPI/all.zip"), std::optional<std::string>("https://h/PyPI"));
  EXPECT_EQ(probe_base_url("http://h/all.zip"), std::optional<std::string>("http://h"));
  // Refused are a scheme in capitals, a local path, another file name and an address without a
  // host.
  for (auto bad : {"HTTPS://h/PyPI/all.zip", "/tmp/all.zip", "https://h/PyPI/other.zip", "http://", ""})
    EXPECT_FALSE(probe_base_url(bad)) << bad;
}

}  // namespace
}  // namespace marlith::advisories
