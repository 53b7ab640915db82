// layout_store.hpp: control singletons, the control documents of which every bucket
// keeps its own copy, written to the selected bucket and copied to the rest.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "storage/storage.hpp"

namespace marlith {

// A bucket besides the selected one; the identity only names it in the log.
struct SingletonPeer {
  storage::StorageHandle storage;
  std::string identity;
};

// Writes `bytes` under `key` to `selected`, then to each peer in order, one after another.
// Only the selected bucket's failure fails the call ("writing control singleton {key}" over
// the cause), and then no peer is written; a peer's failure is logged as a warning and left
// for the next re-seed. Borrows its arguments until the awaitable completes.
[[nodiscard]] boost::asio::awaitable<Result<void>> write_through_control_singleton(
    storage::Bytes bytes, storage::Storage& selected, std::span<const SingletonPeer> peers, std::string_view key,
    std::optional<std::string_view> content_type);

}  // namespace marlith
