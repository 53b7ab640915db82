// artifact_hash.hpp: the SHA-256 of a stored object read as a stream, so that repairs
// never hold a whole artifact in memory, with a per-node bound on concurrent hashes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "storage/storage.hpp"
#include "worker/view_state.hpp"

namespace marlith::worker {

// Lower-case hexadecimal SHA-256 of the object at `key`; an absent key is NotFound, as
// `get` reports it. A read that hashed other than the size the store then reports for
// the object is an error. Waits for one of the node's hash permits first.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> hash_stored_object(ViewState& views,
                                                                             storage::Storage& storage,
                                                                             std::string_view key);

}  // namespace marlith::worker
