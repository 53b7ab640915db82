// serve_options.hpp: the options of `serve`, one row each: the command-line
// definition (flag, variable, value kind, default, help), the help heading it is
// listed under, the [serve] key of marlith.toml it merges with, and its check.
// The flag parser, the help, the file reader, the merge and the checks are all
// built from this table, so adding an option is adding a row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/file.hpp"
#include "config/options.hpp"
#include "platform/cli_parser.hpp"
#include "platform/error.hpp"

namespace marlith {

// The command-line conventions: the long flag is the id in kebab case and the
// variable MARLITH_<ID>.
std::string option_env_name(std::string_view id);
cli::Arg option_arg(std::string id);  // takes a value
cli::Arg switch_arg(std::string id);  // a switch

// The id in kebab case: the long flag and the file key.
std::string kebab_case(std::string_view id);

// The field of ServeArgs an option fills.
using ServeField =
    std::variant<std::optional<std::string> ServeArgs::*, std::string ServeArgs::*, bool ServeArgs::*,
                 std::optional<bool> ServeArgs::*, std::uint64_t ServeArgs::*, std::uint32_t ServeArgs::*,
                 std::int64_t ServeArgs::*, std::optional<std::filesystem::path> ServeArgs::*,
                 std::vector<std::string> ServeArgs::*, ArtifactDelivery ServeArgs::*, AccessLogFormat ServeArgs::*>;

// The member of the [serve] table it merges with; none for an option that is never
// read from the file (the credentials).
using ServeFileField = std::variant<
    std::monostate, std::optional<std::string> config::ServeConfig::*, std::optional<bool> config::ServeConfig::*,
    std::optional<std::uint64_t> config::ServeConfig::*, std::optional<std::uint32_t> config::ServeConfig::*,
    std::optional<std::int64_t> config::ServeConfig::*, std::optional<std::filesystem::path> config::ServeConfig::*,
    std::optional<std::vector<std::string>> config::ServeConfig::*>;

// A check of the settled value; run at start-up after the merge, so a value from the
// command line, the environment or the file meets the same check.
using ServeCheck = std::function<Result<void>(const ServeArgs&)>;

struct ServeOption {
  cli::Arg arg;
  ServeField field;
  ServeFileField file;
  ServeCheck check;

  const std::string& id() const { return arg.id(); }
  // The [serve] key; empty when the option is never read from the file.
  std::string file_key() const;
};

// Option groups shared with other commands, defined with them, and listed where
// the row stands.
enum class ServeGroup : std::uint8_t { Storage, PrivateNames, MirrorFilters };

// An option of the top level, listed among `serve`'s under its heading.
struct InheritedOption {
  std::string id;
};

using ServeRow = std::variant<ServeOption, ServeGroup, InheritedOption>;

// A help heading and its rows, in listing order. Rows are defined in table order.
struct ServeSection {
  std::string heading;
  std::vector<ServeRow> rows;
};

const std::vector<ServeSection>& serve_option_table();

// Every option row, in table order.
std::vector<const ServeOption*> serve_options();

// The options read from the file, in the order ServeConfig declares their members
// (the order of the file's keys).
std::vector<const ServeOption*> serve_file_options();

// The credential options, which are never read from the file: key and variable.
struct CredentialKey {
  std::string key;
  std::string variable;
};
std::vector<CredentialKey> serve_credential_keys();

}  // namespace marlith
