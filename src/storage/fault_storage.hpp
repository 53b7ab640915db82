// fault_storage.hpp: a Storage wrapper for crash testing that ends the process
// before a write once a write budget from the environment is used up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "storage/bucket_entries.hpp"
#include "storage/storage.hpp"

namespace marlith::storage {

// With budget n the first n writes (puts, copies and deletes) proceed and the
// next one writes "fault injection: aborting before {op} {key}" to standard
// error and aborts the process without starting the write. A write that fails
// or loses a race has still used its unit. Reads and everything else are
// forwarded. Wrappers given one shared budget count the writes of all their
// backends together, so an abort can fall inside a copy between buckets.
class FaultStorage final : public Storage {
 public:
  using Budget = std::shared_ptr<std::atomic<std::int64_t>>;
  FaultStorage(StorageHandle inner, Budget budget) : inner_(std::move(inner)), budget_(std::move(budget)) {}
  FaultStorage(StorageHandle inner, std::int64_t budget)
      : FaultStorage(std::move(inner), std::make_shared<std::atomic<std::int64_t>>(budget)) {}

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
  void charge(std::string_view op, std::string_view key);

  StorageHandle inner_;
  Budget budget_;
};

// MARLITH_FAULT_ABORT_AFTER_WRITES as a whole signed 64-bit number (an optional
// sign, then digits, nothing else, no blanks trimmed); none when unset, not
// valid text or not such a number.
std::optional<std::int64_t> fault_budget_from_env(const EnvLookup& env = process_env);

}  // namespace marlith::storage
