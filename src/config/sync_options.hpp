// sync_options.hpp: the options of `sync`, one row each (option_row.hpp), with the
// shared groups it embeds standing where it lists them.
#pragma once

#include <variant>
#include <vector>

#include "config/file.hpp"
#include "config/option_merge.hpp"
#include "config/option_row.hpp"
#include "config/shared_options.hpp"

namespace marlith {

// A row of the [sync] table.
using SyncOption = OptionRow<SyncArgs, config::SyncConfig>;
using SyncRow = std::variant<SyncOption, OptionGroup>;

// In definition order, which is the order of the help.
const std::vector<SyncRow>& sync_option_table();

// Every option row, in table order.
std::vector<const SyncOption*> sync_options();

// The options read from the file, in the order SyncConfig declares their members.
std::vector<const SyncOption*> sync_file_options();

// A [sync] enumeration text that names no value:
// "invalid [sync] {key} '{text}': use {names, joined with " or "}".
Error sync_enum_error(const EnumRefusal& refusal);

}  // namespace marlith
