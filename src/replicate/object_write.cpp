// object_write.cpp: the verified small-object write and the streamed digest.
#include "replicate/object_write.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "storage/stored_digest.hpp"

namespace marlith::replicate {

namespace asio = boost::asio;

asio::awaitable<Result<bool>> put_object_verified(storage::StorageHandle storage, std::string key, storage::Bytes bytes,
                                                  std::string content_type) {
  auto created = co_await storage->put_if_absent(key, bytes, content_type);
  if (!created) co_return fail(std::move(created.error()));
  if (*created) {
    auto size = co_await storage->size(key);
    if (!size)
      co_return fail(std::move(size.error()).context(fmt::format("HEAD {} to verify the stored artifact", key)));
    if (!*size) co_return fail("artifact {} vanished immediately after a create success", key);
    if (**size != bytes.size())
      co_return fail("artifact {} stored {} bytes, expected {} (write landed corrupt)", key, **size, bytes.size());
    co_return true;
  }
  auto stored = co_await storage->get(key);
  if (!stored) {
    if (!stored.error().is(ErrorKind::NotFound))
      co_return fail(std::move(stored.error()).context(fmt::format("read back already-present artifact {}", key)));
  } else if (*stored == bytes) {
    co_return false;
  }
  auto put = co_await storage->put_bytes(key, bytes, content_type);
  if (!put) co_return fail(std::move(put.error()));
  auto again = co_await storage->get(key);
  if (!again) co_return fail(std::move(again.error()).context(fmt::format("read back repaired artifact {}", key)));
  if (*again != bytes)
    co_return fail("artifact {} still wrong after repair: stored {}, expected {}", key,
                   platform::crypto::hex_lower(platform::crypto::sha256(*again)),
                   platform::crypto::hex_lower(platform::crypto::sha256(bytes)));
  co_return true;
}

asio::awaitable<Result<std::optional<std::string>>> stored_sha256(storage::StorageHandle storage, std::string key) {
  auto digest = co_await storage::stored_object_sha256(*storage, key);
  if (!digest) {
    if (digest.error().is(ErrorKind::NotFound)) co_return std::optional<std::string>{};
    co_return fail(std::move(digest.error()));
  }
  co_return std::optional<std::string>(std::move(*digest));
}

}  // namespace marlith::replicate
