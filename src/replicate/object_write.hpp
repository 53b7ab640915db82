// object_write.hpp: the streamed digest of a stored object, as replication compares copies.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "storage/storage.hpp"

namespace marlith::replicate {

// The lower-case SHA-256 of a stored object, read as a stream (never held whole);
// none when the object is absent. A read that hashed other than the size the store
// reports for the object is an error: a store may answer a read of an object it is
// still settling with part of it (and a length to match), and a conflict decided on
// such a read would freeze a file whose copies are equal.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<std::string>>> stored_sha256(storage::StorageHandle storage,
                                                                                       std::string key);

}  // namespace marlith::replicate
