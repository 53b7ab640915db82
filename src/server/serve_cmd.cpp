// serve_cmd.cpp: the `serve` start-up sequence and its shutdown.
#include "server/serve_cmd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "advisories/quarantine.hpp"
#include "advisories/startup.hpp"
#include "app/app_state.hpp"
#include "config/file.hpp"
#include "config/option_merge.hpp"
#include "config/patterns.hpp"
#include "platform/cli_parser.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/async_primitives.hpp"
#include "server/routes.hpp"
#include "simple/render.hpp"
#include "config/serve_options.hpp"
#include "config/serve_settings.hpp"
#include "storage/disk.hpp"
#include "publish/spool.hpp"
#include "counters/counter_adapter.hpp"
#include "counters/download_counters.hpp"
#include "server/feature_steps.hpp"
#include "platform/extra_ca_certs.hpp"
#include "platform/url_reference.hpp"
#include "server/storage_steps.hpp"
#include "server/wiring.hpp"
#include "storage/bucket_entries.hpp"
#include "storage/node_region.hpp"
#include "storage/open_storage.hpp"
#include "server/job_table.hpp"
#include "storage/topology_cas.hpp"
#include "worker/tick.hpp"
#include "worker/view_state.hpp"
#include "audit/worker_jobs.hpp"
#include "audit/rebuild_index.hpp"
#include "audit/sweep.hpp"
#include "provenance/audit_chain.hpp"
#include "replicate/drivers.hpp"
#include "platform/version.hpp"
#include "storage/observed_storage.hpp"

namespace marlith {

namespace asio = boost::asio;
namespace log = platform::log;

namespace {

// Runs the server from start to stop. Settings are merged and checked before a bucket is opened;
// then buckets, optional features, application state, router and worker are set up in turn, and
// the first failure among them ends the start-up with its error. The socket is bound after all of
// these, so that a client which can connect meets a complete application. After the first SIGINT
// or SIGTERM the server and the worker are told to stop and are waited for in turn, each for a
// limited time, while a second signal ends the process at once.
constexpr std::string_view kApp = "marlith::app";
// Together with the two limits below, the waits of a shutdown add up to about 18 seconds at most:
// 3 of pause, 10 for the server and 5 for the worker.
constexpr auto kDrainPause = std::chrono::seconds(3);
constexpr auto kServerStopLimit = std::chrono::seconds(10);
constexpr auto kWorkerStopLimit = std::chrono::seconds(5);
constexpr int kForcedExitStatus = 130;

std::string version_text() { return fmt::format("{} ({})", platform::program_version(), platform::program_revision()); }

// Flushed at once, because standard output into a pipe or file is usually block-buffered and the
// banner would stay unseen. Write errors are ignored: they must not stop the server.
void print_stdout(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

void print_stderr(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

void warn_identical_credentials(const Credentials& c) {
  // Both pairs must be configured before the values are compared, as an unset name or password
  // cannot be dereferenced. Name and password must both match; sharing only one of them is not
  // reported.
  if (pair_configured(c.uploader_user, c.uploader_pass) && pair_configured(c.admin_user, c.admin_pass) &&
      *c.uploader_user == *c.admin_user && *c.uploader_pass == *c.admin_pass)
    log::warn(kApp, "uploader and admin credentials are identical: every uploader has admin powers");
}

void announce_private_names(const std::vector<std::string>& patterns, bool proxy_on) {
  if (patterns.empty()) {
    if (proxy_on)
      log::warn(kApp,
                "proxy enabled without --private-prefix / --private-pattern: new private uploads race public names "
                "for first claim; reserving your private names closes that hole");
    return;
  }
  std::string names;
  for (const auto& p : patterns) {
    if (!names.empty()) names += ", ";
    names += p;
  }
  log::info(kApp, "reserved private names", {{"names", names}});
}

// Waits for the next SIGINT or SIGTERM, then ends the process with 130.
asio::awaitable<void> force_exit_on_second_signal(std::shared_ptr<asio::signal_set> signals) {
  // The error comes back as a value instead of an exception. The wait ends with one when it is
  // cancelled, and then the process must be left alone. The shared pointer keeps the signal set
  // alive for as long as this detached wait.
  auto [ec, signo] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  log::warn(kApp, "second signal received — forcing immediate exit");
  platform::exit_process(kForcedExitStatus);
}

// Registers SIGINT and SIGTERM; a registration that fails is logged and the
// server goes on. True when at least one signal is being listened for.
bool register_signals(asio::signal_set& signals) {
  bool any = false;
  for (auto [signo, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
    boost::system::error_code ec;
    // The overload with an error code does not throw, so a failure for one signal still lets the
    // other be tried.
    signals.add(signo, ec);
    if (ec)
      log::error(kApp, fmt::format("listening for {} failed; that signal will not stop the server", name),
                 {{"error", ec.message()}});
    else any = true;
  }
  return any;
}

}  // namespace

// Turns the server's own failure into a value. The spawned task then has two separate results: a
// join error concerns the waiting for the task, while `failure` says that the server itself broke
// down. `server` is taken by value, so the coroutine keeps it alive while it runs.
asio::awaitable<ServeOutcome> serve_outcome(std::shared_ptr<platform::http::Server> server,
                                            platform::http::Handler app) {
  auto served = co_await server->serve(std::move(app));
  ServeOutcome out;
  if (!served) out.failure = std::move(served.error());
  co_return out;
}

// Only a failure of the server itself becomes an error. A server that overran its limit or could
// not be joined leaves a warning and a success, so the shutdown goes on to wait for the worker.
Result<void> settle_server_stop(const Result<ServeOutcome>& stopped) {
  if (stopped) {
    if (stopped->failure) return fail("server error: {}", stopped->failure->to_string());
    return {};
  }
  // The text spells out the seconds of kServerStopLimit and has to be changed along with it.
  if (stopped.error().kind() == ErrorKind::TimedOut)
    log::warn(kApp, "graceful shutdown timed out after 10s; forcing exit");
  else log::warn(kApp, "server task failed to join", {{"error", stopped.error().to_string()}});
  return {};
}

RootViews empty_root_views() {
  const std::vector<std::string> none;
  return {.html = render_root_index_html(none), .json = render_root_index_json(none)};
}

asio::awaitable<Result<void>> write_missing_root_views(storage::StorageHandle storage, RootViews views,
                                                       std::chrono::steady_clock::duration limit) {
  // Bounded like every start-up call, so a hung write bucket fails start-up instead of hanging it.
  auto html_call = storage->exists("simple/index.html");
  auto html = co_await storage::bucket_op_timeout(std::move(html_call), storage::bucket_call_limit(*storage, limit));
  if (!html) co_return fail(std::move(html.error()));
  auto json_call = storage->exists("simple/index.json");
  auto json = co_await storage::bucket_op_timeout(std::move(json_call), storage::bucket_call_limit(*storage, limit));
  if (!json) co_return fail(std::move(json.error()));
  if (*html && *json) co_return Result<void>{};
  bool write_html = !*html && views.html;
  bool write_json = !*json && views.json;
  if (!write_html && !write_json) co_return Result<void>{};
  log::info(kApp, "Initializing empty global indexes");
  // Create-only: a node starting beside this one may have published a real index
  // since the check above, and an empty one must never replace it. A lost race is
  // that node's index standing, not an error.
  if (write_html) {
    storage::Bytes bytes(views.html->begin(), views.html->end());
    auto call = storage->put_if_absent("simple/index.html", std::move(bytes), "text/html; charset=utf-8");
    auto put = co_await storage::bucket_op_timeout(std::move(call), storage::bucket_call_limit(*storage, limit));
    if (!put) co_return fail(std::move(put.error()));
  }
  if (write_json) {
    storage::Bytes bytes(views.json->begin(), views.json->end());
    auto call = storage->put_if_absent("simple/index.json", std::move(bytes), "application/vnd.pypi.simple.v1+json");
    auto put = co_await storage::bucket_op_timeout(std::move(call), storage::bucket_call_limit(*storage, limit));
    if (!put) co_return fail(std::move(put.error()));
  }
  co_return Result<void>{};
}

std::string ready_banner(std::string_view version, std::string_view listen, std::string_view storage,
                         const AccessGates& gates, std::optional<std::string_view> proxy) {
  bool admin = gates.admin_pair_configured();
  bool uploader = gates.uploader_pair_configured();
  std::string uploads;
  if (!admin && !uploader) {
    // A user name alone is refused at start-up; the hint says what goes with it.
    uploads =
        "disabled — read-only (set --admin-user / --uploader-user to enable), each with its password "
        "(MARLITH_ADMIN_PASS / MARLITH_UPLOADER_PASS)";
  } else {
    if (admin) uploads = "admin";
    // The cases: admin alone gives "admin", both give "admin, uploader", and uploader alone gives
    // "uploader" followed by the note on what is disabled.
    if (uploader) uploads += admin ? ", uploader" : "uploader";
    if (uploader && !admin) uploads += "  (no admin: mirror, delete, yank disabled)";
  }
  std::string_view reads = gates.read_pair_configured() ? "require auth" : "public, no auth";
  // Carries its own leading newline, so a server without a proxy leaves no empty line.
  std::string proxy_line = proxy ? fmt::format("\n     proxy     {}", *proxy) : std::string();
  return fmt::format(
      "\n  🐍 marlith {} — ready\n\n     url       http://{}\n     storage   {}\n     uploads   {}\n     reads     {}{}\n\n"
      "     ctrl-c to stop\n\n",
      version, listen, storage, uploads, reads, proxy_line);
}

// Splits HOST:PORT without looking anything up, so check_settings can refuse a malformed address
// early and bind_listener can parse it again later. The host is not judged here; a name that does
// not exist fails only when it is resolved.
Result<BindAddress> parse_bind_addr(std::string_view bind_addr) {
  BindAddress out;
  std::string_view port;
  if (bind_addr.starts_with('[')) {
    // "[::1]:8080" has "]:" at position 4, so the host is the 3 characters from position 1, "::1",
    // and the port starts at position 6. Without "]:" both stay empty and the check below refuses
    // the address.
    if (auto close = bind_addr.find("]:"); close != std::string_view::npos) {
      out.host = bind_addr.substr(1, close - 1);
      port = bind_addr.substr(close + 2);
    }
  } else if (auto colon = bind_addr.rfind(':'); colon != std::string_view::npos) {
    out.host = bind_addr.substr(0, colon);
    port = bind_addr.substr(colon + 1);
  }
  if (out.host.empty() || port.empty())
    return fail(ErrorKind::InvalidInput,
                "invalid socket address '{}': expected HOST:PORT, such as 0.0.0.0:8080 or [::1]:8080", bind_addr);
  // The resolver would take 99999 modulo 65536 and listen on some other port.
  std::uint32_t number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The whole text must be digits: "80x" stops before the end, "+80" and " 80" do not parse at
  // all, and 70000 parses but exceeds 65535. Port 0 passes, which lets the system choose one.
  if (ec != std::errc() || end != port.data() + port.size() || number > 65535)
    return fail(ErrorKind::InvalidInput, "invalid port value '{}' in socket address '{}': expected 0 to 65535", port,
                bind_addr);
  out.port = static_cast<std::uint16_t>(number);
  return out;
}

namespace {

// A test hook: MARLITH_FAULT_BODY_IDLE_MS, a whole number of milliseconds,
// shortens the request-body idle limit; a release build keeps the default.
platform::http::ServerOptions listener_options() {
  platform::http::ServerOptions options;
#if MARLITH_TEST_HOOKS
  const auto text = platform::cli::process_env()("MARLITH_FAULT_BODY_IDLE_MS");
  if (!text) return options;
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  // Trailing characters, zero, negative numbers and overflow leave the default in place without a
  // message.
  if (ec == std::errc() && end == text->data() + text->size() && ms > 0)
    options.body_idle_timeout = std::chrono::milliseconds(ms);
#endif
  return options;
}

}  // namespace

// Listens on one address only: the first of the resolved ones that can be bound. If none can, the
// error of the last attempt is returned.
asio::awaitable<Result<std::shared_ptr<platform::http::Server>>> bind_listener(std::string bind_addr) {
  auto executor = co_await asio::this_coro::executor;
  auto parsed = parse_bind_addr(bind_addr);
  if (!parsed) co_return fail(std::move(parsed.error()));
  const std::string host = parsed->host;
  const std::string port = std::to_string(parsed->port);
  asio::ip::tcp::resolver resolver(executor);
  // numeric_service keeps the port from being looked up as a service name. as_tuple delivers a
  // failed lookup as a value, which is then treated like an empty result.
  auto [ec, results] = co_await resolver.async_resolve(host, port, asio::ip::tcp::resolver::numeric_service,
                                                       asio::as_tuple(asio::use_awaitable));
  // The address is quoted as given: a stray space is otherwise invisible.
  if (ec || results.empty())
    co_return fail(ErrorKind::InvalidInput, "could not resolve to any address (--bind-addr '{}')", bind_addr);
  std::optional<Error> last;
  for (const auto& entry : results) {
    auto server =
        platform::http::Server::bind(executor, entry.endpoint(), listener_options(), platform::lanes_for(executor));
    if (server) co_return std::move(*server);
    last = std::move(server.error());
  }
  // `last` is set by now: the results were not empty, and an entry that did not return has left
  // its error.
  co_return std::unexpected(std::move(*last));
}

namespace {

// Leads a refusal of a `serve` option with where its value came from; `file` must
// outlive the namer.
ValueSourceNamer serve_source_namer(const cli::Matches& matches, const config::ConfigFile& file,
                                    const std::optional<std::filesystem::path>& config_path) {
  return [&matches, &file, path = config_path.value_or("marlith.toml")](Error error, std::string_view id) {
    return with_row_source(std::move(error), serve_options(), id, matches, "serve", file.serve.positions, path);
  };
}

// What the settings check hands on: nothing is opened before all of it holds.
struct CheckedSettings {
  // Kept after the merge because the proxy and exclude steps read its mirror section.
  config::ConfigFile file;
  std::vector<std::string> patterns;
  Credentials credentials;
};

// The configuration file merged under the command line, then every setting that can
// refuse start-up checked before any bucket is opened.
Result<CheckedSettings> check_settings(ServeArgs& args, const std::optional<std::filesystem::path>& config_path,
                                       const cli::Matches& matches, const asio::any_io_executor& executor) {
  auto file = config::load_config(config_path);
  if (!file) return fail(std::move(file.error()));
  if (auto merged = merge_serve_config(args, file->serve, matches); !merged) return fail(std::move(merged.error()));
  const ValueSourceNamer name_source = serve_source_namer(matches, *file, config_path);
  if (auto timings = check_serve_timings(args, name_source); !timings) return fail(std::move(timings.error()));
  if (auto dir = check_data_dir(args.storage); !dir) return fail(std::move(dir.error()));
  if (auto address = parse_bind_addr(args.bind_addr); !address)
    return fail(name_source(std::move(address.error()), "bind_addr"));
  auto patterns = load_private_patterns(args.private_names, *file);
  if (!patterns) return fail(std::move(patterns.error()));
  if (args.spool_dir)
    if (auto spool = startup::check_spool_dir(*args.spool_dir); !spool) return fail(std::move(spool.error()));
  if (auto ca = platform::load_upstream_ca_bundle(args.upstream_ca_cert, executor); !ca)
    return fail(std::move(ca.error()));

  Credentials credentials{.uploader_user = args.uploader_user,
                          .uploader_pass = args.uploader_pass,
                          .admin_user = args.admin_user,
                          .admin_pass = args.admin_pass,
                          .read_user = args.read_user,
                          .read_pass = args.read_pass,
                          .token_signing_key = args.token_signing_key};
  if (auto settled = settle_credentials(credentials); !settled) return fail(std::move(settled.error()));

  if (auto overrides = storage::check_bucket_override_keys(args.storage); !overrides)
    return fail(std::move(overrides.error()));
  if (!args.storage.buckets.empty() && args.storage.data_dir)
    log::warn("marlith::storage",
              "--data-dir is set but ignored because --buckets selects object storage; disk is used only when no "
              "buckets are configured");
  if (args.artifact_delivery == ArtifactDelivery::Redirect && args.storage.buckets.empty())
    log::warn(kApp,
              "--artifact-delivery redirect has no effect on a local data directory, which cannot presign download "
              "URLs: every file is streamed by this server");
  return CheckedSettings{
      .file = std::move(*file), .patterns = std::move(*patterns), .credentials = std::move(credentials)};
}

// Every bucket opened, then verified and placed (topology, health, node region).
asio::awaitable<Result<startup::OpenedBuckets>> open_buckets(const ServeArgs& args,
                                                             const asio::any_io_executor& executor,
                                                             const std::shared_ptr<Metrics>& metrics) {
  // The default openers build the s3://, gs:// and az:// backends as well as
  // the local directory.
  const storage::StorageOpeners openers;
  auto opened = co_await startup::open_startup_buckets(args.storage, args.bucket_leave_failures,
                                                       args.bucket_return_healthy(), openers, metrics->storage_ops);
  if (!opened) co_return fail(std::move(opened.error()));

  storage::RegionProbe probe;
  probe.client = storage::http_metadata_client(executor);
  startup::PrepareOptions prepare{.bucket_entries = args.storage.buckets,
                                  .node_region = args.node_region,
                                  .leave_failures = args.bucket_leave_failures,
                                  .return_healthy_secs = args.bucket_return_healthy_secs};
  // A failure here drops the buckets opened above and ends the start-up; they are returned only
  // once this step has succeeded.
  auto prepared = co_await startup::prepare_buckets(*opened, std::move(prepare), probe);
  if (!prepared) co_return fail(std::move(prepared.error()));
  co_return std::move(*opened);
}

// What start-up sets up before the application state: the proxy, the download
// counters and the advisories.
struct Features {
  // None serves files the buffered way, as "off" or an empty setting asks.
  std::optional<std::uint64_t> proxy_stream_threshold;
  // Null when the proxy is off.
  std::shared_ptr<proxy::ProxyState> upstream;
  worker::ExcludeMap excludes;
  std::shared_ptr<counters::CounterState> counters;
  advisories::StartupAdvisories advisories;
};

asio::awaitable<Result<Features>> set_up_features(const ServeArgs& args, const config::ConfigFile& file,
                                                  const cli::Matches& matches, const asio::any_io_executor& executor,
                                                  const startup::OpenedBuckets& opened,
                                                  const ValueSourceNamer& name_source,
                                                  const std::optional<std::filesystem::path>& config_path) {
  auto threshold = startup::parse_proxy_stream_threshold(args.proxy_stream_threshold);
  if (!threshold) co_return fail(name_source(std::move(threshold.error()), "proxy_stream_threshold"));
  auto upstream = startup::set_up_proxy(args, file.mirror, matches, executor, [&](Error error, std::string_view key) {
    return with_mirror_source(std::move(error), key, matches, file, config_path.value_or("marlith.toml"));
  });
  if (!upstream) co_return fail(std::move(upstream.error()));
  auto excludes = startup::serve_exclude_map(args, file.mirror, matches, upstream->get());
  if (!excludes) co_return fail(std::move(excludes.error()));
  auto counters = counters::build_counter_state(args, opened.buckets, opened.health, name_source);
  if (!counters) co_return fail(std::move(counters.error()));
  if ((*counters)->enabled)
    log::info(kApp, "download counters enabled (_counters/)",
              {{"resolution", args.counters_resolution},
               {"flush_secs", args.counters_flush_interval_secs},
               {"retention_days", args.counters_retention_days}});
  if (args.access_log) log::info(kApp, "access log enabled — logging every request decreases throughput ~7-10%");
  advisories::StartupSettings advisory_settings{args.advisory_feed, args.malware_block};
  storage::StorageHandle advisory_bucket = opened.buckets->write_selection()->storage;
  auto loaded_advisories =
      co_await advisories::load_advisories_at_startup(std::move(advisory_settings), std::move(advisory_bucket));
  if (!loaded_advisories) co_return fail(std::move(loaded_advisories.error()));
  co_return Features{.proxy_stream_threshold = *threshold,
                     .upstream = std::move(*upstream),
                     .excludes = std::move(*excludes),
                     .counters = std::move(*counters),
                     .advisories = std::move(*loaded_advisories)};
}

// The application state and the node's parts, among them the download counters the
// worker flushes.
struct WiredState {
  std::shared_ptr<AppState> state;
  NodeParts parts;
};

// Builds the application state and the node's parts from what the steps before set up.
// Takes the counters and the advisory state out of `features`.
WiredState wire_app_state(const ServeArgs& args, Credentials credentials, const std::vector<std::string>& patterns,
                          const startup::OpenedBuckets& opened, const std::shared_ptr<Metrics>& metrics,
                          Features& features, const asio::any_io_executor& executor) {
  auto state = build_app_state(args, std::move(credentials), opened.buckets);
  // The flag the bucket handles test before every write.
  state->write_fence = opened.write_fence;
  state->private_patterns = patterns;
  if (auto swept = sweep_stale_spool_files(state->spool_dir.string()); !swept)
    log::warn(kApp, "could not sweep stale upload spools", {{"error", swept.error().to_string()}});
  state->metrics = metrics;
  state->bucket_health = opened.health;
  state->lone_bucket_health = opened.lone_health;
  auto download_counters = std::make_shared<counters::DownloadCounters>(std::move(features.counters));
  state->download_counter = download_counters;
  metrics->project_labels.store(args.metrics_project_labels);
  state->proxy_stream_threshold = features.proxy_stream_threshold;
  NodeParts parts{.proxy = features.upstream,
                  .download_counters = download_counters,
                  .advisories = std::make_shared<advisories::AdvisoryStateLock>(std::move(features.advisories.state)),
                  .views = make_views(*state)};
  if (features.upstream) state->proxy_presence = features.upstream->presence;
  // Before the worker runs: its denylist reconcile and every view rebuild read it.
  parts.views->exclude_map = std::move(features.excludes);
  state->advisory_feed = features.advisories.feed;
  state->malware_gate = features.advisories.malware_block;
  state->advisories_await_relay = features.advisories.await_relay;
  state->spawn_proxy_fill_replication = [executor](std::shared_ptr<const AppState> app, std::size_t source,
                                                   std::string package, std::string filename) {
    if (!app) return;
    replicate::spawn_proxy_fill_replication(executor, replicate::replication_services(*app), source, std::move(package),
                                            std::move(filename));
  };
  if (features.advisories.refresh_unix != 0)
    metrics->advisory_last_refresh_unix.store(features.advisories.refresh_unix);
  return WiredState{.state = std::move(state), .parts = std::move(parts)};
}

// The counters come in by value, so the coroutine's own frame keeps them alive until the flush
// ends.
asio::awaitable<void> flush_download_counters(std::shared_ptr<counters::DownloadCounters> counters) {
  co_await counters->flush();
}

// The background worker: its stop switch and its task.
struct RunningWorker {
  platform::Watch<bool>::Sender stop;
  platform::JoinHandle<void> task;
};

// `parts.download_counters` must be set, as it is in the parts from wire_app_state: the flush and
// rollup intervals are read from it.
RunningWorker start_worker(const ServeArgs& args, std::shared_ptr<const AppState> state,
                           const startup::OpenedBuckets& opened, const NodeParts& parts,
                           const std::shared_ptr<Metrics>& metrics, const asio::any_io_executor& executor) {
  // The first half sends, the second receives. The worker gets the receiver, and the sender goes
  // back to the caller for shut_down.
  auto worker_stop = platform::Watch<bool>::channel(false);
  worker::WorkerEnv worker_env;
  const counters::DownloadCounters& download_counters = *parts.download_counters;
  worker_env.counters_flush_interval = download_counters.settings().flush_interval;
  worker_env.counters_rollup_interval = download_counters.settings().rollup_interval;
  worker_env.flush_request = download_counters.flush_request();
  worker_env.gauges = metrics->registry;
  // A plain lambda that calls a coroutine. If it were a coroutine itself, it would read the
  // capture through the lambda object, which might be gone by the time it resumes.
  worker_env.counter_flush = [counters = parts.download_counters] { return flush_download_counters(counters); };
  // The node's one sightings table: every audit shares it, and a write-bucket move forgets it.
  auto sightings = std::make_shared<audit::EmptyClaimSightings>();
  worker_env.forget_empty_claim_sightings = [sightings] { sightings->forget(); };
  worker_env.jobs =
      startup::worker_job_table(*state, parts, opened.object_backends,
                                audit::SweepServices{.chain = provenance::make_audit_chain(),
                                                     .local_temp_root = audit::local_temp_root(args.storage),
                                                     .sightings = sightings});
  worker_env.reconcile_denylist = [views = parts.views](storage::StorageHandle storage) {
    return audit::leader_denylist_reconcile(views, std::move(storage));
  };
  auto worker = platform::spawn(
      executor, worker::worker_tick(tick_services(*state, parts), worker_stop.second, std::move(worker_env)),
      "worker_tick");
  return RunningWorker{.stop = std::move(worker_stop.first), .task = std::move(worker)};
}

// The ready line: a log line with JSON logs, else the banner on standard output.
void announce_ready(const ServeArgs& args, const AppState& state, std::string_view storage_text,
                    const std::shared_ptr<proxy::ProxyState>& upstream, bool json_logs) {
  // The proxy is not among the fields, since set_up_proxy has already logged it.
  if (json_logs)
    log::info(kApp, fmt::format("listening on http://{}", args.bind_addr),
              {{"version", std::string(platform::program_version())},
               {"commit", std::string(platform::program_revision())},
               {"storage", storage_text},
               {"read_only", state.gates->is_read_only()},
               {"authed_reads", state.gates->read_pair_configured()}});
  else {
    // The upstream's URL may carry its credentials; the banner names it without them.
    std::optional<std::string> shown_upstream;
    if (upstream) shown_upstream = platform::without_url_credentials(upstream->upstream_base);
    std::string banner = ready_banner(version_text(), args.bind_addr, storage_text, *state.gates, shown_upstream);
    // Combined Log Format lines own standard output; a banner there would be one bad line.
    if (args.access_log && args.access_log_format == AccessLogFormat::Clf) print_stderr(banner);
    else print_stdout(banner);
  }
}

// Nothing can ask for a shutdown; serve until the server ends by itself.
asio::awaitable<Result<void>> serve_until_server_ends(platform::JoinHandle<ServeOutcome>& serving) {
  // With no signal to wait for, a clean end of the server counts as success. Failure can come from
  // two layers: the join, or the server inside a task that was joined.
  auto ended = co_await serving.join();
  if (!ended) co_return fail("server error: {}", ended.error().to_string());
  if (ended->failure) co_return fail("server error: {}", ended->failure->to_string());
  co_return Result<void>{};
}

// After the first shutdown signal: uploads are turned away, then the server and the
// worker are stopped, each within its limit.
asio::awaitable<Result<void>> shut_down(const AppState& state, const asio::any_io_executor& executor,
                                        std::shared_ptr<asio::signal_set> signals, platform::http::Server& listening,
                                        platform::JoinHandle<ServeOutcome>& serving, RunningWorker& worker, int signo) {
  // A service manager sends SIGTERM and logs to a journal, where no one presses Ctrl-C.
  if (signo == SIGTERM) log::info(kApp, "shutting down on SIGTERM — a second signal forces an immediate exit");
  else log::info(kApp, "shutting down — press Ctrl-C again to force-quit");
  // Detached: it ends the process or dies with it.
  (void)platform::spawn(executor, force_exit_on_second_signal(signals), "second signal");
  // Set before anything is stopped, so requests arriving during the pause can already see it.
  state.draining->store(true, std::memory_order_release);
  // Where the write bucket lacks conditional writes, the pause is left out and the stop begins at
  // once.
  if (state_write_selection(state)->storage->supports_conditional_writes()) {
    asio::steady_timer pause(executor, kDrainPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Both are told at once: the worker gives its leases back while the
  // connections finish, not after them.
  listening.shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kServerStopLimit));
  // The worker's time runs while the server is waited for, so it may have up to about 15 seconds
  // in all: 10 from the server's limit and 5 of its own.
  worker.stop.send(true);
  auto stopped = co_await serving.join_for(kServerStopLimit);
  // On a server error the worker, told to stop above, is not waited for.
  if (auto settled = settle_server_stop(stopped); !settled) co_return fail(std::move(settled.error()));
  auto worker_done = co_await worker.task.join_for(kWorkerStopLimit);
  // A worker that overruns its limit does not turn the shutdown into a failure; the log only
  // records that its leases were not released.
  if (!worker_done && worker_done.error().kind() == ErrorKind::TimedOut)
    log::warn(kApp, fmt::format("worker did not stop within {} s; exiting without lease release",
                                std::chrono::duration_cast<std::chrono::seconds>(kWorkerStopLimit).count()));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> serve(ServeArgs args, std::optional<std::filesystem::path> config_path,
                                    const cli::Matches& matches, bool json_logs) {
  auto executor = co_await asio::this_coro::executor;
  cli::EnvLookup env = cli::process_env();

  auto settings = check_settings(args, config_path, matches, executor);
  if (!settings) co_return fail(std::move(settings.error()));
  std::string storage_text = describe_storage(args.storage, env);
  auto metrics = std::make_shared<Metrics>();

  auto opened = co_await open_buckets(args, executor, metrics);
  if (!opened) co_return fail(std::move(opened.error()));
  const ValueSourceNamer name_source = serve_source_namer(matches, settings->file, config_path);
  auto features = co_await set_up_features(args, settings->file, matches, executor, *opened, name_source, config_path);
  if (!features) co_return fail(std::move(features.error()));

  Credentials kept = settings->credentials;
  auto [state, parts] =
      wire_app_state(args, std::move(settings->credentials), settings->patterns, *opened, metrics, *features, executor);

  warn_identical_credentials(kept);
  announce_private_names(state->private_patterns, features->upstream != nullptr);
  if (opened->health) metrics->replication_exposed.store(true);

  auto views = co_await write_missing_root_views(state_write_selection(*state)->storage, empty_root_views());
  if (!views) co_return fail(std::move(views.error()));

  auto app = build_router(state, parts);
  if (!app) co_return fail(std::move(app.error()));

  RunningWorker worker = start_worker(args, state, *opened, parts, metrics, executor);

  // Registered before the socket exists, so a signal sent as soon as the port
  // answers is never met by the default disposition.
  auto signals = std::make_shared<asio::signal_set>(executor);
  bool signals_registered = register_signals(*signals);

  auto server = co_await bind_listener(args.bind_addr);
  if (!server) co_return fail(name_source(std::move(server.error()), "bind_addr"));
  announce_ready(args, *state, storage_text, features->upstream, json_logs);

  std::shared_ptr<platform::http::Server> listening = std::move(*server);
  auto serving = platform::spawn(executor, serve_outcome(listening, std::move(*app)), "http server");

  if (!signals_registered) co_return co_await serve_until_server_ends(serving);
  auto [wait_ec, signo] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (wait_ec) co_return fail("waiting for a shutdown signal failed: {}", wait_ec.message());
  co_return co_await shut_down(*state, executor, signals, *listening, serving, worker, signo);
}

}  // namespace marlith
