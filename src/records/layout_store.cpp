// layout_store.cpp: control-singleton write-through.
#include "records/layout_store.hpp"

#include <fmt/format.h>
#include <utility>

#include "platform/log.hpp"

namespace marlith {

namespace log = platform::log;

// Stores one control document in the selected bucket, whose result decides the call, and then
// copies it to the peers one by one on a best-effort basis.
boost::asio::awaitable<Result<void>> write_through_control_singleton(storage::Bytes bytes, storage::Storage& selected,
                                                                     std::span<const SingletonPeer> peers,
                                                                     std::string_view key,
                                                                     std::optional<std::string_view> content_type) {
  // The write consumes its buffer, so it gets a copy and `bytes` stays intact for the peers.
  storage::Bytes home_copy = bytes;
  auto home = co_await selected.put_bytes(key, std::move(home_copy), content_type);
  if (!home) co_return fail(std::move(home.error()).contextf("writing control singleton {}", key));

  for (const auto& peer : peers) {
    storage::Bytes copy = bytes;
    auto written = co_await peer.storage->put_bytes(key, std::move(copy), content_type);
    // No early return here: one failed peer must not keep the later ones from getting their copy.
    if (!written)
      log::warn("marlith::layout", "control singleton write-through failed; reseed will heal",
                {{"bucket", peer.identity}, {"key", key}, {"error", written.error()}});
  }
  co_return Result<void>{};
}

}  // namespace marlith
