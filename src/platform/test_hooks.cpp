// test_hooks.cpp: the only file built with the hook definition, so turning the option on
// or off rebuilds one file.
#include "platform/test_hooks.hpp"

namespace marlith::platform {

bool test_hooks_built() {
#if MARLITH_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

}  // namespace marlith::platform
