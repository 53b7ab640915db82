// proxy_env.hpp: clears the proxy variables curl reads, so one test's forward proxy
// never reaches the next test run in the same process.
#pragma once

#include <cstdlib>

namespace marlith::testing {

inline void clear_proxy_env() {
  for (const char* v :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(v);
}

}  // namespace marlith::testing
