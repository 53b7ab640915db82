#include "worker/lease.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "model/control_docs.hpp"
#include "model/layout.hpp"
#include "platform/log.hpp"
#include "platform/process_identity.hpp"
#include "storage/observed_storage.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"
#include "server/wiring.hpp"
#include "support/lazy_parts.hpp"

namespace marlith::worker {
namespace {

namespace asio = boost::asio;
namespace log = platform::log;
using namespace std::chrono_literals;
using storage::MemoryStorage;
using storage::StorageOp;
using testing::run_to_end;

// Manual-clock start, in seconds since the epoch. One raw JSON body below spells out 1000005,
// meaning kNow + 5, so changing this value means changing that text too.
constexpr std::int64_t kNow = 1'000'000;

// One store with one application state over it. Members initialise in declaration order, so
// storage has to stay above state, which is built from it.
struct LeaseFixture {
  platform::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  std::shared_ptr<MemoryStorage> storage = MemoryStorage::create();
  std::shared_ptr<AppState> state = default_app_state(single_bucket_set(storage));
  // The node's parts, made from the state on first use.
  NodeParts& parts() { return made_parts.of(state); }
  // Declared after state, so it is destroyed before the state its parts were made from.
  marlith::testing::LazyParts made_parts;

  // Handles from one fixture share its store and clock, so two calls stand for two nodes competing
  // for the same lease. StepByStoredDocument relies on both defaults: it expects expiry at kNow +
  // 10 and generation 7.
  LeaseHandle handle(std::chrono::seconds ttl = 10s, std::uint64_t generation = 7) {
    return new_lease_handle(storage, ttl, generation, clock);
  }
  // Runs one lease step to its end. True means the handle leads afterwards, whether it created,
  // renewed, took over or merely kept the lease.
  bool acquire(const LeaseHandle& h) { return run_to_end(acquire_lease(worker_services(*state, parts()), h, 0)); }
  // An absent document and an undecodable one both give nullopt; tests that must tell them apart
  // peek at the raw body instead.
  std::optional<Lease> stored() const {
    auto body = storage->peek(kLeaseKey);
    if (!body) return std::nullopt;
    auto lease = parse_lease(*body);
    if (!lease) return std::nullopt;
    return *lease;
  }
  // Puts the document in place directly, without a lease step, so no handle has taken part in
  // writing it.
  void store(const Lease& lease) { storage->set(std::string(kLeaseKey), encode_lease(lease)); }
};

// Both handles come from this process and so share the pid that opens the holder text; what makes
// them distinct has to come after the first dash.
TEST(Lease, HandlesAreDistinctAndTtlZeroIsOne) {
  LeaseFixture f;
  auto a = f.handle(0s);
  auto b = f.handle(0s);
  EXPECT_NE(a.holder, b.holder);
  EXPECT_EQ(a.ttl, 1u);
  EXPECT_EQ(a.holder.substr(0, a.holder.find('-')), std::to_string(::getpid()));
}

// One step against each kind of stored document, with ttl 10 at kNow.
TEST(Lease, StepByStoredDocument) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // raw body; "OWN" is replaced by the handle's holder
    bool leader;
    std::uint64_t term_after;  // of the stored document afterwards
    bool written;              // the document now names this handle, expiring at kNow + 10
  };
  // Generation 3 differs from the handle's 7, so the generation check below can tell a rewritten
  // document from the seeded one.
  auto lease_body = [](std::string holder, std::uint64_t term, std::int64_t expires) {
    return encode_lease(Lease{.holder = std::move(holder), .term = term, .generation = 3, .expires_at = expires});
  };
  // With ttl 10 the bounds are exact to the second. Another holder's lease is respected from kNow
  // up to kNow + 30 and taken at kNow - 1 or kNow + 31. A take-over raises term 4 to 5, a renewal
  // keeps 4, and a body that does not decode offers no term to count from, so the new one starts
  // at 1.
  const Case cases[] = {
      {"absent: created with term 1", std::nullopt, true, 1, true},
      {"own: renewed, term kept", lease_body("OWN", 4, kNow + 2), true, 4, true},
      {"other, expiring now: still valid", lease_body("other", 4, kNow), false, 4, false},
      {"other, expired a second ago: taken over", lease_body("other", 4, kNow - 1), true, 5, true},
      {"other, at the 3 x ttl bound: valid", lease_body("other", 4, kNow + 30), false, 4, false},
      {"other, beyond 3 x ttl: bogus, taken over", lease_body("other", 4, kNow + 31), true, 5, true},
      {"not JSON: taken over with term 1", "{not json", true, 1, true},
      {"no term: taken over with term 1", R"({"holder":"other","expires-at":9999999999})", true, 1, true},
      {"no generation: decodes and is judged", R"({"holder":"other","term":2,"expires-at":1000005})", false, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseFixture f;
    auto h = f.handle();
    if (c.stored) {
      std::string body = *c.stored;
      // A holder is unique to its handle, so the table cannot contain it; it is filled in once the
      // handle exists.
      if (auto at = body.find("OWN"); at != std::string::npos) body.replace(at, 3, h.holder);
      f.storage->set(std::string(kLeaseKey), body);
    }
    EXPECT_EQ(f.acquire(h), c.leader);
    auto after = f.stored();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->term, c.term_after);
    // Checks both directions: a follower must also have left the other holder's name in place.
    EXPECT_EQ(after->holder == h.holder, c.written);
    if (c.written) {
      EXPECT_EQ(after->expires_at, kNow + 10);
      EXPECT_EQ(after->generation, 7u);
    }
  }
}

// A valid lease of another holder is taken at once only when its holder is a process of
// this host that has ended: a node restarted after a crash takes back its own lease.
TEST(Lease, ValidLeaseOfAnEndedProcessOfThisHostIsTakenBack) {
  // The child leaves through _exit, which skips the exit handlers and buffered output it inherited
  // from the test runner. Waiting for it matters as well: until it is reaped, an ended child
  // remains as a zombie that still occupies its pid.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // Second field of the holder text, taken from the real system clock and not from the fixture's
  // manual one.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string here = platform::host_tag();
  // An empty tag would leave the host field blank, and the cases below could no longer tell this
  // host from another.
  ASSERT_FALSE(here.empty()) << "this test needs /proc";
  struct Case {
    std::string name;
    std::string holder;
    bool taken;
  };
  // Only the first holder qualifies. The others each spoil one condition: the pid is alive, the
  // host differs, the host field is missing, or the pid is not a number. In doubt the lease is
  // left to its holder.
  const Case cases[] = {
      {"ended process of this host", fmt::format("{}-{}-{}", child, ns, here), true},
      {"a live process of this host (an older handle of this one)", fmt::format("{}-{}-{}", ::getpid(), ns, here),
       false},
      {"ended pid on another host", fmt::format("{}-{}-h{}", child, ns, std::string(16, '0')), false},
      {"no host field", fmt::format("{}-{}", child, ns), false},
      {"bad pid text", fmt::format("x{}-{}-{}", child, ns, here), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseFixture f;
    auto h = f.handle();
    EXPECT_NE(h.holder.find(here), std::string::npos) << "a handle names its host";
    // Expiry at kNow + 5 is neither past nor beyond the 3 x ttl bound of kNow + 30, so a take-over
    // here can only come from the check on the holder's process.
    f.store(Lease{.holder = c.holder, .term = 4, .generation = 1, .expires_at = kNow + 5});
    EXPECT_EQ(f.acquire(h), c.taken);
    auto after = f.stored();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->holder == h.holder, c.taken);
    EXPECT_EQ(after->term, c.taken ? 5u : 4u);
  }
}

// Breaks each storage call a step can make: the read, the create when no document exists, and the
// conditional write when renewing. An error and a lost race both have to come back as a plain
// false.
TEST(Lease, StorageFailuresAndLostRacesAreFollower) {
  struct Case {
    std::string name;
    bool seed_own;  // a lease of this handle is stored first (so the step renews)
    storage::FaultRule rule;
  };
  const Case cases[] = {
      {"read fails",
       false,
       {.match = {.ops = {StorageOp::GetWithEtag}}, .action = storage::fault::Fail{Error("boom")}}},
      {"create fails",
       false,
       {.match = {.ops = {StorageOp::PutIfNoneMatch}}, .action = storage::fault::Fail{Error("boom")}}},
      {"create loses its race",
       false,
       {.match = {.ops = {StorageOp::PutIfNoneMatch}}, .action = storage::fault::LoseRace{}}},
      {"renewal fails",
       true,
       {.match = {.ops = {StorageOp::PutIfMatch}}, .action = storage::fault::Fail{Error("boom")}}},
      {"renewal loses its race",
       true,
       {.match = {.ops = {StorageOp::PutIfMatch}}, .action = storage::fault::LoseRace{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseFixture f;
    auto h = f.handle();
    // Seeding the handle's own lease steers the step to PutIfMatch; with an empty store it would
    // go to PutIfNoneMatch and the renewal faults would never fire.
    if (c.seed_own) f.store(Lease{.holder = h.holder, .term = 2, .generation = 7, .expires_at = kNow + 5});
    f.storage->inject(c.rule);
    EXPECT_FALSE(f.acquire(h));
  }
}

TEST(Lease, TwoNodesCreatingAtOnceOneWins) {
  LeaseFixture f;
  auto a = f.handle();
  auto b = f.handle();
  // B's document lands between A's read and A's create.
  f.storage->rival_write(std::string(kLeaseKey), encode_handle_lease(b, 1, kNow));
  EXPECT_FALSE(f.acquire(a));
  // The stored document already names B, so this step is a renewal even though B has run no step
  // before.
  EXPECT_TRUE(f.acquire(b));
  EXPECT_EQ(f.stored()->holder, b.holder);
}

// With ttl 2, A's lease expires at kNow + 2. B is refused at kNow and again at kNow + 2, then
// takes over at kNow + 3 with term 2. B's later step is a renewal and leaves the term at 2.
TEST(Lease, ExpiryAndTakeOverRaiseTheTerm) {
  LeaseFixture f;
  auto a = f.handle(2s);
  auto b = f.handle(2s);
  ASSERT_TRUE(f.acquire(a));
  EXPECT_FALSE(f.acquire(b));
  f.clock.advance(2s);
  EXPECT_FALSE(f.acquire(b)) << "expires-at equal to now is still valid";
  f.clock.advance(1s);
  EXPECT_TRUE(f.acquire(b));
  EXPECT_EQ(f.stored()->term, 2u);
  EXPECT_EQ(f.stored()->holder, b.holder);
  EXPECT_FALSE(f.acquire(a)) << "the old holder steps down";
  EXPECT_TRUE(f.acquire(b));
  EXPECT_EQ(f.stored()->term, 2u);
}

TEST(Lease, SlowStepTimesOutAsFollower) {
  LeaseFixture f;
  // A TTL of 3 s leaves the step its floor of one second.
  auto h = f.handle(3s);
  // The read would answer after 1.5 s, half a second past the step's limit. The 1400 ms bound
  // below therefore shows that the step gave up without waiting for the answer.
  f.storage->delay({.ops = {StorageOp::GetWithEtag}}, 1500ms);
  // The sink appends to this local string by reference, so the logger is reset before the string
  // is inspected and before it goes out of scope.
  std::string logs;
  log::reset_for_tests();
  ASSERT_TRUE(log::install_with(
      {.format = log::Format::Json, .filter = "info"},
      {[&](std::string_view b) { logs += b; }, [] { return std::chrono::system_clock::time_point{}; }}));
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.acquire(h));
  log::reset_for_tests();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);
  EXPECT_NE(logs.find("bucket lease check timed out"), std::string::npos) << logs;
  EXPECT_NE(logs.find(R"("timeout_ms":1000)"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("lease check failed"), std::string::npos) << "the abandoned read is not a failure";
}

// The step's limit is a third of the TTL, at least a second: a store whose read and
// write fit in it keeps its leader, however slow each answer.
TEST(Lease, StepLimitFollowsTheTtl) {
  struct Case {
    std::string name;
    std::chrono::seconds ttl;
    std::chrono::milliseconds limit;
    bool leads;  // with every answer 600 ms late, a step of 1.2 s
  };
  const Case cases[] = {
      {"ttl 1: the one-second floor", 1s, 1000ms, false},
      {"ttl 3: a third is the floor", 3s, 1000ms, false},
      {"ttl 6: two seconds", 6s, 2000ms, true},
      {"ttl 30: ten seconds", 30s, 10000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseFixture f;
    auto h = f.handle(c.ttl);
    EXPECT_EQ(lease_step_limit(h), c.limit);
    // The store is empty, so a step is one read and one create, the two calls slowed here. Each
    // alone fits even the one-second limit; only their sum of 1.2 s decides the case.
    f.storage->delay({.ops = {StorageOp::GetWithEtag, StorageOp::PutIfNoneMatch}}, 600ms);
    EXPECT_EQ(f.acquire(h), c.leads);
  }
}

// A renewal that runs out of time while the lease this node wrote still runs does
// not drop it; one still undecided when the lease runs out does.
TEST(Lease, SlowRenewalKeepsTheLeaseUntilItRunsOut) {
  LeaseFixture f;
  auto h = f.handle(3s);
  ASSERT_TRUE(f.acquire(h));
  const std::int64_t until = h.held_until->load();
  // Longer than the whole 3 s lease, so none of the steps below gets an answer to its read.
  f.storage->delay({.ops = {StorageOp::GetWithEtag}}, 5s);
  EXPECT_TRUE(f.acquire(h)) << "timed out after 1 s of the 3 s the lease runs";
  EXPECT_EQ(h.held_until->load(), until) << "not renewed, only kept";
  EXPECT_TRUE(f.acquire(h));
  auto started = std::chrono::steady_clock::now();
  // The two steps before used about 1 s each, so the lease has about one second left. The manual
  // clock never moves in this test: the lease runs out here in real time.
  EXPECT_FALSE(f.acquire(h)) << "cut off where the lease runs out";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  // Zero marks that the handle no longer holds a lease.
  EXPECT_EQ(h.held_until->load(), 0);
}

// Leader work under a renewal that times out goes on while the lease runs, and the
// next renewal comes at once, in time to keep it.
TEST(Lease, LeaderWorkOutlivesOneSlowRenewal) {
  LeaseFixture f;
  auto a = f.handle(3s);
  ASSERT_TRUE(f.acquire(a));
  // The first renewal's read hangs past its one-second limit; later ones answer.
  f.storage->inject(
      {.match = {.ops = {StorageOp::GetWithEtag}}, .from_call = 1, .count = 1, .action = storage::fault::Delay{5s}});
  // The flag is passed as a parameter so that the coroutine frame owns its own share of it.
  auto work = [](std::shared_ptr<bool> done) -> asio::awaitable<void> {
    // With ttl 3 the first renewal starts at about 1 s and times out at about 2 s, while the lease
    // runs until 3 s. Work of 2.5 s spans that timeout and the retry, yet ends before the original
    // lease would.
    asio::steady_timer t(co_await asio::this_coro::executor, 2500ms);
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    *done = true;
  };
  auto finished = std::make_shared<bool>(false);
  EXPECT_TRUE(run_to_end(while_leading(worker_services(*f.state, f.parts()), a, 0, work(finished))));
  EXPECT_TRUE(*finished);
  EXPECT_EQ(f.stored()->holder, a.holder);
}

// On a store whose read and write take longer than the renewal interval, each renewal
// begins while the lease still runs for its limit: the leader keeps the lease through
// its work. Begun at the interval, a renewal ran out with the lease before its answer.
TEST(Lease, ASlowStoreKeepsItsLeaderThroughLongWork) {
  LeaseFixture f;
  // Every call 600 ms late: a step of 1.2 s, past the 1 s interval of a 3 s TTL.
  f.storage->delay({.ops = {StorageOp::GetWithEtag, StorageOp::PutIfNoneMatch, StorageOp::PutIfMatch}}, 600ms);
  auto health = storage::new_bucket_health(1, 300s, 3).value();
  auto watched = storage::new_observed_storage(f.storage, 0, health, {.silence_limit = 100ms, .first_wait = 3s});
  ASSERT_TRUE(watched);
  auto a = new_lease_handle(*watched, 3s, 7, f.clock);
  ASSERT_TRUE(f.acquire(a));
  auto work = [](std::shared_ptr<bool> done) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 4s);
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    *done = true;
  };
  auto finished = std::make_shared<bool>(false);
  EXPECT_TRUE(run_to_end(while_leading(worker_services(*f.state, f.parts()), a, 0, work(finished))));
  EXPECT_TRUE(*finished);
  EXPECT_EQ(f.stored()->holder, a.holder);
  EXPECT_GE(f.storage->call_count({StorageOp::PutIfMatch}), 2u) << "renewed during the work";
}

// A check that comes with less of the lease left than a step takes (a drain's, after a
// long pass) is not cut off at the lease's end, where it would time out however soon the
// bucket answered: the step has its whole limit, and the leader fence closes where the
// lease runs out until the step renews it.
// TTL 1 s: a step limit of 1 s, renewals begun half a second before the end.
TEST(Lease, ALateCheckIsNotCutToWhatTheLeaseHasLeft) {
  struct Case {
    std::string name;
    std::chrono::milliseconds late;    // after the lease was taken
    std::chrono::milliseconds answer;  // each call of the check
    bool held;
    bool warned;
  };
  const Case cases[] = {
      {"early, slow answers: renewed", 100ms, 200ms, true, false},
      {"late, slow answers: renewed", 900ms, 200ms, true, false},
      {"late, no answer: lost at the step's own limit", 900ms, 5000ms, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseFixture f;
    auto h = f.handle(1s);
    ASSERT_TRUE(f.acquire(h));
    std::this_thread::sleep_for(c.late);
    f.storage->delay({.ops = {StorageOp::GetWithEtag}}, c.answer);
    std::string logs;
    log::reset_for_tests();
    ASSERT_TRUE(log::install_with(
        {.format = log::Format::Json, .filter = "info"},
        {[&](std::string_view b) { logs += b; }, [] { return std::chrono::system_clock::time_point{}; }}));
    EXPECT_EQ(f.acquire(h), c.held);
    log::reset_for_tests();
    EXPECT_EQ(logs.find("bucket lease check timed out") != std::string::npos, c.warned) << logs;
    if (c.warned) {
      EXPECT_NE(logs.find(R"("timeout_ms":1000)"), std::string::npos) << logs;
    }
    EXPECT_EQ(h.held_until->load() != 0, c.held);
  }
}

// Leader work that ends while a renewal is under way drops the renewal: that decides
// nothing, so the lease stays held as the last finished step left it (an audit running on
// under it is not fenced) and no failed check is logged.
TEST(Lease, RenewalDroppedWithItsWorkKeepsTheLease) {
  LeaseFixture f;
  auto a = f.handle(3s);
  ASSERT_TRUE(f.acquire(a));
  const std::int64_t until = a.held_until->load();
  // The renewal, a second into the work, waits on its read when the work ends.
  f.storage->inject(
      {.match = {.ops = {StorageOp::GetWithEtag}}, .from_call = 1, .count = 1, .action = storage::fault::Delay{5s}});
  auto work = [](std::shared_ptr<bool> done) -> asio::awaitable<void> {
    // Ends between the renewal's start at about 1 s and its limit at about 2 s, so the renewal is
    // still undecided when the work finishes.
    asio::steady_timer t(co_await asio::this_coro::executor, 1300ms);
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    *done = true;
  };
  // Captured at debug level, so the absence checks below also cover lines that the info filter
  // would hide.
  std::string logs;
  log::reset_for_tests();
  ASSERT_TRUE(log::install_with(
      {.format = log::Format::Json, .filter = "debug"},
      {[&](std::string_view b) { logs += b; }, [] { return std::chrono::system_clock::time_point{}; }}));
  auto finished = std::make_shared<bool>(false);
  const bool completed = run_to_end(while_leading(worker_services(*f.state, f.parts()), a, 0, work(finished)));
  log::reset_for_tests();
  EXPECT_TRUE(completed);
  EXPECT_TRUE(*finished);
  // One read belongs to the acquire above, the other to the renewal; without the second the test
  // would pass without dropping anything.
  EXPECT_EQ(f.storage->call_count({StorageOp::GetWithEtag}), 2u) << "the renewal had started";
  EXPECT_EQ(a.held_until->load(), until);
  EXPECT_EQ(logs.find("lease check failed"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("lease lost"), std::string::npos) << logs;
}

TEST(Lease, ReleaseFreesOnlyOwnVersion) {
  {
    SCOPED_TRACE("own lease: freed, the next node takes over at once with a higher term");
    LeaseFixture f;
    auto a = f.handle();
    auto b = f.handle();
    ASSERT_TRUE(f.acquire(a));
    run_to_end(release_lease(a));
    ASSERT_TRUE(f.stored());
    // Releasing rewrites the document with expiry 0 and does not delete it. The term survives that
    // way, and the next holder can raise it from 1 to 2 instead of starting again at 1.
    EXPECT_EQ(f.stored()->expires_at, 0);
    EXPECT_TRUE(f.acquire(b));
    EXPECT_EQ(f.stored()->term, 2u);
  }
  {
    SCOPED_TRACE("another holder's lease: untouched");
    LeaseFixture f;
    auto a = f.handle();
    Lease other{.holder = "other", .term = 3, .generation = 1, .expires_at = kNow + 5};
    f.store(other);
    run_to_end(release_lease(a));
    EXPECT_EQ(f.stored(), other);
  }
  {
    SCOPED_TRACE("a successor's lease landing between the read and the release: untouched");
    LeaseFixture f;
    auto a = f.handle();
    auto b = f.handle();
    ASSERT_TRUE(f.acquire(a));
    const std::string successor = encode_handle_lease(b, 2, kNow);
    // The release has already read A's own lease when this lands, so checking the holder alone
    // would not protect B; the write has to depend on the version that was read.
    f.storage->rival_write(std::string(kLeaseKey), successor);
    run_to_end(release_lease(a));
    EXPECT_EQ(f.storage->peek(kLeaseKey), successor);
    EXPECT_EQ(f.storage->call_count({StorageOp::DeleteKeys}), 0u);
  }
  {
    SCOPED_TRACE("absent or undecodable: nothing written");
    LeaseFixture f;
    auto a = f.handle();
    run_to_end(release_lease(a));
    // Seeding through set is not counted as a write, so the zero expected below speaks for the
    // releases alone.
    f.storage->set(std::string(kLeaseKey), "junk");
    run_to_end(release_lease(a));
    EXPECT_EQ(f.storage->peek(kLeaseKey), "junk");
    EXPECT_EQ(f.storage->call_count(storage::OpSet::writes()), 0u);
  }
}

// The lines a normal stop, a moved selection and the next holder leave in the log.
TEST(Lease, LogLinesSayWhatHappened) {
  struct Case {
    std::string name;
    // Runs with log capture already installed. A failed ASSERT inside returns from the lambda
    // only, so the log checks after it still run.
    std::function<void(LeaseFixture&)> run;
    std::string logged;
    // Text belonging to a sibling outcome, so a step that logged the wrong reason, or both, is
    // caught.
    std::string absent;
  };
  const Case cases[] = {
      {"release at shutdown",
       [](LeaseFixture& f) {
         auto a = f.handle();
         ASSERT_TRUE(f.acquire(a));
         run_to_end(release_lease(a));
       },
       "lease released on shutdown", "write selection"},
      {"release after the selection moved",
       [](LeaseFixture& f) {
         auto a = f.handle();
         ASSERT_TRUE(f.acquire(a));
         run_to_end(release_lease(a, LeaseRelease::SelectionMoved));
       },
       "lease released after the write selection moved", "on shutdown"},
      {"a released lease is acquired, not stolen",
       [](LeaseFixture& f) {
         auto a = f.handle();
         ASSERT_TRUE(f.acquire(a));
         run_to_end(release_lease(a));
         // The released document has expiry 0, long past on the manual clock, yet it has to count
         // as given up and not as expired.
         ASSERT_TRUE(f.acquire(f.handle()));
       },
       "lease acquired", "lease stolen"},
      {"an expired lease is stolen",
       [](LeaseFixture& f) {
         f.store(Lease{.holder = "other", .term = 3, .generation = 1, .expires_at = kNow - 1});
         ASSERT_TRUE(f.acquire(f.handle()));
       },
       "lease stolen (expired or bogus expiry)", "lease acquired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseFixture f;
    std::string logs;
    log::reset_for_tests();
    ASSERT_TRUE(log::install_with(
        {.format = log::Format::Json, .filter = "info"},
        {[&](std::string_view b) { logs += b; }, [] { return std::chrono::system_clock::time_point{}; }}));
    c.run(f);
    log::reset_for_tests();
    EXPECT_NE(logs.find(c.logged), std::string::npos) << logs;
    EXPECT_EQ(logs.find(c.absent), std::string::npos) << logs;
  }
}

// A cancelled wait comes back as an error code through as_tuple instead of throwing, so the flag
// turns true only if the full 10 s went by.
asio::awaitable<void> long_step(std::shared_ptr<bool> finished) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  *finished = !ec;
}

// 400 ms covers one renewal at 333 ms but ends before a second one at about 666 ms.
asio::awaitable<void> short_step(std::shared_ptr<bool> finished) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 400ms);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  *finished = true;
}

TEST(Lease, LeaderWorkStopsWhenTheLeaseIsLost) {
  LeaseFixture f;
  auto a = f.handle(1s);
  ASSERT_TRUE(f.acquire(a));
  EXPECT_EQ(lease_renew_interval(a), 333ms);
  // Another node's valid lease replaces ours while the long step runs.
  f.storage->inject({.match = {.ops = {StorageOp::GetWithEtag}},
                     .action = storage::fault::Before{[&](MemoryStorage& s) {
                       // Written just ahead of the renewal's read, so that read finds a valid
                       // lease: kNow + 1 is within the 3 x ttl bound of kNow + 3.
                       s.set(std::string(kLeaseKey),
                             encode_lease(Lease{.holder = "successor", .term = 2, .expires_at = kNow + 1}));
                     }}});
  auto finished = std::make_shared<bool>(false);
  auto started = std::chrono::steady_clock::now();
  bool completed = run_to_end(while_leading(worker_services(*f.state, f.parts()), a, 0, long_step(finished)));
  EXPECT_FALSE(completed);
  EXPECT_FALSE(*finished);
  // Far below the 10 s of the long step, so the work was cut off and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(f.stored()->holder, "successor");
}

TEST(Lease, LeaderWorkRenewsWhileItRuns) {
  LeaseFixture f;
  auto a = f.handle(1s);
  ASSERT_TRUE(f.acquire(a));
  // Forgets the calls of the first acquire, so the count below covers only what happens during the
  // work.
  f.storage->clear_calls();
  auto finished = std::make_shared<bool>(false);
  EXPECT_TRUE(run_to_end(while_leading(worker_services(*f.state, f.parts()), a, 0, short_step(finished))));
  EXPECT_TRUE(*finished);
  EXPECT_EQ(f.storage->call_count({StorageOp::PutIfMatch}), 1u) << "one renewal in 400 ms at a third of 1 s";
  EXPECT_EQ(f.stored()->holder, a.holder);
}

}  // namespace
}  // namespace marlith::worker
