// healthcheck.hpp: `marlith healthcheck`, the liveness probe of a running server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/options.hpp"
#include "platform/cli_parser.hpp"
#include "platform/error.hpp"

namespace marlith {

// "http://{host}:{port}/health" for the address `serve` binds. A literal socket
// address gives its port and its host; the wildcards 0.0.0.0 and [::] are probed
// on 127.0.0.1. Anything else (a host name, a bare port, no address) probes
// 127.0.0.1:8080.
std::string default_healthcheck_url(std::optional<std::string_view> bind_addr);

// One GET of the URL (--url, else MARLITH_BIND_ADDR, else the configuration file's
// bind-addr) within 5 seconds; success on a 2xx answer. Prints nothing.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_healthcheck(const HealthcheckArgs& args,
                                                                   const std::optional<std::filesystem::path>& config,
                                                                   const cli::EnvLookup& env = cli::process_env());

}  // namespace marlith
