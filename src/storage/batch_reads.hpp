// batch_reads.hpp: reads and existence probes of many keys at once, for callers
// that check whole lists of keys. A backend that can serve a batch in one trip
// (the disk, in one blocking-pool job) implements BatchReads, found through any
// wrappers by batch_reads_of; any other storage gets the single calls, all at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "storage/storage.hpp"

namespace marlith::storage {

class BatchReads {
 public:
  virtual ~BatchReads() = default;
  [[nodiscard]] virtual asio::awaitable<std::vector<Result<Bytes>>> get_batch(std::vector<std::string> keys) = 0;
  [[nodiscard]] virtual asio::awaitable<std::vector<Result<bool>>> exists_batch(std::vector<std::string> keys) = 0;
};

// Each answer is what get (exists) of that key gives, in the order of `keys`.
[[nodiscard]] asio::awaitable<std::vector<Result<Bytes>>> get_many(StorageHandle storage,
                                                                   std::vector<std::string> keys);
[[nodiscard]] asio::awaitable<std::vector<Result<bool>>> exists_many(StorageHandle storage,
                                                                     std::vector<std::string> keys);

// The single calls of `storage`, all at once, never its batch.
[[nodiscard]] asio::awaitable<std::vector<Result<Bytes>>> get_each(Storage& storage,
                                                                   const std::vector<std::string>& keys);
[[nodiscard]] asio::awaitable<std::vector<Result<bool>>> exists_each(Storage& storage,
                                                                     const std::vector<std::string>& keys);

}  // namespace marlith::storage
