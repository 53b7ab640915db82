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

#include "config/patterns.hpp"
#include "config/serve_options.hpp"
#include "config/shared_options.hpp"
#include "platform/process.hpp"

namespace marlith {

namespace {

// Rule A: a value the parser defaulted gives way to the file's.
template <typename T>
void replace_unless_explicit(T& option, const std::optional<T>& file, const cli::Matches& m, std::string_view id) {
  if (file && !explicitly_set(m, id)) option = *file;
}

// Rule B: as A, the file's text read as an enumeration ignoring ASCII case.
template <typename E>
Result<void> parse_unless_explicit(E& option, const std::optional<std::string>& file, const cli::Matches& m,
                                   std::string_view id, std::string_view key) {
  if (!file || explicitly_set(m, id)) return {};
  auto v = parse_value_ignoring_case<E>(*file);
  if (!v) return fail(serve_key_error(key, std::move(v.error())));
  option = *v;
  return {};
}

// Rule C: an option without a value takes the file's, whatever its own source.
template <typename T>
void fill_when_unset(std::optional<T>& option, const std::optional<T>& file) {
  if (!option) option = file;
}

// Rule D: an empty list takes the file's whole list; lists are never joined.
void fill_when_empty(std::vector<std::string>& option, const std::optional<std::vector<std::string>>& file) {
  if (option.empty() && file) option = *file;
}

template <typename P>
struct member_of;
template <typename T, typename C>
struct member_of<T C::*> {
  using type = T;
};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// One option of a table under its file key, by the rule its types name.
template <typename Row>
Result<void> merge_option(const Row& o, typename Row::Args& a, const typename Row::File& f, const cli::Matches& m) {
  return std::visit(
      [&](auto field, auto file) -> Result<void> {
        if constexpr (std::is_same_v<decltype(file), std::monostate>) {
          return {};  // never read from the file
        } else {
          using T = typename member_of<decltype(field)>::type;
          using U = typename member_of<decltype(file)>::type;
          if constexpr (std::is_enum_v<T> && std::is_same_v<U, std::optional<std::string>>) {
            return parse_unless_explicit(a.*field, f.*file, m, o.id(), o.file_key());
          } else if constexpr (std::is_same_v<T, std::vector<std::string>> &&
                               std::is_same_v<U, std::optional<std::vector<std::string>>>) {
            fill_when_empty(a.*field, f.*file);
          } else if constexpr (is_optional<T>::value && std::is_same_v<T, U>) {
            fill_when_unset(a.*field, f.*file);
          } else if constexpr (std::is_same_v<U, std::optional<T>>) {
            replace_unless_explicit(a.*field, f.*file, m, o.id());
          } else {
            platform::panic("an option's file key holds another type");
          }
          return {};
        }
      },
      o.field, o.file);
}

}  // namespace

Error serve_key_error(std::string_view key, std::string message) {
  return Error(fmt::format("[serve].{}: {}", key, message), ErrorKind::InvalidInput);
}

bool explicitly_set(const cli::Matches& matches, std::string_view id) {
  auto source = matches.value_source(id);
  return source == cli::ValueSource::CommandLine || source == cli::ValueSource::Environment;
}

Result<void> merge_serve_config(ServeArgs& a, const config::ServeConfig& f, const cli::Matches& m) {
  for (const ServeOption* o : serve_file_options())
    if (auto r = merge_option(*o, a, f, m); !r) return r;
  merge_storage_config(a.storage, f, m);
  return {};
}

void merge_storage_config(StorageArgs& a, const config::ServeConfig& f, const cli::Matches& m) {
  // Only an enumeration's text can be refused, and no storage option is one.
  for (const StorageOption* o : file_rows(storage_option_table()))
    if (!merge_option(*o, a, f, m)) platform::panic("a storage option's file value was refused");
  if (a.bucket_overrides.empty()) a.bucket_overrides = f.bucket;
}

Result<std::vector<std::string>> load_private_patterns(const PrivateArgs& args, const config::ConfigFile& file) {
  config::PrivateSources cli{args.private_prefix, args.private_pattern, args.private_patterns_from};
  return config::load_private_patterns(cli, file);
}

std::string default_data_dir(const std::optional<std::string>& data_dir, const cli::EnvLookup& env) {
  auto home = env ? env("HOME") : std::nullopt;
  if (!data_dir) return home ? fmt::format("{}/.marlith/packages", *home) : std::string("./.marlith/packages");
  const std::string& d = *data_dir;
  // Only "~" and "~/..." name the home directory; "~name" is left to the shell's users.
  if (home && d.starts_with('~') && (d.size() == 1 || d[1] == '/')) return *home + d.substr(1);
  return d;
}

std::string describe_storage(const StorageArgs& a, const cli::EnvLookup& env) {
  std::string text = a.buckets.empty() ? fmt::format("disk \u00b7 {}", default_data_dir(a.data_dir, env))
                                       : fmt::format("buckets \u00b7 {}", fmt::join(a.buckets, ", "));
  if (a.storage_prefix) text += fmt::format(" \u00b7 prefix {}", *a.storage_prefix);
  return text;
}

void write_stderr_line(std::string_view line) {
  std::string text = fmt::format("{}\n", line);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

namespace {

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
  const cli::Matches* sub = outer ? outer->subcommand_matches(command) : nullptr;
  if (!sub) platform::panic("dispatched nested subcommand always matches");
  return resolve_storage(storage, config_path, *sub, fmt::format("{} {}", group, command), env, write);
}

Result<void> check_data_dir(const StorageArgs& args) {
  if (!args.buckets.empty() || !args.data_dir || !platform::ascii::trim_space(*args.data_dir).empty()) return {};
  return fail(
      "the data directory is empty (--data-dir, MARLITH_DATA_DIR or data-dir in marlith.toml): name a directory, or "
      "leave it unset for $HOME/.marlith/packages");
}

Result<void> check_serve_timings(const ServeArgs& args) {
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
    if (auto ok = o->check(args); !ok) return ok;
  return {};
}

}  // namespace marlith
