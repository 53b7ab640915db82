// fenced_storage.cpp: writes refused at the one hook every call passes.
#include "storage/fenced_storage.hpp"

namespace marlith::storage {
namespace {

constexpr std::string_view kFencedWrites = "bucket topology mismatch; writes are fenced";
constexpr std::string_view kTopologyMismatch = "bucket topology mismatch; ";
constexpr std::string_view kAreFenced = " are fenced";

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
  if (!error.is(ErrorKind::Refused)) return false;
  // The store's own refusal, or a writer's that names its own work ("replication writes",
  // "audit mutations").
  const std::string text = error.to_string();
  const std::size_t at = text.find(kTopologyMismatch);
  return at != std::string::npos && text.find(kAreFenced, at) != std::string::npos;
}

Error fenced_writes_error(std::string_view message) { return Error::of_kind(ErrorKind::Refused, "{}", message); }

platform::log::Level failure_level(const Error& error, platform::log::Level usual) {
  return is_fence_refusal(error) ? platform::log::Level::Debug : usual;
}

std::vector<StorageHandle> wrap_fenced_storage(std::vector<StorageHandle> storages, const WriteFence& fence) {
  for (auto& s : storages) s = std::make_shared<FencedStorage>(std::move(s), fence);
  return storages;
}

}  // namespace marlith::storage
