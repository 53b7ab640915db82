// sidecar_copies.cpp: a damaged sidecar's whole copy on another bucket.
#include "records/sidecar_copies.hpp"

#include <cerrno>

#include "platform/log.hpp"
#include "storage/error_class.hpp"

namespace marlith {

boost::asio::awaitable<std::optional<PeerSidecar>> peer_sidecar_copy(std::span<const storage::StorageHandle> stores,
                                                                     const storage::Storage* own,
                                                                     std::string_view sidecar_key,
                                                                     std::optional<std::uint64_t> artifact_size,
                                                                     bool* unanswered, std::optional<Error>* why) {
  const std::string key(sidecar_key);
  for (const storage::StorageHandle& store : stores) {
    if (!store || store.get() == own) continue;
    auto bytes = co_await store->get(key);
    if (!bytes) {
      if (!bytes.error().is(ErrorKind::NotFound)) {
        platform::log::warn("marlith::storage", "could not read another bucket's copy of a damaged sidecar",
                            {{"key", key}, {"error", bytes.error()}});
        if (unanswered) *unanswered = true;
        if (why && !*why) *why = bytes.error();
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

boost::asio::awaitable<Result<std::optional<Sidecar>>> read_publishing_sidecar(
    storage::Storage& own, std::span<const storage::StorageHandle> stores, std::string_view sidecar_key) {
  const std::string key(sidecar_key);
  auto bytes = co_await own.get(key);
  std::string damage;
  if (!bytes) {
    // Nothing there: the file is not published here; the caller knows where else to look.
    if (bytes.error().is(ErrorKind::NotFound)) co_return std::optional<Sidecar>{};
    if (!storage::is_not_a_document(bytes.error())) co_return fail(std::move(bytes.error()));
    damage = bytes.error().to_string();
  } else {
    auto parsed = parse_sidecar(*bytes);
    if (parsed) co_return std::optional<Sidecar>(std::move(*parsed));
    // A body cut short (a store still settling the object) is no damage.
    auto stored = co_await own.size(key);
    if (!stored) co_return fail(std::move(stored.error()));
    if (*stored && **stored != bytes->size())
      co_return fail("read of {} gave {} of its {} bytes", key, bytes->size(), **stored);
    damage = parsed.error().to_string();
  }
  bool unanswered = false;
  std::optional<Error> why;
  if (auto peer = co_await peer_sidecar_copy(stores, &own, key, std::nullopt, &unanswered, &why))
    co_return std::optional<Sidecar>(std::move(peer->sidecar));
  // The views keep such a file until that bucket answers; so does this reader.
  if (unanswered && why)
    co_return fail(std::move(*why).contextf("damaged sidecar {}; reading another bucket's copy", key));
  platform::log::warn("marlith::storage", "no copy of the sidecar reads; the file is not served",
                      {{"key", key}, {"error", damage}});
  co_return std::optional<Sidecar>{};
}

}  // namespace marlith
