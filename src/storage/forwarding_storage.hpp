// forwarding_storage.hpp: the base of every Storage wrapper. Each call and each
// optional feature goes on to the wrapped storage, so a wrapper overrides only
// what it changes and hides nothing of what it wraps.
#pragma once

#include "storage/storage.hpp"

namespace marlith::storage {

// The optional features a backend may implement beside Storage.
class BatchReads;     // batch_reads.hpp
class GrowingWrites;  // growing_file.hpp

// The features are answered by the wrapper, which asks what it wraps, so they show
// through any stack of wrappers. A wrapper that changes a feature's calls
// implements the feature itself and answers it (`this`) only while the wrapped
// storage has it: a stack neither hides a feature nor gains one.
class ForwardingStorage : public Storage {
 public:
  explicit ForwardingStorage(StorageHandle inner) : inner_(std::move(inner)) {}

  const StorageHandle& inner() const { return inner_; }

  asio::awaitable<Result<bool>> exists(std::string_view key) override;
  asio::awaitable<Result<std::optional<std::uint64_t>>> size(std::string_view key) override;
  asio::awaitable<Result<RangedResponse>> get_ranged(std::string_view key,
                                                     std::optional<std::string_view> range) override;
  asio::awaitable<Result<std::optional<std::string>>> presign(std::string_view key,
                                                              std::chrono::nanoseconds expires_in) override;
  asio::awaitable<Result<void>> put_bytes(std::string_view key, Bytes bytes,
                                          std::optional<std::string_view> content_type) override;
  asio::awaitable<Result<bool>> put_if_absent(std::string_view key, Bytes bytes,
                                              std::optional<std::string_view> content_type) override;
  asio::awaitable<Result<bool>> put_file_if_absent(std::string_view key, std::string_view spool_path,
                                                   std::optional<std::string_view> content_type) override;
  asio::awaitable<Result<std::optional<std::string>>> put_file_if_absent_md5(
      std::string_view key, std::string_view spool_path, std::optional<std::string_view> content_type) override;
  asio::awaitable<Result<Bytes>> get(std::string_view key) override;
  asio::awaitable<Result<std::vector<ListEntry>>> list(std::string_view prefix) override;
  asio::awaitable<Result<std::vector<KeyEntry>>> list_all(std::string_view prefix) override;
  asio::awaitable<Result<std::vector<KeyEntry>>> list_page(std::string_view prefix,
                                                           std::optional<std::string_view> start_after,
                                                           std::size_t limit) override;
  asio::awaitable<Result<void>> delete_keys(std::span<const std::string> keys) override;
  bool supports_conditional_writes() const override;
  bool supports_shared_lease() const override;
  bool supports_md5_check() const override;
  KeyLimits key_limits() const override;
  asio::awaitable<Result<std::optional<std::pair<Bytes, ETag>>>> get_with_etag(std::string_view key) override;
  asio::awaitable<Result<std::optional<ETag>>> head_etag(std::string_view key) override;
  asio::awaitable<Result<std::optional<ETag>>> put_if_none_match(std::string_view key, Bytes bytes) override;
  asio::awaitable<Result<std::optional<ETag>>> put_if_match(std::string_view key, std::string_view expected_etag,
                                                            Bytes bytes) override;
  std::optional<CopyTarget> copy_target() const override;
  asio::awaitable<Result<std::optional<std::string>>> credential_identity() override;
  asio::awaitable<Result<CopyOutcome>> copy_from(const CopyTarget& source, std::string_view source_key,
                                                 std::string_view dest_key, std::uint64_t size) override;
  asio::awaitable<Result<std::optional<StoreChecksum>>> confirm_stored_md5(std::string_view key,
                                                                           std::string_view md5) override;
  virtual BatchReads* batch_reads();
  virtual GrowingWrites* growing_writes();

 protected:
  StorageHandle inner_;
};

// `storage`'s feature, through its wrappers; none when the storage lacks it. It
// lives as long as `storage`.
BatchReads* batch_reads_of(Storage& storage);
GrowingWrites* growing_writes_of(Storage& storage);

// The backend below any stack of forwarding wrappers; `storage` itself when it
// wraps nothing.
StorageHandle innermost_storage(StorageHandle storage);

}  // namespace marlith::storage
