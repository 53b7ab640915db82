// debug_assert.hpp: checks of written invariants, active in debug builds (the sanitizer
// build is one) and compiled out under NDEBUG. A failure is a bug in this program, never
// bad input: an input that breaks a rule is refused by the code, not asserted.
#pragma once

#include <string_view>

namespace marlith::platform {

// Prints "internal error: debug assertion failed: ..." with where and aborts.
[[noreturn]] void debug_assert_failed(std::string_view condition, std::string_view why, std::string_view file,
                                      int line) noexcept;

}  // namespace marlith::platform

#ifdef NDEBUG
// Still compiled (so a check cannot rot), never evaluated.
#define MARLITH_DEBUG_ASSERT(condition, why) static_cast<void>(sizeof(static_cast<bool>(condition)))
#else
#define MARLITH_DEBUG_ASSERT(condition, why)           \
  (static_cast<bool>(condition) ? static_cast<void>(0) \
                                : ::marlith::platform::debug_assert_failed(#condition, why, __FILE__, __LINE__))
#endif
