/*
 * Checks how a write budget is read from the environment and that FaultStorage aborts the process
 * just before the write that would exceed it. The death tests run scripted calls against a memory
 * store and match the operation name and key printed at the abort. The last test stays within its
 * budget and looks at what reached the inner store.
 */
#include "storage/fault_storage.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::storage {
namespace {

using testing::run_to_end;

// Answers one variable name and reports every other as unset, so a lookup under a different name
// would yield no budget.
EnvLookup env_with(std::optional<std::string> budget) {
  return [budget](std::string_view name) -> std::optional<std::string> {
    if (name == "MARLITH_FAULT_ABORT_AFTER_WRITES") return budget;
    return std::nullopt;
  };
}

TEST(FaultStorage, BudgetFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::int64_t> budget;
  };
  // A sign is accepted, but blanks, trailing text and a bare sign are not. The twenty-digit value
  // does not fit 64 bits and gives no budget instead of being clamped, while the largest 64-bit
  // value still parses.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"1", 1},
      {"+3", 3},
      {"-1", -1},
      {"0", 0},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"3x", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fault_budget_from_env(env_with(c.value)), c.budget) << c.value.value_or("unset");
}

TEST(FaultStorageDeathTest, AbortsBeforeTheWriteBeyondTheBudget) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::int64_t budget;
    std::function<asio::awaitable<void>(Storage&)> writes;
    std::string message;
  };
  // With budget 1, the write of packages/a takes the only unit, the reads and the listing take
  // none, and packages/b aborts. Budgets of 0 and -1 both abort at the first write.
  const Case cases[] = {
      {1,
       [](Storage& s) -> asio::awaitable<void> {
         // Reads never use the budget.
         (void)co_await s.get("packages/a");
         (void)co_await s.exists("packages/a");
         (void)co_await s.put_bytes("packages/a", "1", {});
         (void)co_await s.list_all("");
         (void)co_await s.put_bytes("packages/b", "2", {});
       },
       "fault injection: aborting before put_bytes packages/b"},
      {2,
       [](Storage& s) -> asio::awaitable<void> {
         // A lost race still used its unit.
         (void)co_await s.put_if_absent("k", "1", {});
         (void)co_await s.put_if_absent("k", "2", {});
         // The message names only the first key of the batch.
         const std::vector<std::string> keys{"first", "second"};
         (void)co_await s.delete_keys(keys);
       },
       "fault injection: aborting before delete_keys first"},
      {-1, [](Storage& s) -> asio::awaitable<void> { (void)co_await s.put_if_match("t", "tag", "x"); },
       "fault injection: aborting before put_if_match t"},
      {0,
       [](Storage& s) -> asio::awaitable<void> {
         // A server-side copy writes into this store.
         const CopyTarget source;
         (void)co_await s.copy_from(source, "from", "to", 1);
       },
       "fault injection: aborting before copy_from to"},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          FaultStorage storage(MemoryStorage::create(), c.budget);
          run_to_end(c.writes(storage));
        },
        c.message);
  }
}

TEST(FaultStorageDeathTest, BucketsShareOneBudget) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One write to each store uses up both units, so the third aborts. With a budget of 2 for each
  // store, that third write would be only the second one for its store and would pass.
  EXPECT_DEATH(
      {
        auto budget = std::make_shared<std::atomic<std::int64_t>>(2);
        FaultStorage first(MemoryStorage::create(), budget);
        FaultStorage second(MemoryStorage::create(), budget);
        (void)run_to_end(first.put_bytes("a", "1", {}));
        (void)run_to_end(second.put_bytes("a", "1", {}));
        (void)run_to_end(second.put_bytes("_repl/note", "2", {}));
      },
      "fault injection: aborting before put_bytes _repl/note");
}

TEST(FaultStorage, WritesWithinTheBudgetProceed) {
  auto inner = MemoryStorage::create();
  FaultStorage storage(inner, 2);
  EXPECT_TRUE(run_to_end(storage.put_if_none_match("a", "1")).value());
  const std::vector<std::string> none;
  EXPECT_TRUE(run_to_end(storage.delete_keys(none)));
  EXPECT_EQ(inner->peek("a"), "1");
  // The empty delete is forwarded too, so the inner store sees two calls.
  EXPECT_EQ(inner->call_count(OpSet::all()), 2u);
}

}  // namespace
}  // namespace marlith::storage
