// serve_cmd.hpp: `marlith serve`: start-up, serving, and graceful shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/auth.hpp"
#include "config/options.hpp"
#include "platform/error.hpp"
#include "platform/http_server/server.hpp"
#include "storage/storage.hpp"

namespace marlith {

// Runs the server until the first SIGINT or SIGTERM, then shuts it down
// gracefully; a second signal ends the process at once with status 130.
// Fails, before anything listens, on the first fatal start-up step.
// `matches` is the `serve` subcommand's parse result.
[[nodiscard]] boost::asio::awaitable<Result<void>> serve(ServeArgs args,
                                                         std::optional<std::filesystem::path> config_path,
                                                         const cli::Matches& matches, bool json_logs);

// The empty root views: the HTML and the JSON text of an empty project list.
struct RootViews {
  std::optional<std::string> html;
  std::optional<std::string> json;
};
RootViews empty_root_views();

// Checks "simple/index.html" and "simple/index.json" on `storage` and writes
// each missing one that `views` holds; an existing view is never replaced.
// Any storage error is returned; each call is bounded by `limit`.
[[nodiscard]] boost::asio::awaitable<Result<void>> write_missing_root_views(
    storage::StorageHandle storage, RootViews views,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(5));

// The ready banner's text; `proxy` is the upstream index address when the proxy is on.
std::string ready_banner(std::string_view version, std::string_view listen, std::string_view storage,
                         const AccessGates& gates, std::optional<std::string_view> proxy = std::nullopt);

// `bind_addr` split into host and port: "host:port" or "[v6]:port", the port
// a decimal number up to 65535. Anything else is InvalidInput naming the form.
struct BindAddress {
  std::string host;
  std::uint16_t port = 0;
};
[[nodiscard]] Result<BindAddress> parse_bind_addr(std::string_view bind_addr);

// Binds `bind_addr` ("host:port", "[v6]:port"): a literal address directly,
// a name through the resolver, each address in turn until one binds.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<platform::http::Server>>> bind_listener(
    std::string bind_addr);

// The server task's end, kept apart from a failure to join the task: a
// failure here is the server's own (an I/O error), which ends `serve` with
// "server error: {}", while a panicked or cancelled task is only logged.
struct ServeOutcome {
  std::optional<Error> failure;
};
[[nodiscard]] boost::asio::awaitable<ServeOutcome> serve_outcome(std::shared_ptr<platform::http::Server> server,
                                                                 platform::http::Handler app);

// Settles the wait for the server task at shutdown. A time-out logs "graceful
// shutdown timed out after 10s; forcing exit", a failed join "server task
// failed to join"; both go on with success. The server's own failure is the
// error "server error: {}".
[[nodiscard]] Result<void> settle_server_stop(const Result<ServeOutcome>& stopped);

}  // namespace marlith
