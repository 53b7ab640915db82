// command_line.cpp: helpers of the command-line tests.
#include "support/command_line.hpp"

#include "cli/cli.hpp"

namespace marlith::testing {

cli::EnvLookup env_lookup(const Env& env) {
  // Captures a copy of the map, so the lookup stays valid after a temporary `env`, such as the
  // default argument of parse_args, is gone.
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

std::expected<cli::Matches, cli::ParseError> parse_args(const std::vector<std::string>& argv, const Env& env) {
  return cli::parse(cli_command(), argv, env_lookup(env));
}

std::string flatten(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool blank = c == ' ' || c == '\n';
    // Testing for an empty output also drops leading blanks, while a trailing run still leaves
    // one: " a \n b " becomes "a b ".
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

}  // namespace marlith::testing
