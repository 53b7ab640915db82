// fault_storage.hpp: a Storage wrapper for crash testing that ends the process
// before a write once a write budget from the environment is used up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "storage/bucket_entries.hpp"
#include "storage/forwarding_storage.hpp"
#include "storage/growing_file.hpp"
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
class FaultStorage final : public ForwardingStorage, public GrowingWrites {
 public:
  using Budget = std::shared_ptr<std::atomic<std::int64_t>>;
  FaultStorage(StorageHandle inner, Budget budget) : ForwardingStorage(std::move(inner)), budget_(std::move(budget)) {}
  FaultStorage(StorageHandle inner, std::int64_t budget)
      : FaultStorage(std::move(inner), std::make_shared<std::atomic<std::int64_t>>(budget)) {}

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
  asio::awaitable<Result<void>> delete_keys(std::span<const std::string> keys) override;
  asio::awaitable<Result<std::optional<ETag>>> put_if_none_match(std::string_view key, Bytes bytes) override;
  asio::awaitable<Result<std::optional<ETag>>> put_if_match(std::string_view key, std::string_view expected_etag,
                                                            Bytes bytes) override;
  asio::awaitable<Result<CopyOutcome>> copy_from(const CopyTarget& source, std::string_view source_key,
                                                 std::string_view dest_key, std::uint64_t size) override;
  GrowingWrites* growing_writes() override { return growing_writes_of(*inner_) ? this : nullptr; }

 private:
  void charge(std::string_view op, std::string_view key);

  Budget budget_;
};

// MARLITH_FAULT_ABORT_AFTER_WRITES as a whole signed 64-bit number (an optional
// sign, then digits, nothing else, no blanks trimmed); none when unset, not
// valid text or not such a number.
std::optional<std::int64_t> fault_budget_from_env(const EnvLookup& env = process_env);

}  // namespace marlith::storage
