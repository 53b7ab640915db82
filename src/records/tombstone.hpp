// tombstone.hpp: the marker beside a deleted distribution file that fences its name.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "storage/storage.hpp"

namespace marlith {

// {"filename":NAME} as compact JSON.
std::string tombstone_body(std::string_view file_name);

// Writes "{artifact_key}.tombstone" create-only (content type "application/json"), so the
// first tombstone of a name stays as written. An existing tombstone is success; storage
// failures pass through unchanged. Borrows its arguments until the awaitable completes.
[[nodiscard]] boost::asio::awaitable<Result<void>> write_tombstone(storage::Storage& storage,
                                                                   std::string_view artifact_key,
                                                                   std::string_view file_name);

}  // namespace marlith
