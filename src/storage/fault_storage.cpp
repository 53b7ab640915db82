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

asio::awaitable<Result<std::optional<std::string>>> FaultStorage::put_file_if_absent_md5(
    std::string_view key, std::string_view spool_path, std::optional<std::string_view> content_type) {
  charge("put_file_if_absent", key);
  co_return co_await inner_->put_file_if_absent_md5(key, spool_path, content_type);
}

asio::awaitable<Result<bool>> FaultStorage::put_growing_file_if_absent(std::string_view key,
                                                                       std::shared_ptr<GrowingFile> file,
                                                                       std::optional<std::string_view> content_type) {
  charge("put_file_if_absent", key);
  co_return co_await storage::put_growing_file_if_absent(*inner_, key, std::move(file), content_type);
}

asio::awaitable<Result<void>> FaultStorage::delete_keys(std::span<const std::string> keys) {
  charge("delete_keys", keys.empty() ? std::string_view() : std::string_view(keys.front()));
  co_return co_await inner_->delete_keys(keys);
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

asio::awaitable<Result<CopyOutcome>> FaultStorage::copy_from(const CopyTarget& source, std::string_view source_key,
                                                             std::string_view dest_key, std::uint64_t size) {
  charge("copy_from", dest_key);
  co_return co_await inner_->copy_from(source, source_key, dest_key, size);
}

}  // namespace marlith::storage
