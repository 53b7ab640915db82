// counted_storage.hpp: a Storage wrapper that counts backend calls by class
// (read, write, list, delete) for marlith_storage_ops_total.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/growing_file.hpp"
#include "storage/storage.hpp"

namespace marlith::storage {

// The four storage-call counters of the process's metrics; they only grow, by
// one atomic increment each, from any task.
struct StorageOpCounters {
  std::atomic<std::uint64_t> read{0};
  std::atomic<std::uint64_t> write{0};
  std::atomic<std::uint64_t> list{0};
  std::atomic<std::uint64_t> del{0};
};

// Counts when a call starts, so a failed or abandoned call still counts once; a
// batch delete counts once. presign, the copy operations and checksum
// confirmation are forwarded uncounted. Answers exactly what `inner` answers.
class CountedStorage final : public Storage, public GrowingWrites {
 public:
  CountedStorage(StorageHandle inner, std::shared_ptr<StorageOpCounters> metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}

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
  asio::awaitable<Result<bool>> put_growing_file_if_absent(std::string_view key, std::shared_ptr<GrowingFile> file,
                                                           std::optional<std::string_view> content_type) override;
  asio::awaitable<Result<Bytes>> get(std::string_view key) override;
  asio::awaitable<Result<std::vector<ListEntry>>> list(std::string_view prefix) override;
  asio::awaitable<Result<std::vector<KeyEntry>>> list_all(std::string_view prefix) override;
  asio::awaitable<Result<std::vector<KeyEntry>>> list_page(std::string_view prefix,
                                                           std::optional<std::string_view> start_after,
                                                           std::size_t limit) override;
  asio::awaitable<Result<void>> delete_keys(std::span<const std::string> keys) override;
  bool supports_conditional_writes() const override { return inner_->supports_conditional_writes(); }
  bool supports_shared_lease() const override { return inner_->supports_shared_lease(); }
  bool supports_md5_check() const override { return inner_->supports_md5_check(); }
  KeyLimits key_limits() const override { return inner_->key_limits(); }
  asio::awaitable<Result<std::optional<std::pair<Bytes, ETag>>>> get_with_etag(std::string_view key) override;
  asio::awaitable<Result<std::optional<ETag>>> head_etag(std::string_view key) override;
  asio::awaitable<Result<std::optional<ETag>>> put_if_none_match(std::string_view key, Bytes bytes) override;
  asio::awaitable<Result<std::optional<ETag>>> put_if_match(std::string_view key, std::string_view expected_etag,
                                                            Bytes bytes) override;
  std::optional<CopyTarget> copy_target() const override { return inner_->copy_target(); }
  asio::awaitable<Result<std::optional<std::string>>> credential_identity() override;
  asio::awaitable<Result<CopyOutcome>> copy_from(const CopyTarget& source, std::string_view source_key,
                                                 std::string_view dest_key, std::uint64_t size) override;
  asio::awaitable<Result<std::optional<StoreChecksum>>> confirm_stored_md5(std::string_view key,
                                                                           std::string_view md5) override;

 private:
  StorageHandle inner_;
  std::shared_ptr<StorageOpCounters> metrics_;
};

// One CountedStorage per handle, in order, all feeding `metrics`. `serve` wraps
// every bucket right after construction; the observing layer goes outside it.
std::vector<StorageHandle> wrap_counted_storage(std::vector<StorageHandle> storages,
                                                const std::shared_ptr<StorageOpCounters>& metrics);

}  // namespace marlith::storage
