/*
 * Checks a lazily filled slot from both directions: many threads racing to fill an empty one, and
 * a slot assigned before use. In both cases get_or_make must hand back the part already held
 * rather than run its factory again.
 */
#include "app/state_part.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace marlith {
namespace {

struct Part final : StatePart {};

TEST(PartSlot, CallersOnManyThreadsGetOnePart) {
  PartSlot slot;
  std::atomic<int> made{0};
  std::atomic<bool> go{false};
  // Sized up front, so each thread writes its own element without a lock; the joins order those
  // writes before the checks.
  std::vector<StatePart*> seen(16, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = &slot.get_or_make([&] {
        made.fetch_add(1);
        return std::make_shared<Part>();
      });
    });
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  for (auto* p : seen) EXPECT_EQ(p, slot.get());
}

TEST(PartSlot, APartSetAtStartUpIsTheOneHandedOut) {
  PartSlot slot;
  EXPECT_FALSE(slot);
  EXPECT_EQ(slot.shared(), nullptr);
  auto part = std::make_shared<Part>();
  slot = part;
  EXPECT_TRUE(slot);
  EXPECT_EQ(&slot.get_or_make([]() -> std::shared_ptr<StatePart> {
    ADD_FAILURE() << "made again";
    return nullptr;
  }),
            part.get());
  EXPECT_EQ(slot.shared(), part);
}

}  // namespace
}  // namespace marlith
