// object_builders.cpp: provider settings, credentials and client limits per bucket.
#include "storage/object_builders.hpp"

#include "platform/base64.hpp"
#include "storage/azure_client.hpp"
#include "storage/azure_credentials.hpp"
#include "storage/gcs_client.hpp"
#include "storage/gcs_credentials.hpp"
#include "storage/s3_client.hpp"
#include "storage/server_copy.hpp"

namespace marlith::storage {

// Each builder turns one bucket entry into an ObjectStorage over a provider client, taking a value
// from the bucket's own record first, then from the shared settings or the environment. Input is
// checked as the config is filled, so a bad name, endpoint or key ends in an error before any
// client exists. With several buckets, the client gets a short connect time-out and no retries,
// and the storage also gets a copy config. That copy config is read from the client config, so it
// has to be filled before the client config is moved away. build_object_storage picks the builder
// by scheme.
Result<StorageHandle> build_s3_storage(const std::string& name, const std::optional<std::string>& region,
                                       const BucketOverride* record, const StorageSettings& settings,
                                       const std::optional<std::string>& prefix, bool multi_bucket,
                                       const EnvLookup& env) {
  if (name.empty()) return fail("empty S3 bucket name");
  S3ClientConfig config;
  config.bucket = name;
  // The caller's region wins, then AWS_REGION, then AWS_DEFAULT_REGION, and us-east-1 stands in
  // when none is set. The same value later goes into the copy config, so both address one region.
  config.region =
      region ? *region
             : env_nonempty("AWS_REGION", env).value_or(env_nonempty("AWS_DEFAULT_REGION", env).value_or("us-east-1"));
  config.endpoint = record && record->endpoint_url ? record->endpoint_url : settings.s3_endpoint_url;
  config.path_style = record && record->force_path_style ? *record->force_path_style : settings.s3_force_path_style;
  if (config.endpoint && !config.endpoint->starts_with("http://") && !config.endpoint->starts_with("https://"))
    return fail(Error::msg("endpoint '{}' is not an http:// or https:// URL", *config.endpoint)
                    .contextf("configure S3 backend for bucket '{}'", name));
  // A bucket name with a dot cannot be a TLS host label: address it by path.
  if (!config.endpoint && name.find('.') != std::string::npos) config.path_style = true;
  // An empty prefix in the record counts as none. Otherwise the plain variable names would be read
  // as if they belonged to this bucket alone.
  std::optional<std::string> env_prefix;
  if (record && record->env_prefix && !record->env_prefix->empty()) env_prefix = record->env_prefix;
  auto key = env_prefix ? env_nonempty(*env_prefix + "AWS_ACCESS_KEY_ID", env) : std::nullopt;
  auto secret = env_prefix ? env_nonempty(*env_prefix + "AWS_SECRET_ACCESS_KEY", env) : std::nullopt;
  // Scoped credentials count only as a pair. With the prefix "EU_", EU_AWS_ACCESS_KEY_ID without
  // EU_AWS_SECRET_ACCESS_KEY leaves the bucket on the default credentials. The session token is
  // optional and is looked up under the same prefix.
  if (key && secret)
    config.credentials = static_s3_credentials({*key, *secret, env_nonempty(*env_prefix + "AWS_SESSION_TOKEN", env)});
  else config.credentials = default_s3_credentials(env);
  if (multi_bucket) {
    // Fail fast so the bucket set can move away from a failing bucket.
    config.connect_timeout = std::chrono::seconds(2);
    config.retry.max_retries = 0;
  }
  // Filled while config still holds its values, because the move into S3Client below leaves them
  // unspecified. Virtual-hosted addressing needs both no path style and no custom endpoint, so a
  // name such as "my.bucket", forced to path style above, is copied by path too.
  std::optional<CopyConfig> copy;
  if (multi_bucket)
    copy = S3CopyConfig{.region = config.region,
                        .bucket = config.bucket,
                        .endpoint = config.endpoint,
                        .client = std::make_shared<CopyHttpClient>(),
                        .credentials = config.credentials,
                        .virtual_hosted = !config.path_style && !config.endpoint};
  auto client = std::make_shared<S3Client>(std::move(config));
  auto storage = std::make_shared<ObjectStorage>(std::move(client), "s3", prefix);
  if (copy) storage->set_copy_config(std::move(*copy));
  return StorageHandle(std::move(storage));
}

Result<StorageHandle> build_azure_storage(const std::string& name, const BucketOverride* record,
                                          const StorageSettings& settings, const std::optional<std::string>& prefix,
                                          bool multi_bucket, const EnvLookup& env) {
  if (name.empty()) return fail("empty Azure container name");
  AzureClientConfig config;
  config.container = name;
  std::optional<std::string> account = record && record->account ? record->account : settings.azure_account;
  // The shared key is the starting value, and a non-empty scoped AZURE_ACCESS_KEY replaces it for
  // this bucket only.
  std::optional<std::string> key = settings.azure_access_key;
  if (record && record->env_prefix && !record->env_prefix->empty())
    if (auto scoped = env_nonempty(*record->env_prefix + "AZURE_ACCESS_KEY", env)) key = scoped;
  // The emulator's well-known account and key only fill gaps, so configured values stay in force.
  // This has to come before the default endpoint is built, which dereferences the account.
  if (settings.azure_use_emulator) {
    if (!account) account = std::string(kAzuriteAccount);
    if (!key) key = std::string(kAzuriteKey);
  }
  config.endpoint = record && record->endpoint_url ? record->endpoint_url : settings.azure_endpoint_url;
  if (!config.endpoint && settings.azure_use_emulator) config.endpoint = "http://127.0.0.1:10000/" + *account;
  if (!account)
    return fail(Error::msg("no storage account: set --azure-account")
                    .contextf("configure Azure backend for container '{}'", name));
  // The key is decoded only to test it, and the text itself is what goes into the config. A
  // mistyped key thus fails at configuration and not at the first signed request.
  if (key && !platform::base64::decode(*key))
    return fail(
        Error::msg("the access key is not Base64").contextf("configure Azure backend for container '{}'", name));
  config.account = *account;
  // Without a key, requests carry the managed identity's tokens and downloads stream.
  if (key) config.access_key = *key;
  else config.credentials = azure_managed_identity(azure_identity_from_env(env));
  if (multi_bucket) {
    config.connect_timeout = std::chrono::seconds(2);
    config.retry.max_retries = 0;
  }
  // Taken from config before it is moved into the client, as in the S3 builder.
  std::optional<CopyConfig> copy;
  if (multi_bucket)
    copy = AzureCopyConfig{.account = config.account,
                           .container = config.container,
                           .endpoint = config.endpoint,
                           .access_key = config.access_key,
                           .client = std::make_shared<CopyHttpClient>(),
                           .credentials = {}};
  auto client = std::make_shared<AzureClient>(std::move(config));
  auto storage = std::make_shared<ObjectStorage>(std::move(client), "azure", prefix);
  if (copy) storage->set_copy_config(std::move(*copy));
  return StorageHandle(std::move(storage));
}

Result<StorageHandle> build_gcs_storage(const std::string& name, const BucketOverride* record,
                                        const StorageSettings& settings, const std::optional<std::string>& prefix,
                                        bool multi_bucket, const EnvLookup& env) {
  if (name.empty()) return fail("empty GCS bucket name");
  // Captures name by reference and adds the bucket to the error, so later refusals read alike. It
  // is used only inside this call.
  auto refuse = [&](Error e) { return fail(std::move(e).contextf("configure GCS backend for bucket '{}'", name)); };
  GcsClientConfig config;
  config.bucket = name;
  const std::optional<std::string> key_path =
      record && record->service_account_path ? record->service_account_path : settings.gcs_service_account_path;
  config.endpoint = record && record->endpoint_url ? record->endpoint_url : settings.gcs_endpoint_url;
  if (config.endpoint && !config.endpoint->starts_with("http://") && !config.endpoint->starts_with("https://"))
    return refuse(Error::msg("endpoint '{}' is not an http:// or https:// URL", *config.endpoint));
  std::optional<GcsServiceAccount> account;
  // An explicit key file is read even when an endpoint is set, so an unreadable one is an error
  // either way. GOOGLE_APPLICATION_CREDENTIALS is consulted only without a key path and without an
  // endpoint.
  if (key_path) {
    auto a = read_gcs_service_account(*key_path);
    if (!a) return refuse(std::move(a.error()));
    account = std::move(*a);
  } else if (auto adc = env_nonempty("GOOGLE_APPLICATION_CREDENTIALS", env); adc && !config.endpoint) {
    auto a = read_gcs_service_account(*adc);
    if (!a) return refuse(std::move(a.error()));
    account = std::move(*a);
  }
  // A configured endpoint is an emulator's: requests go unsigned and no URL is presigned.
  if (!config.endpoint) {
    GcsTokenUrls urls;
    if (auto host = env_nonempty("GCE_METADATA_HOST", env)) urls.metadata = "http://" + *host;
    config.credentials = account ? gcs_key_file_credentials(*account, urls) : gcs_metadata_credentials(urls);
    // Only a key file named by the record or the settings signs URLs. An account found through
    // GOOGLE_APPLICATION_CREDENTIALS authorises requests but leaves url_signer empty.
    if (key_path) config.url_signer = account;
  }
  if (multi_bucket) {
    // Fail fast so the bucket set can move away from a failing bucket.
    config.connect_timeout = std::chrono::seconds(2);
    config.retry.max_retries = 0;
  }
  // Shares the credentials object chosen above with the client. With a custom endpoint none was
  // set, so copies go unsigned as well.
  std::optional<CopyConfig> copy;
  if (multi_bucket)
    copy = GcsCopyConfig{.bucket = config.bucket,
                         .endpoint = config.endpoint,
                         .client = std::make_shared<CopyHttpClient>(),
                         .credentials = config.credentials};
  auto client = std::make_shared<GcsClient>(std::move(config));
  auto storage = std::make_shared<ObjectStorage>(std::move(client), "gcs", prefix);
  if (copy) storage->set_copy_config(std::move(*copy));
  return StorageHandle(std::move(storage));
}

Result<StorageHandle> build_object_storage(const BucketSpec& bucket, const BucketOverride* record,
                                           const StorageSettings& settings, const std::optional<std::string>& prefix,
                                           bool multi_bucket) {
  if (bucket.scheme == BucketScheme::S3)
    return build_s3_storage(bucket.name, bucket.region, record, settings, prefix, multi_bucket);
  if (bucket.scheme == BucketScheme::Azure)
    return build_azure_storage(bucket.name, record, settings, prefix, multi_bucket, process_env);
  // Whatever is neither S3 nor Azure lands here, so a new BucketScheme value needs its own branch
  // above or it would be opened as GCS.
  return build_gcs_storage(bucket.name, record, settings, prefix, multi_bucket, process_env);
}

}  // namespace marlith::storage
