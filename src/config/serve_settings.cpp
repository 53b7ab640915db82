// serve_settings.cpp: the merge of the [serve] table under the parsed options and the
// storage resolution of the maintenance commands.
#include "config/serve_settings.hpp"

#include "platform/ascii.hpp"

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/option_merge.hpp"
#include "config/patterns.hpp"
#include "config/serve_options.hpp"
#include "config/shared_options.hpp"
#include "platform/process.hpp"

namespace marlith {

// Settles the options of `serve` and of the maintenance commands by laying the file's [serve]
// table under what the command line and the environment gave, then checks or describes the
// outcome. For `serve` its own rows are merged first and the storage rows second; a maintenance
// command loads the file, merges the storage rows alone, checks the data directory and writes one
// line about the storage. The checks read merged values, so they must run after the merge. The
// argument structs are changed in place and carry the state from step to step.
Error serve_key_error(std::string_view key, std::string message) {
  return file_key_error("serve", key, std::move(message));
}

Error serve_enum_error(const EnumRefusal& refusal) { return serve_key_error(refusal.key, refusal.reason); }

// The storage rows are typed on StorageArgs, so they are not among serve_file_options() and need
// the second call on a.storage. It runs last: after a refused enumeration text the storage options
// are still unmerged.
Result<void> merge_serve_config(ServeArgs& a, const config::ServeConfig& f, const cli::Matches& m) {
  if (auto r = merge_rows(serve_file_options(), a, f, m, serve_enum_error); !r) return r;
  merge_storage_config(a.storage, f, m);
  return {};
}

void merge_storage_config(StorageArgs& a, const config::ServeConfig& f, const cli::Matches& m) {
  // Only an enumeration's text can be refused, and no storage option is one.
  for (const StorageOption* o : file_rows(storage_option_table()))
    if (!merge_option(*o, a, f, m, serve_enum_error)) platform::panic("a storage option's file value was refused");
  // The per-bucket tables have no row, so the loop above misses them. They are taken as a whole or
  // not at all, without combining two lists.
  if (a.bucket_overrides.empty()) a.bucket_overrides = f.bucket;
}

Result<std::vector<std::string>> load_private_patterns(const PrivateArgs& args, const config::ConfigFile& file) {
  config::PrivateSources cli{args.private_prefix, args.private_pattern, args.private_patterns_from};
  return config::load_private_patterns(cli, file);
}

// An empty `env` function counts as HOME unset. With HOME=/home/u, "~/pkgs" loses its first
// character and gives "/home/u/pkgs", and "~" gives "/home/u"; with HOME unset both come back as
// written.
std::string default_data_dir(const std::optional<std::string>& data_dir, const cli::EnvLookup& env) {
  auto home = env ? env("HOME") : std::nullopt;
  if (!data_dir) return home ? fmt::format("{}/.marlith/packages", *home) : std::string("./.marlith/packages");
  const std::string& d = *data_dir;
  // Only "~" and "~/..." name the home directory; "~name" is left to the shell's users.
  if (home && d.starts_with('~') && (d.size() == 1 || d[1] == '/')) return *home + d.substr(1);
  return d;
}

std::string describe_storage(const StorageArgs& a, const cli::EnvLookup& env) {
  // Buckets win over a data directory, so a data_dir set beside them does not show in the line.
  std::string text = a.buckets.empty() ? fmt::format("disk \u00b7 {}", default_data_dir(a.data_dir, env))
                                       : fmt::format("buckets \u00b7 {}", fmt::join(a.buckets, ", "));
  if (a.storage_prefix) text += fmt::format(" \u00b7 prefix {}", *a.storage_prefix);
  return text;
}

void write_stderr_line(std::string_view line) {
  std::string text = fmt::format("{}\n", line);
  // Text and newline go out in one call, by length, so output of other threads cannot fall between
  // them.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

namespace {

// The check follows the merge because an empty directory can come from the file, and the line is
// written last so that a refused directory is not announced. By then `storage` already holds the
// merged values.
Result<void> resolve_storage(StorageArgs& storage, const std::optional<std::filesystem::path>& config_path,
                             const cli::Matches& command_matches, std::string_view label, const cli::EnvLookup& env,
                             const LineWriter& write) {
  auto file = config::load_config(config_path);
  if (!file) return fail(std::move(file.error()));
  merge_storage_config(storage, file->serve, command_matches);
  if (auto dir = check_data_dir(storage); !dir) return dir;
  write(fmt::format("{}: storage backend {}", label, describe_storage(storage, env)));
  return {};
}

}  // namespace

Result<void> resolve_maintenance_storage(StorageArgs& storage, const std::optional<std::filesystem::path>& config_path,
                                         const cli::Matches& whole, std::string_view command, const cli::EnvLookup& env,
                                         const LineWriter& write) {
  const cli::Matches* sub = whole.subcommand_matches(command);
  if (!sub) platform::panic("dispatched subcommand always matches");
  return resolve_storage(storage, config_path, *sub, command, env, write);
}

Result<void> resolve_nested_maintenance_storage(StorageArgs& storage,
                                                const std::optional<std::filesystem::path>& config_path,
                                                const cli::Matches& whole, std::string_view group,
                                                std::string_view command, const cli::EnvLookup& env,
                                                const LineWriter& write) {
  const cli::Matches* outer = whole.subcommand_matches(group);
  // A missing group gives null here too, so one test covers both levels.
  const cli::Matches* sub = outer ? outer->subcommand_matches(command) : nullptr;
  if (!sub) platform::panic("dispatched nested subcommand always matches");
  return resolve_storage(storage, config_path, *sub, fmt::format("{} {}", group, command), env, write);
}

Error with_mirror_source(Error error, std::string_view key, const cli::Matches& matches, const config::ConfigFile& file,
                         const std::filesystem::path& config_path) {
  for (const MirrorOption& o : mirror_option_table()) {
    if (o.file_key() != key) continue;
    std::optional<std::uint32_t> line;
    if (auto at = file.mirror.positions.find(key)) line = at->line;
    return with_value_source(std::move(error), o.arg, matches, "mirror", key, line, config_path);
  }
  return error;
}

Result<void> check_data_dir(const StorageArgs& args) {
  if (!args.buckets.empty() || !args.data_dir || !platform::ascii::trim_space(*args.data_dir).empty()) return {};
  return fail(
      "the data directory is empty (--data-dir, MARLITH_DATA_DIR or data-dir in marlith.toml): name a directory, or "
      "leave it unset for $HOME/.marlith/packages");
}

Result<void> check_serve_timings(const ServeArgs& args, const ValueSourceNamer& name_source) {
  // When several values are wrong the first refused is named, in this order; a checked
  // option missing here is still checked, after these.
  static constexpr std::string_view kFirst[] = {
      "worker_interval_secs",           "lease_ttl_secs",          "quarantine_poll_secs",
      "repl_sweep_interval_secs",       "reconcile_interval_secs", "counters_retention_days",
      "max_concurrent_artifact_writes",
  };
  std::vector<const ServeOption*> checked;
  for (const ServeOption* o : serve_options())
    if (o->check) checked.push_back(o);
  auto rank = [](const ServeOption* o) { return std::ranges::find(kFirst, o->id()) - std::begin(kFirst); };
  std::ranges::stable_sort(checked, {}, rank);
  for (const ServeOption* o : checked)
    if (auto ok = o->check(args); !ok)
      return fail(name_source ? name_source(std::move(ok.error()), o->id()) : ok.error());
  return {};
}

}  // namespace marlith
