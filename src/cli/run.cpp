// run.cpp: run_cli and the dispatch to the subcommand runners.
#include "cli/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "config/file.hpp"
#include "cli/config_template.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"
#include "server/serve_cmd.hpp"
#include "audit/rebuild_index.hpp"

namespace marlith {

namespace {

// A subcommand whose subsystem this build lacks.
Result<void> not_built(std::string_view command, std::string_view missing) {
  return fail("`marlith {}` is not available in this build yet: {} is not built in", command, missing);
}

Result<void> write_stdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return fail(ErrorKind::Io, "writing to standard output failed");
  return {};
}

// The runners, in the order of the Command variants. Each is handed what it needs
// of the parse; they await nothing yet, since none of their subsystems exists.
Result<void> dispatch(Command& command, const std::optional<std::filesystem::path>& config, const cli::Matches& matches,
                      LogFormat format) {
  switch (command.index()) {
    case 0: platform::panic("serve is dispatched by run_cli");
    case 1:
      if (!matches.subcommand_matches("sync")) platform::panic("sync subcommand matched");
      return not_built("sync", "the mirror client");
    case 2: return not_built("verify-index", "the storage layer");
    case 3: platform::panic("rebuild-index is dispatched by run_cli");
    case 4: return not_built("verify-chain", "the storage layer");
    case 5: return not_built("healthcheck", "the HTTP client");
    case 6: return not_built("create-token", "the HTTP client");
    case 7: return print_config_template();
    case 8: return not_built("origin release", "the storage layer");
    case 9: return not_built("buckets migrate", "the storage layer");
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
  if (const char* filter = std::getenv(std::string(kLogFilterVariable).c_str()); filter && platform::is_valid_utf8(filter))
    setup.filter = std::string(filter);
  // Log lines go to standard error, so its terminal decides the colour.
  setup.color = setup.format == platform::log::Format::Text && ::isatty(STDERR_FILENO) == 1;
  if (auto installed = platform::log::install(setup); !installed) platform::panic("Unable to install global subscriber");
  return format;
}

boost::asio::awaitable<Result<void>> run_cli(std::vector<std::string> args) {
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
  if (auto* rebuild = std::get_if<commands::RebuildIndex>(&*cli.command)) {
    co_return co_await audit::run_rebuild_index_command(std::move(*rebuild->args), config, matches);
  }
  co_return dispatch(*cli.command, config, matches, *format);
}

}  // namespace marlith
