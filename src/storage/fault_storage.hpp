// fault_storage.hpp: a Storage wrapper for crash testing that ends the process
// before a write once a write budget from the environment is used up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "storage/bucket_entries.hpp"
#include "storage/forwarding_storage.hpp"
#include "storage/storage.hpp"

namespace marlith::storage {

// With budget n the first n writes (puts, copies and deletes) proceed and the
// next one writes "fault injection: aborting before {op} {key}" to standard
// error and aborts the process without starting the write. A write that fails
// or loses a race has still used its unit. Reads and everything else are
// forwarded. Wrappers given one shared budget count the writes of all their
// backends together, so an abort can fall inside a copy between buckets. Every
// form of a file put (with its MD5, or following a growing spool) is charged
// as put_file_if_absent, before it sends anything.
class FaultStorage final : public ForwardingStorage {
 public:
  using Budget = std::shared_ptr<std::atomic<std::int64_t>>;
  FaultStorage(StorageHandle inner, Budget budget) : ForwardingStorage(std::move(inner)), budget_(std::move(budget)) {}
  FaultStorage(StorageHandle inner, std::int64_t budget)
      : FaultStorage(std::move(inner), std::make_shared<std::atomic<std::int64_t>>(budget)) {}

 protected:
  asio::awaitable<void> around(const StorageOpInfo& op, PendingOp& call) override;

 private:
  void charge(std::string_view op, std::string_view key);

  Budget budget_;
};

// MARLITH_FAULT_ABORT_AFTER_WRITES as a whole signed 64-bit number (an optional
// sign, then digits, nothing else, no blanks trimmed); none when unset, not
// valid text or not such a number.
std::optional<std::int64_t> fault_budget_from_env(const EnvLookup& env = process_env);

}  // namespace marlith::storage
