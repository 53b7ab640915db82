// shared_options.hpp: the option groups several commands take: storage (`serve` and
// the maintenance commands), the reserved private names and the mirror filters (`serve`
// and `sync`), one row per option as option_row.hpp lays them out.
#pragma once

#include <cstdint>
#include <vector>

#include "config/file.hpp"
#include "config/option_row.hpp"

namespace marlith {

// The groups, embedded whole where a command's table names them.
enum class OptionGroup : std::uint8_t { Storage, PrivateNames, MirrorFilters };

// The storage options; their file keys stand in the [serve] table.
using StorageOption = OptionRow<StorageArgs, config::ServeConfig>;
const std::vector<StorageOption>& storage_option_table();

// The reserved private names; their file keys stand at the top level.
using PrivateOption = OptionRow<PrivateArgs, config::ConfigFile>;
const std::vector<PrivateOption>& private_option_table();

// The mirror filters; their file keys stand in the [mirror] table.
using MirrorOption = OptionRow<MirrorArgs, config::UpstreamConfig>;
const std::vector<MirrorOption>& mirror_option_table();

}  // namespace marlith
