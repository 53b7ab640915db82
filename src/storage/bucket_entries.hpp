// bucket_entries.hpp: the storage settings, bucket entries (s3://, gs://, az://
// with an optional @region), bucket identities, the storage prefix, the data
// directory and the per-bucket overrides of the configuration file.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.hpp"
#include "config/file.hpp"
#include "platform/error.hpp"

namespace marlith::storage {

using config::BucketOverride;

// The storage settings after the configuration file filled what the command
// line and the environment left unset: `buckets` in preference order (empty:
// the local directory), overrides keyed by the table key as written.
using StorageSettings = marlith::StorageArgs;

// Reads one environment variable; none when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// The variable's value; none when unset, not valid UTF-8 or empty.
std::optional<std::string> env_nonempty(std::string_view name, const EnvLookup& env = process_env);

enum class BucketScheme : std::uint8_t { S3, Gcs, Azure };

// "s3", "gs", "az".
std::string_view bucket_scheme_text(BucketScheme scheme);

struct BucketSpec {
  std::string name;                   // never empty; may hold '/' or further '@'
  std::optional<std::string> region;  // never empty when present
  BucketScheme scheme = BucketScheme::S3;

  // "{scheme}://{name}": what names the bucket; the region takes no part.
  std::string identity() const;
  bool operator==(const BucketSpec&) const = default;
};

// Trims surrounding white space; refuses a missing or unknown scheme, an empty
// region and an empty name (in that order), each message quoting the trimmed entry.
[[nodiscard]] Result<BucketSpec> parse_bucket_entry(std::string_view entry);
// All entries in order, or the first entry's error.
[[nodiscard]] Result<std::vector<BucketSpec>> parse_bucket_entries(const std::vector<std::string>& entries);

// The disk root before the prefix: "{HOME}/.marlith/packages" by default, a
// leading "~" or "~/" expanded from HOME.
std::string default_data_dir(const StorageSettings& settings, const EnvLookup& env = process_env);
// For a command that reads a disk store it did not make: without bucket URIs the data
// directory must exist as a directory (symbolic links followed). Refusals: "data dir {}
// is not a directory", "data dir {} does not exist".
[[nodiscard]] Result<void> require_existing_data_dir(const StorageSettings& settings,
                                                     const EnvLookup& env = process_env);

// The bucket identities in configured order; the data directory alone when no
// bucket is configured; empty when the entries do not parse.
std::vector<std::string> configured_buckets(const StorageSettings& settings, const EnvLookup& env = process_env);

// None when unset; else trimmed with leading and trailing '/' stripped. Refused:
// an empty result, and empty, "." or ".." segments.
[[nodiscard]] Result<std::optional<std::string>> validate_storage_prefix(const StorageSettings& settings);

// The override whose key names this bucket (matched by identity; none when no key
// does), checked against the bucket's scheme. With a non-empty `env-prefix` the
// prefixed credential variables must be there; their values are never shown.
[[nodiscard]] Result<const BucketOverride*> apply_bucket_override(const StorageSettings& settings,
                                                                  const BucketSpec& bucket,
                                                                  const EnvLookup& env = process_env);

// `serve` start-up, before any bucket opens: every override key must parse, name
// a configured bucket and be the only key for that bucket.
[[nodiscard]] Result<void> check_bucket_override_keys(const StorageSettings& settings);

}  // namespace marlith::storage
