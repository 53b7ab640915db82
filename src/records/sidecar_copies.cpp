// sidecar_copies.cpp: a damaged sidecar's whole copy on another bucket.
#include "records/sidecar_copies.hpp"

#include "platform/log.hpp"

namespace marlith {

boost::asio::awaitable<std::optional<PeerSidecar>> peer_sidecar_copy(std::span<const storage::StorageHandle> stores,
                                                                     const storage::Storage* own,
                                                                     std::string_view sidecar_key,
                                                                     std::optional<std::uint64_t> artifact_size,
                                                                     bool* unanswered) {
  const std::string key(sidecar_key);
  for (const storage::StorageHandle& store : stores) {
    if (!store || store.get() == own) continue;
    auto bytes = co_await store->get(key);
    if (!bytes) {
      if (!bytes.error().is(ErrorKind::NotFound)) {
        platform::log::warn("marlith::storage", "could not read another bucket's copy of a damaged sidecar",
                            {{"key", key}, {"error", bytes.error()}});
        if (unanswered) *unanswered = true;
      }
      continue;
    }
    // A copy cut short does not parse, so a parsed one is whole.
    auto parsed = parse_sidecar(*bytes);
    if (!parsed) continue;
    if (artifact_size && parsed->size != *artifact_size) continue;
    co_return PeerSidecar{std::move(*parsed), std::move(*bytes)};
  }
  co_return std::nullopt;
}

}  // namespace marlith
