/*
 * Checks the marker protocol around a change: an intent marker is opened, the change is written,
 * then finish_marked_change stores a commit marker and wakes the worker. The first test finishes
 * twice with nobody waiting and checks that the signals merge into one. The second repeats the
 * whole sequence under injected faults and checks the markers left in the bucket, the file and the
 * wake-up against each other.
 */
#include "records/change_markers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <vector>

#include "model/layout.hpp"
#include "storage/store_test_support.hpp"
#include "support/run.hpp"

namespace marlith {
namespace {

namespace asio = boost::asio;
using storage::MemoryStorage;
using namespace test_support;
using testing::run_to_end;

std::vector<MarkerKey> markers_in(const MemoryStorage& mem) {
  std::vector<MarkerKey> out;
  for (const auto& key : mem.keys())
    if (auto m = parse_marker_key(key, std::nullopt)) out.push_back(*m);
  return out;
}

std::size_t count_kind(const std::vector<MarkerKey>& ms, MarkerKind kind) {
  std::size_t n = 0;
  for (const auto& m : ms) n += m.kind == kind;
  return n;
}

TEST(MarkedChange, FinishesWhileTheWorkerIsBusyWakeItOnce) {
  auto mem = MemoryStorage::create();
  platform::Notify wake;
  // No intent id is passed, so each finish uses one of its own and the second commit does not
  // overwrite the first.
  ASSERT_TRUE(run_to_end(finish_marked_change(mem, project("demo"), std::nullopt, wake)));
  ASSERT_TRUE(run_to_end(finish_marked_change(mem, project("demo"), std::nullopt, wake)));
  EXPECT_EQ(count_kind(markers_in(*mem), MarkerKind::Commit), 2u) << "each finish has its own key";

  asio::io_context ctx;
  std::optional<Result<void>> first, second;
  spawn_into(ctx, wake.notified(), first);
  poll_ready(ctx);
  EXPECT_TRUE(first) << "the stored wake-up ends the first wait at once";
  spawn_into(ctx, wake.notified(), second);
  poll_ready(ctx);
  EXPECT_FALSE(second) << "two signals count as one";
  // The second wait is still pending here, so this also shows that a new signal ends a wait
  // already under way.
  wake.notify_one();
  poll_ready(ctx);
  EXPECT_TRUE(second);
}

// A marked change under faults: a commit never exists without the change written before
// it, it always pairs with the intent, and the worker is woken only for a stored commit.
asio::awaitable<Result<void>> marked_upload(storage::StorageHandle s, platform::Notify& wake, ValidatedProjectName pkg,
                                            std::string file_key) {
  // Copies are taken because s and pkg are needed again below and are moved from only in the last
  // call.
  storage::StorageHandle for_intent = s;
  ValidatedProjectName intent_pkg = pkg;
  auto intent = co_await open_intent_marker(std::move(for_intent), std::move(intent_pkg));
  if (!intent) co_return fail(std::move(intent.error()));
  storage::Bytes content = "wheel bytes";
  auto put = co_await s->put_bytes(file_key, std::move(content), std::nullopt);
  // Leaving here keeps the intent without a commit, the trace of a change that may be incomplete.
  if (!put) co_return put;
  std::optional<std::string> id = std::move(*intent);
  // Passing the intent's id makes the commit pair with it.
  co_return co_await finish_marked_change(std::move(s), std::move(pkg), std::move(id), wake);
}

TEST(MarkedChange, UnderFaults) {
  const auto pkg = project("demo");
  const std::string file_key = artifact_key(pkg, "demo-1.0-py3-none-any.whl");
  for_each_fault([&](FaultKind kind, std::uint64_t n) {
    auto mem = MemoryStorage::create();
    platform::Notify wake;
    auto id = inject_fault(*mem, kind, n);
    auto result = run_to_end(marked_upload(mem, wake, pkg, file_key));
    const bool injected = mem->hits(id) > 0;
    mem->clear_faults();

    auto ms = markers_in(*mem);
    const auto intents = count_kind(ms, MarkerKind::Intent);
    const auto commits = count_kind(ms, MarkerKind::Commit);
    EXPECT_LE(intents, 1u);
    EXPECT_LE(commits, intents) << "no commit without its intent";
    if (commits == 1) {
      // With one commit and one intent, ms holds exactly the pair, in whichever order the keys
      // were listed.
      EXPECT_EQ(ms[0].id, ms[1].id);
      EXPECT_TRUE(mem->peek(file_key)) << "a commit follows the change's last write";
    }
    // A failed result fixes no commit count, since a write can land and its answer still be lost.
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
    spawn_into(ctx, wake.notified(), woken);
    poll_ready(ctx);
    EXPECT_EQ(woken.has_value(), result.has_value());
    // Ends a wait still pending after a failed change, so no coroutine stays suspended when ctx
    // goes away.
    if (!woken) wake.notify_one();
    poll_ready(ctx);
    return injected;
  });
}

}  // namespace
}  // namespace marlith
