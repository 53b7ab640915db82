// serve_settings.hpp: one settled value per option: the configuration file's [serve]
// table laid under the command line and the environment, and the storage line that
// the maintenance commands print before they open storage.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.hpp"
#include "config/file.hpp"
#include "config/option_merge.hpp"
#include "platform/error.hpp"

namespace marlith {

// "[serve].{key}: {message}", the key in kebab case.
Error serve_key_error(std::string_view key, std::string message);

// A [serve] enumeration text that names no value: "[serve].{key}: invalid variant: {text}".
Error serve_enum_error(const EnumRefusal& refusal);

// Lays `file` under `args`, key by key, asking `matches` (the untouched `serve` parse
// result) for the value sources. Options that keep a built-in default take the file's
// value unless explicitly set; optional options take it when they hold nothing; lists
// when they are empty; the per-bucket tables are copied. Credentials, the private names
// and the mirror filters are not touched. Fails only on an enumeration text of the file
// that names no value: the steps made so far stay and the rest do not run.
[[nodiscard]] Result<void> merge_serve_config(ServeArgs& args, const config::ServeConfig& file,
                                              const cli::Matches& matches);

// Runs the checks of the option rows on the settled values: zero for the loop and
// lease periods (a busy loop, a lease expired when written) and spans too long for
// the clocks, a counter retention under a day or past the clocks, an upload budget
// whose bytes overflow, an intent grace outside 3 s..int64 and a bucket leave
// threshold of zero. Called at start-up on the merged values.
// `name_source`, when given, leads a refusal with where the refused option got its value.
using ValueSourceNamer = std::function<Error(Error, std::string_view id)>;
[[nodiscard]] Result<void> check_serve_timings(const ServeArgs& args, const ValueSourceNamer& name_source = {});

// Leads a refusal of the [mirror] option with file key `key` with where its value came
// from (`config_path` names the file).
Error with_mirror_source(Error error, std::string_view key, const cli::Matches& matches, const config::ConfigFile& file,
                         const std::filesystem::path& config_path);

// A data directory given as empty text (an exported but empty MARLITH_DATA_DIR)
// is refused rather than taken as the working directory's root paths.
[[nodiscard]] Result<void> check_data_dir(const StorageArgs& args);

// The storage part of the merge, for `serve` and the maintenance commands; `matches` is
// the parse result of the subcommand that holds the storage options. Cannot fail.
void merge_storage_config(StorageArgs& args, const config::ServeConfig& file, const cli::Matches& matches);

// The reserved private names of `serve` and `sync`: the prefix from the command line
// else the file's top level; the patterns from the command line alone when it gives
// any pattern or patterns file, else from the file. Errors are those of the pattern
// loader.
[[nodiscard]] Result<std::vector<std::string>> load_private_patterns(const PrivateArgs& args,
                                                                     const config::ConfigFile& file);

// The directory of disk storage: `data_dir` with a leading "~" (alone or before "/")
// replaced by $HOME when HOME is set; without it "$HOME/.marlith/packages", or
// "./.marlith/packages" when HOME is unset.
std::string default_data_dir(const std::optional<std::string>& data_dir, const cli::EnvLookup& env);

// "buckets · {uris}" or "disk · {dir}", then " · prefix {prefix}" when a prefix is set.
std::string describe_storage(const StorageArgs& args, const cli::EnvLookup& env);

// Where the storage line goes; standard error by default.
using LineWriter = std::function<void(std::string_view line)>;
void write_stderr_line(std::string_view line);

// For verify-index, rebuild-index and verify-chain: loads the configuration file, merges
// its [serve] storage keys under `storage` (changed in place) and writes
// "{command}: storage backend {description}". A load failure is returned unchanged,
// with nothing written and `storage` untouched. `whole` must hold `command` as its
// subcommand; anything else is a programming fault that stops the process.
[[nodiscard]] Result<void> resolve_maintenance_storage(StorageArgs& storage,
                                                       const std::optional<std::filesystem::path>& config_path,
                                                       const cli::Matches& whole, std::string_view command,
                                                       const cli::EnvLookup& env = cli::process_env(),
                                                       const LineWriter& write = write_stderr_line);

// The same for `origin release` and `buckets migrate`: the group's subcommand holds the
// command, and the line reads "{group} {command}: storage backend {description}".
[[nodiscard]] Result<void> resolve_nested_maintenance_storage(StorageArgs& storage,
                                                              const std::optional<std::filesystem::path>& config_path,
                                                              const cli::Matches& whole, std::string_view group,
                                                              std::string_view command,
                                                              const cli::EnvLookup& env = cli::process_env(),
                                                              const LineWriter& write = write_stderr_line);

}  // namespace marlith
