// options.hpp: the records of every command's options as the command line gives them,
// and the enumerations of closed value sets with their lazy defaults.
#pragma once

#include <cstdint>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/file.hpp"
#include "config/limits.hpp"
#include "platform/ascii.hpp"
#include "platform/cli_parser.hpp"

namespace marlith {

namespace cli = platform::cli;

template <typename T>
using CliResult = std::expected<T, cli::ParseError>;

// ---- value enumerations -------------------------------------------------------------

enum class LogFormat : std::uint8_t { Text, Json };
enum class ArtifactDelivery : std::uint8_t { Auto, Redirect, Stream };
enum class AccessLogFormat : std::uint8_t { Structured, Clf };
enum class SourceKind : std::uint8_t { Simple, Pypicloud };

cli::PossibleValue log_format_value(LogFormat v);
cli::PossibleValue artifact_delivery_value(ArtifactDelivery v);
cli::PossibleValue access_log_format_value(AccessLogFormat v);
cli::PossibleValue source_kind_value(SourceKind v);

inline cli::PossibleValue describe(LogFormat v) { return log_format_value(v); }
inline cli::PossibleValue describe(ArtifactDelivery v) { return artifact_delivery_value(v); }
inline cli::PossibleValue describe(AccessLogFormat v) { return access_log_format_value(v); }
inline cli::PossibleValue describe(SourceKind v) { return source_kind_value(v); }

// Every value of an enumeration, in index order (the order help lists and parsing tries).
template <typename E>
std::span<const E> all_values();
template <>
std::span<const LogFormat> all_values<LogFormat>();
template <>
std::span<const ArtifactDelivery> all_values<ArtifactDelivery>();
template <>
std::span<const AccessLogFormat> all_values<AccessLogFormat>();
template <>
std::span<const SourceKind> all_values<SourceKind>();

// The descriptions handed to the parser.
template <typename E>
std::vector<cli::PossibleValue> possible_values() {
  std::vector<cli::PossibleValue> out;
  for (E v : all_values<E>()) out.push_back(describe(v));
  return out;
}

// The case-insensitive parse used for configuration-file values; a miss is
// "invalid variant: {text}".
template <typename E>
std::expected<E, std::string> parse_value_ignoring_case(std::string_view text) {
  for (E v : all_values<E>()) {
    cli::PossibleValue d = describe(v);
    if (platform::ascii::iequals(d.name, text)) return v;
    for (const auto& alias : d.aliases)
      if (platform::ascii::iequals(alias, text)) return v;
  }
  return std::unexpected(fmt::format("invalid variant: {}", text));
}

// Default texts: the name of each enumeration's first value, computed once per process.
const std::string& default_log_format();
const std::string& default_artifact_delivery();
const std::string& default_access_log_format();

// ---- option records -----------------------------------------------------------------
// Plain records, one field per option in definition order. Values are kept exactly as
// given; checking them is the business of whoever acts on them.

// The public index, the default source of `sync`.
inline constexpr std::string_view kPublicIndexBase = "https://pypi.org";
// Files and packages a sync works on at once, unless told otherwise.
inline constexpr std::uint64_t kDefaultSyncConcurrency = 16;

// The advisory feed of `serve` when none is configured: OSV's PyPI export archive.
inline constexpr std::string_view kDefaultAdvisoryFeed =
    "https://osv-vulnerabilities.storage.googleapis.com/PyPI/all.zip";

// The name of the log-filter environment variable.
inline constexpr std::string_view kLogFilterVariable = "MARLITH_LOG";

// Per-bucket settings from the configuration file; no option fills them.
using config::BucketOverride;

struct StorageArgs {
  std::optional<std::string> data_dir;
  std::optional<std::string> storage_prefix;
  std::vector<std::string> buckets;
  std::optional<std::string> s3_endpoint_url;
  bool s3_force_path_style = false;
  std::optional<std::string> gcs_service_account_path;
  std::optional<std::string> gcs_endpoint_url;
  std::optional<std::string> azure_account;
  std::optional<std::string> azure_access_key;  // secret
  std::optional<std::string> azure_endpoint_url;
  bool azure_use_emulator = false;
  std::map<std::string, BucketOverride> bucket_overrides;
};

struct PrivateArgs {
  std::optional<std::string> private_prefix;
  std::vector<std::string> private_pattern;
  std::optional<std::filesystem::path> private_patterns_from;
};

struct MirrorArgs {
  std::vector<std::string> include_package;
  std::optional<std::filesystem::path> include_packages_from;
  std::vector<std::string> exclude_package;
  std::optional<std::filesystem::path> exclude_packages_from;
  std::vector<std::string> include_format;
  std::vector<std::string> include_python_tag;
  std::vector<std::string> include_abi_tag;
  std::vector<std::string> include_platform_tag;
  std::vector<std::string> exclude_python_tag;
  std::vector<std::string> exclude_abi_tag;
  std::vector<std::string> exclude_platform_tag;
  std::optional<std::string> exclude_newer;
  std::optional<std::string> exclude_older;
  std::optional<std::string> exclude_python_below;
  bool exclude_dev = false;
  bool exclude_windows = false;
  bool exclude_prereleases = false;
  std::optional<std::string> exclude_larger;
  bool include_yanked = false;
};

// Seconds options become clock durations through saturating_secs: a value above
// config::kMaxSettingSecs (about 136 years, far beyond any meaningful setting) is taken
// as that bound. It keeps the duration in nanoseconds, added to any reading of the
// steady or system clock of this era, inside 64 bits, so neither the conversion nor a
// deadline built from it can overflow. Refusing such values with an error is the
// start-up's choice (config/limits.hpp); these conversions never fail.
std::chrono::seconds saturating_secs(std::uint64_t secs);
// Days as a span, saturating at -kMaxSettingSecs and kMaxSettingSecs (whole days).
std::chrono::seconds saturating_days(std::int64_t days);

struct ServeArgs {
  StorageArgs storage;
  std::optional<std::string> uploader_user;
  std::optional<std::string> uploader_pass;  // secret
  std::optional<std::string> admin_user;
  std::optional<std::string> admin_pass;  // secret
  PrivateArgs private_names;
  ArtifactDelivery artifact_delivery = ArtifactDelivery::Auto;
  bool access_log = false;
  AccessLogFormat access_log_format = AccessLogFormat::Structured;
  bool trusted_proxy = false;
  std::uint64_t login_cooldown_secs = 300;
  std::uint64_t worker_interval_secs = 1;
  std::uint32_t bucket_leave_failures = 3;
  std::uint64_t bucket_return_healthy_secs = 300;
  std::optional<std::string> node_region;
  std::uint64_t fanout_grace_secs = 30;
  std::uint64_t intent_grace_secs = 900;
  bool audit_on_boot = true;
  bool transparency = true;
  std::uint64_t reconcile_interval_secs = 86400;
  std::uint64_t quarantine_poll_secs = 30;
  std::uint64_t repl_sweep_interval_secs = 300;
  std::uint64_t lease_ttl_secs = 30;
  bool download_stats = true;
  std::string counters_resolution = "1d";
  std::uint64_t counters_flush_interval_secs = 300;
  std::uint64_t counters_rollup_interval_secs = 3600;
  std::uint64_t index_cache_ttl_secs = 1;
  std::int64_t counters_retention_days = 90;
  bool wait_on_upload = false;
  std::uint64_t wait_on_upload_secs = 10;
  std::uint64_t max_concurrent_artifact_writes = 4;
  bool allow_legacy_versions = false;
  std::string bind_addr = "0.0.0.0:8080";
  std::optional<std::filesystem::path> spool_dir;
  std::optional<std::string> read_user;
  std::optional<std::string> read_pass;          // secret
  std::optional<std::string> token_signing_key;  // secret
  std::optional<std::string> proxy_upstream;
  bool allow_insecure_upstream = false;
  std::string proxy_stream_threshold = "16MiB";
  std::optional<std::filesystem::path> upstream_ca_cert;
  bool metrics_project_labels = false;
  std::vector<std::string> proxy_allow_host;
  std::vector<std::string> proxy_allow_cidr;
  std::optional<std::string> advisory_feed;
  std::optional<bool> malware_block;
  std::uint64_t malware_probe_secs = 120;
  MirrorArgs mirror;

  // The seconds options as durations, saturating as saturating_secs says.
  std::chrono::seconds worker_interval() const { return saturating_secs(worker_interval_secs); }
  std::chrono::seconds bucket_return_healthy() const { return saturating_secs(bucket_return_healthy_secs); }
  std::chrono::seconds fanout_grace() const { return saturating_secs(fanout_grace_secs); }
  std::chrono::seconds intent_grace() const { return saturating_secs(intent_grace_secs); }
  std::chrono::seconds reconcile_interval() const { return saturating_secs(reconcile_interval_secs); }
  std::chrono::seconds quarantine_poll() const { return saturating_secs(quarantine_poll_secs); }
  std::chrono::seconds repl_sweep_interval() const { return saturating_secs(repl_sweep_interval_secs); }
  std::chrono::seconds lease_ttl() const { return saturating_secs(lease_ttl_secs); }
  std::chrono::seconds counters_flush_interval() const { return saturating_secs(counters_flush_interval_secs); }
  std::chrono::seconds counters_rollup_interval() const { return saturating_secs(counters_rollup_interval_secs); }
  std::chrono::seconds index_cache_ttl() const { return saturating_secs(index_cache_ttl_secs); }
  // The upload memory budget in bytes; nullopt when unbounded (0). Saturates at the
  // largest 64-bit count rather than wrapping.
  std::optional<std::uint64_t> upload_budget_bytes() const;
};

struct SyncArgs {
  std::optional<std::string> src_base;
  std::optional<SourceKind> source_kind;
  std::optional<std::string> source_user;
  std::optional<std::string> source_pass;  // secret
  bool allow_insecure_source = false;
  std::optional<std::string> dst_base;
  std::optional<std::string> admin_user;
  std::optional<std::string> admin_pass;  // secret
  PrivateArgs private_names;
  bool as_private = false;
  bool repair_upload_times = false;
  std::optional<std::string> advisory_feed;
  std::optional<std::uint64_t> concurrency;
  std::optional<std::uint64_t> package_concurrency;
  std::optional<std::filesystem::path> spool_dir;
  bool dry_run = false;
  bool full = false;
  bool no_progress = false;
  bool allow_legacy_versions = false;
  bool list_legacy_skips = false;
  std::optional<std::filesystem::path> upstream_ca_cert;
  MirrorArgs mirror;
};

struct VerifyArgs {
  StorageArgs storage;
  bool deep = false;
};

struct RebuildIndexArgs {
  StorageArgs storage;
};

struct VerifyChainArgs {
  StorageArgs storage;
  bool strict = false;
};

struct HealthcheckArgs {
  std::optional<std::string> url;
};

struct CreateTokenArgs {
  std::string url;
  std::string role;
  std::optional<std::string> auth;
  std::optional<std::string> repo;
  std::optional<std::string> commit;
  std::optional<std::string> user;
};

enum class ConfigCommand : std::uint8_t { Init };
struct ConfigArgs {
  ConfigCommand command = ConfigCommand::Init;
};

struct OriginReleaseArgs {
  std::string package;
  StorageArgs storage;
};
struct OriginRelease {
  OriginReleaseArgs args;
};
using OriginCommand = std::variant<OriginRelease>;
struct OriginArgs {
  OriginCommand command;
};

struct BucketsMigrateArgs {
  StorageArgs storage;
  bool force = false;
};
struct BucketsMigrate {
  BucketsMigrateArgs args;
};
using BucketsCommand = std::variant<BucketsMigrate>;
struct BucketsArgs {
  BucketsCommand command;
};

}  // namespace marlith
