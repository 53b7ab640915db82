// object_write.cpp: the streamed digest of a stored object.
#include "replicate/object_write.hpp"

#include "storage/stored_digest.hpp"

namespace marlith::replicate {

namespace asio = boost::asio;

// Passes the storage layer's digest through but turns a NotFound error into an empty optional, so
// callers can tell an absent object from a read that failed.
asio::awaitable<Result<std::optional<std::string>>> stored_sha256(storage::StorageHandle storage, std::string key) {
  auto digest = co_await storage::stored_object_sha256(*storage, key);
  if (!digest) {
    if (digest.error().is(ErrorKind::NotFound)) co_return std::optional<std::string>{};
    co_return fail(std::move(digest.error()));
  }
  co_return std::optional<std::string>(std::move(*digest));
}

}  // namespace marlith::replicate
