// open_storage.hpp: turns the storage settings into storage handles: the local
// directory when no bucket is configured, else one object-store backend per
// entry in configured order, with the fault-injection wrapper on each.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/bucket_entries.hpp"
#include "storage/object_builders.hpp"
#include "storage/storage.hpp"

namespace marlith::storage {

// Builds the backend of one object-store bucket without any request. `prefix`
// is the validated storage prefix; `multi_bucket` is true with two or more
// entries (the clients then fail fast so the bucket set can move away).
using ObjectStoreBuilder = std::function<Result<StorageHandle>(
    const BucketSpec& bucket, const BucketOverride* override_record, const StorageSettings& settings,
    const std::optional<std::string>& prefix, bool multi_bucket)>;

// What opening uses beyond the settings.
struct StorageOpeners {
  // Empty (callers that open only the local directory): a bucket entry fails
  // with `missing_object_store_builder`.
  ObjectStoreBuilder object_store = build_object_storage;
  EnvLookup env = process_env;
};

// "cannot open bucket '{}': no object-store builder was passed to open it".
Error missing_object_store_builder(const BucketSpec& bucket);

// The handles in configured order (one for the local directory). The prefix is
// checked first, then every entry, before anything is built; the first failure
// ends the call. In a build with the test hooks and MARLITH_FAULT_ABORT_AFTER_WRITES
// holding a number, every handle is a FaultStorage around its backend, all drawing
// on one budget.
// Arguments are borrowed until the call completes.
[[nodiscard]] asio::awaitable<Result<std::vector<StorageHandle>>> open_bucket_storage(const StorageSettings& settings,
                                                                                      const StorageOpeners& openers);
[[nodiscard]] asio::awaitable<Result<std::vector<StorageHandle>>> open_bucket_storage(const StorageSettings& settings);

// The first handle; "no storage backend configured" when there is none.
[[nodiscard]] asio::awaitable<Result<StorageHandle>> open_storage(const StorageSettings& settings,
                                                                  const StorageOpeners& openers);

}  // namespace marlith::storage
