// serve_options.hpp: the options of `serve`, one row each (option_row.hpp), under the
// help heading it is listed under. The flag parser, the help, the file reader, the
// merge and the checks are all built from this table, so adding an option is adding
// a row.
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
#include "config/option_row.hpp"
#include "config/options.hpp"
#include "config/shared_options.hpp"
#include "platform/error.hpp"

namespace marlith {

// A row of the [serve] table.
using ServeOption = OptionRow<ServeArgs, config::ServeConfig>;
using ServeCheck = ServeOption::Check;

// An option of the top level, listed among `serve`'s under its heading.
struct InheritedOption {
  std::string id;
};

// A shared group is listed where its row stands.
using ServeRow = std::variant<ServeOption, OptionGroup, InheritedOption>;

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
