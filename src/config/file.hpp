// file.hpp: marlith.toml: which file is read, its strict decoding into typed
// tables, relative paths resolved next to the file, deprecated keys folded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace marlith::config {

// Where a key stands in the file, counted from 1; a zero line means unknown.
struct SourcePos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const SourcePos&) const = default;
};

// Present keys of one table (as written, kebab case) and where each stands.
// The merge uses it to point at the file when it refuses a value.
class KeyPositions {
 public:
  void record(std::string key, SourcePos pos) { by_key_[std::move(key)] = pos; }
  std::optional<SourcePos> find(std::string_view key) const {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, SourcePos, std::less<>> by_key_;
};

// One `[serve.bucket."<uri>"]` table. Credentials are never here: `env_prefix`
// names the environment variables that hold them.
struct BucketOverride {
  std::optional<std::string> endpoint_url{};
  std::optional<bool> force_path_style{};
  std::optional<std::string> env_prefix{};
  std::optional<std::string> service_account_path{};
  std::optional<std::string> account{};
};

// The [serve] table: every member optional, typed but uninterpreted (enums,
// sizes, durations and addresses stay text). No member holds a credential.
struct ServeConfig {
  std::optional<std::string> bind_addr;
  std::optional<std::string> artifact_delivery;
  std::optional<bool> access_log;
  std::optional<std::string> access_log_format;
  std::optional<bool> trusted_proxy;
  std::optional<std::uint64_t> login_cooldown_secs;
  std::optional<std::string> proxy_upstream;
  std::optional<bool> allow_insecure_upstream;
  std::optional<std::string> proxy_stream_threshold;
  std::optional<std::vector<std::string>> proxy_allow_host;
  std::optional<std::vector<std::string>> proxy_allow_cidr;
  std::optional<std::filesystem::path> upstream_ca_cert;
  std::optional<std::string> node_region;
  std::optional<std::string> advisory_feed;
  std::optional<bool> malware_block;
  std::optional<std::uint64_t> malware_probe_secs;
  std::optional<bool> metrics_project_labels;
  std::optional<std::filesystem::path> spool_dir;
  std::optional<bool> wait_on_upload;
  std::optional<std::uint64_t> wait_on_upload_secs;
  std::optional<std::uint64_t> max_concurrent_artifact_writes;
  std::optional<bool> allow_legacy_versions;
  std::optional<std::uint64_t> worker_interval_secs;
  std::optional<std::uint32_t> bucket_leave_failures;
  std::optional<std::uint64_t> bucket_return_healthy_secs;
  std::optional<std::uint64_t> fanout_grace_secs;
  std::optional<std::uint64_t> intent_grace_secs;
  std::optional<bool> audit_on_boot;
  std::optional<bool> transparency;
  std::optional<std::uint64_t> reconcile_interval_secs;
  std::optional<std::uint64_t> quarantine_poll_secs;
  std::optional<std::uint64_t> repl_sweep_interval_secs;
  std::optional<std::uint64_t> lease_ttl_secs;
  std::optional<bool> download_stats;
  std::optional<std::string> counters_resolution;
  std::optional<std::uint64_t> counters_flush_interval_secs;
  std::optional<std::uint64_t> counters_rollup_interval_secs;
  std::optional<std::int64_t> counters_retention_days;
  std::optional<std::uint64_t> index_cache_ttl_secs;
  std::optional<std::string> data_dir;
  std::optional<std::string> storage_prefix;
  std::optional<std::vector<std::string>> buckets;
  std::optional<std::string> s3_endpoint_url;
  std::optional<bool> s3_force_path_style;
  std::optional<std::string> gcs_service_account_path;
  std::optional<std::string> gcs_endpoint_url;
  std::optional<std::string> azure_account;
  std::optional<std::string> azure_endpoint_url;
  std::optional<bool> azure_use_emulator;
  // Keyed by the URI exactly as written; absent and empty mean the same.
  std::map<std::string, BucketOverride> bucket;

  KeyPositions positions;
};

// The [sync] table of the mirror command. The two deprecated pattern keys are
// moved to the top level by load_config and are always absent afterwards.
struct SyncConfig {
  std::optional<std::string> from;
  std::optional<std::string> source_kind;
  std::optional<std::string> to;
  std::optional<std::string> admin_user;
  std::optional<std::string> admin_pass;
  std::optional<std::string> source_user;
  std::optional<std::string> source_pass;
  std::optional<bool> allow_insecure_source;
  std::optional<bool> as_private;
  std::optional<std::filesystem::path> spool_dir;
  std::optional<std::filesystem::path> upstream_ca_cert;
  std::optional<std::vector<std::string>> private_patterns;
  std::optional<std::filesystem::path> private_patterns_from;
  std::optional<std::uint64_t> concurrency;
  std::optional<std::uint64_t> package_concurrency;
  std::optional<bool> allow_legacy_versions;
  std::optional<std::string> advisory_feed;

  KeyPositions positions;
};

// The [mirror] table: which upstream projects and files are taken in.
struct UpstreamConfig {
  std::optional<std::vector<std::string>> include_packages;
  std::optional<std::filesystem::path> include_packages_from;
  std::optional<std::vector<std::string>> exclude_packages;
  std::optional<std::filesystem::path> exclude_packages_from;
  std::optional<std::vector<std::string>> include_format;
  std::optional<std::vector<std::string>> include_python_tag;
  std::optional<std::vector<std::string>> include_abi_tag;
  std::optional<std::vector<std::string>> include_platform_tag;
  std::optional<std::vector<std::string>> exclude_python_tag;
  std::optional<std::vector<std::string>> exclude_abi_tag;
  std::optional<std::vector<std::string>> exclude_platform_tag;
  std::optional<std::string> exclude_newer;
  std::optional<std::string> exclude_older;
  std::optional<std::string> exclude_python_below;
  std::optional<bool> exclude_dev;
  std::optional<bool> exclude_windows;
  std::optional<bool> exclude_prereleases;
  std::optional<std::string> exclude_larger;
  std::optional<bool> include_yanked;

  KeyPositions positions;
};

// The whole file. The three tables are always there; a table the file does
// not mention has every key absent.
struct ConfigFile {
  std::optional<std::string> log_format;
  std::optional<std::string> private_prefix;
  std::optional<std::vector<std::string>> private_patterns;
  std::optional<std::filesystem::path> private_patterns_from;
  UpstreamConfig mirror;
  ServeConfig serve;
  SyncConfig sync;

  KeyPositions positions;
};

// A file that was read: the path as given (or "marlith.toml" when found by
// default, never made absolute) and its whole text.
struct LoadedFile {
  std::filesystem::path path;
  std::string text;
};

// Reads a whole file as UTF-8 text. Errors carry only the cause (the
// operating system's message, or "stream did not contain valid UTF-8"); the
// caller adds what was being read.
[[nodiscard]] Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Names the setting behind a file that could not be used, and where a relative
// path was taken from: next to the configuration file for a key there, the
// working directory for an option. The absolute path shows both.
[[nodiscard]] Error path_setting_context(Error error, std::string_view key, bool from_file,
                                         const std::filesystem::path& path);

// Drops a leading UTF-8 byte-order mark, which some editors write at the top of a
// plain list.
[[nodiscard]] std::string_view without_byte_order_mark(std::string_view text);

// The explicit path when given, whatever it names; else "marlith.toml" in the
// working directory when something of that name exists there; else nothing.
// A read failure: "reading config {}" caused by the system's error.
[[nodiscard]] Result<std::optional<LoadedFile>> read_config_file(
    const std::optional<std::filesystem::path>& explicit_path);

// While one is alive, each configuration path is read from disk once and every
// later read of it gets the same bytes. A command holds one for its whole run:
// a pipe or FIFO given as --config can be read only once, and the log-format
// pre-read, the settings and the mirror scope must all see one file.
class ConfigReadOnce {
 public:
  ConfigReadOnce();
  ~ConfigReadOnce();
  ConfigReadOnce(const ConfigReadOnce&) = delete;
  ConfigReadOnce& operator=(const ConfigReadOnce&) = delete;
};

// Decodes a whole text strictly: undeclared keys, wrong kinds, out-of-range
// integers and duplicate keys are refused. The error is the TOML reader's
// framed message (position, source line, carets, then the refusal).
[[nodiscard]] Result<ConfigFile> decode_config_file(std::string_view text);

// Reads and decodes the file, resolves the six path keys next to it, folds the
// deprecated [sync] pattern keys into the top level and logs where the
// configuration came from. No file: an empty ConfigFile, nothing logged.
// Errors: "reading config {}", "parsing config {}" (cause: the framed
// message), and the private-patterns-from conflict of its own.
[[nodiscard]] Result<ConfigFile> load_config(const std::optional<std::filesystem::path>& explicit_path);

// The light path used before logging exists: the top-level `log-format` as
// written. A read failure is an error; a decoding failure is forgiven and
// gives nothing, so the full load reports it later.
[[nodiscard]] Result<std::optional<std::string>> load_log_format(
    const std::optional<std::filesystem::path>& explicit_path);

}  // namespace marlith::config
