// manual_clock.hpp: a wall clock that tests set and advance by hand.
#pragma once

#include <chrono>

#include "platform/clock.hpp"

namespace marlith::testing {

class ManualClock final : public platform::Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point t = {}) : now_(t) {}
  std::chrono::system_clock::time_point now() const override { return now_; }
  void set(std::chrono::system_clock::time_point t) { now_ = t; }
  void set_unix_ms(long long ms) { now_ = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)); }
  void advance(std::chrono::system_clock::duration d) { now_ += d; }

 private:
  std::chrono::system_clock::time_point now_;
};

}  // namespace marlith::testing
