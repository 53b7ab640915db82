// fenced_storage.hpp: a Storage wrapper that refuses every write while the node's
// write fence is raised, so a node fenced by a topology change writes nothing.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/log.hpp"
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

// A fence refusal (ErrorKind::Refused, `message` as it is) for a writer that stops
// before it reaches a store; `message` begins "bucket topology mismatch; " and ends
// "are fenced", as is_fence_refusal knows it.
Error fenced_writes_error(std::string_view message);

// The level for a background writer's failure: `usual`, but Debug for a fence refusal.
// The fence is logged once when it rises; a fenced node's refused writes are expected,
// and repeating them every tick would bury what is news.
platform::log::Level failure_level(const Error& error, platform::log::Level usual);

// One FencedStorage per handle, in order, all behind `fence`. `serve` puts it outside
// every other wrapper, so a refused write is neither counted nor reported as the
// bucket's failure.
std::vector<StorageHandle> wrap_fenced_storage(std::vector<StorageHandle> storages, const WriteFence& fence);

}  // namespace marlith::storage
