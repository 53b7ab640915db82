/*
 * Runs the marker functions against an in-memory storage and judges them by the keys and calls
 * they leave behind. A change opens an intent, writes its data and then finishes with a commit,
 * and the finish signals a Notify that the worker waits on. Single steps are run to their end,
 * while the tests that wait on the Notify drive an io_context by hand, so a parked wait can be
 * told from a finished one. The last test puts the whole sequence under injected faults.
 */
#include "markers_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <vector>

#include "layout.hpp"
#include "store_test_support.hpp"

namespace marlith {
namespace {

namespace asio = boost::asio;
using storage::MemoryStorage;
using storage::StorageOp;
using namespace test_support;

// Keys that parse_marker_key does not accept are skipped, so a storage that also holds an uploaded
// file can be passed in as it is.
std::vector<MarkerKey> markers_in(const MemoryStorage& mem) {
  std::vector<MarkerKey> out;
  for (const auto& key : mem.keys())
    if (auto m = parse_marker_key(key, std::nullopt)) out.push_back(*m);
  return out;
}

std::size_t count_kind(const std::vector<MarkerKey>& ms, MarkerKind kind) {
  std::size_t n = 0;
  // The comparison binds tighter than +=, so each marker adds 1 or 0.
  for (const auto& m : ms) n += m.kind == kind;
  return n;
}

// ---------------------------------------------------------------------------
// What a finish writes

TEST(MarkersStore, FinishWritesOneCommit) {
  struct Case {
    const char* name;
    bool with_intent;
  };
  const Case cases[] = {{"paired with an open intent", true}, {"lone commit", false}};
  const auto pkg = project("demo");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = MemoryStorage::create();
    platform::Notify wake;
    std::optional<IntentMarker> intent;
    if (c.with_intent) intent = run_to_end(open_intent_marker(*mem, pkg)).value();
    // Opening the intent writes to the storage too. With the log emptied here, the single call
    // expected below belongs to the finish in both cases.
    mem->clear_calls();

    ASSERT_TRUE(run_to_end(finish_marked_change(std::move(intent), wake, *mem, pkg)));

    auto calls = mem->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, StorageOp::PutBytes);
    auto ms = markers_in(*mem);
    ASSERT_EQ(count_kind(ms, MarkerKind::Commit), 1u);
    // These counts must stop the test on a mismatch, because ms[0] and ms[1] are read below
    // without another size check.
    ASSERT_EQ(count_kind(ms, MarkerKind::Intent), c.with_intent ? 1u : 0u);
    for (const auto& m : ms) {
      EXPECT_EQ(m.package, "demo");
      EXPECT_EQ(mem->peek(m.key), "") << "markers carry no body";
    }
    if (c.with_intent) {
      EXPECT_EQ(ms[0].id, ms[1].id) << "the commit reuses the intent's id";
    }
  }
}

// Two markers under one key would overwrite each other, and fewer than three keys would be left.
TEST(MarkersStore, MarkersOfOneProjectNeverShareAKey) {
  const auto pkg = project("demo");
  auto mem = MemoryStorage::create();
  ASSERT_TRUE(run_to_end(mark_dirty(*mem, pkg)));
  ASSERT_TRUE(run_to_end(mark_dirty(*mem, pkg)));
  auto intent = run_to_end(open_intent_marker(*mem, pkg));
  ASSERT_TRUE(intent);
  auto ms = markers_in(*mem);
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(count_kind(ms, MarkerKind::Commit), 2u);
  // The key rebuilt from the returned id must name a stored object, which ties the caller's id to
  // the one in storage.
  EXPECT_EQ(mem->peek(intent_marker_key(pkg, intent->id)), "");
}

// ---------------------------------------------------------------------------
// Waking the worker

TEST(MarkersStore, OnlyAStoredCommitWakesTheWorker) {
  const auto pkg = project("demo");
  auto mem = MemoryStorage::create();
  platform::Notify wake;
  asio::io_context ctx;

  std::optional<Result<void>> woken;
  // The waiter is parked before anything finishes, so a later wake-up can come only from a finish.
  spawn_into(ctx, wake.notified(), woken);
  poll_ready(ctx);
  ASSERT_FALSE(woken);

  // The fault hits the first put alone, so the second finish on the same storage goes through.
  mem->fail_nth({.ops = {StorageOp::PutBytes}}, 1, injected_fault());
  std::optional<Result<void>> failed;
  spawn_into(ctx, finish_marked_change(std::nullopt, wake, *mem, pkg), failed);
  poll_ready(ctx);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, fail(injected_fault()));
  EXPECT_FALSE(woken) << "a failed commit leaves the worker asleep";

  std::optional<Result<void>> done;
  spawn_into(ctx, finish_marked_change(std::nullopt, wake, *mem, pkg), done);
  poll_ready(ctx);
  ASSERT_TRUE(done && *done);
  ASSERT_TRUE(woken);
  EXPECT_TRUE(*woken);
}

// Both finishes signal while nobody waits. The Notify keeps one pending wake-up, not a count, so
// the second wait parks.
TEST(MarkersStore, FinishesWhileTheWorkerIsBusyWakeItOnce) {
  const auto pkg = project("demo");
  auto mem = MemoryStorage::create();
  platform::Notify wake;
  ASSERT_TRUE(run_to_end(finish_marked_change(std::nullopt, wake, *mem, pkg)));
  ASSERT_TRUE(run_to_end(finish_marked_change(std::nullopt, wake, *mem, pkg)));

  asio::io_context ctx;
  std::optional<Result<void>> first, second;
  spawn_into(ctx, wake.notified(), first);
  poll_ready(ctx);
  EXPECT_TRUE(first) << "the stored wake-up ends the first wait at once";
  spawn_into(ctx, wake.notified(), second);
  poll_ready(ctx);
  EXPECT_FALSE(second) << "two signals count as one";
  // Shows that the second wait was parked, not lost, and lets it end before the context is
  // destroyed.
  wake.notify_one();
  poll_ready(ctx);
  EXPECT_TRUE(second);
}

// ---------------------------------------------------------------------------
// A marked change under faults: a commit never exists without the change written before
// it, it always pairs with the intent, and the worker is woken only for a stored commit.

asio::awaitable<Result<void>> marked_upload(storage::Storage& s, platform::Notify& wake,
                                            const ValidatedProjectName& pkg, const std::string& file_key) {
  auto intent = co_await open_intent_marker(s, pkg);
  if (!intent) co_return fail(std::move(intent.error()));
  storage::Bytes content = "wheel bytes";
  auto put = co_await s.put_bytes(file_key, std::move(content), std::nullopt);
  // Returning here leaves the intent in storage without a commit and wakes nobody.
  if (!put) co_return put;
  std::optional<IntentMarker> open = std::move(*intent);
  co_return co_await finish_marked_change(std::move(open), wake, s, pkg);
}

TEST(MarkersStore, MarkedChangeUnderFaults) {
  const auto pkg = project("demo");
  const std::string file_key = artifact_key(pkg, "demo-1.0-py3-none-any.whl");
  for_each_fault([&](FaultKind kind, std::uint64_t n) {
    auto mem = MemoryStorage::create();
    platform::Notify wake;
    auto id = inject_fault(*mem, kind, n);
    auto result = run_to_end(marked_upload(*mem, wake, pkg, file_key));
    const bool injected = mem->hits(id) > 0;
    mem->clear_faults();

    auto ms = markers_in(*mem);
    const auto intents = count_kind(ms, MarkerKind::Intent);
    const auto commits = count_kind(ms, MarkerKind::Commit);
    EXPECT_LE(intents, 1u);
    // With at most one intent, the states allowed are nothing, an intent alone, or an intent with
    // its commit.
    EXPECT_LE(commits, intents) << "no commit without its intent";
    if (commits == 1) {
      EXPECT_EQ(ms[0].id, ms[1].id);
      EXPECT_TRUE(mem->peek(file_key)) << "a commit follows the change's last write";
    }
    // A failed run makes no claim about the number of commits, only that its error is the injected
    // one.
    if (result) {
      EXPECT_EQ(commits, 1u);
    } else {
      EXPECT_TRUE(is_injected(result.error())) << result.error().to_string();
    }
    if (!injected) {
      EXPECT_TRUE(result);
    }

    // The worker is woken exactly when the finish succeeded.
    asio::io_context ctx;
    std::optional<Result<void>> woken;
    // A signal sent during the run is still stored, so this late wait reads it back by ending at
    // once.
    spawn_into(ctx, wake.notified(), woken);
    poll_ready(ctx);
    EXPECT_EQ(woken.has_value(), result.has_value());
    // Without a stored signal the waiter is still parked, and this ends it before its context goes
    // away.
    if (!woken) wake.notify_one();
    poll_ready(ctx);
    return injected;
  });
}

}  // namespace
}  // namespace marlith
