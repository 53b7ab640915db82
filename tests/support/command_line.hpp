// command_line.hpp: for tests of the command line: the program's options parsed against an
// environment the test gives (never the process's own), and help texts without their wrapping.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli_parser.hpp"

namespace marlith::testing {

namespace cli = platform::cli;

using Env = std::map<std::string, std::string>;

// Finds names in `env` only.
cli::EnvLookup env_lookup(const Env& env);

// `argv` (without the program name) parsed against the program's command line.
std::expected<cli::Matches, cli::ParseError> parse_args(const std::vector<std::string>& argv, const Env& env = {});

// Every run of blanks and line breaks as one blank, so checks do not depend on wrapping.
std::string flatten(std::string_view text);

}  // namespace marlith::testing
