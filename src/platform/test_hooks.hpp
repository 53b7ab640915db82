// test_hooks.hpp: whether this build carries the fault-injection hooks the crash tests drive.
// A release build (scripts/serve) has none, so no environment variable can make it abort.
#pragma once

namespace marlith::platform {

// True only in a build configured with MARLITH_TEST_HOOKS=ON (scripts/test).
bool test_hooks_built();

}  // namespace marlith::platform
