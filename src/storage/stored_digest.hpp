// stored_digest.hpp: the SHA-256 of a stored object, read as a stream and checked
// against the object's size: the one rule every path that hashes a stored object uses.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "storage/storage.hpp"

namespace marlith::storage {

// Lower-case hex SHA-256 of the object at `key`, streamed (never held whole). The count
// of bytes hashed must equal the object's size: `known_size` when the caller has it
// from a listing or a size query made before the read, else the size the store reports
// after the read. A body that ends short (or runs past), as a store still settling a new
// object may send with a length to match, fails with "read of {key} gave {n} of its
// {size} bytes; no digest from a torn read" and never yields a digest. Absent key:
// NotFound; gone by the size query: "{key} vanished while it was read to hash it".
[[nodiscard]] asio::awaitable<Result<std::string>> stored_object_sha256(
    Storage& storage, std::string_view key, std::optional<std::uint64_t> known_size = std::nullopt);

}  // namespace marlith::storage
