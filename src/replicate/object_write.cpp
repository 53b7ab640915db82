// object_write.cpp: the verified small-object write and the streamed digest.
#include "replicate/object_write.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "platform/crypto.hpp"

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
  auto response = co_await storage->get_ranged(key, std::nullopt);
  if (!response) {
    if (response.error().is(ErrorKind::NotFound)) co_return std::optional<std::string>{};
    co_return fail(std::move(response.error()));
  }
  platform::crypto::Sha256 hasher;
  std::array<char, 64 * 1024> buf{};
  std::uint64_t hashed = 0;
  for (;;) {
    auto n = co_await response->body->read_some(buf);
    if (!n) co_return fail(std::move(n.error()).context(fmt::format("read {} to hash it", key)));
    if (*n == 0) break;
    hashed += *n;
    hasher.update(std::string_view(buf.data(), *n));
  }
  auto size = co_await storage->size(key);
  if (!size)
    co_return fail(std::move(size.error()).context(fmt::format("HEAD {} to confirm the read that hashed it", key)));
  if (!*size) co_return fail("{} vanished while it was read to hash it", key);
  if (**size != hashed)
    co_return fail("read of {} gave {} of its {} bytes; deciding nothing on a torn read", key, hashed, **size);
  co_return platform::crypto::hex_lower(hasher.finish());
}

}  // namespace marlith::replicate
