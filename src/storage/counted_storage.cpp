// counted_storage.cpp: counts each call by class before forwarding it.
#include "storage/counted_storage.hpp"

namespace marlith::storage {
std::vector<StorageHandle> wrap_counted_storage(std::vector<StorageHandle> storages,
                                                const std::shared_ptr<StorageOpCounters>& metrics) {
  // The argument is built before the assignment, so the old handle has already moved into its
  // wrapper when the slot is overwritten.
  for (auto& s : storages) s = std::make_shared<CountedStorage>(std::move(s), metrics);
  return storages;
}

asio::awaitable<void> CountedStorage::around(const StorageOpInfo& op, PendingOp& call) {
  std::atomic<std::uint64_t>* counter = nullptr;
  switch (op.klass) {
    case OpClass::Read: counter = &metrics_->read; break;
    case OpClass::Write: counter = &metrics_->write; break;
    case OpClass::List: counter = &metrics_->list; break;
    case OpClass::Delete: counter = &metrics_->del; break;
    // The pointer stays null here, so the call runs without touching a counter.
    case OpClass::Copy:
    case OpClass::Other: break;
  }
  // Relaxed order is enough, as the total guards no other data; a read with `op.keys` of 3 adds 3.
  if (counter) counter->fetch_add(op.keys, std::memory_order_relaxed);
  co_await call.run();
}

}  // namespace marlith::storage
