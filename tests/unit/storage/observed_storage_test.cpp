#include "storage/observed_storage.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "platform/time.hpp"
#include "storage/error_class.hpp"

#include "storage/counted_storage.hpp"
#include "storage/fault_storage.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::storage {
namespace {

using testing::run_to_end;
using State = BucketHealthState;

// The observed bucket is bucket 1 of two (it starts unknown), with a leave
// threshold of 1, so one reported call shows in the state and the alarms.
TEST(ObservedStorage, ReportsEachDataCall) {
  struct Case {
    std::string name;
    std::optional<Error> fault;  // every call of the inner bucket fails with it
    std::function<asio::awaitable<void>(Storage&)> call;
    State state;
    std::uint64_t alarms;
  };
  auto exists = [](Storage& s) -> asio::awaitable<void> { (void)co_await s.exists("absent"); };
  auto get = [](Storage& s) -> asio::awaitable<void> { (void)co_await s.get("absent"); };
  auto put = [](Storage& s) -> asio::awaitable<void> { (void)co_await s.put_if_none_match("k", "v"); };
  auto presign = [](Storage& s) -> asio::awaitable<void> { (void)co_await s.presign("k", std::chrono::seconds(1)); };
  auto copy = [](Storage& s) -> asio::awaitable<void> {
    const CopyTarget source{"other", {}, {}, CopyProvider::S3};
    (void)co_await s.copy_from(source, "k", "k", 0);
  };
  auto confirm = [](Storage& s) -> asio::awaitable<void> { (void)co_await s.confirm_stored_md5("k", "00"); };
  const Case cases[] = {
      {"an exists answering false is a success", {}, exists, State::Healthy, 0},
      {"a get failing with NotFound is a success", {}, get, State::Healthy, 0},
      {"a missing bucket fails", BucketUnavailable{"s3", "gone"}.into_error(), get, State::Unhealthy, 0},
      {"a deadline fails", Error("deadline has elapsed", ErrorKind::TimedOut), put, State::Unhealthy, 0},
      {"a refused credential fails and alarms", Error("Access Denied"), put, State::Unhealthy, 1},
      {"a KMS failure only alarms", Error("KMS key disabled"), put, State::Unknown, 1},
      {"a failed presign is not reported", Error("connection refused").set_code({ErrorCode::Domain::Connect, 0}),
       presign, State::Unknown, 0},
      {"a failed copy is not reported", Error("x").set_code({ErrorCode::Domain::Connect, 0}), copy, State::Unknown, 0},
      {"a failed checksum confirmation is not reported", Error("x").set_code({ErrorCode::Domain::Connect, 0}), confirm,
       State::Unknown, 0},
  };
  for (const auto& c : cases) {
    auto inner = MemoryStorage::create();
    if (c.fault) inner->inject({.match = {}, .from_call = 1, .count = 0, .action = fault::Fail{*c.fault}});
    auto health = new_bucket_health(2, std::chrono::seconds(300), 1).value();
    auto observed = new_observed_storage(inner, 1, health);
    ASSERT_TRUE(observed);
    run_to_end(c.call(**observed));
    auto snap = health->reevaluate_buckets();
    EXPECT_EQ(snap.states[1], c.state) << c.name;
    EXPECT_EQ(snap.alarms[1], c.alarms) << c.name;
    EXPECT_EQ(snap.states[0], State::Healthy) << c.name;
  }
}

// What a call reports, and how long it may wait, by the store's behaviour, by
// whether the bucket is in the selection and by the kind of call. Bucket 1 of
// two, leave threshold 1.
TEST(ObservedStorage, AbandonedAndSilentCalls) {
  using namespace std::chrono_literals;
  // The limit, short so the table runs quickly; the rows keep the default's proportions.
  constexpr auto limit = 200ms;
  const ObservedOptions options{.silence_limit = limit, .first_wait = limit};
  enum class Call : std::uint8_t { Get, List, ListWhileSilent };
  struct Case {
    std::string name;
    bool out;  // the bucket was left for failing first
    Call call;
    std::chrono::steady_clock::duration answers;  // the store answers this late
    std::chrono::steady_clock::duration caller;   // the caller gives up after this
    std::optional<ErrorKind> error;               // none: the call succeeds
    State state;                                  // afterwards
  };
  const Case cases[] = {
      {"in the selection, answers late: waited for", false, Call::Get, limit * 3 / 20, limit * 5, {}, State::Healthy},
      {"in the selection, hangs: given up as unavailable", false, Call::Get, 30s, limit * 10,
       ErrorKind::BucketUnavailable, State::Unhealthy},
      {"in the selection, hangs, abandoned by its caller: reports nothing", false, Call::Get, 30s, limit / 20,
       ErrorKind::Cancelled, State::Unknown},
      {"out, hangs: given up as unavailable", true, Call::Get, 30s, limit * 10, ErrorKind::BucketUnavailable,
       State::Unhealthy},
      {"out, hangs, abandoned by its caller first: reports nothing", true, Call::Get, 30s, limit / 20,
       ErrorKind::Cancelled, State::Unhealthy},
      {"out, answers within the limit: back", true, Call::Get, limit * 3 / 20, limit * 5, {}, State::Healthy},
      {"answers past the limit, nothing else answering: given up", false, Call::Get, limit * 5 / 4, limit * 10,
       ErrorKind::BucketUnavailable, State::Unhealthy},
      {"a listing of a bucket that answers: waited for past the limit",
       false,
       Call::List,
       limit * 5 / 4,
       limit * 10,
       {},
       State::Healthy},
      {"a listing started while the bucket is silent: given up", false, Call::ListWhileSilent, 30s, limit * 10,
       ErrorKind::BucketUnavailable, State::Unhealthy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = MemoryStorage::create();
    inner->set("k", "v");
    // A real client reports the failure it met when its call is dropped, not a Cancelled.
    inner->inject({.match = {.ops = {StorageOp::Get, StorageOp::ListAll}},
                   .count = 0,
                   .action = fault::Delay{c.answers, Error("s3: get k: cancelled")}});
    auto health = new_bucket_health(2, std::chrono::seconds(300), 1).value();
    if (c.out) {
      ASSERT_TRUE(health->record_bucket_outcome(1, StorageErrorClass::Timeout));
    }
    auto observed = new_observed_storage(inner, 1, health, options).value();
    auto got = run_to_end([&]() -> asio::awaitable<Result<Bytes>> {
      using namespace asio::experimental::awaitable_operators;
      auto ex = co_await asio::this_coro::executor;
      if (c.call == Call::ListWhileSilent) {
        // A call asked 1.25 limits ago that its caller dropped, with no answer since.
        asio::steady_timer quiet(ex, limit * 5 / 4);
        (void)co_await (observed->get("k") || quiet.async_wait(asio::use_awaitable));
      }
      asio::steady_timer timer(ex, c.caller);
      // Named: the coroutine refers to the closure's captures until it ends.
      auto make_call = [&]() -> asio::awaitable<Result<Bytes>> {
        if (c.call == Call::Get) co_return co_await observed->get("k");
        auto listed = co_await observed->list_all("");
        if (!listed) co_return fail(std::move(listed.error()));
        co_return Bytes("v");
      };
      auto call = make_call();
      auto waited = timer.async_wait(asio::use_awaitable);
      auto raced = co_await (std::move(call) || std::move(waited));
      if (raced.index() == 1) co_return fail(ErrorKind::Cancelled, "the caller gave up");
      co_return std::move(std::get<0>(raced));
    }());
    if (!c.error) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, "v");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), *c.error) << got.error().to_string();
      if (*c.error == ErrorKind::BucketUnavailable) {
        EXPECT_TRUE(is_bucket_unavailable(got.error()));
        EXPECT_TRUE(is_given_up_for_silence(got.error())) << got.error().to_string();
        EXPECT_NE(got.error().to_string().find("within 200 ms"), std::string::npos) << got.error().to_string();
      }
    }
    auto snap = health->reevaluate_buckets();
    EXPECT_EQ(snap.states[1], c.state);
    EXPECT_EQ(snap.alarms[1], 0u);
  }
}

// A call the store is slow to answer is not given up while the bucket answers
// other calls: it is alive, only this answer is late.
TEST(ObservedStorage, OtherAnswersKeepASlowCallWaiting) {
  using namespace std::chrono_literals;
  constexpr auto limit = 400ms;
  auto inner = MemoryStorage::create();
  inner->set("slow", "v");
  inner->set("quick", "w");
  inner->inject({.match = {.ops = {StorageOp::Get}, .key = "slow"}, .count = 0, .action = fault::Delay{limit * 7 / 4}});
  inner->inject(
      {.match = {.ops = {StorageOp::Get}, .key = "quick"}, .count = 0, .action = fault::Delay{limit * 3 / 4}});
  auto health = new_bucket_health(1, std::chrono::seconds(300), 1).value();
  auto observed = new_observed_storage(inner, 0, health, {.silence_limit = limit, .first_wait = limit}).value();
  auto got = run_to_end([&]() -> asio::awaitable<Result<Bytes>> {
    using namespace asio::experimental::awaitable_operators;
    auto quick_twice = [&]() -> asio::awaitable<Result<Bytes>> {
      (void)co_await observed->get("quick");
      co_return co_await observed->get("quick");
    };
    auto [slow, quick] = co_await (observed->get("slow") && quick_twice());
    EXPECT_TRUE(quick);
    co_return std::move(slow);
  }());
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, "v");
  EXPECT_EQ(health->reevaluate_buckets().states[0], State::Healthy);
}

// While the bucket is silent one call at a time asks it; another made meanwhile is
// given up at once, not held for the limit, and one made once the scout has heard an
// answer goes through.
TEST(ObservedStorage, OneCallScoutsASilentBucket) {
  using namespace std::chrono_literals;
  constexpr auto limit = 200ms;
  auto inner = MemoryStorage::create();
  inner->set("k", "v");
  inner->inject({.match = {.ops = {StorageOp::Get}}, .count = 2, .action = fault::Delay{30s, Error("s3: cancelled")}});
  auto health = new_bucket_health(1, std::chrono::seconds(300), 1).value();
  auto observed = new_observed_storage(inner, 0, health, {.silence_limit = limit, .first_wait = limit}).value();
  // The first call meets the hang and is given up: the bucket is silent from then on.
  auto first = run_to_end(observed->get("k"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), ErrorKind::BucketUnavailable);
  auto elapsed = std::chrono::steady_clock::duration::zero();
  auto got = run_to_end([&]() -> asio::awaitable<Result<Bytes>> {
    using namespace asio::experimental::awaitable_operators;
    auto other = [&]() -> asio::awaitable<Result<Bytes>> {
      const auto at = std::chrono::steady_clock::now();
      auto r = co_await observed->get("k");
      elapsed = std::chrono::steady_clock::now() - at;
      co_return r;
    };
    auto [scout, meanwhile] = co_await (observed->get("k") && other());
    EXPECT_FALSE(scout);
    co_return std::move(meanwhile);
  }());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::BucketUnavailable) << got.error().to_string();
  EXPECT_LT(elapsed, limit / 2);
  // The store answers again: the next scout hears it, and the bucket is no longer silent.
  auto back = run_to_end(observed->get("k"));
  ASSERT_TRUE(back) << back.error().to_string();
  auto after = run_to_end(observed->get("k"));
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(health->reevaluate_buckets().states[0], State::Healthy);
}

// Silence counts from when the bucket was asked, not from its last answer: a bucket
// that answered long ago and was asked nothing since is not silent; nor is one whose
// only call since was dropped by its caller (a probe's or a step's own deadline). The history is set on a manual clock, which then
// keeps pace with the real one while the last call runs. Bucket 0 of one.
TEST(ObservedStorage, SilenceCountsFromTheAsking) {
  using namespace std::chrono_literals;
  constexpr auto limit = 200ms;
  enum class Before : std::uint8_t { Answered, AskedUnanswered };
  struct Case {
    std::string name;
    Before before;
    std::chrono::steady_clock::duration ago;      // the history lies this far back
    bool listing;                                 // the last call is list_all, else get
    std::chrono::steady_clock::duration answers;  // the store answers the last call this late
    std::optional<ErrorKind> error;               // none: the call succeeds
    State state;
  };
  const Case cases[] = {
      {"answered twice the limit ago, then answers late: waited for",
       Before::Answered,
       limit * 2,
       false,
       limit / 2,
       {},
       State::Healthy},
      {"answered twice the limit ago, then hangs: given up", Before::Answered, limit * 2, false, 30s,
       ErrorKind::BucketUnavailable, State::Unhealthy},
      {"answered twice the limit ago, a listing answers past the limit: waited for",
       Before::Answered,
       limit * 2,
       true,
       limit * 3 / 2,
       {},
       State::Healthy},
      {"asked half the limit ago, no answer, then answers late: waited for its own limit",
       Before::AskedUnanswered,
       limit / 2,
       false,
       limit * 3 / 4,
       {},
       State::Healthy},
      {"asked twice the limit ago, dropped unanswered, then answers late: waited for, the drop proves nothing",
       Before::AskedUnanswered,
       limit * 2,
       false,
       limit * 3 / 4,
       {},
       State::Healthy},
      {"asked twice the limit ago, no answer, then answers: heard",
       Before::AskedUnanswered,
       limit * 2,
       false,
       limit / 2,
       {},
       State::Healthy},
      {"asked twice the limit ago, no answer, then hangs: given up", Before::AskedUnanswered, limit * 2, false, 30s,
       ErrorKind::BucketUnavailable, State::Unhealthy},
      {"asked twice the limit ago, dropped unanswered, a listing answers past the limit: waited for",
       Before::AskedUnanswered,
       limit * 2,
       true,
       limit * 3 / 2,
       {},
       State::Healthy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ManualClock clock;
    auto inner = MemoryStorage::create();
    inner->set("k", "v");
    auto health = new_bucket_health(1, std::chrono::seconds(300), 1).value();
    auto observed =
        new_observed_storage(inner, 0, health, {.clock = &clock, .silence_limit = limit, .first_wait = limit}).value();
    // A real client reports the failure it met when its call is dropped, not a Cancelled.
    const fault::Delay hang{30s, Error("s3: get k: cancelled")};
    auto got = run_to_end([&]() -> asio::awaitable<Result<Bytes>> {
      using namespace asio::experimental::awaitable_operators;
      auto ex = co_await asio::this_coro::executor;
      if (c.before == Before::Answered) {
        auto answered = co_await observed->get("k");
        EXPECT_TRUE(answered);
      } else {
        // Its caller drops it at once: the bucket was asked and has said nothing.
        inner->inject({.match = {.ops = {StorageOp::Get}}, .count = 1, .action = hang});
        asio::steady_timer dropped(ex, 1ms);
        (void)co_await (observed->get("k") || dropped.async_wait(asio::use_awaitable));
      }
      clock.advance(c.ago);
      inner->inject({.match = {.ops = {StorageOp::Get, StorageOp::ListAll}},
                     .count = 1,
                     .action = fault::Delay{c.answers, Error("s3: get k: cancelled")}});
      auto keep_time = [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(ex);
        for (;;) {
          const auto at = std::chrono::steady_clock::now();
          tick.expires_after(1ms);
          co_await tick.async_wait(asio::use_awaitable);
          clock.advance(std::chrono::steady_clock::now() - at);
        }
      };
      auto make_call = [&]() -> asio::awaitable<Result<Bytes>> {
        if (!c.listing) co_return co_await observed->get("k");
        auto listed = co_await observed->list_all("");
        if (!listed) co_return fail(std::move(listed.error()));
        co_return Bytes("v");
      };
      auto raced = co_await (make_call() || keep_time());
      co_return std::move(std::get<0>(raced));
    }());
    if (!c.error) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, "v");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), *c.error) << got.error().to_string();
    }
    EXPECT_EQ(health->reevaluate_buckets().states[0], c.state);
  }
}

// Where the line between slow and silent lies: several times the bucket's recent
// answer time, never below the floor nor above the longest wait; before any answer,
// the first wait. The recent answer time rises with a slow answer at once and falls
// back an eighth of the way with each quicker one.
TEST(ObservedStorage, PatienceFollowsTheAnswerTimes) {
  using namespace std::chrono_literals;
  const ObservedOptions options;  // the defaults `serve` keeps
  struct Case {
    std::optional<std::chrono::steady_clock::duration> recent;
    std::chrono::milliseconds patience;
  };
  const Case cases[] = {
      {std::nullopt, 10000ms}, {0ms, 2000ms},      {10ms, 2000ms},   {499ms, 2000ms},   {500ms, 2000ms},
      {600ms, 2400ms},         {1200ms, 4800ms},   {2100ms, 8400ms}, {2500ms, 10000ms}, {5000ms, 20000ms},
      {7500ms, 30000ms},       {20000ms, 30000ms}, {1ns, 2000ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(patience_for(c.recent, options), c.patience) << (c.recent ? c.recent->count() : -1);
  const struct {
    std::optional<std::chrono::steady_clock::duration> recent;
    std::chrono::steady_clock::duration took, next;
  } answers[] = {
      {std::nullopt, 600ms, 600ms}, {600ms, 2500ms, 2500ms}, {2500ms, 100ms, 2200ms},
      {100ms, 100ms, 100ms},        {800ms, 0ms, 700ms},     {800ms, -5ms, 700ms},
  };
  for (const auto& a : answers) EXPECT_EQ(next_answer_time(a.recent, a.took), a.next) << a.took.count();
}

// A store that answers every call late is waited for, however much later than the
// floor, and learns the bucket's patience from its answers; once it then says nothing
// at all, the next call is given up at that patience, not at the floor nor the store
// client's own time-out. Both sides of the line, on the real clock at a small scale.
TEST(ObservedStorage, ASteadilySlowStoreIsWaitedForAndGivenUpOnlyWhenSilent) {
  using namespace std::chrono_literals;
  const ObservedOptions options{.silence_limit = 100ms, .first_wait = 500ms, .longest_wait = 3s};
  for (auto late : {30ms, 150ms, 300ms}) {
    SCOPED_TRACE(late.count());
    auto inner = MemoryStorage::create();
    inner->set("k", "v");
    inner->inject({.match = {.ops = {StorageOp::Get}}, .count = 3, .action = fault::Delay{late}});
    auto health = new_bucket_health(1, std::chrono::seconds(300), 1).value();
    auto observed = new_observed_storage(inner, 0, health, options).value();
    for (int i = 0; i < 3; ++i) {
      auto got = run_to_end(observed->get("k"));
      ASSERT_TRUE(got) << got.error().to_string();
    }
    const auto patience = patience_of(*observed);
    EXPECT_GE(patience, std::max<std::chrono::milliseconds>(4 * late, options.silence_limit));
    EXPECT_LT(patience, options.longest_wait);
    EXPECT_EQ(health->reevaluate_buckets().states[0], State::Healthy);
    inner->inject(
        {.match = {.ops = {StorageOp::Get}}, .count = 1, .action = fault::Delay{30s, Error("s3: cancelled")}});
    auto silent = run_to_end(observed->get("k"));
    ASSERT_FALSE(silent);
    EXPECT_TRUE(is_given_up_for_silence(silent.error())) << silent.error().to_string();
    EXPECT_TRUE(is_bucket_unavailable(silent.error()));
    EXPECT_NE(silent.error().to_string().find(fmt::format("within {} ms", patience.count())), std::string::npos)
        << silent.error().to_string();
    EXPECT_EQ(health->reevaluate_buckets().states[0], State::Unhealthy);
  }
}

TEST(ObservedStorage, AnswersPassUnchanged) {
  auto inner = MemoryStorage::create();
  inner->fail_nth({.ops = {StorageOp::Get}}, 1, Error("status code: 503"));
  auto health = new_bucket_health(1, std::chrono::seconds(300), 3).value();
  auto observed = new_observed_storage(inner, 0, health).value();
  auto failed = run_to_end(observed->get("k"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "status code: 503");
  inner->set("k", "v");
  EXPECT_EQ(run_to_end(observed->get("k")).value(), "v");
}

TEST(ObservedStorage, IndexMustFitTheTable) {
  auto health = new_bucket_health(2, std::chrono::seconds(300), 3).value();
  auto one = new_observed_storage(MemoryStorage::create(), 2, health);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "bucket index 2 is outside configured bucket count 2");

  auto three =
      wrap_observed_storage({MemoryStorage::create(), MemoryStorage::create(), MemoryStorage::create()}, health);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error(), (BucketIndexOutOfRange{2, 2}));

  auto two = wrap_observed_storage({MemoryStorage::create(), MemoryStorage::create()}, health);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
}

// A served bucket from the outside in: observed, counted, fault budget, backend.
TEST(ObservedStorage, ServedStack) {
  auto first = MemoryStorage::create();
  auto second = MemoryStorage::create();
  second->fail_nth({.ops = {StorageOp::Get}}, 1, Error("deadline has elapsed", ErrorKind::TimedOut));
  std::vector<StorageHandle> opened{std::make_shared<FaultStorage>(first, 1), second};
  auto metrics = std::make_shared<StorageOpCounters>();
  auto health = new_bucket_health(2, std::chrono::seconds(300), 1).value();
  auto served = wrap_observed_storage(wrap_counted_storage(std::move(opened), metrics), health).value();

  EXPECT_TRUE(run_to_end(served[0]->put_if_absent("k", "v", {})).value());
  EXPECT_FALSE(run_to_end(served[1]->get("k")));
  EXPECT_EQ(metrics->write.load(), 1u);
  EXPECT_EQ(metrics->read.load(), 1u);
  EXPECT_EQ(first->peek("k"), "v");
  auto snap = health->reevaluate_buckets();
  EXPECT_EQ(snap.states, (std::vector<State>{State::Healthy, State::Unhealthy}));
  EXPECT_EQ(dynamic_cast<ObservedStorage*>(served[0].get()) != nullptr, true);
}

}  // namespace
}  // namespace marlith::storage
