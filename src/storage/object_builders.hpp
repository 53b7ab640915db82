// object_builders.hpp: builds the object-store backend of one bucket entry from
// the storage settings, without any request.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "storage/bucket_entries.hpp"
#include "storage/object_storage.hpp"

namespace marlith::storage {

// Declares one builder per provider and a dispatcher over them, each giving a ready storage handle
// or an error that says what could not be configured. A null override record means the bucket has
// no settings of its own, and multi_bucket selects fail-fast limits and server-side copy. The
// environment comes in as a lookup function, so a caller can substitute its own variables for the
// process's.
[[nodiscard]] Result<StorageHandle> build_s3_storage(const std::string& name, const std::optional<std::string>& region,
                                                     const BucketOverride* override_record,
                                                     const StorageSettings& settings,
                                                     const std::optional<std::string>& prefix, bool multi_bucket,
                                                     const EnvLookup& env = process_env);

// Takes no region, unlike the S3 builder. An account must come from the record, the settings or
// emulator mode, or the call fails.
[[nodiscard]] Result<StorageHandle> build_azure_storage(const std::string& name, const BucketOverride* override_record,
                                                        const StorageSettings& settings,
                                                        const std::optional<std::string>& prefix, bool multi_bucket,
                                                        const EnvLookup& env = process_env);

// A configured endpoint switches request signing off, so it suits a server that accepts unsigned
// requests.
[[nodiscard]] Result<StorageHandle> build_gcs_storage(const std::string& name, const BucketOverride* override_record,
                                                      const StorageSettings& settings,
                                                      const std::optional<std::string>& prefix, bool multi_bucket,
                                                      const EnvLookup& env = process_env);

// The builder for every scheme, as StorageOpeners takes it.
[[nodiscard]] Result<StorageHandle> build_object_storage(const BucketSpec& bucket,
                                                         const BucketOverride* override_record,
                                                         const StorageSettings& settings,
                                                         const std::optional<std::string>& prefix, bool multi_bucket);

}  // namespace marlith::storage
