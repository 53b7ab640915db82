// fault_storage.cpp: the write budget and the abort before the write that exceeds it.
#include "storage/fault_storage.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

namespace marlith::storage {

void FaultStorage::charge(std::string_view op, std::string_view key) {
  if (budget_->fetch_sub(1, std::memory_order_relaxed) - 1 >= 0) return;
  std::string line = "fault injection: aborting before ";
  line.append(op).append(" ").append(key).append("\n");
  for (std::size_t done = 0; done < line.size();) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A crash, not a shutdown: nothing may run after the budget is spent.
  std::abort();
}

std::optional<std::int64_t> fault_budget_from_env(const EnvLookup& env) {
  auto value = env("MARLITH_FAULT_ABORT_AFTER_WRITES");
  if (!value) return std::nullopt;
  std::string_view text = *value;
  // from_chars takes a "-" but no "+".
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

asio::awaitable<Result<bool>> FaultStorage::exists(std::string_view key) { co_return co_await inner_->exists(key); }

asio::awaitable<Result<std::optional<std::uint64_t>>> FaultStorage::size(std::string_view key) {
  co_return co_await inner_->size(key);
}

asio::awaitable<Result<RangedResponse>> FaultStorage::get_ranged(std::string_view key,
                                                                 std::optional<std::string_view> range) {
  co_return co_await inner_->get_ranged(key, range);
}

asio::awaitable<Result<std::optional<std::string>>> FaultStorage::presign(std::string_view key,
                                                                          std::chrono::nanoseconds expires_in) {
  co_return co_await inner_->presign(key, expires_in);
}

asio::awaitable<Result<void>> FaultStorage::put_bytes(std::string_view key, Bytes bytes,
                                                      std::optional<std::string_view> content_type) {
  charge("put_bytes", key);
  co_return co_await inner_->put_bytes(key, std::move(bytes), content_type);
}

asio::awaitable<Result<bool>> FaultStorage::put_if_absent(std::string_view key, Bytes bytes,
                                                          std::optional<std::string_view> content_type) {
  charge("put_if_absent", key);
  co_return co_await inner_->put_if_absent(key, std::move(bytes), content_type);
}

asio::awaitable<Result<bool>> FaultStorage::put_file_if_absent(std::string_view key, std::string_view spool_path,
                                                               std::optional<std::string_view> content_type) {
  charge("put_file_if_absent", key);
  co_return co_await inner_->put_file_if_absent(key, spool_path, content_type);
}

asio::awaitable<Result<Bytes>> FaultStorage::get(std::string_view key) { co_return co_await inner_->get(key); }

asio::awaitable<Result<std::vector<ListEntry>>> FaultStorage::list(std::string_view prefix) {
  co_return co_await inner_->list(prefix);
}

asio::awaitable<Result<std::vector<KeyEntry>>> FaultStorage::list_all(std::string_view prefix) {
  co_return co_await inner_->list_all(prefix);
}

asio::awaitable<Result<std::vector<KeyEntry>>> FaultStorage::list_page(std::string_view prefix,
                                                                       std::optional<std::string_view> start_after,
                                                                       std::size_t limit) {
  co_return co_await inner_->list_page(prefix, start_after, limit);
}

asio::awaitable<Result<void>> FaultStorage::delete_keys(std::span<const std::string> keys) {
  charge("delete_keys", keys.empty() ? std::string_view() : std::string_view(keys.front()));
  co_return co_await inner_->delete_keys(keys);
}

asio::awaitable<Result<std::optional<std::pair<Bytes, ETag>>>> FaultStorage::get_with_etag(std::string_view key) {
  co_return co_await inner_->get_with_etag(key);
}

asio::awaitable<Result<std::optional<ETag>>> FaultStorage::head_etag(std::string_view key) {
  co_return co_await inner_->head_etag(key);
}

asio::awaitable<Result<std::optional<ETag>>> FaultStorage::put_if_none_match(std::string_view key, Bytes bytes) {
  charge("put_if_none_match", key);
  co_return co_await inner_->put_if_none_match(key, std::move(bytes));
}

asio::awaitable<Result<std::optional<ETag>>> FaultStorage::put_if_match(std::string_view key,
                                                                        std::string_view expected_etag, Bytes bytes) {
  charge("put_if_match", key);
  co_return co_await inner_->put_if_match(key, expected_etag, std::move(bytes));
}

asio::awaitable<Result<std::optional<std::string>>> FaultStorage::credential_identity() {
  co_return co_await inner_->credential_identity();
}

asio::awaitable<Result<CopyOutcome>> FaultStorage::copy_from(const CopyTarget& source, std::string_view source_key,
                                                             std::string_view dest_key, std::uint64_t size) {
  charge("copy_from", dest_key);
  co_return co_await inner_->copy_from(source, source_key, dest_key, size);
}

asio::awaitable<Result<std::optional<StoreChecksum>>> FaultStorage::confirm_stored_md5(std::string_view key,
                                                                                       std::string_view md5) {
  co_return co_await inner_->confirm_stored_md5(key, md5);
}

}  // namespace marlith::storage
