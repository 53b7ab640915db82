// serve_settings.cpp: the merge of the [serve] table under the parsed options and the
// storage resolution of the maintenance commands.
#include "config/serve_settings.hpp"

#include "platform/ascii.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/limits.hpp"
#include "config/patterns.hpp"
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

}  // namespace

Error serve_key_error(std::string_view key, std::string message) {
  return Error(fmt::format("[serve].{}: {}", key, message), ErrorKind::InvalidInput);
}

bool explicitly_set(const cli::Matches& matches, std::string_view id) {
  auto source = matches.value_source(id);
  return source == cli::ValueSource::CommandLine || source == cli::ValueSource::Environment;
}

Result<void> merge_serve_config(ServeArgs& a, const config::ServeConfig& f, const cli::Matches& m) {
  replace_unless_explicit(a.bind_addr, f.bind_addr, m, "bind_addr");
  if (auto r =
          parse_unless_explicit(a.artifact_delivery, f.artifact_delivery, m, "artifact_delivery", "artifact-delivery");
      !r)
    return r;
  replace_unless_explicit(a.access_log, f.access_log, m, "access_log");
  replace_unless_explicit(a.trusted_proxy, f.trusted_proxy, m, "trusted_proxy");
  replace_unless_explicit(a.login_cooldown_secs, f.login_cooldown_secs, m, "login_cooldown_secs");
  if (auto r =
          parse_unless_explicit(a.access_log_format, f.access_log_format, m, "access_log_format", "access-log-format");
      !r)
    return r;
  replace_unless_explicit(a.wait_on_upload, f.wait_on_upload, m, "wait_on_upload");
  replace_unless_explicit(a.wait_on_upload_secs, f.wait_on_upload_secs, m, "wait_on_upload_secs");
  replace_unless_explicit(a.max_concurrent_artifact_writes, f.max_concurrent_artifact_writes, m,
                          "max_concurrent_artifact_writes");
  replace_unless_explicit(a.allow_legacy_versions, f.allow_legacy_versions, m, "allow_legacy_versions");
  replace_unless_explicit(a.worker_interval_secs, f.worker_interval_secs, m, "worker_interval_secs");
  replace_unless_explicit(a.bucket_leave_failures, f.bucket_leave_failures, m, "bucket_leave_failures");
  replace_unless_explicit(a.bucket_return_healthy_secs, f.bucket_return_healthy_secs, m, "bucket_return_healthy_secs");
  replace_unless_explicit(a.fanout_grace_secs, f.fanout_grace_secs, m, "fanout_grace_secs");
  replace_unless_explicit(a.intent_grace_secs, f.intent_grace_secs, m, "intent_grace_secs");
  replace_unless_explicit(a.audit_on_boot, f.audit_on_boot, m, "audit_on_boot");
  replace_unless_explicit(a.transparency, f.transparency, m, "transparency");
  replace_unless_explicit(a.allow_insecure_upstream, f.allow_insecure_upstream, m, "allow_insecure_upstream");
  replace_unless_explicit(a.proxy_stream_threshold, f.proxy_stream_threshold, m, "proxy_stream_threshold");
  replace_unless_explicit(a.metrics_project_labels, f.metrics_project_labels, m, "metrics_project_labels");
  replace_unless_explicit(a.reconcile_interval_secs, f.reconcile_interval_secs, m, "reconcile_interval_secs");
  replace_unless_explicit(a.quarantine_poll_secs, f.quarantine_poll_secs, m, "quarantine_poll_secs");
  replace_unless_explicit(a.malware_probe_secs, f.malware_probe_secs, m, "malware_probe_secs");
  replace_unless_explicit(a.repl_sweep_interval_secs, f.repl_sweep_interval_secs, m, "repl_sweep_interval_secs");
  replace_unless_explicit(a.lease_ttl_secs, f.lease_ttl_secs, m, "lease_ttl_secs");
  replace_unless_explicit(a.download_stats, f.download_stats, m, "download_stats");
  replace_unless_explicit(a.counters_resolution, f.counters_resolution, m, "counters_resolution");
  replace_unless_explicit(a.counters_flush_interval_secs, f.counters_flush_interval_secs, m,
                          "counters_flush_interval_secs");
  replace_unless_explicit(a.counters_rollup_interval_secs, f.counters_rollup_interval_secs, m,
                          "counters_rollup_interval_secs");
  replace_unless_explicit(a.index_cache_ttl_secs, f.index_cache_ttl_secs, m, "index_cache_ttl_secs");
  replace_unless_explicit(a.counters_retention_days, f.counters_retention_days, m, "counters_retention_days");
  fill_when_unset(a.proxy_upstream, f.proxy_upstream);
  fill_when_unset(a.spool_dir, f.spool_dir);
  fill_when_unset(a.advisory_feed, f.advisory_feed);
  fill_when_unset(a.malware_block, f.malware_block);
  fill_when_unset(a.upstream_ca_cert, f.upstream_ca_cert);
  fill_when_unset(a.node_region, f.node_region);
  fill_when_empty(a.proxy_allow_host, f.proxy_allow_host);
  fill_when_empty(a.proxy_allow_cidr, f.proxy_allow_cidr);
  merge_storage_config(a.storage, f, m);
  return {};
}

void merge_storage_config(StorageArgs& a, const config::ServeConfig& f, const cli::Matches& m) {
  replace_unless_explicit(a.s3_force_path_style, f.s3_force_path_style, m, "s3_force_path_style");
  replace_unless_explicit(a.azure_use_emulator, f.azure_use_emulator, m, "azure_use_emulator");
  fill_when_unset(a.data_dir, f.data_dir);
  fill_when_unset(a.storage_prefix, f.storage_prefix);
  fill_when_empty(a.buckets, f.buckets);
  fill_when_unset(a.s3_endpoint_url, f.s3_endpoint_url);
  fill_when_unset(a.gcs_service_account_path, f.gcs_service_account_path);
  fill_when_unset(a.gcs_endpoint_url, f.gcs_endpoint_url);
  fill_when_unset(a.azure_account, f.azure_account);
  fill_when_unset(a.azure_endpoint_url, f.azure_endpoint_url);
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
  const std::pair<std::string_view, std::uint64_t> timings[] = {
      {"worker-interval-secs", args.worker_interval_secs},
      {"lease-ttl-secs", args.lease_ttl_secs},
      {"quarantine-poll-secs", args.quarantine_poll_secs},
      {"repl-sweep-interval-secs", args.repl_sweep_interval_secs},
      {"reconcile-interval-secs", args.reconcile_interval_secs},
  };
  for (const auto& [key, secs] : timings) {
    if (auto ok = config::setting_secs(key, secs); !ok) return fail(std::move(ok.error()));
  }
  // Checked whether or not counting is on: a later switch must not meet a value
  // that was accepted unseen.
  if (auto retention = config::retention_span(args.counters_retention_days); !retention)
    return fail(std::move(retention.error()));
  if (auto budget = config::artifact_write_budget(args.max_concurrent_artifact_writes); !budget)
    return fail(std::move(budget.error()));
  return {};
}

}  // namespace marlith
