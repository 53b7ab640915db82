// feature_steps.hpp: the start-up steps that turn settings into components or
// refuse to start: the intent-grace bounds, the proxy stream threshold, the
// proxy's scope and upstream address, and the announcements they make.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/options.hpp"
#include "config/file.hpp"
#include "config/mirror.hpp"
#include "platform/error.hpp"

namespace marlith::startup {

// "--intent-grace-secs must be between 3 and 9223372036854775807 seconds" outside that range.
[[nodiscard]] Result<void> check_intent_grace(std::uint64_t intent_grace_secs);

// Reads the extra CA bundle, requires a PEM certificate in it and builds a
// throw-away HTTP client that trusts it, so a bad bundle stops start-up.
[[nodiscard]] Result<void> check_upstream_ca_bundle(const std::filesystem::path& path,
                                                    boost::asio::any_io_executor executor);

// Trimmed; empty or "off" (any case) gives none. Otherwise a size of at least 65536 bytes.
[[nodiscard]] Result<std::optional<std::uint64_t>> parse_proxy_stream_threshold(std::string_view text);

// The [mirror] selection of the command line over the file's; a switch counts
// only when given on the command line or in the environment.
config::MirrorOptions serve_mirror_options(const MirrorArgs& args, const cli::Matches& matches);

// "{n} package(s)" or "open (any non-private package)", then ", {n} excluded".
std::string describe_proxy_scope(const config::MirrorFilters& scope);

// What start-up keeps of the proxy: the upstream index address and the scope's
// project names. The proxy's fetching client is not part of this build.
struct UpstreamClient {
  std::string index_url;  // trailing '/' removed
  std::shared_ptr<const std::set<std::string>> scope_names;
};

// Refuses an address that is not https, or plaintext http without `allow_insecure`.
[[nodiscard]] Result<std::shared_ptr<const UpstreamClient>> build_upstream_client(std::string_view url,
                                                                                  const config::MirrorFilters& scope,
                                                                                  bool allow_insecure);

// Only with `proxy-upstream`: resolves the scope, announces the proxy, then
// checks the address. None without `proxy-upstream`.
[[nodiscard]] Result<std::shared_ptr<const UpstreamClient>> set_up_proxy(const ServeArgs& args,
                                                                         const config::UpstreamConfig& file_mirror,
                                                                         const cli::Matches& matches);

}  // namespace marlith::startup
