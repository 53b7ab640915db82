// batch_reads.cpp: a batch served by the backend, or the single calls at once.
#include "storage/batch_reads.hpp"

#include "platform/run_all.hpp"
#include "storage/forwarding_storage.hpp"

namespace marlith::storage {

// Both parameters are references, so the caller must keep the storage and the keys alive until
// this finishes. get_many does so by holding them in its own frame.
asio::awaitable<std::vector<Result<Bytes>>> get_each(Storage& storage, const std::vector<std::string>& keys) {
  std::vector<asio::awaitable<Result<Bytes>>> tasks;
  tasks.reserve(keys.size());
  // The calls are gathered first and awaited together, so that they overlap instead of running one
  // after another.
  for (const auto& key : keys) tasks.push_back(storage.get(key));
  co_return co_await platform::run_all(std::move(tasks));
}

asio::awaitable<std::vector<Result<bool>>> exists_each(Storage& storage, const std::vector<std::string>& keys) {
  std::vector<asio::awaitable<Result<bool>>> tasks;
  tasks.reserve(keys.size());
  for (const auto& key : keys) tasks.push_back(storage.exists(key));
  co_return co_await platform::run_all(std::move(tasks));
}

asio::awaitable<std::vector<Result<Bytes>>> get_many(StorageHandle storage, std::vector<std::string> keys) {
  // batch points into *storage, which the by-value handle keeps alive during the await. The keys
  // are moved only on this returning branch, so the fallback still sees them intact.
  if (auto* batch = batch_reads_of(*storage)) co_return co_await batch->get_batch(std::move(keys));
  co_return co_await get_each(*storage, keys);
}

asio::awaitable<std::vector<Result<bool>>> exists_many(StorageHandle storage, std::vector<std::string> keys) {
  if (auto* batch = batch_reads_of(*storage)) co_return co_await batch->exists_batch(std::move(keys));
  co_return co_await exists_each(*storage, keys);
}

}  // namespace marlith::storage
