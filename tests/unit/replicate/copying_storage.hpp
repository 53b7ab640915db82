// copying_storage.hpp: an in-memory bucket with a copy target, whose provider-side copy
// overwrites like the real ones do (no create-only precondition).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "storage/forwarding_storage.hpp"
#include "support/memory_storage.hpp"

namespace marlith::replicate::test {

namespace asio = boost::asio;

// Passes storage calls on to an in-memory bucket and adds the copy between buckets. Instances
// sharing one registry find each other's memory there by bucket name.
class CopyingStorage final : public storage::ForwardingStorage {
 public:
  using Registry = std::map<std::string, std::shared_ptr<storage::MemoryStorage>>;

  CopyingStorage(std::string bucket, std::shared_ptr<Registry> registry)
      : CopyingStorage(storage::MemoryStorage::create(), std::move(bucket), std::move(registry)) {}
  // The base gets its own reference first, as memory is moved into inner afterwards. Registering
  // replaces an earlier entry of the same bucket name.
  CopyingStorage(std::shared_ptr<storage::MemoryStorage> memory, std::string bucket, std::shared_ptr<Registry> registry)
      : ForwardingStorage(memory),
        inner(std::move(memory)),
        bucket_(std::move(bucket)),
        registry_(std::move(registry)) {
    (*registry_)[bucket_] = inner;
  }

  std::shared_ptr<storage::MemoryStorage> inner;
  // Counts only copies that found both bucket and source; failed ones return before it is raised.
  int provider_copies = 0;

  std::optional<storage::CopyTarget> copy_target() const override { return storage::CopyTarget{bucket_}; }
  // Reads the source's memory directly, so a wrapper around the source bucket sees no call. The
  // last argument is ignored.
  asio::awaitable<Result<storage::CopyOutcome>> copy_from(const storage::CopyTarget& source,
                                                          std::string_view source_key, std::string_view dest_key,
                                                          std::uint64_t) override {
    auto from = registry_->find(source.bucket);
    if (from == registry_->end()) co_return fail("no such bucket {}", source.bucket);
    auto bytes = from->second->peek(source_key);
    if (!bytes) co_return fail("copy source {} missing", source_key);
    ++provider_copies;
    inner->set(std::string(dest_key), *bytes);
    co_return storage::CopyOutcome::copied(std::nullopt);
  }

 private:
  std::string bucket_;
  // Holds the plain memories and not these wrappers, so no ownership cycle arises.
  std::shared_ptr<Registry> registry_;
};

}  // namespace marlith::replicate::test
