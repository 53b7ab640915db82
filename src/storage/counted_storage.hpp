// counted_storage.hpp: a Storage wrapper that counts backend calls by class
// (read, write, list, delete) for marlith_storage_ops_total.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/forwarding_storage.hpp"
#include "storage/op_counters.hpp"
#include "storage/storage.hpp"

namespace marlith::storage {

// Counts when a call starts, so a failed or abandoned call still counts once; a
// batch delete counts once, a batch read once for each key it reads (as the
// single reads it stands for would). presign, the copy operations and checksum
// confirmation are forwarded uncounted. Answers exactly what `inner` answers.
class CountedStorage final : public ForwardingStorage {
 public:
  CountedStorage(StorageHandle inner, std::shared_ptr<StorageOpCounters> metrics)
      : ForwardingStorage(std::move(inner)), metrics_(std::move(metrics)) {}

 protected:
  asio::awaitable<void> around(const StorageOpInfo& op, PendingOp& call) override;

 private:
  std::shared_ptr<StorageOpCounters> metrics_;
};

// One CountedStorage per handle, in order, all feeding `metrics`. `serve` wraps
// every bucket right after construction; the observing layer goes outside it.
std::vector<StorageHandle> wrap_counted_storage(std::vector<StorageHandle> storages,
                                                const std::shared_ptr<StorageOpCounters>& metrics);

}  // namespace marlith::storage
