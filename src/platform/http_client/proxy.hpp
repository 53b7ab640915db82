// proxy.hpp: the forward proxy of an outbound request, from the environment as curl
// reads it (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY).
#pragma once

#include <string>
#include <string_view>

namespace marlith::platform::http_client_detail {

// NO_PROXY as curl reads it: "*", host names matching themselves and their
// sub-domains (a leading dot optional), address literals and CIDR ranges.
bool no_proxy_matches(std::string_view list, std::string_view raw_host);

struct ProxyEnv {
  std::string http, https, all, no;

  static ProxyEnv read();

  // The proxy for a URL of that scheme and host; empty: connect directly.
  std::string for_url(std::string_view scheme, std::string_view host) const;
};

}  // namespace marlith::platform::http_client_detail
