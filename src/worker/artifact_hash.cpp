// artifact_hash.cpp: streaming SHA-256 of stored objects.
#include "worker/artifact_hash.hpp"

#include "storage/stored_digest.hpp"

namespace marlith::worker {

// Streams a stored object through SHA-256 under one of the node's hash permits, which stays in the
// coroutine frame until the digest or an error is back.
boost::asio::awaitable<Result<std::string>> hash_stored_object(ViewState& views, storage::Storage& storage,
                                                               std::string_view key) {
  auto permit = co_await views.artifact_hashes.acquire();
  if (!permit) co_return fail(std::move(permit.error()));
  co_return co_await storage::stored_object_sha256(storage, key);
}

}  // namespace marlith::worker
