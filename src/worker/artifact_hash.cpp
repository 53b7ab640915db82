// artifact_hash.cpp: streaming SHA-256 of stored objects.
#include "worker/artifact_hash.hpp"

#include <array>
#include <span>

#include "platform/crypto.hpp"

namespace marlith::worker {

boost::asio::awaitable<Result<std::string>> hash_stored_object(ViewState& views, storage::Storage& storage,
                                                               std::string_view key) {
  auto permit = co_await views.artifact_hashes.acquire();
  if (!permit) co_return fail(std::move(permit.error()));
  auto response = co_await storage.get_ranged(key, std::nullopt);
  if (!response) co_return fail(std::move(response.error()));
  platform::crypto::Sha256 hasher;
  std::vector<char> buf(256 * 1024);
  std::uint64_t hashed = 0;
  for (;;) {
    auto n = co_await response->body->read_some(std::span<char>(buf.data(), buf.size()));
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) break;
    hasher.update(std::string_view(buf.data(), *n));
    hashed += *n;
  }
  // A body can end short without an error (a store still settling an object may answer
  // with part of it, and a length to match); such a digest must never reach a sidecar.
  auto size = co_await storage.size(key);
  if (!size) co_return fail(std::move(size.error()).contextf("HEAD {} to confirm the read that hashed it", key));
  if (!*size) co_return fail(storage::NotFound{std::string(key)}.into_error());
  if (**size != hashed)
    co_return fail("read of {} gave {} of its {} bytes; no digest from a short read", key, hashed, **size);
  const auto digest = hasher.finish();
  co_return platform::crypto::hex_lower(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

}  // namespace marlith::worker
