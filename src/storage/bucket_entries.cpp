// bucket_entries.cpp: bucket entries, identities, prefix, data directory and overrides.
#include "storage/bucket_entries.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/unicode.hpp"

namespace marlith::storage {
namespace {

Error override_key_error(Error parse_error, const std::string& key) {
  return std::move(parse_error).context(fmt::format("per-bucket override key '{}'", key));
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view need not be, hence the temporary copy of
  // the name. The value is copied out too, because a later change to the environment may overwrite
  // the buffer getenv points to.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !platform::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_nonempty(std::string_view name, const EnvLookup& env) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string_view bucket_scheme_text(BucketScheme scheme) {
  switch (scheme) {
    case BucketScheme::S3: return "s3";
    case BucketScheme::Gcs: return "gs";
    case BucketScheme::Azure: return "az";
  }
  return "s3";
}

std::string BucketSpec::identity() const { return fmt::format("{}://{}", bucket_scheme_text(scheme), name); }

Result<BucketSpec> parse_bucket_entry(std::string_view entry) {
  const std::string_view s = platform::trim_unicode_white_space(entry);
  const std::size_t sep = s.find("://");
  if (sep == std::string_view::npos) {
    return fail(ErrorKind::InvalidInput,
                "bucket entry '{}' is missing a scheme; use s3://name[@region], gs://name, or az://container", s);
  }
  const std::string_view scheme = s.substr(0, sep);
  BucketSpec spec;
  if (scheme == "s3") spec.scheme = BucketScheme::S3;
  else if (scheme == "gs") spec.scheme = BucketScheme::Gcs;
  else if (scheme == "az") spec.scheme = BucketScheme::Azure;
  else
    return fail(ErrorKind::InvalidInput, "bucket entry '{}' has unknown scheme '{}://'; use s3://, gs://, or az://", s,
                scheme);
  const std::string_view rest = s.substr(sep + 3);
  const std::size_t at = rest.find('@');
  const std::string_view name = rest.substr(0, at);
  if (at != std::string_view::npos) {
    const std::string_view region = rest.substr(at + 1);
    if (region.empty()) return fail(ErrorKind::InvalidInput, "bucket entry '{}' has an empty region after '@'", s);
    spec.region = std::string(region);
  }
  if (name.empty()) return fail(ErrorKind::InvalidInput, "bucket entry '{}' has an empty bucket name", s);
  // The views point into the caller's entry, so name and region are copied into the spec, which
  // may outlive it.
  spec.name = std::string(name);
  return spec;
}

Result<std::vector<BucketSpec>> parse_bucket_entries(const std::vector<std::string>& entries) {
  std::vector<BucketSpec> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    auto spec = parse_bucket_entry(e);
    if (!spec) return fail(std::move(spec.error()));
    out.push_back(std::move(*spec));
  }
  return out;
}

std::string default_data_dir(const StorageSettings& settings, const EnvLookup& env) {
  const std::optional<std::string> home = env("HOME");
  if (!settings.data_dir) return home ? *home + "/.marlith/packages" : "./.marlith/packages";
  const std::string& dir = *settings.data_dir;
  // Only "~" alone or a leading "~/" is expanded; "~other/x", and "~/x" when HOME is absent, come
  // back as written. substr(1) drops the tilde and keeps the slash: HOME /home/u with "~/data"
  // gives /home/u/data.
  if (home && (dir == "~" || dir.starts_with("~/"))) return *home + dir.substr(1);
  return dir;
}

Result<void> require_existing_data_dir(const StorageSettings& settings, const EnvLookup& env) {
  if (!settings.buckets.empty()) return {};
  const std::string dir = default_data_dir(settings, env);
  std::error_code ec;
  // The error_code overloads return false on failure instead of throwing. A path whose status
  // cannot be read therefore passes this test and ends in the "does not exist" message below.
  if (std::filesystem::exists(dir, ec) && !std::filesystem::is_directory(dir, ec))
    return fail("data dir {} is not a directory", dir);
  if (!std::filesystem::is_directory(dir, ec)) return fail("data dir {} does not exist", dir);
  return {};
}

std::vector<std::string> configured_buckets(const StorageSettings& settings, const EnvLookup& env) {
  if (settings.buckets.empty()) return {default_data_dir(settings, env)};
  auto specs = parse_bucket_entries(settings.buckets);
  if (!specs) return {};
  std::vector<std::string> out;
  for (const auto& s : *specs) out.push_back(s.identity());
  return out;
}

Result<std::optional<std::string>> validate_storage_prefix(const StorageSettings& settings) {
  if (!settings.storage_prefix) return std::optional<std::string>();
  std::string_view p = platform::trim_unicode_white_space(*settings.storage_prefix);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return fail(ErrorKind::InvalidInput, "--storage-prefix must not be empty");
  // Walks the segments between slashes. For "a/b" the size is 3 and start goes 0, 2, 4, which ends
  // the loop. Outer slashes are already gone, so an empty segment can only come from a doubled
  // slash inside, as in "a//b".
  for (std::size_t start = 0; start <= p.size();) {
    std::size_t slash = p.find('/', start);
    std::size_t end = slash == std::string_view::npos ? p.size() : slash;
    std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") {
      return fail(ErrorKind::InvalidInput, "--storage-prefix must not contain empty, '.', or '..' segments: {}",
                  *settings.storage_prefix);
    }
    start = end + 1;
  }
  return std::optional<std::string>(std::string(p));
}

Result<const BucketOverride*> apply_bucket_override(const StorageSettings& settings, const BucketSpec& bucket,
                                                    const EnvLookup& env) {
  const std::string identity = bucket.identity();
  const BucketOverride* found = nullptr;
  // Keys are parsed rather than compared as text, because a key may carry a region or surrounding
  // white space. A key that does not parse fails the call even if it was meant for another bucket,
  // but keys after the match are not looked at.
  for (const auto& [key, record] : settings.bucket_overrides) {
    auto spec = parse_bucket_entry(key);
    if (!spec) return fail(override_key_error(std::move(spec.error()), key));
    if (spec->identity() == identity) {
      found = &record;
      break;
    }
  }
  // Having no override is a success that holds a null pointer, so callers must test the pointer as
  // well as the Result. A non-null pointer refers into settings and is valid only as long as that
  // entry lives.
  if (!found) return found;
  const BucketOverride& o = *found;

  auto only = [&](std::string_view field, std::string_view applies) {
    return fail(ErrorKind::InvalidInput, "per-bucket override for '{}' sets '{}', which applies only to {}", identity,
                field, applies);
  };
  auto present = [&](const std::string& name) { return env_nonempty(name, env).has_value(); };
  // An empty env-prefix counts as unset for S3 and Azure, so it demands no credential variables.
  const bool prefixed = o.env_prefix && !o.env_prefix->empty();
  switch (bucket.scheme) {
    case BucketScheme::S3:
      if (o.service_account_path) return only("service-account-path", "gs:// buckets");
      if (o.account) return only("account", "az:// buckets");
      if (prefixed) {
        const std::string& p = *o.env_prefix;
        const bool id = present(p + "AWS_ACCESS_KEY_ID");
        const bool secret = present(p + "AWS_SECRET_ACCESS_KEY");
        // With env-prefix "EU_" the names looked up are EU_AWS_ACCESS_KEY_ID and
        // EU_AWS_SECRET_ACCESS_KEY, and an empty value counts as missing. Past this test at most
        // one of them is missing, and the next two checks say which.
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
      break;
    case BucketScheme::Gcs:
      if (o.force_path_style) return only("force-path-style", "s3:// buckets");
      if (o.env_prefix) {
        return fail(ErrorKind::InvalidInput,
                    "per-bucket override for '{}' sets 'env-prefix', which applies only to s3:// and az:// buckets; a "
                    "gs:// bucket's credentials are a key file \xE2\x80\x94 use 'service-account-path'",
                    identity);
      }
      if (o.account) return only("account", "az:// buckets");
      break;
    case BucketScheme::Azure:
      if (o.force_path_style) return only("force-path-style", "s3:// buckets");
      if (o.service_account_path) return only("service-account-path", "gs:// buckets");
      if (prefixed && !present(*o.env_prefix + "AZURE_ACCESS_KEY")) {
        return fail(ErrorKind::InvalidInput,
                    "per-bucket override for '{}' sets env-prefix '{}' but {}AZURE_ACCESS_KEY is empty/unset; scoped "
                    "credentials were promised but none were delivered",
                    identity, *o.env_prefix, *o.env_prefix);
      }
      break;
  }
  return found;
}

Result<void> check_bucket_override_keys(const StorageSettings& settings) {
  // Returns before the bucket list is parsed, so without overrides a malformed bucket entry is not
  // reported from here.
  if (settings.bucket_overrides.empty()) return {};
  auto specs = parse_bucket_entries(settings.buckets);
  if (!specs) return fail(std::move(specs.error()));
  std::vector<std::string> configured;
  for (const auto& s : *specs) configured.push_back(s.identity());
  std::map<std::string, std::string> seen;  // identity -> the key that named it
  for (const auto& [key, _] : settings.bucket_overrides) {
    auto spec = parse_bucket_entry(key);
    if (!spec) return fail(override_key_error(std::move(spec.error()), key));
    std::string identity = spec->identity();
    if (std::find(configured.begin(), configured.end(), identity) == configured.end()) {
      return fail(ErrorKind::InvalidInput,
                  "per-bucket override key '{}' names bucket '{}', which is not in the configured bucket list. "
                  "Valid buckets: {}",
                  key, identity,
                  configured.empty() ? std::string("(none: no --buckets are configured, so storage is the data "
                                                   "directory, which takes no per-bucket tables)")
                                     : fmt::format("{}", fmt::join(configured, ", ")));
    }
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

}  // namespace marlith::storage
