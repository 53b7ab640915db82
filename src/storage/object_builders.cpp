// object_builders.cpp: provider settings, credentials and client limits per bucket.
#include "storage/object_builders.hpp"

#include "storage/s3_client.hpp"

namespace marlith::storage {

Result<StorageHandle> build_s3_storage(const std::string& name, const std::optional<std::string>& region,
                                       const BucketOverride* record, const StorageSettings& settings,
                                       const std::optional<std::string>& prefix, bool multi_bucket,
                                       const EnvLookup& env) {
  if (name.empty()) return fail("empty S3 bucket name");
  S3ClientConfig config;
  config.bucket = name;
  config.region = region ? *region
                         : env_nonempty("AWS_REGION", env).value_or(env_nonempty("AWS_DEFAULT_REGION", env).value_or(
                               "us-east-1"));
  config.endpoint = record && record->endpoint_url ? record->endpoint_url : settings.s3_endpoint_url;
  config.path_style = record && record->force_path_style ? *record->force_path_style : settings.s3_force_path_style;
  if (config.endpoint && !config.endpoint->starts_with("http://") && !config.endpoint->starts_with("https://"))
    return fail(Error::msg("endpoint '{}' is not an http:// or https:// URL", *config.endpoint)
                    .contextf("configure S3 backend for bucket '{}'", name));
  // A bucket name with a dot cannot be a TLS host label: address it by path.
  if (!config.endpoint && name.find('.') != std::string::npos) config.path_style = true;
  std::optional<std::string> env_prefix;
  if (record && record->env_prefix && !record->env_prefix->empty()) env_prefix = record->env_prefix;
  auto key = env_prefix ? env_nonempty(*env_prefix + "AWS_ACCESS_KEY_ID", env) : std::nullopt;
  auto secret = env_prefix ? env_nonempty(*env_prefix + "AWS_SECRET_ACCESS_KEY", env) : std::nullopt;
  if (key && secret)
    config.credentials =
        static_s3_credentials({*key, *secret, env_nonempty(*env_prefix + "AWS_SESSION_TOKEN", env)});
  else config.credentials = default_s3_credentials(env);
  if (multi_bucket) {
    // Fail fast so the bucket set can move away from a failing bucket.
    config.connect_timeout = std::chrono::seconds(2);
    config.retry.max_retries = 0;
  }
  auto client = std::make_shared<S3Client>(std::move(config));
  return StorageHandle(std::make_shared<ObjectStorage>(std::move(client), "s3", prefix));
}

Result<StorageHandle> build_object_storage(const BucketSpec& bucket, const BucketOverride* record,
                                           const StorageSettings& settings, const std::optional<std::string>& prefix,
                                           bool multi_bucket) {
  if (bucket.scheme == BucketScheme::S3)
    return build_s3_storage(bucket.name, bucket.region, record, settings, prefix, multi_bucket);
  return fail(ErrorKind::InvalidInput,
              "cannot open bucket '{}': object-store backends (s3://, gs://, az://) are not built into this marlith "
              "yet",
              bucket.identity());
}

}  // namespace marlith::storage
