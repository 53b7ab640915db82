// fenced_storage.cpp: writes refused at the one hook every call passes.
#include "storage/fenced_storage.hpp"

namespace marlith::storage {
namespace {

constexpr std::string_view kFencedWrites = "bucket topology mismatch; writes are fenced";

bool writes(OpClass klass) {
  switch (klass) {
    case OpClass::Write:
    case OpClass::Delete:
    case OpClass::Copy: return true;
    case OpClass::Read:
    case OpClass::List:
    case OpClass::Other: return false;
  }
  return true;
}

}  // namespace

asio::awaitable<void> FencedStorage::around(const StorageOpInfo& op, PendingOp& call) {
  if (writes(op.klass) && fence_->load(std::memory_order_acquire)) {
    call.fail_with(Error::of_kind(ErrorKind::Refused, "{} {}: {}", op.name, op.key, kFencedWrites));
    co_return;
  }
  co_await call.run();
}

bool is_fence_refusal(const Error& error) {
  return error.is(ErrorKind::Refused) && error.to_string().find(kFencedWrites) != std::string::npos;
}

std::vector<StorageHandle> wrap_fenced_storage(std::vector<StorageHandle> storages, const WriteFence& fence) {
  for (auto& s : storages) s = std::make_shared<FencedStorage>(std::move(s), fence);
  return storages;
}

}  // namespace marlith::storage
