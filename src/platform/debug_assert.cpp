// debug_assert.cpp: the failure path of MARLITH_DEBUG_ASSERT.
#include "platform/debug_assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace marlith::platform {

void debug_assert_failed(std::string_view condition, std::string_view why, std::string_view file, int line) noexcept {
  std::fflush(stdout);
  std::fprintf(stderr, "internal error: debug assertion failed: %.*s (%.*s) at %.*s:%d\n", static_cast<int>(why.size()),
               why.data(), static_cast<int>(condition.size()), condition.data(), static_cast<int>(file.size()),
               file.data(), line);
  // abort, not exit: the sanitizers and a debugger stop here with the stack.
  std::abort();
}

}  // namespace marlith::platform
