// run.hpp: the asynchronous main: parse the command line, install logging, run one command.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "platform/error.hpp"

namespace marlith {

// Runs one invocation; `args` excludes the program name. Usage errors, help and
// version end the process from inside (status 2, or 0 on standard output); the
// result is the command's outcome.
boost::asio::awaitable<Result<void>> run_cli(std::vector<std::string> args);

// The format of the diagnostic log: explicit (command line or environment) wins;
// `config` never reads the file; otherwise the file's top-level `log-format`,
// matched ignoring ASCII case, else the parsed default.
[[nodiscard]] Result<LogFormat> settle_log_format(const Cli& cli, const cli::Matches& matches);

// Settles the format and installs the process-wide log sink once.
[[nodiscard]] Result<LogFormat> init_logging(const Cli& cli, const cli::Matches& matches);

// "log-format: {reason}".
Error log_format_error(std::string reason);

}  // namespace marlith
