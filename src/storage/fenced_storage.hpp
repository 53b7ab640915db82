// fenced_storage.hpp: a Storage wrapper that refuses every write while the node's
// write fence is raised, so a node fenced by a topology change writes nothing.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "storage/forwarding_storage.hpp"
#include "storage/storage.hpp"

namespace marlith::storage {

// The fence: raised once the bucket topology no longer matches this node's list, and
// kept until the process ends.
using WriteFence = std::shared_ptr<std::atomic<bool>>;

// While `fence` is raised every put, delete and copy fails with ErrorKind::Refused
// "{op} {key}: bucket topology mismatch; writes are fenced" and never reaches the
// wrapped storage; reads, listings and the other calls pass. A write already on its
// way when the fence rises runs to its end. Every writer of the node (views, counters,
// leases, markers, repairs) passes here, so none needs a test of its own.
class FencedStorage final : public ForwardingStorage {
 public:
  FencedStorage(StorageHandle inner, WriteFence fence)
      : ForwardingStorage(std::move(inner)), fence_(std::move(fence)) {}

 protected:
  asio::awaitable<void> around(const StorageOpInfo& op, PendingOp& call) override;

 private:
  WriteFence fence_;
};

// True for the refusal of a write by a raised fence.
bool is_fence_refusal(const Error& error);

// One FencedStorage per handle, in order, all behind `fence`. `serve` puts it outside
// every other wrapper, so a refused write is neither counted nor reported as the
// bucket's failure.
std::vector<StorageHandle> wrap_fenced_storage(std::vector<StorageHandle> storages, const WriteFence& fence);

}  // namespace marlith::storage
