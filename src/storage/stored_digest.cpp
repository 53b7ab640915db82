// stored_digest.cpp: streaming SHA-256 of a stored object with its size check.
#include "storage/stored_digest.hpp"

#include <span>
#include <vector>

#include "platform/crypto.hpp"

namespace marlith::storage {

namespace {
// One buffer of this size serves every read of a body, so memory use stays the same however large
// the object is.
constexpr std::size_t kHashChunk = 256 * 1024;
}  // namespace

asio::awaitable<Result<std::string>> stored_object_sha256(Storage& storage, std::string_view key,
                                                          std::optional<std::uint64_t> known_size) {
  // The key outlives the caller's view across the awaits below.
  const std::string k(key);
  // With no range given, the answer covers the whole object, so the digest starts at its first
  // byte.
  auto response = co_await storage.get_ranged(k, std::nullopt);
  if (!response) co_return fail(std::move(response.error()));
  platform::crypto::Sha256 hasher;
  std::vector<char> buf(kHashChunk);
  std::uint64_t hashed = 0;
  for (;;) {
    auto n = co_await response->body->read_some(std::span<char>(buf.data(), buf.size()));
    if (!n) co_return fail(std::move(n.error()).contextf("read {} to hash it", k));
    // Zero means the end of the body only because the buffer handed over is never empty.
    if (*n == 0) break;
    hasher.update(std::string_view(buf.data(), *n));
    hashed += *n;
  }
  std::uint64_t size = 0;
  if (known_size) {
    size = *known_size;
  } else {
    auto stored = co_await storage.size(k);
    if (!stored) co_return fail(std::move(stored.error()).contextf("HEAD {} to confirm the read that hashed it", k));
    if (!*stored) co_return fail("{} vanished while it was read to hash it", k);
    size = **stored;
  }
  // The comparison catches a short and a long body alike. An empty object passes as 0 against 0
  // and gets the digest of no bytes.
  if (hashed != size) co_return fail("read of {} gave {} of its {} bytes; no digest from a torn read", k, hashed, size);
  co_return platform::crypto::hex_lower(hasher.finish());
}

}  // namespace marlith::storage
