// overrides.hpp: per-bucket overrides of the storage settings: the bucket-entry
// syntax, the start-up check of the override keys against the configured
// buckets, and the lookup and scheme check when one bucket is opened.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/file.hpp"
#include "platform/error.hpp"

namespace marlith::config {

// One entry of `buckets` (or an override key): scheme s3, gs or az, the bucket
// or container name, and an optional region label after '@'.
struct BucketSpec {
  std::string scheme;
  std::string name;
  std::optional<std::string> region;

  // Scheme, "://" and name: what names the bucket; the region takes no part.
  std::string identity() const { return scheme + "://" + name; }
};

// Trims surrounding blanks; refuses a missing or unknown scheme, an empty
// name and an empty region, each message quoting the entry as written.
[[nodiscard]] Result<BucketSpec> parse_bucket_entry(std::string_view entry);

// `serve` start-up, before any bucket opens: every override key must parse,
// name a configured bucket and be the only key for that bucket. Does nothing
// when there are no overrides.
[[nodiscard]] Result<void> check_bucket_override_keys(const std::vector<std::string>& buckets,
                                                      const std::map<std::string, BucketOverride>& overrides);

// Reads one environment variable; none when unset or not valid text.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// When a bucket is opened: the override whose key names it (none when no key
// does), checked against the bucket's scheme. With a non-empty `env-prefix`
// the prefixed credential variables must be there; their values are never
// shown in a message.
[[nodiscard]] Result<std::optional<BucketOverride>> apply_bucket_override(
    const BucketSpec& bucket, const std::map<std::string, BucketOverride>& overrides,
    const EnvLookup& env = process_env);

}  // namespace marlith::config
