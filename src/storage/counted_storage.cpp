// counted_storage.cpp: counts each call by class before forwarding it.
#include "storage/counted_storage.hpp"

namespace marlith::storage {
namespace {

void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::vector<StorageHandle> wrap_counted_storage(std::vector<StorageHandle> storages,
                                                const std::shared_ptr<StorageOpCounters>& metrics) {
  for (auto& s : storages) s = std::make_shared<CountedStorage>(std::move(s), metrics);
  return storages;
}

asio::awaitable<Result<bool>> CountedStorage::exists(std::string_view key) {
  bump(metrics_->read);
  co_return co_await inner_->exists(key);
}

asio::awaitable<Result<std::optional<std::uint64_t>>> CountedStorage::size(std::string_view key) {
  bump(metrics_->read);
  co_return co_await inner_->size(key);
}

asio::awaitable<Result<RangedResponse>> CountedStorage::get_ranged(std::string_view key,
                                                                   std::optional<std::string_view> range) {
  bump(metrics_->read);
  co_return co_await inner_->get_ranged(key, range);
}

asio::awaitable<Result<void>> CountedStorage::put_bytes(std::string_view key, Bytes bytes,
                                                        std::optional<std::string_view> content_type) {
  bump(metrics_->write);
  co_return co_await inner_->put_bytes(key, std::move(bytes), content_type);
}

asio::awaitable<Result<bool>> CountedStorage::put_if_absent(std::string_view key, Bytes bytes,
                                                            std::optional<std::string_view> content_type) {
  bump(metrics_->write);
  co_return co_await inner_->put_if_absent(key, std::move(bytes), content_type);
}

asio::awaitable<Result<bool>> CountedStorage::put_file_if_absent(std::string_view key, std::string_view spool_path,
                                                                 std::optional<std::string_view> content_type) {
  bump(metrics_->write);
  co_return co_await inner_->put_file_if_absent(key, spool_path, content_type);
}

asio::awaitable<Result<std::optional<std::string>>> CountedStorage::put_file_if_absent_md5(
    std::string_view key, std::string_view spool_path, std::optional<std::string_view> content_type) {
  bump(metrics_->write);
  co_return co_await inner_->put_file_if_absent_md5(key, spool_path, content_type);
}

asio::awaitable<Result<bool>> CountedStorage::put_growing_file_if_absent(std::string_view key,
                                                                         std::shared_ptr<GrowingFile> file,
                                                                         std::optional<std::string_view> content_type) {
  bump(metrics_->write);
  co_return co_await storage::put_growing_file_if_absent(*inner_, key, std::move(file), content_type);
}

asio::awaitable<Result<Bytes>> CountedStorage::get(std::string_view key) {
  bump(metrics_->read);
  co_return co_await inner_->get(key);
}

asio::awaitable<Result<std::vector<ListEntry>>> CountedStorage::list(std::string_view prefix) {
  bump(metrics_->list);
  co_return co_await inner_->list(prefix);
}

asio::awaitable<Result<std::vector<KeyEntry>>> CountedStorage::list_all(std::string_view prefix) {
  bump(metrics_->list);
  co_return co_await inner_->list_all(prefix);
}

asio::awaitable<Result<std::vector<KeyEntry>>> CountedStorage::list_page(std::string_view prefix,
                                                                         std::optional<std::string_view> start_after,
                                                                         std::size_t limit) {
  bump(metrics_->list);
  co_return co_await inner_->list_page(prefix, start_after, limit);
}

asio::awaitable<Result<void>> CountedStorage::delete_keys(std::span<const std::string> keys) {
  bump(metrics_->del);
  co_return co_await inner_->delete_keys(keys);
}

asio::awaitable<Result<std::optional<std::pair<Bytes, ETag>>>> CountedStorage::get_with_etag(std::string_view key) {
  bump(metrics_->read);
  co_return co_await inner_->get_with_etag(key);
}

asio::awaitable<Result<std::optional<ETag>>> CountedStorage::head_etag(std::string_view key) {
  bump(metrics_->read);
  co_return co_await inner_->head_etag(key);
}

asio::awaitable<Result<std::optional<ETag>>> CountedStorage::put_if_none_match(std::string_view key, Bytes bytes) {
  bump(metrics_->write);
  co_return co_await inner_->put_if_none_match(key, std::move(bytes));
}

asio::awaitable<Result<std::optional<ETag>>> CountedStorage::put_if_match(std::string_view key,
                                                                          std::string_view expected_etag, Bytes bytes) {
  bump(metrics_->write);
  co_return co_await inner_->put_if_match(key, expected_etag, std::move(bytes));
}

asio::awaitable<std::vector<Result<Bytes>>> CountedStorage::get_batch(std::vector<std::string> keys) {
  metrics_->read.fetch_add(keys.size(), std::memory_order_relaxed);
  co_return co_await get_many(inner_, std::move(keys));
}

asio::awaitable<std::vector<Result<bool>>> CountedStorage::exists_batch(std::vector<std::string> keys) {
  metrics_->read.fetch_add(keys.size(), std::memory_order_relaxed);
  co_return co_await exists_many(inner_, std::move(keys));
}

}  // namespace marlith::storage
