#include "platform/debug_assert.hpp"

#include <gtest/gtest.h>

namespace marlith::platform {
namespace {

#ifdef NDEBUG
TEST(DebugAssert, CompiledOutUnderNdebug) {
  int evaluated = 0;
  MARLITH_DEBUG_ASSERT(++evaluated == 0, "never evaluated");
  EXPECT_EQ(evaluated, 0);
}
#else
TEST(DebugAssert, HoldingPassesAndBrokenAbortsNamingTheRule) {
  // The test process runs other threads (the shared pools): re-execute for the death.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int evaluated = 0;
  MARLITH_DEBUG_ASSERT(++evaluated == 1, "evaluated once");
  EXPECT_EQ(evaluated, 1);
  EXPECT_DEATH(
      MARLITH_DEBUG_ASSERT(evaluated == 2, "counts agree"),
      R"(internal error: debug assertion failed: counts agree \(evaluated == 2\) at .*debug_assert_test\.cpp:)");
}
#endif

}  // namespace
}  // namespace marlith::platform
