/*
 * Exercises reading, conditional writing and updating of one project's stored status on an
 * in-memory bucket. Most tests walk a table of cases: a fresh MemoryStorage is seeded at
 * kStatusKey, the coroutine under test is run to its end, and its result is checked together with
 * what stored() parses back from the bucket. The update tests also inject lost races, rival
 * writes, pauses and failures into the storage, because the epoch must rise by one per update even
 * when writers collide.
 */
#include "records/status_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "storage/store_test_support.hpp"
#include "support/run.hpp"

namespace marlith {
namespace {

namespace asio = boost::asio;
using storage::MemoryStorage;
using storage::StorageOp;
using namespace test_support;
using testing::run_to_end;

const ValidatedProjectName kPkg = project("demo");
// Spelled out instead of derived from kPkg, so a change of the key layout fails here. Both must
// name the same project.
const std::string kStatusKey = "packages/demo/.project-status.json";
// The epoch that cannot be raised: adding one to it would wrap to 0.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One document has a reason and the other has none, so a reason carried over from the replaced
// document shows up in a comparison.
const ProjectStatusDoc kArchived{ProjectStatus::Archived, "moved to demo2"};
const ProjectStatusDoc kQuarantined{ProjectStatus::Quarantined, std::nullopt};

// Seeds the bucket directly, without a condition, so a second call replaces the first document and
// changes its tag.
void store(MemoryStorage& mem, const ProjectStatusDoc& doc, std::uint64_t epoch,
           std::optional<StatusOrigin> origin = std::nullopt) {
  mem.set(kStatusKey, encode_stored_project_status(doc, epoch, origin));
}

// Returns none both for an absent key and for a body that does not parse, but the second also
// fails the test, so the two cannot be confused.
std::optional<StoredProjectStatus> stored(const MemoryStorage& mem) {
  auto body = mem.peek(kStatusKey);
  if (!body) return std::nullopt;
  auto s = parse_stored_project_status(*body);
  EXPECT_TRUE(s) << "a stored status always parses";
  return s ? std::optional(*s) : std::nullopt;
}

// ---------------------------------------------------------------------------
// Readers

TEST(StatusStore, Readers) {
  struct Case {
    const char* name;
    // No body means the key is never set. When fails is true, the read field is not looked at.
    std::optional<std::string> body;
    std::optional<StoredProjectStatus> read;
    bool fails;
  };
  // A body without an epoch reads as epoch 0 with no origin, and its active status equals a
  // default-constructed document.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt, false},
      {"stored", encode_stored_project_status(kArchived, 3, StatusOrigin::Mirror),
       StoredProjectStatus{kArchived, 3, StatusOrigin::Mirror}, false},
      {"without epoch", R"({"status":"active"})", StoredProjectStatus{{}, 0, std::nullopt}, false},
      {"not JSON", "{status", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = MemoryStorage::create();
    if (c.body) mem->set(kStatusKey, *c.body);
    auto plain = run_to_end(read_project_status(*mem, kPkg));
    auto versioned = run_to_end(read_project_status_versioned(*mem, kPkg));
    if (c.fails) {
      ASSERT_FALSE(plain);
      ASSERT_FALSE(versioned);
      EXPECT_EQ(plain.error(), versioned.error());
      // The expected error is built from the parser's own, so this checks the added context and
      // not the parser's wording.
      EXPECT_EQ(plain.error(), parse_stored_project_status(*c.body).error().context(
                                   fmt::format("project status {} does not read", kStatusKey)))
          << "the reader's error, under the key it came from";
      continue;
    }
    // This tests only that both calls succeeded: an absent document is a success holding an empty
    // optional.
    ASSERT_TRUE(plain && versioned);
    EXPECT_EQ(*plain, c.read);
    if (c.read) EXPECT_EQ(*versioned, (VersionedStatus{*mem->etag_of(kStatusKey), *c.read}));
    else EXPECT_FALSE(*versioned);
  }
}

// ---------------------------------------------------------------------------
// The conditional write

TEST(StatusStore, WriteIfMatch) {
  // None passes no tag, which asks for a create-only write. Stale is the tag of an earlier
  // version, or a made-up one where nothing is stored.
  enum class Tag { None, Current, Stale };
  struct Case {
    const char* name;
    bool exists;
    Tag tag;
    bool written;
  };
  const Case cases[] = {
      {"create-only over nothing", false, Tag::None, true},
      {"create-only over a document", true, Tag::None, false},
      {"current tag", true, Tag::Current, true},
      {"stale tag", true, Tag::Stale, false},
      {"tag of a vanished document", false, Tag::Stale, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = MemoryStorage::create();
    std::string stale_tag = "no-such-tag";
    if (c.exists) {
      // The two seeds differ in their epoch, so their bodies differ too and the tag taken between
      // them cannot match the second one.
      store(*mem, kQuarantined, 1);
      stale_tag = *mem->etag_of(kStatusKey);
      store(*mem, kQuarantined, 2);
    }
    // Empty when nothing is stored, so the last comparison also proves that a refused write
    // created no document.
    const auto before = mem->peek(kStatusKey);
    std::optional<std::string> tag;
    if (c.tag == Tag::Current) tag = mem->etag_of(kStatusKey);
    if (c.tag == Tag::Stale) tag = stale_tag;
    // Only a view into tag, which therefore has to live until the write has finished.
    std::optional<std::string_view> expected;
    if (tag) expected = *tag;

    auto r = run_to_end(write_project_status_if_match(*mem, kPkg, expected, kArchived, 5, StatusOrigin::Private));
    // Losing the condition is not an error: the call succeeds and returns false.
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.written);
    if (c.written) EXPECT_EQ(stored(*mem), (StoredProjectStatus{kArchived, 5, StatusOrigin::Private}));
    else EXPECT_EQ(mem->peek(kStatusKey), before);
  }
}

// ---------------------------------------------------------------------------
// The update loop

TEST(StatusStore, UpdateRaisesTheEpoch) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> stored_epoch;
    std::uint64_t written;
  };
  // An absent document counts as epoch 0, so the first update writes 1, just as over a stored 0.
  // At the maximum the epoch stays put instead of wrapping.
  const Case cases[] = {
      {"first update", std::nullopt, 1},
      {"stored without epoch", 0, 1},
      {"over 7", 7, 8},
      {"held at the maximum", kMax, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = MemoryStorage::create();
    if (c.stored_epoch) store(*mem, kArchived, *c.stored_epoch, StatusOrigin::Mirror);

    auto r = run_to_end(update_project_status(*mem, kPkg, kQuarantined, std::nullopt));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.written);
    // Only the epoch comes from the stored copy: the old reason and origin are gone.
    EXPECT_EQ(stored(*mem), (StoredProjectStatus{kQuarantined, c.written, std::nullopt}));
    // Exactly one conditional write of the right kind: create-only where nothing was read, matched
    // against the tag where a document was.
    EXPECT_EQ(mem->call_count({StorageOp::PutIfNoneMatch}), c.stored_epoch ? 0u : 1u);
    EXPECT_EQ(mem->call_count({StorageOp::PutIfMatch}), c.stored_epoch ? 1u : 0u);
  }
}

// The next epoch depends on the stored one, so a document that does not parse must stop the update
// before it writes.
TEST(StatusStore, UnreadableDocumentIsNeverOverwritten) {
  auto mem = MemoryStorage::create();
  mem->set(kStatusKey, "not json");
  auto r = run_to_end(update_project_status(*mem, kPkg, kArchived, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), parse_stored_project_status("not json")
                           .error()
                           .context(fmt::format("project status {} does not read", kStatusKey)));
  EXPECT_EQ(mem->peek(kStatusKey), "not json");
  // The unchanged body alone would not reveal a write that was tried and refused.
  EXPECT_EQ(mem->call_count(storage::OpSet::writes()), 0u);
}

// The first `lost` conditional writes lose: either the store just says so, or another
// node's update lands between our read and our write.
TEST(StatusStore, LostRacesAndTheirBound) {
  enum class How { StoreSaysLost, RivalUpdates };
  struct Case {
    How how;
    std::uint64_t lost;
    std::optional<std::uint64_t> written;  // none: gives up
  };
  // A store that merely reports a loss leaves epoch 7 in place, so the update still writes 8. Each
  // rival raises it by one: after seven of them it is 14, and ours becomes 15. Eight losses use up
  // all attempts.
  const Case cases[] = {
      {How::StoreSaysLost, 0, 8},
      {How::StoreSaysLost, 1, 8},
      {How::StoreSaysLost, 7, 8},
      {How::StoreSaysLost, 8, std::nullopt},
      {How::RivalUpdates, 1, 9},
      {How::RivalUpdates, 7, 15},
      {How::RivalUpdates, 8, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.how == How::RivalUpdates ? "rival" : "store") << ", lost " << c.lost);
    auto mem = MemoryStorage::create();
    store(*mem, kArchived, 7);
    // A count of 0 would make the fault endless, so the case without losses injects nothing.
    if (c.lost > 0 && c.how == How::StoreSaysLost)
      mem->inject({.match = {.ops = storage::OpSet::conditional_writes()},
                   .count = c.lost,
                   .action = storage::fault::LoseRace{}});
    if (c.lost > 0 && c.how == How::RivalUpdates)
      mem->inject({.match = {.ops = {StorageOp::PutIfMatch}},
                   .count = c.lost,
                   .action = storage::fault::Before{[](MemoryStorage& s) {
                     // Runs just before our write and replaces the document, so the tag we have
                     // read no longer matches.
                     auto now = parse_stored_project_status(*s.peek(kStatusKey)).value();
                     s.set(kStatusKey, encode_stored_project_status(kArchived, now.epoch + 1, StatusOrigin::Mirror));
                   }}});
    const auto seed = stored(*mem);

    auto r = run_to_end(update_project_status(*mem, kPkg, kQuarantined, StatusOrigin::Private));
    if (c.written) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.written);
      EXPECT_EQ(stored(*mem), (StoredProjectStatus{kQuarantined, *c.written, StatusOrigin::Private}));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "could not update project status for 'demo' after 8 attempts");
    EXPECT_TRUE(is_status_race_lost(r.error())) << "a conflict to try again, not a failure of the store";
    // One read per write: an attempt that reused the old tag would lose again.
    EXPECT_EQ(mem->call_count({StorageOp::GetWithEtag}), 8u);
    EXPECT_EQ(mem->call_count({StorageOp::PutIfMatch}), 8u);
    if (c.how == How::StoreSaysLost) {
      EXPECT_EQ(stored(*mem), seed);
    } else {
      // The seed's 7 plus one for each of the eight rival writes.
      EXPECT_EQ(stored(*mem)->epoch, 15u) << "the rival's eight updates stand";
    }
  }
}

// Writers that all read the same version before any of them writes: none of their updates
// is lost, and each gets its own epoch.
TEST(StatusStore, ConcurrentWritersEachGetTheirEpoch) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> stored_epoch;
    // The kind of write each writer reaches first: create-only without a document, matched against
    // a tag with one.
    StorageOp held;
  };
  const Case cases[] = {
      {"racing first writers", std::nullopt, StorageOp::PutIfNoneMatch},
      {"racing over epoch 4", 4, StorageOp::PutIfMatch},
  };
  // Must stay within the eight attempts of an update. A writer loses only when another one has
  // written, so with six writers the unluckiest loses five times and succeeds on its sixth try.
  constexpr std::uint64_t kWriters = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = MemoryStorage::create();
    if (c.stored_epoch) store(*mem, kArchived, *c.stored_epoch);
    auto gate = std::make_shared<storage::Gate>();
    mem->inject({.match = {.ops = {c.held}}, .count = kWriters, .action = storage::fault::Pause{gate}});

    asio::io_context ctx;
    std::vector<ProjectStatusDoc> docs;
    for (std::uint64_t i = 0; i < kWriters; ++i) docs.push_back({ProjectStatus::Deprecated, std::to_string(i)});
    // Sized before the tasks start, since each task fills its own element and a growing vector
    // would move them.
    std::vector<std::optional<Result<std::uint64_t>>> results(kWriters);
    for (std::uint64_t i = 0; i < kWriters; ++i)
      spawn_into(ctx, update_project_status(*mem, kPkg, docs[i], std::nullopt), results[i]);
    poll_ready(ctx);
    // All six are held at their write, so all have read the same version. Without this check the
    // test could pass with no race at all.
    ASSERT_EQ(gate->waiting(), kWriters);
    gate->open();
    ctx.run();

    const std::uint64_t base = c.stored_epoch.value_or(0);
    std::vector<std::uint64_t> epochs;
    std::size_t last = 0;
    for (std::size_t i = 0; i < kWriters; ++i) {
      ASSERT_TRUE(results[i]);
      ASSERT_TRUE(*results[i]) << results[i]->error().to_string();
      epochs.push_back(**results[i]);
      // The highest epoch belongs to the last write, so this writer's document must be the one
      // left in the bucket.
      if (**results[i] == base + kWriters) last = i;
    }
    // Which writer wins a round is not fixed, so the epochs are compared as a sorted run without
    // gaps or duplicates: 1 to 6 from nothing, 5 to 10 over epoch 4.
    std::sort(epochs.begin(), epochs.end());
    for (std::uint64_t i = 0; i < kWriters; ++i) EXPECT_EQ(epochs[i], base + 1 + i);
    EXPECT_EQ(stored(*mem), (StoredProjectStatus{docs[last], base + kWriters, std::nullopt}));
  }
}

// Fails the update at its n-th storage call. The callback returns whether the fault was reached;
// when it was not, the update has to succeed.
TEST(StatusStore, UpdateUnderFaults) {
  for_each_fault([&](FaultKind kind, std::uint64_t n) {
    auto mem = MemoryStorage::create();
    store(*mem, kArchived, 3, StatusOrigin::Mirror);
    const auto seed = stored(*mem);
    auto id = inject_fault(*mem, kind, n);
    auto r = run_to_end(update_project_status(*mem, kPkg, kQuarantined, StatusOrigin::Private));
    // Read before the faults are cleared, as the count belongs to the injected fault.
    const bool injected = mem->hits(id) > 0;
    mem->clear_faults();

    // Epoch 4 is the seed's 3 plus one. A 5 would mean that a retry applied the same update twice.
    const StoredProjectStatus ours{kQuarantined, 4, StatusOrigin::Private};
    if (r) {
      EXPECT_EQ(*r, 4u);
      EXPECT_EQ(stored(*mem), ours);
    } else {
      EXPECT_TRUE(is_injected(r.error())) << r.error().to_string();
      const auto now = stored(*mem);
      EXPECT_TRUE(now == seed || now == ours) << "the old document, or ours whose answer was lost";
    }
    if (!injected) {
      EXPECT_TRUE(r);
    }
    return injected;
  });
}

}  // namespace
}  // namespace marlith
