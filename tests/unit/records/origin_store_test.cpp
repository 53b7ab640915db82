/*
 * Checks the per-package origin claim, a small JSON object at one key holding a state and a nonce.
 * Claims are settled by conditional writes: a create that needs the key to be absent, and a
 * compare-and-set against the tag last read. Other nodes are played by hooks that change the
 * bucket just before a chosen call, so those races have a fixed outcome. From claim_origin, a
 * returned tag means this call wrote the claim, and no tag means a stored claim was adopted. Later
 * tests cover the step from mirror to private and the checks made before a package is released.
 */
#include "records/origin_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <memory>
#include <vector>

#include "model/layout.hpp"
#include "storage/store_test_support.hpp"
#include "support/run.hpp"

namespace marlith {
namespace {

namespace asio = boost::asio;
using storage::MemoryStorage;
using storage::OpSet;
using storage::StorageOp;
using namespace test_support;
using testing::run_to_end;

const ValidatedProjectName kPkg = project("demo");
const std::string kClaimKey = "packages/demo/.origin";

// Goes straight to the stored body rather than through the readers under test. An unparsable claim
// gives nullopt like an absent one, but also records a test failure.
std::optional<OriginState> stored_state(const MemoryStorage& mem) {
  auto body = mem.peek(kClaimKey);
  if (!body) return std::nullopt;
  auto s = parse_origin_claim(*body);
  EXPECT_TRUE(s) << "a stored claim always parses";
  return s ? std::optional<OriginState>(*s) : std::nullopt;
}

// ---------------------------------------------------------------------------
// Readers

TEST(OriginStore, Readers) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<OriginState> state;  // when read without error
    // Differs from state for an unclaimed package, which has a claim object but no label.
    std::optional<std::string> label;
    std::string error;  // the readers' common refusal, when not empty
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt, std::nullopt, ""},
      {"unclaimed", encode_origin_claim(OriginState::Unclaimed), OriginState::Unclaimed, std::nullopt, ""},
      {"mirror", encode_origin_claim(OriginState::Mirror), OriginState::Mirror, "mirror", ""},
      {"private", encode_origin_claim(OriginState::Private), OriginState::Private, "private", ""},
      {"unknown state", R"({"origin":"public","nonce":"00112233445566778899aabbccddeeff"})", std::nullopt, std::nullopt,
       "invalid origin claim state 'public'"},
      {"short nonce", R"({"origin":"mirror","nonce":"abc"})", std::nullopt, std::nullopt,
       "origin claim nonce must be 128-bit hex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = MemoryStorage::create();
    if (c.stored) mem->set(kClaimKey, *c.stored);

    auto read = run_to_end(read_origin_claim(*mem, kPkg));
    auto loaded = run_to_end(load_origin_claim(*mem, kPkg));
    auto label = run_to_end(origin_state_label(*mem, kPkg));
    if (!c.error.empty()) {
      for (const Error* e : {&read.error(), &loaded.error(), &label.error()}) EXPECT_EQ(e->message(), c.error);
      continue;
    }
    ASSERT_TRUE(read && loaded && label);
    EXPECT_EQ(loaded.value(), c.state);
    EXPECT_EQ(label.value(), c.label);
    // The outer result tells whether the read worked, the inner optional whether a claim exists;
    // an absent claim is not an error.
    ASSERT_EQ(read->has_value(), c.state.has_value());
    if (c.state) {
      EXPECT_EQ(**read, (OriginClaim{*mem->etag_of(kClaimKey), *c.state}));
    }
  }
}

TEST(OriginStore, ReadersPassStorageErrorsThrough) {
  auto mem = MemoryStorage::create();
  mem->bucket_gone_from(1);
  EXPECT_TRUE(run_to_end(read_origin_claim(*mem, kPkg)).error().is(ErrorKind::BucketUnavailable));
  EXPECT_TRUE(run_to_end(load_origin_claim(*mem, kPkg)).error().is(ErrorKind::BucketUnavailable));
  EXPECT_TRUE(run_to_end(origin_state_label(*mem, kPkg)).error().is(ErrorKind::BucketUnavailable));
}

TEST(OriginStore, CheckedReadOnlyWithSeveralBuckets) {
  auto mem = MemoryStorage::create();
  mem->set(kClaimKey, encode_origin_claim(OriginState::Mirror));
  // A mirror claim is stored, yet with a bucket count of 1 the answer is empty. The result alone
  // does not tell this apart from an absent claim.
  auto one = run_to_end(read_origin_claim_checked(1, *mem, kPkg));
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->has_value());
  EXPECT_EQ(mem->call_count({StorageOp::GetWithEtag}), 0u) << "one bucket reads nothing";
  auto two = run_to_end(read_origin_claim_checked(2, *mem, kPkg));
  ASSERT_TRUE(two && two->has_value());
  EXPECT_EQ(**two, (OriginClaim{*mem->etag_of(kClaimKey), OriginState::Mirror}));
  mem->bucket_gone_from(1);
  auto failed = run_to_end(read_origin_claim_checked(2, *mem, kPkg));
  ASSERT_FALSE(failed);
  // The context added around the error must not hide its kind, which can still be tested for.
  EXPECT_TRUE(failed.error().is(ErrorKind::BucketUnavailable));
  EXPECT_NE(failed.error().to_string().find("reading the origin claim of 'demo'"), std::string::npos)
      << failed.error().to_string();
}

// ---------------------------------------------------------------------------
// Settling a claim

TEST(OriginStore, ClaimOutcomes) {
  struct Case {
    const char* name;
    std::optional<OriginState> stored;
    std::optional<OriginState> rival;  // written by another node just before our first conditional write
    std::string target;
    std::string settled;
    bool ours;  // this call wrote the claim
  };
  // In the last case the rival writes unclaimed over unclaimed. The state is the same but the body
  // and its tag are new, so the first compare-and-set fails and a later round settles on private.
  const Case cases[] = {
      {"absent, mirror", std::nullopt, std::nullopt, "mirror", "mirror", true},
      {"absent, private", std::nullopt, std::nullopt, "private", "private", true},
      {"unclaimed is replaced", OriginState::Unclaimed, std::nullopt, "private", "private", true},
      {"mirror is kept", OriginState::Mirror, std::nullopt, "private", "mirror", false},
      {"private is kept", OriginState::Private, std::nullopt, "mirror", "private", false},
      {"rival creates first", std::nullopt, OriginState::Private, "mirror", "private", false},
      {"rival settles the unclaimed", OriginState::Unclaimed, OriginState::Mirror, "private", "mirror", false},
      {"rival gives it up again", OriginState::Unclaimed, OriginState::Unclaimed, "private", "private", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = MemoryStorage::create();
    if (c.stored) mem->set(kClaimKey, encode_origin_claim(*c.stored));
    // Only armed here; the write lands during claim_origin. With nothing stored and a private
    // rival, the create is refused, the following read finds private, and that is returned without
    // a tag although mirror was asked for.
    if (c.rival) mem->rival_write(kClaimKey, encode_origin_claim(*c.rival));
    const auto before = mem->etag_of(kClaimKey);

    auto r = run_to_end(claim_origin(*mem, kPkg, c.target, nullptr));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->state, c.settled);
    EXPECT_EQ(r->etag.has_value(), c.ours);
    if (r->etag) {
      EXPECT_EQ(r->etag, mem->etag_of(kClaimKey)) << "the tag is the stored claim's";
    }
    // A rival's write changes the tag by itself, so only cases without one can show that an
    // adopted claim was not rewritten.
    if (!c.ours && !c.rival) {
      EXPECT_EQ(mem->etag_of(kClaimKey), before) << "an adopted claim is left alone";
    }
    EXPECT_EQ(origin_state_name(stored_state(*mem).value()), c.settled);
  }
}

TEST(OriginStore, ClaimRefusals) {
  struct Case {
    const char* name;
    std::string target;
    // A hint is a claim observed earlier, whose tag is used for a direct compare-and-set. Mirror
    // and private hints are refused, since claiming keeps a settled owner and replaces only an
    // unclaimed one.
    std::optional<OriginState> hint;
    std::string error;
  };
  const Case cases[] = {
      {"unclaimed target", "unclaimed", std::nullopt, "cannot claim a package as unclaimed"},
      {"unknown target", "public", std::nullopt, "invalid origin claim state 'public'"},
      {"private hint", "mirror", OriginState::Private,
       "claim hint for 'demo' must be an unclaimed observation, not 'private'"},
      {"mirror hint", "private", OriginState::Mirror,
       "claim hint for 'demo' must be an unclaimed observation, not 'mirror'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = MemoryStorage::create();
    std::optional<OriginClaim> hint;
    if (c.hint) hint = OriginClaim{"tag", *c.hint};
    auto r = run_to_end(claim_origin(*mem, kPkg, c.target, hint ? &*hint : nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(mem->calls().empty()) << "refused before any storage call";
  }
}

TEST(OriginStore, HintReplacesExactlyTheObservedClaim) {
  auto mem = MemoryStorage::create();
  mem->set(kClaimKey, encode_origin_claim(OriginState::Unclaimed));
  auto seen = run_to_end(read_origin_claim(*mem, kPkg)).value().value();
  // Drops the read that produced the hint, so the count below covers the claim alone.
  mem->clear_calls();
  auto r = run_to_end(claim_origin(*mem, kPkg, "mirror", &seen));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (SettledClaim{"mirror", mem->etag_of(kClaimKey)}));
  // One conditional write and no read: a current hint saves the create attempt and the read of a
  // normal round.
  ASSERT_EQ(mem->calls().size(), 1u);
  EXPECT_EQ(mem->calls()[0].op, StorageOp::PutIfMatch);

  // A stale hint falls back to the rounds, which adopt what is stored now.
  auto stale = run_to_end(claim_origin(*mem, kPkg, "private", &seen));
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, (SettledClaim{"mirror", std::nullopt}));
}

TEST(OriginStore, ClaimDeletedMidRoundIsNotRecreated) {
  auto mem = MemoryStorage::create();
  mem->set(kClaimKey, encode_origin_claim(OriginState::Unclaimed));
  // The hook runs just before the read. By then the create attempt has already met the unclaimed
  // body, so the round finds nothing where something was. That is an error rather than a fresh
  // start; otherwise the claim would be written back after someone removed it.
  mem->inject({.match = {.ops = {StorageOp::GetWithEtag}},
               .action = storage::fault::Before{[](MemoryStorage& s) { s.erase(kClaimKey); }}});
  auto r = run_to_end(claim_origin(*mem, kPkg, "private", nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "origin claim for 'demo' vanished mid-claim");
  EXPECT_FALSE(mem->peek(kClaimKey));
}

// Another node keeps giving the claim up (a fresh unclaimed body, so a fresh tag) just
// before each of our first `lost` compare-and-set writes.
TEST(OriginStore, LostRoundsAndTheirBound) {
  struct Case {
    bool hint;
    std::uint64_t lost;
    bool settles;
    std::uint64_t cas_writes;  // put_if_match calls made
  };
  // Without a hint there are 8 rounds: 7 lost leaves the eighth to win, 8 lost uses them up, and
  // 50 lost still stops at 8 writes. The hinted write comes before the rounds and is not counted
  // in them, so with a hint 8 may be lost and the ninth write wins.
  const Case cases[] = {
      {false, 0, true, 1}, {false, 7, true, 8}, {false, 8, false, 8}, {false, 50, false, 8},
      {true, 0, true, 1},  {true, 8, true, 9},  {true, 9, false, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "hint " << c.hint << ", lost " << c.lost);
    auto mem = MemoryStorage::create();
    mem->set(kClaimKey, encode_origin_claim(OriginState::Unclaimed));
    auto hint = run_to_end(read_origin_claim(*mem, kPkg)).value();
    if (c.lost > 0)
      mem->inject({.match = {.ops = {StorageOp::PutIfMatch}},
                   .count = c.lost,
                   .action = storage::fault::Before{
                       [](MemoryStorage& s) { s.set(kClaimKey, encode_origin_claim(OriginState::Unclaimed)); }}});

    auto r = run_to_end(claim_origin(*mem, kPkg, "private", c.hint ? &*hint : nullptr));
    EXPECT_EQ(mem->call_count({StorageOp::PutIfMatch}), c.cas_writes);
    if (c.settles) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, (SettledClaim{"private", mem->etag_of(kClaimKey)}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "could not settle the origin claim for 'demo' after 8 attempts");
      // Each round starts with one create attempt, the hinted write with none, so this is 8 even
      // where 9 compare-and-set writes were made.
      EXPECT_EQ(mem->call_count({StorageOp::PutIfNoneMatch}), 8u);
      EXPECT_EQ(stored_state(*mem), OriginState::Unclaimed);
    }
  }
}

// Several nodes claim at once, all having seen the same version: one write lands and every
// caller settles on its state.
TEST(OriginStore, ConcurrentClaimersAgreeOnOneOwner) {
  struct Case {
    const char* name;
    std::optional<OriginState> stored;
    StorageOp held;  // each claimer's first call of this kind waits until all arrived
  };
  const Case cases[] = {
      {"racing creates", std::nullopt, StorageOp::PutIfNoneMatch},
      {"racing compare-and-set over unclaimed", OriginState::Unclaimed, StorageOp::PutIfMatch},
  };
  constexpr std::uint64_t kClaimers = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = MemoryStorage::create();
    if (c.stored) mem->set(kClaimKey, encode_origin_claim(*c.stored));
    auto gate = std::make_shared<storage::Gate>();
    // The pause covers exactly kClaimers calls. No claimer gets past its first such call while the
    // gate is shut, so each uses up one, and retries after the opening are not held.
    mem->inject({.match = {.ops = {c.held}}, .count = kClaimers, .action = storage::fault::Pause{gate}});

    asio::io_context ctx;
    // Sized up front, as each coroutine delivers into its own element and a reallocation would
    // leave it with a dangling reference.
    std::vector<std::optional<Result<SettledClaim>>> results(kClaimers);
    // Even claimers ask for private and odd ones for mirror, three each, so agreement cannot come
    // from equal targets.
    for (std::uint64_t i = 0; i < kClaimers; ++i)
      spawn_into(ctx, claim_origin(*mem, kPkg, i % 2 ? "mirror" : "private", nullptr), results[i]);
    poll_ready(ctx);
    // All have arrived before any may write, so in the second case they hold the same old tag and
    // only one write can match it.
    ASSERT_EQ(gate->waiting(), kClaimers);
    gate->open();
    ctx.run();

    const std::string owner(origin_state_name(stored_state(*mem).value()));
    std::size_t writers = 0;
    for (const auto& r : results) {
      ASSERT_TRUE(r);
      ASSERT_TRUE(*r) << r->error().to_string();
      EXPECT_EQ((*r)->state, owner);
      // Losers adopt the winner's state without a tag, so counting tags counts the writers.
      if ((*r)->etag) {
        ++writers;
        EXPECT_EQ((*r)->etag, mem->etag_of(kClaimKey));
      }
    }
    EXPECT_EQ(writers, 1u);
  }
}

TEST(OriginStore, ClaimUnderFaults) {
  // The two seeds take different paths: an absent claim is settled by the create, an unclaimed one
  // needs the read and the compare-and-set.
  for (std::optional<OriginState> seed : {std::optional<OriginState>{}, std::optional(OriginState::Unclaimed)}) {
    SCOPED_TRACE(seed ? "over unclaimed" : "absent");
    for_each_fault([&](FaultKind kind, std::uint64_t n) {
      auto mem = MemoryStorage::create();
      if (seed) mem->set(kClaimKey, encode_origin_claim(*seed));
      auto id = inject_fault(*mem, kind, n);
      auto r = run_to_end(claim_origin(*mem, kPkg, "private", nullptr));
      const bool injected = mem->hits(id) > 0;
      mem->clear_faults();

      auto now = stored_state(*mem);
      // No other node takes part, so a success must be our own write and carry the stored tag.
      if (r) {
        EXPECT_EQ(*r, (SettledClaim{"private", mem->etag_of(kClaimKey)}));
      } else {
        EXPECT_TRUE(is_injected(r.error())) << r.error().to_string();
        // The seed stays, or our write landed before its answer was lost.
        EXPECT_TRUE(now == seed || now == OriginState::Private);
      }
      if (!injected) {
        EXPECT_TRUE(r);
      }
      return injected;
    });
  }
}

// ---------------------------------------------------------------------------
// Mirror to private

TEST(OriginStore, WritePrivateClaim) {
  struct Case {
    const char* name;
    OriginState observed;
    bool stale;  // the observed tag is no longer the stored one
    bool written;
  };
  const Case cases[] = {
      {"current mirror", OriginState::Mirror, false, true},
      {"stale mirror", OriginState::Mirror, true, false},
      {"already private", OriginState::Private, false, false},
      {"unclaimed", OriginState::Unclaimed, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = MemoryStorage::create();
    mem->set(kClaimKey, encode_origin_claim(c.observed));
    OriginClaim observed{*mem->etag_of(kClaimKey), c.observed};
    // Encoding the same state again gives a fresh nonce and so a new tag; the observed claim is
    // then out of date although its state still fits.
    if (c.stale) mem->set(kClaimKey, encode_origin_claim(c.observed));
    const auto before = mem->peek(kClaimKey);
    mem->clear_calls();

    auto r = run_to_end(write_private_claim(*mem, kPkg, observed));
    ASSERT_TRUE(r);
    if (c.written) {
      EXPECT_EQ(*r, (OriginClaim{*mem->etag_of(kClaimKey), OriginState::Private}));
      EXPECT_EQ(stored_state(*mem), OriginState::Private);
    } else {
      // Not writing is a normal, empty answer and not an error, both for an outdated tag and for a
      // state other than mirror.
      EXPECT_FALSE(*r);
      EXPECT_EQ(mem->peek(kClaimKey), before);
    }
    // The observed state alone decides these, without touching storage.
    if (c.observed != OriginState::Mirror) {
      EXPECT_TRUE(mem->calls().empty());
    }
  }
}

// ---------------------------------------------------------------------------
// Release checks

TEST(OriginStore, PackageHasTruth) {
  struct Case {
    std::vector<std::string> keys;
    bool truth;
  };
  // The claim itself is no truth, but a file or the project status beside it is. demo-tools begins
  // with the same letters as demo, so a match on packages/demo without the closing slash would be
  // wrong.
  const Case cases[] = {
      {{}, false},
      {{"packages/demo/.origin"}, false},
      {{"packages/demo/.origin", "packages/demo/demo-1.0.tar.gz"}, true},
      {{"packages/demo/.project-status.json"}, true},
      {{"packages/demo-tools/.origin", "packages/demo-tools/x.whl"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.keys, ", ")));
    auto mem = MemoryStorage::create();
    for (const auto& k : c.keys) mem->set(k, "x");
    EXPECT_EQ(run_to_end(package_has_truth(*mem, kPkg)), c.truth);
  }
}

TEST(OriginStore, EnsurePackageReleasable) {
  const std::string refused = "package 'demo' still has package truth, pending write markers, or replication work";
  struct Case {
    const char* name;
    std::optional<OriginState> claim;
    std::vector<std::string> keys;
    bool releasable;
  };
  // Package names must match whole. _dirty/demo and _dirty/demo!x.commit block demo,
  // _dirty/demo-tools!x.commit does not. A replication note counts only when the package is the
  // full segment after b2 and a file follows, so _repl/b2/_backfill! and _repl/b2/demo do not
  // block.
  const Case cases[] = {
      {"mirror claim only", OriginState::Mirror, {}, true},
      {"private claim only", OriginState::Private, {}, true},
      {"no claim", std::nullopt, {}, true},
      {"unclaimed", OriginState::Unclaimed, {}, true},
      {"a stored file", OriginState::Mirror, {"packages/demo/demo-1.0.tar.gz"}, false},
      {"marker of demo", OriginState::Mirror, {"_dirty/demo!x.commit"}, false},
      {"bare marker prefix", OriginState::Mirror, {"_dirty/demo"}, false},
      {"marker of demo-tools", OriginState::Mirror, {"_dirty/demo-tools!x.commit"}, true},
      {"replication note", OriginState::Mirror, {"_repl/b2/demo/demo-1.0.tar.gz!x"}, false},
      {"backfill sentinel", OriginState::Mirror, {"_repl/b2/_backfill!"}, true},
      {"note prefix without file", OriginState::Mirror, {"_repl/b2/demo"}, true},
      {"note of demo-tools", OriginState::Mirror, {"_repl/b2/demo-tools/x.whl!1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = MemoryStorage::create();
    if (c.claim) mem->set(kClaimKey, encode_origin_claim(*c.claim));
    for (const auto& k : c.keys) mem->set(k, "");
    const auto keys_before = mem->keys();

    auto r = run_to_end(ensure_package_releasable(*mem, kPkg));
    EXPECT_EQ(mem->keys(), keys_before) << "the check writes nothing";
    if (!c.releasable) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), refused);
      // The cause names the key that blocks the release.
      ASSERT_EQ(r.error().causes().size(), 1u);
      const std::string_view cause = r.error().causes()[0];
      // For replication work it is enough that the cause mentions the _repl/ prefix; the other
      // blockers must be named by their full key.
      EXPECT_TRUE(std::any_of(c.keys.begin(), c.keys.end(),
                              [&](const std::string& k) { return cause.find(k) != std::string_view::npos; }) ||
                  cause.find("_repl/") != std::string_view::npos)
          << cause;
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    // A settled claim comes back with its tag, which identifies the exact version that was
    // checked. Unclaimed gives an empty answer, the same as no claim.
    if (c.claim && *c.claim != OriginState::Unclaimed) EXPECT_EQ(*r, (OriginClaim{*mem->etag_of(kClaimKey), *c.claim}));
    else EXPECT_FALSE(*r);
  }
}

TEST(OriginStore, ReplicationNotesArePagedToTheEnd) {
  struct Case {
    const char* name;
    bool note_of_demo;
    bool pending;
    std::uint64_t pages;  // list_page calls
  };
  const Case cases[] = {
      {"a note on the second page", true, true, 2},
      {"no note of demo", false, false, 3},  // two full pages, then the empty one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = MemoryStorage::create();
    // The number is padded to four digits so that the keys sort as counted, and aaa sorts before
    // demo. The demo note is thus key 1501, behind the first page.
    for (int i = 0; i < 1500; ++i) mem->set(fmt::format("_repl/b2/aaa/aaa-{:04}.tar.gz!x", i), "");
    if (c.note_of_demo) mem->set("_repl/b2/demo/demo-1.0.tar.gz!x", "");
    EXPECT_EQ(run_to_end(has_pending_replication_notes(*mem, kPkg)), c.pending);
    // Finding the note ends the listing after 2 calls; without one, paging goes on until nothing
    // is left, which takes 3.
    EXPECT_EQ(mem->call_count({StorageOp::ListPage}), c.pages);
  }
}

}  // namespace
}  // namespace marlith
