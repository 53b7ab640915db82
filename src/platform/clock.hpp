// clock.hpp: the wall clock as an interface, so that time-dependent rules can be tested.
#pragma once

#include <chrono>

namespace marlith::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The operating system's wall clock; lives for the whole process.
const Clock& system_clock();

}  // namespace marlith::platform
