// run.cpp: run_cli and the dispatch to the subcommand runners.
#include "cli/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "config/file.hpp"
#include "cli/config_template.hpp"
#include "cli/create_token.hpp"
#include "cli/healthcheck.hpp"
#include "config/serve_settings.hpp"
#include "maintenance/migrate.hpp"
#include "maintenance/release.hpp"
#include "maintenance/verify.hpp"
#include "provenance/verify_chain.hpp"
#include "publish/spool.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"
#include "server/feature_steps.hpp"
#include "server/serve_cmd.hpp"
#include "server/wiring.hpp"
#include "platform/log_counts.hpp"
#include "audit/rebuild_index.hpp"
#include "provenance/audit_chain.hpp"
#include "sync/sync.hpp"

namespace marlith {

namespace {

Result<void> write_stdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return fail(ErrorKind::Io, "writing to standard output failed");
  return {};
}

// The storage openers of the maintenance commands: the same as serve's.
storage::StorageOpeners maintenance_openers() { return storage::StorageOpeners{}; }

boost::asio::awaitable<Result<void>> run_verify_index(VerifyArgs& args,
                                                      const std::optional<std::filesystem::path>& config,
                                                      const cli::Matches& matches) {
  if (auto ok = resolve_maintenance_storage(args.storage, config, matches, "verify-index"); !ok) co_return ok;
  auto excludes = maintenance::load_config_with_mirror_scope(config);
  if (!excludes) co_return fail(std::move(excludes.error()));
  const storage::StorageOpeners openers = maintenance_openers();
  int status = co_await maintenance::run_verify_index(args, *excludes, openers);
  if (status != 0) platform::exit_process(status);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> run_origin_release(OriginReleaseArgs& args,
                                                        const std::optional<std::filesystem::path>& config,
                                                        const cli::Matches& matches) {
  if (auto ok = resolve_nested_maintenance_storage(args.storage, config, matches, "origin", "release"); !ok)
    co_return ok;
  const storage::StorageOpeners openers = maintenance_openers();
  co_return co_await maintenance::origin_release(args, openers);
}

boost::asio::awaitable<Result<void>> run_buckets_migrate(BucketsMigrateArgs& args,
                                                         const std::optional<std::filesystem::path>& config,
                                                         const cli::Matches& matches) {
  if (auto ok = resolve_nested_maintenance_storage(args.storage, config, matches, "buckets", "migrate"); !ok)
    co_return ok;
  const storage::StorageOpeners openers = maintenance_openers();
  co_return co_await maintenance::buckets_migrate(args, openers);
}

// verify-chain's exit status: 0 clean, 1 a finding, 2 a check that could not run
// (printed first). Settings that cannot be resolved are returned, as by the other
// maintenance commands: status 1.
boost::asio::awaitable<Result<void>> run_verify_chain(VerifyChainArgs args,
                                                      const std::optional<std::filesystem::path>& config,
                                                      const cli::Matches& matches) {
  auto failed = [](const Error& e) {
    std::fflush(stdout);
    std::string report = e.report();
    std::fwrite(report.data(), 1, report.size(), stderr);
    platform::exit_process(2);
  };
  if (auto resolved = resolve_maintenance_storage(args.storage, config, matches, "verify-chain"); !resolved)
    co_return resolved;
  auto clean = co_await provenance::verify_chain(std::move(args));
  if (!clean) failed(clean.error());
  if (!*clean) platform::exit_process(1);
  co_return Result<void>{};
}

// SIGINT or SIGTERM ends a sync at once, as the signal's own action would, but removes
// the partial spool files of the downloads under way first.
boost::asio::awaitable<void> remove_spools_on_signal(std::shared_ptr<boost::asio::signal_set> signals) {
  auto [ec, signo] = co_await signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return;
  const std::size_t removed = remove_live_spool_files();
  platform::log::warn("marlith::sync", "interrupted; partial downloads removed", {{"spool_files", removed}});
  platform::exit_process(128 + signo);
}

boost::asio::awaitable<Result<void>> run_sync_command(SyncArgs& args,
                                                      const std::optional<std::filesystem::path>& config,
                                                      const cli::Matches& matches) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGINT, SIGTERM);
  boost::asio::co_spawn(executor, remove_spools_on_signal(signals), boost::asio::detached);
  struct StopWatching {
    std::shared_ptr<boost::asio::signal_set> signals;
    ~StopWatching() { signals->cancel(); }
  } stop{signals};
  sync::SyncInputs inputs{
      .args = args,
      .config_path = config,
      .mirror = startup::serve_mirror_options(args.mirror, matches),
      .matches = matches,
  };
  co_return co_await sync::run_sync(std::move(inputs));
}

// A maintenance command that logged an error did not do all it was asked: it fails.
Result<void> unless_errors_logged(Result<void> done, std::string_view command) {
  if (!done) return done;
  if (const std::uint64_t errors = platform::log::errors_written(); errors > 0)
    return fail("{} logged {} error(s); see the log above", command, errors);
  return done;
}

// The runners, in the order of the Command variants. Each is handed what it needs
// of the parse.
boost::asio::awaitable<Result<void>> dispatch(Command& command, const std::optional<std::filesystem::path>& config,
                                              const cli::Matches& matches, LogFormat format) {
  switch (command.index()) {
    case 0: platform::panic("serve is dispatched by run_cli");
    case 1:
      if (!matches.subcommand_matches("sync")) platform::panic("sync subcommand matched");
      co_return co_await run_sync_command(*std::get<commands::Sync>(command).args, config,
                                          *matches.subcommand_matches("sync"));
    case 2: {
      Result<void> done = co_await run_verify_index(*std::get<commands::VerifyIndex>(command).args, config, matches);
      co_return unless_errors_logged(std::move(done), "verify-index");
    }
    case 3: {
      Result<void> done = co_await audit::run_rebuild_index_command(
          std::move(*std::get<commands::RebuildIndex>(command).args), config, matches, provenance::make_audit_chain(),
          maintenance_audit_services);
      co_return unless_errors_logged(std::move(done), "rebuild-index");
    }
    case 4:
      co_return co_await run_verify_chain(std::move(*std::get<commands::VerifyChain>(command).args), config, matches);
    case 5: {
      const cli::EnvLookup env = cli::process_env();
      co_return co_await run_healthcheck(std::get<commands::Healthcheck>(command).args, config, env);
    }
    case 6: {
      const cli::EnvLookup env = cli::process_env();
      co_return co_await run_create_token(std::get<commands::CreateToken>(command).args, env);
    }
    case 7: co_return print_config_template();
    case 8: {
      auto& origin = *std::get<commands::Origin>(command).args;
      Result<void> done = co_await run_origin_release(std::get<OriginRelease>(origin.command).args, config, matches);
      co_return unless_errors_logged(std::move(done), "origin release");
    }
    case 9: {
      auto& buckets = *std::get<commands::Buckets>(command).args;
      Result<void> done = co_await run_buckets_migrate(std::get<BucketsMigrate>(buckets.command).args, config, matches);
      co_return unless_errors_logged(std::move(done), "buckets migrate");
    }
  }
  platform::panic("unknown subcommand variant");
}

}  // namespace

Error log_format_error(std::string reason) { return Error(fmt::format("log-format: {}", reason)); }

Result<LogFormat> settle_log_format(const Cli& cli, const cli::Matches& matches) {
  auto source = matches.value_source("log_format");
  if (source == cli::ValueSource::CommandLine || source == cli::ValueSource::Environment) return cli.log_format;
  if (cli.command && std::holds_alternative<commands::Config>(*cli.command)) return cli.log_format;
  auto text = config::load_log_format(cli.config);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return cli.log_format;
  auto format = parse_value_ignoring_case<LogFormat>(**text);
  if (!format) return fail(log_format_error(std::move(format.error())));
  return *format;
}

Result<LogFormat> init_logging(const Cli& cli, const cli::Matches& matches) {
  auto format = settle_log_format(cli, matches);
  if (!format) return format;
  platform::log::Setup setup;
  setup.format = *format == LogFormat::Json ? platform::log::Format::Json : platform::log::Format::Text;
  // An empty filter is a filter (it enables nothing); a value that is not Unicode is ignored.
  if (const char* filter = std::getenv(std::string(kLogFilterVariable).c_str());
      filter && platform::is_valid_utf8(filter))
    setup.filter = std::string(filter);
  // Log lines go to standard error, so its terminal decides the colour.
  setup.color = setup.format == platform::log::Format::Text && ::isatty(STDERR_FILENO) == 1;
  if (auto installed = platform::log::install(setup); !installed)
    platform::panic("Unable to install global subscriber");
  return format;
}

boost::asio::awaitable<Result<void>> run_cli(std::vector<std::string> args) {
  const config::ConfigReadOnce read_once;
  cli::EnvLookup env = cli::process_env();
  std::optional<cli::Matches> parsed;
  {
    cli::Command definition = cli_command();
    auto r = cli::parse(definition, args, env);
    if (!r) r.error().exit();
    parsed = std::move(*r);
  }
  cli::Matches& matches = *parsed;

  cli::Matches copy = matches;
  auto read = read_cli(copy);
  if (!read) read.error().exit();
  Cli& cli = *read;

  auto format = init_logging(cli, matches);
  if (!format) co_return fail(std::move(format.error()));

  std::optional<std::filesystem::path> config = cli.config;
  if (!cli.command) {
    auto help = cli::render_help(cli_command(), cli::HelpKind::Short, env);
    co_return write_stdout(help + "\n");
  }
  if (auto* serve_command = std::get_if<commands::Serve>(&*cli.command)) {
    const cli::Matches* serve_matches = matches.subcommand_matches("serve");
    if (!serve_matches) platform::panic("serve subcommand matched");
    co_return co_await serve(std::move(*serve_command->args), config, *serve_matches, *format == LogFormat::Json);
  }
  co_return co_await dispatch(*cli.command, config, matches, *format);
}

}  // namespace marlith
