// counted_storage.hpp: a Storage wrapper that counts backend calls by class
// (read, write, list, delete) for marlith_storage_ops_total.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/batch_reads.hpp"
#include "storage/forwarding_storage.hpp"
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
// batch delete counts once, a batch read once for each key it reads (as the
// single reads it stands for would). presign, the copy operations and checksum
// confirmation are forwarded uncounted. Answers exactly what `inner` answers.
class CountedStorage final : public ForwardingStorage, public BatchReads, public GrowingWrites {
 public:
  CountedStorage(StorageHandle inner, std::shared_ptr<StorageOpCounters> metrics)
      : ForwardingStorage(std::move(inner)), metrics_(std::move(metrics)) {}

  asio::awaitable<Result<bool>> exists(std::string_view key) override;
  asio::awaitable<Result<std::optional<std::uint64_t>>> size(std::string_view key) override;
  asio::awaitable<Result<RangedResponse>> get_ranged(std::string_view key,
                                                     std::optional<std::string_view> range) override;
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
  asio::awaitable<Result<std::optional<std::pair<Bytes, ETag>>>> get_with_etag(std::string_view key) override;
  asio::awaitable<Result<std::optional<ETag>>> head_etag(std::string_view key) override;
  asio::awaitable<Result<std::optional<ETag>>> put_if_none_match(std::string_view key, Bytes bytes) override;
  asio::awaitable<Result<std::optional<ETag>>> put_if_match(std::string_view key, std::string_view expected_etag,
                                                            Bytes bytes) override;
  asio::awaitable<std::vector<Result<Bytes>>> get_batch(std::vector<std::string> keys) override;
  asio::awaitable<std::vector<Result<bool>>> exists_batch(std::vector<std::string> keys) override;
  BatchReads* batch_reads() override { return batch_reads_of(*inner_) ? this : nullptr; }
  GrowingWrites* growing_writes() override { return growing_writes_of(*inner_) ? this : nullptr; }

 private:
  std::shared_ptr<StorageOpCounters> metrics_;
};

// One CountedStorage per handle, in order, all feeding `metrics`. `serve` wraps
// every bucket right after construction; the observing layer goes outside it.
std::vector<StorageHandle> wrap_counted_storage(std::vector<StorageHandle> storages,
                                                const std::shared_ptr<StorageOpCounters>& metrics);

}  // namespace marlith::storage
