// forwarding_storage.cpp: every call handed on as it is. The wrapped call's
// awaitable is answered directly: no frame of its own per layer.
#include "storage/forwarding_storage.hpp"

#include "storage/batch_reads.hpp"
#include "storage/growing_file.hpp"

namespace marlith::storage {

asio::awaitable<Result<bool>> ForwardingStorage::exists(std::string_view key) { return inner_->exists(key); }

asio::awaitable<Result<std::optional<std::uint64_t>>> ForwardingStorage::size(std::string_view key) {
  return inner_->size(key);
}

asio::awaitable<Result<RangedResponse>> ForwardingStorage::get_ranged(std::string_view key,
                                                                      std::optional<std::string_view> range) {
  return inner_->get_ranged(key, range);
}

asio::awaitable<Result<std::optional<std::string>>> ForwardingStorage::presign(std::string_view key,
                                                                               std::chrono::nanoseconds expires_in) {
  return inner_->presign(key, expires_in);
}

asio::awaitable<Result<void>> ForwardingStorage::put_bytes(std::string_view key, Bytes bytes,
                                                           std::optional<std::string_view> content_type) {
  return inner_->put_bytes(key, std::move(bytes), content_type);
}

asio::awaitable<Result<bool>> ForwardingStorage::put_if_absent(std::string_view key, Bytes bytes,
                                                               std::optional<std::string_view> content_type) {
  return inner_->put_if_absent(key, std::move(bytes), content_type);
}

asio::awaitable<Result<bool>> ForwardingStorage::put_file_if_absent(std::string_view key, std::string_view spool_path,
                                                                    std::optional<std::string_view> content_type) {
  return inner_->put_file_if_absent(key, spool_path, content_type);
}

asio::awaitable<Result<std::optional<std::string>>> ForwardingStorage::put_file_if_absent_md5(
    std::string_view key, std::string_view spool_path, std::optional<std::string_view> content_type) {
  return inner_->put_file_if_absent_md5(key, spool_path, content_type);
}

asio::awaitable<Result<Bytes>> ForwardingStorage::get(std::string_view key) { return inner_->get(key); }

asio::awaitable<Result<std::vector<ListEntry>>> ForwardingStorage::list(std::string_view prefix) {
  return inner_->list(prefix);
}

asio::awaitable<Result<std::vector<KeyEntry>>> ForwardingStorage::list_all(std::string_view prefix) {
  return inner_->list_all(prefix);
}

asio::awaitable<Result<std::vector<KeyEntry>>> ForwardingStorage::list_page(std::string_view prefix,
                                                                            std::optional<std::string_view> start_after,
                                                                            std::size_t limit) {
  return inner_->list_page(prefix, start_after, limit);
}

asio::awaitable<Result<void>> ForwardingStorage::delete_keys(std::span<const std::string> keys) {
  return inner_->delete_keys(keys);
}

bool ForwardingStorage::supports_conditional_writes() const { return inner_->supports_conditional_writes(); }

bool ForwardingStorage::supports_shared_lease() const { return inner_->supports_shared_lease(); }

bool ForwardingStorage::supports_md5_check() const { return inner_->supports_md5_check(); }

KeyLimits ForwardingStorage::key_limits() const { return inner_->key_limits(); }

asio::awaitable<Result<std::optional<std::pair<Bytes, ETag>>>> ForwardingStorage::get_with_etag(std::string_view key) {
  return inner_->get_with_etag(key);
}

asio::awaitable<Result<std::optional<ETag>>> ForwardingStorage::head_etag(std::string_view key) {
  return inner_->head_etag(key);
}

asio::awaitable<Result<std::optional<ETag>>> ForwardingStorage::put_if_none_match(std::string_view key, Bytes bytes) {
  return inner_->put_if_none_match(key, std::move(bytes));
}

asio::awaitable<Result<std::optional<ETag>>> ForwardingStorage::put_if_match(std::string_view key,
                                                                             std::string_view expected_etag,
                                                                             Bytes bytes) {
  return inner_->put_if_match(key, expected_etag, std::move(bytes));
}

std::optional<CopyTarget> ForwardingStorage::copy_target() const { return inner_->copy_target(); }

asio::awaitable<Result<std::optional<std::string>>> ForwardingStorage::credential_identity() {
  return inner_->credential_identity();
}

asio::awaitable<Result<CopyOutcome>> ForwardingStorage::copy_from(const CopyTarget& source, std::string_view source_key,
                                                                  std::string_view dest_key, std::uint64_t size) {
  return inner_->copy_from(source, source_key, dest_key, size);
}

asio::awaitable<Result<std::optional<StoreChecksum>>> ForwardingStorage::confirm_stored_md5(std::string_view key,
                                                                                            std::string_view md5) {
  return inner_->confirm_stored_md5(key, md5);
}

BatchReads* ForwardingStorage::batch_reads() { return batch_reads_of(*inner_); }

GrowingWrites* ForwardingStorage::growing_writes() { return growing_writes_of(*inner_); }

BatchReads* batch_reads_of(Storage& storage) {
  if (auto* wrapper = dynamic_cast<ForwardingStorage*>(&storage)) return wrapper->batch_reads();
  return dynamic_cast<BatchReads*>(&storage);
}

GrowingWrites* growing_writes_of(Storage& storage) {
  if (auto* wrapper = dynamic_cast<ForwardingStorage*>(&storage)) return wrapper->growing_writes();
  return dynamic_cast<GrowingWrites*>(&storage);
}

StorageHandle innermost_storage(StorageHandle storage) {
  while (auto* wrapper = dynamic_cast<ForwardingStorage*>(storage.get())) storage = wrapper->inner();
  return storage;
}

}  // namespace marlith::storage
