// upstream_client.hpp: start-up of the proxy: the upstream URL checked, the outbound
// guard built for it, the upstream HTTP client configured, the proxy state assembled.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "config/mirror.hpp"
#include "platform/error.hpp"
#include "proxy/state.hpp"

namespace marlith::proxy {

// "marlith-proxy/0.1 (+<home page>)".
std::string proxy_user_agent();

struct UpstreamSettings {
  std::string_view url;
  bool allow_insecure = false;
  std::span<const std::string> allow_hosts;
  std::span<const std::string> allow_cidrs;
};

// Refusals: "--proxy-upstream must be an https URL, got '{}'", the plaintext refusal
// without allow_insecure, the guard's "--proxy-allow-cidr '{}' is not a valid CIDR",
// or the client's build error. Trusts the extra roots of the process-wide cell.
[[nodiscard]] Result<std::shared_ptr<ProxyState>> build_upstream_client(boost::asio::any_io_executor executor,
                                                                        const UpstreamSettings& settings,
                                                                        config::MirrorFilters filters);

// The entries of a package list as an exclude (or include) map: none is any version.
ExcludeMap package_spec_map(std::span<const config::PackageSpec> specs);

}  // namespace marlith::proxy
