// option_row.cpp: the command-line conventions every option row follows, and the
// value sources the merge asks about.
#include "config/option_row.hpp"

#include <fmt/format.h>

#include "config/option_merge.hpp"

namespace marlith {

std::string option_env_name(std::string_view id) {
  std::string env = "MARLITH_";
  // Only a to z are shifted to upper case; digits and underscores pass through, so data_dir
  // becomes MARLITH_DATA_DIR.
  for (char c : id) env += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return env;
}

cli::Arg option_arg(std::string id) {
  // The variable's name is built before the id is moved into the Arg; after the move the string
  // could no longer be relied on.
  std::string env = option_env_name(id);
  cli::Arg a = cli::Arg::option(std::move(id));
  a.env(std::move(env));
  return a;
}

cli::Arg switch_arg(std::string id) {
  std::string env = option_env_name(id);
  cli::Arg a = cli::Arg::flag(std::move(id));
  a.env(std::move(env));
  return a;
}

std::string kebab_case(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

bool explicitly_set(const cli::Matches& matches, std::string_view id) {
  auto source = matches.value_source(id);
  // Any other source answers false, so a caller can tell a given value from a default even when
  // both read the same.
  return source == cli::ValueSource::CommandLine || source == cli::ValueSource::Environment;
}

Error with_value_source(Error error, const cli::Arg& arg, const cli::Matches& matches, std::string_view table,
                        std::string_view key, std::optional<std::uint32_t> file_line,
                        const std::filesystem::path& config_path) {
  const auto source = matches.value_source(arg.id());
  if (source == cli::ValueSource::CommandLine) {
    const std::string& flag = arg.spec().long_flag;
    return std::move(error).context(
        fmt::format("--{} on the command line", flag.empty() ? kebab_case(arg.id()) : flag));
  }
  if (source == cli::ValueSource::Environment)
    return std::move(error).context(fmt::format("{} in the environment", arg.spec().env));
  if (file_line) return with_file_source(std::move(error), table, key, file_line, config_path);
  return error;
}

Error with_file_source(Error error, std::string_view table, std::string_view key,
                       std::optional<std::uint32_t> file_line, const std::filesystem::path& config_path) {
  if (!file_line) return std::move(error).context(fmt::format("[{}] {} in {}", table, key, config_path.string()));
  return std::move(error).context(fmt::format("[{}] {} in {}, line {}", table, key, config_path.string(), *file_line));
}

Error file_key_error(std::string_view table, std::string_view key, std::string message) {
  return Error(fmt::format("[{}].{}: {}", table, key, message), ErrorKind::InvalidInput);
}

}  // namespace marlith
