// wheel_companion.hpp: a stored wheel's METADATA member, read with ranged reads, and
// the core-metadata companion checked against it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "model/coremeta.hpp"
#include "platform/error.hpp"
#include "storage/storage.hpp"

namespace marlith::worker {

// The METADATA member of the stored wheel at `key`: its end records, its directory and
// the member are fetched as ranges, never the whole file. A missing object is an error
// of the NotFound kind; a range read short of its length is an error.
[[nodiscard]] boost::asio::awaitable<Result<WheelMetadataOutcome>> stored_wheel_metadata(storage::Storage& storage,
                                                                                         std::string_view key);

// What a view may advertise of the companion of the file at `artifact_key`: the
// SHA-256 of its bytes when they are the wheel's own METADATA (any other file's
// companion as it stands); none when it vanished, or does not match and cannot be made
// to. With `regenerate`, a companion that differs from the wheel's METADATA is
// rewritten from the wheel and that digest answered.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<std::string>>> checked_metadata_companion(
    storage::Storage& storage, std::string_view artifact_key, bool regenerate);

// rebuild-index: the companion of a stored wheel that has none, written (create-only)
// from the wheel's METADATA; its digest. None when the wheel holds no METADATA to read
// (logged as an error: the file goes without one) or its read came back short.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<std::string>>> write_missing_wheel_companion(
    storage::Storage& storage, std::string_view artifact_key);

}  // namespace marlith::worker
