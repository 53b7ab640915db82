// open_storage.cpp: backend construction in configured order.
#include "storage/open_storage.hpp"

#include "storage/disk.hpp"
#if MARLITH_TEST_HOOKS
#include "storage/fault_storage.hpp"
#endif

namespace marlith::storage {

// Reached from open_bucket_storage when a bucket is configured but the openers hold no
// object_store callable; the identity tells which entry could not be opened.
Error missing_object_store_builder(const BucketSpec& bucket) {
  return Error::of_kind(ErrorKind::InvalidInput,
                        "cannot open bucket '{}': no object-store builder was passed to open it", bucket.identity());
}

asio::awaitable<Result<std::vector<StorageHandle>>> open_bucket_storage(const StorageSettings& settings,
                                                                        const StorageOpeners& openers) {
  // Every command that opens the storage refuses an override of a bucket it does not use,
  // as serve's start-up does.
  if (auto overrides = check_bucket_override_keys(settings); !overrides) co_return fail(std::move(overrides.error()));
  auto prefix = validate_storage_prefix(settings);
  if (!prefix) co_return fail(std::move(prefix.error()));

  std::vector<StorageHandle> handles;
  if (settings.buckets.empty()) {
    std::string root = default_data_dir(settings, openers.env);
    if (*prefix) root += "/" + **prefix;
    DiskOptions options(std::move(root));
    auto disk = co_await open_disk_storage(std::move(options));
    if (!disk) co_return fail(std::move(disk.error()));
    handles.push_back(std::move(*disk));
  } else {
    auto specs = parse_bucket_entries(settings.buckets);
    if (!specs) co_return fail(std::move(specs.error()));
    const bool multi_bucket = specs->size() >= 2;
    for (const auto& spec : *specs) {
      auto record = apply_bucket_override(settings, spec, openers.env);
      if (!record) co_return fail(std::move(record.error()));
      if (!openers.object_store) {
        co_return fail(missing_object_store_builder(spec));
      }
      auto built = openers.object_store(spec, *record, settings, *prefix, multi_bucket);
      if (!built) co_return fail(std::move(built.error()));
      handles.push_back(std::move(*built));
    }
  }

  // Only a build with the test hooks has the crash tests' budget; a release build
  // has neither the code nor the variable.
#if MARLITH_TEST_HOOKS
  if (auto budget = fault_budget_from_env(openers.env)) {
    // One budget for every bucket: replication's copies and notes are abort points too.
    auto shared = std::make_shared<std::atomic<std::int64_t>>(*budget);
    for (auto& handle : handles) handle = std::make_shared<FaultStorage>(std::move(handle), shared);
  }
#endif
  co_return handles;
}

asio::awaitable<Result<std::vector<StorageHandle>>> open_bucket_storage(const StorageSettings& settings) {
  // Lives in this coroutine's frame, which keeps the reference valid until the inner call ends.
  const StorageOpeners openers;
  co_return co_await open_bucket_storage(settings, openers);
}

// Opens every configured bucket but keeps the first, so a later bucket that fails to open fails
// this call too.
asio::awaitable<Result<StorageHandle>> open_storage(const StorageSettings& settings, const StorageOpeners& openers) {
  auto handles = co_await open_bucket_storage(settings, openers);
  if (!handles) co_return fail(std::move(handles.error()));
  // front() on an empty vector is undefined, hence the test first.
  if (handles->empty()) co_return fail("no storage backend configured");
  co_return std::move(handles->front());
}

}  // namespace marlith::storage
