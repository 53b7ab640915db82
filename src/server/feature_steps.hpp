// feature_steps.hpp: the start-up steps that turn settings into components or
// refuse to start: the spool directory, the proxy stream threshold, the
// proxy's scope and upstream address, and the announcements they make.
#pragma once

#include <functional>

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
#include "proxy/state.hpp"
#include "worker/view_state.hpp"

namespace marlith::startup {

// A --spool-dir that is missing, not a directory or not writable, named in the refusal:
// every upload would otherwise fail.
[[nodiscard]] Result<void> check_spool_dir(const std::filesystem::path& dir);

// Trimmed; empty or "off" (any case) gives none. Otherwise a size of at least 65536 bytes.
[[nodiscard]] Result<std::optional<std::uint64_t>> parse_proxy_stream_threshold(std::string_view text);

// The [mirror] selection of the command line over the file's; a switch counts
// only when given on the command line or in the environment.
config::MirrorOptions serve_mirror_options(const MirrorArgs& args, const cli::Matches& matches);

// "{n} package(s)" or "open (any non-private package)", then ", {n} excluded".
std::string describe_proxy_scope(const config::MirrorFilters& scope);

// Only with `proxy-upstream`: resolves the scope, announces the proxy, then builds
// the proxy state around its upstream client. None without `proxy-upstream`.
// `name_source`, when given, leads a refused [mirror] value with where it came from.
[[nodiscard]] Result<std::shared_ptr<proxy::ProxyState>> set_up_proxy(
    const ServeArgs& args, const config::UpstreamConfig& file_mirror, const cli::Matches& matches,
    boost::asio::any_io_executor executor, const std::function<Error(Error, std::string_view key)>& name_source = {});

// The [mirror] exclude list this node's views enforce, proxy or not: the proxy's
// resolved list when one runs, else the exclude side resolved alone. Empty (never
// none) when nothing is excluded, so that a list dropped since the last run is
// reconciled out of the views as well.
[[nodiscard]] Result<worker::ExcludeMap> serve_exclude_map(const ServeArgs& args,
                                                           const config::UpstreamConfig& file_mirror,
                                                           const cli::Matches& matches,
                                                           const proxy::ProxyState* upstream);

}  // namespace marlith::startup
