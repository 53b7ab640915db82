#include "platform/repeat_gate.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace marlith::platform {
namespace {

using namespace std::chrono_literals;

struct Step {
  std::chrono::seconds after;  // clock moved before the call
  std::string_view key;
  std::optional<std::string_view> state;  // none: the condition cleared
  bool log;
  std::uint64_t count;  // repeats of a written line, or turns of a cleared one
};

TEST(RepeatGate, OneLinePerChangeThenSlowRemindersWithACount) {
  const std::vector<Step> steps = {
      {0s, "a", "http 500", true, 1},   // starts: written
      {1s, "a", "http 500", false, 0},  // every second after: quiet
      {1s, "a", "http 500", false, 0},
      {1s, "b", "http 500", true, 1},     // another bucket is its own condition
      {296s, "a", "http 500", false, 0},  // 299 s after the first line
      {1s, "a", "http 500", true, 4},     // 300 s: reminder counts the turns since the line
      {1s, "a", "http 500", false, 0},
      {1s, "a", "timeout", true, 1},  // a new state: written at once
      {1s, "a", "timeout", false, 0},
      {1s, "a", std::nullopt, true, 2},   // ends: written once, with the turns it held
      {1s, "a", std::nullopt, false, 0},  // and never again
      {1s, "a", "timeout", true, 1},      // back: a new start
      {600s, "b", "http 500", true, 1},   // long quiet: the next turn reminds
      {0s, "b", "http 500", false, 0},
  };
  ManualClock clock;
  RepeatGate gate(clock, {.remind_every = 300s});
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE(i);
    clock.advance(s.after);
    if (s.state) {
      auto v = gate.met(s.key, *s.state);
      EXPECT_EQ(v.log, s.log);
      EXPECT_EQ(v.repeats, s.count);
    } else {
      auto ended = gate.cleared(s.key);
      EXPECT_EQ(ended.has_value(), s.log);
      if (ended) {
        EXPECT_EQ(*ended, s.count);
      }
    }
  }
}

}  // namespace
}  // namespace marlith::platform
