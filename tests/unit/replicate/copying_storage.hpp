// copying_storage.hpp: an in-memory bucket with a copy target, whose provider-side copy
// overwrites like the real ones do (no create-only precondition).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "support/memory_storage.hpp"

namespace marlith::replicate::test {

namespace asio = boost::asio;

class CopyingStorage final : public storage::Storage {
 public:
  using Registry = std::map<std::string, std::shared_ptr<storage::MemoryStorage>>;

  CopyingStorage(std::string bucket, std::shared_ptr<Registry> registry)
      : inner(storage::MemoryStorage::create()), bucket_(std::move(bucket)), registry_(std::move(registry)) {
    (*registry_)[bucket_] = inner;
  }

  std::shared_ptr<storage::MemoryStorage> inner;
  int provider_copies = 0;

  std::optional<storage::CopyTarget> copy_target() const override { return storage::CopyTarget{bucket_}; }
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

  asio::awaitable<Result<bool>> exists(std::string_view key) override { return inner->exists(key); }
  asio::awaitable<Result<std::optional<std::uint64_t>>> size(std::string_view key) override { return inner->size(key); }
  asio::awaitable<Result<storage::RangedResponse>> get_ranged(std::string_view key,
                                                              std::optional<std::string_view> range) override {
    return inner->get_ranged(key, range);
  }
  asio::awaitable<Result<std::optional<std::string>>> presign(std::string_view key,
                                                              std::chrono::nanoseconds expires_in) override {
    return inner->presign(key, expires_in);
  }
  asio::awaitable<Result<void>> put_bytes(std::string_view key, storage::Bytes bytes,
                                          std::optional<std::string_view> content_type) override {
    return inner->put_bytes(key, std::move(bytes), content_type);
  }
  asio::awaitable<Result<bool>> put_if_absent(std::string_view key, storage::Bytes bytes,
                                              std::optional<std::string_view> content_type) override {
    return inner->put_if_absent(key, std::move(bytes), content_type);
  }
  asio::awaitable<Result<bool>> put_file_if_absent(std::string_view key, std::string_view spool_path,
                                                   std::optional<std::string_view> content_type) override {
    return inner->put_file_if_absent(key, spool_path, content_type);
  }
  asio::awaitable<Result<storage::Bytes>> get(std::string_view key) override { return inner->get(key); }
  asio::awaitable<Result<std::vector<storage::ListEntry>>> list(std::string_view prefix) override {
    return inner->list(prefix);
  }
  asio::awaitable<Result<std::vector<storage::KeyEntry>>> list_all(std::string_view prefix) override {
    return inner->list_all(prefix);
  }
  asio::awaitable<Result<std::vector<storage::KeyEntry>>> list_page(std::string_view prefix,
                                                                    std::optional<std::string_view> start_after,
                                                                    std::size_t limit) override {
    return inner->list_page(prefix, start_after, limit);
  }
  asio::awaitable<Result<void>> delete_keys(std::span<const std::string> keys) override {
    return inner->delete_keys(keys);
  }
  bool supports_conditional_writes() const override { return true; }
  bool supports_md5_check() const override { return false; }
  asio::awaitable<Result<std::optional<std::pair<storage::Bytes, storage::ETag>>>> get_with_etag(
      std::string_view key) override {
    return inner->get_with_etag(key);
  }
  asio::awaitable<Result<std::optional<storage::ETag>>> head_etag(std::string_view key) override {
    return inner->head_etag(key);
  }
  asio::awaitable<Result<std::optional<storage::ETag>>> put_if_none_match(std::string_view key,
                                                                          storage::Bytes bytes) override {
    return inner->put_if_none_match(key, std::move(bytes));
  }
  asio::awaitable<Result<std::optional<storage::ETag>>> put_if_match(std::string_view key, std::string_view etag,
                                                                     storage::Bytes bytes) override {
    return inner->put_if_match(key, etag, std::move(bytes));
  }

 private:
  std::string bucket_;
  std::shared_ptr<Registry> registry_;
};

}  // namespace marlith::replicate::test
