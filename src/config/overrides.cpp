// overrides.cpp: per-bucket override keys and their scheme checks.
#include "config/overrides.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>

#include "platform/unicode.hpp"

namespace marlith::config {
namespace {

// Treats an empty variable like an unset one, so a credential exported as an empty string does not
// count as delivered.
bool present(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  return v && !v->empty();
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string and a string_view need not end in a null, hence the temporary
  // copy of the name.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  std::string value(v);
  // Only valid text counts as set.
  for (std::size_t i = 0; i < value.size();) {
    auto c = static_cast<unsigned char>(value[i]);
    // The lead byte gives the length of the sequence: 0x41 stands alone, 0xC3 opens two bytes,
    // 0xE2 three. A continuation byte such as 0x80 in lead position gives 0, and the whole
    // variable is then reported as unset.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A sequence cut off by the end of the string is refused here, which also keeps the loop below
    // from reading past the end.
    if (len == 0 || i + len > value.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(value[i + k]) & 0xC0) != 0x80) return std::nullopt;
    }
    i += len;
  }
  return value;
}

Result<BucketSpec> parse_bucket_entry(std::string_view entry) {
  std::string_view s = platform::trim_unicode_white_space(entry);
  std::size_t sep = s.find("://");
  if (sep == std::string_view::npos) {
    return fail(ErrorKind::InvalidInput,
                "bucket entry '{}' is missing a scheme; use s3://name[@region], gs://name, or az://container", entry);
  }
  std::string_view scheme = s.substr(0, sep);
  if (scheme != "s3" && scheme != "gs" && scheme != "az") {
    return fail(ErrorKind::InvalidInput, "bucket entry '{}' has unknown scheme '{}://'; use s3://, gs://, or az://",
                entry, scheme);
  }
  std::string_view rest = s.substr(sep + 3);
  std::size_t at = rest.find('@');
  // Without an '@' the position is npos, and substr then takes all of the rest as the name. The
  // split is at the first '@', so a later one stays in the region.
  std::string_view name = rest.substr(0, at);
  if (name.empty()) return fail(ErrorKind::InvalidInput, "bucket entry '{}' has an empty bucket name", entry);
  BucketSpec spec{std::string(scheme), std::string(name), std::nullopt};
  if (at != std::string_view::npos) {
    std::string_view region = rest.substr(at + 1);
    if (region.empty()) return fail(ErrorKind::InvalidInput, "bucket entry '{}' has an empty region after '@'", entry);
    spec.region = std::string(region);
  }
  return spec;
}

Result<void> check_bucket_override_keys(const std::vector<std::string>& buckets,
                                        const std::map<std::string, BucketOverride>& overrides) {
  // With no overrides the bucket list is not parsed at all, so a malformed bucket entry goes
  // unreported by this function.
  if (overrides.empty()) return {};
  std::vector<std::string> configured;
  for (const auto& entry : buckets) {
    auto spec = parse_bucket_entry(entry);
    if (!spec) return fail(std::move(spec.error()));
    configured.push_back(spec->identity());
  }
  std::map<std::string, std::string> seen;  // identity -> the key that named it
  for (const auto& [key, _] : overrides) {
    auto spec = parse_bucket_entry(key);
    if (!spec) return fail(std::move(spec.error()).context(fmt::format("per-bucket override key '{}'", key)));
    std::string identity = spec->identity();
    if (std::find(configured.begin(), configured.end(), identity) == configured.end()) {
      return fail(ErrorKind::InvalidInput,
                  "per-bucket override key '{}' names bucket '{}', which is not in the configured bucket list. "
                  "Valid buckets: {}",
                  key, identity, fmt::join(configured, ", "));
    }
    // emplace leaves an existing entry untouched, so on a clash it->second is still the earlier
    // key and the message can name both.
    auto [it, fresh] = seen.emplace(identity, key);
    if (!fresh) {
      return fail(ErrorKind::InvalidInput,
                  "per-bucket override keys '{}' and '{}' both resolve to bucket '{}' (the '@region' suffix is not "
                  "part of a bucket's identity); declare each bucket's override exactly once",
                  it->second, key, identity);
    }
  }
  return {};
}

Result<std::optional<BucketOverride>> apply_bucket_override(const BucketSpec& bucket,
                                                            const std::map<std::string, BucketOverride>& overrides,
                                                            const EnvLookup& env) {
  const std::string identity = bucket.identity();
  const BucketOverride* found = nullptr;
  // Keys are visited in sorted order and the first match ends the search. If two keys shared an
  // identity the later one would be ignored without a word, which is why
  // check_bucket_override_keys refuses such pairs. A malformed key sorted before the match fails
  // the call even though it is about another bucket.
  for (const auto& [key, record] : overrides) {
    auto spec = parse_bucket_entry(key);
    if (!spec) return fail(std::move(spec.error()).context(fmt::format("per-bucket override key '{}'", key)));
    if (spec->identity() == identity) {
      found = &record;
      break;
    }
  }
  // No override for this bucket is a success holding an empty optional, distinct from an error.
  if (!found) return std::optional<BucketOverride>();
  const BucketOverride& o = *found;

  auto only = [&](std::string_view field, std::string_view applies) {
    return fail(ErrorKind::InvalidInput, "per-bucket override for '{}' sets '{}', which applies only to {}", identity,
                field, applies);
  };
  // An empty prefix counts as no prefix for s3 and az buckets. The gs branch tests the optional
  // itself instead, so there even an empty prefix is refused.
  const bool prefixed = o.env_prefix && !o.env_prefix->empty();
  if (bucket.scheme == "s3") {
    if (o.service_account_path) return only("service-account-path", "gs:// buckets");
    if (o.account) return only("account", "az:// buckets");
    if (prefixed) {
      // The prefix is joined to the variable name as it stands, with no separator added: EU_ leads
      // to EU_AWS_ACCESS_KEY_ID.
      const std::string& p = *o.env_prefix;
      bool id = present(env, p + "AWS_ACCESS_KEY_ID");
      bool secret = present(env, p + "AWS_SECRET_ACCESS_KEY");
      // The case of both missing is tested first, so each of the two checks after it can name the
      // single variable that is absent.
      if (!id && !secret) {
        return fail(ErrorKind::InvalidInput,
                    "per-bucket override for '{}' sets env-prefix '{}' but neither {}AWS_ACCESS_KEY_ID nor "
                    "{}AWS_SECRET_ACCESS_KEY is set; scoped credentials were promised but none were delivered",
                    identity, p, p, p);
      }
      if (!id) {
        return fail(ErrorKind::InvalidInput,
                    "per-bucket override for '{}' sets env-prefix '{}' but {}AWS_ACCESS_KEY_ID is empty/unset",
                    identity, p, p);
      }
      if (!secret) {
        return fail(ErrorKind::InvalidInput,
                    "per-bucket override for '{}' sets env-prefix '{}' but {}AWS_SECRET_ACCESS_KEY is empty/unset",
                    identity, p, p);
      }
    }
  } else if (bucket.scheme == "gs") {
    if (o.force_path_style) return only("force-path-style", "s3:// buckets");
    if (o.env_prefix) {
      return fail(ErrorKind::InvalidInput,
                  "per-bucket override for '{}' sets 'env-prefix', which applies only to s3:// and az:// buckets; a "
                  "gs:// bucket's credentials are a key file \xE2\x80\x94 use 'service-account-path'",
                  identity);
    }
    if (o.account) return only("account", "az:// buckets");
  } else {
    // Reached for every scheme other than s3 and gs; for a spec made by parse_bucket_entry that
    // leaves only az.
    if (o.force_path_style) return only("force-path-style", "s3:// buckets");
    if (o.service_account_path) return only("service-account-path", "gs:// buckets");
    if (prefixed && !present(env, *o.env_prefix + "AZURE_ACCESS_KEY")) {
      return fail(ErrorKind::InvalidInput,
                  "per-bucket override for '{}' sets env-prefix '{}' but {}AZURE_ACCESS_KEY is empty/unset; scoped "
                  "credentials were promised but none were delivered",
                  identity, *o.env_prefix, *o.env_prefix);
    }
  }
  // Returns a copy of the record, independent of the map. The environment was only tested for
  // presence; the credentials themselves are not part of the result.
  return std::optional<BucketOverride>(o);
}

}  // namespace marlith::config
