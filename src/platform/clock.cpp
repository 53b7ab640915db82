// clock.cpp: the system wall clock behind the Clock interface.
#include "platform/clock.hpp"

namespace marlith::platform {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace marlith::platform
