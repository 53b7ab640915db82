// claims.hpp: making one bucket's origin claim agree with the copy about to land there.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "model/names.hpp"
#include "platform/error.hpp"
#include "replicate/file_state.hpp"
#include "storage/storage.hpp"

namespace marlith::replicate {

inline constexpr unsigned kClaimAttempts = 8;

// Success once the bucket's claim is private.
[[nodiscard]] boost::asio::awaitable<Result<void>> ensure_private_claim(storage::StorageHandle storage,
                                                                        ValidatedProjectName package);
// Gives an unclaimed bucket a mirror claim; answers the origin the claim ends with
// (mirror, or private when a private claim is there or wins a race).
[[nodiscard]] boost::asio::awaitable<Result<FileOrigin>> carry_mirror_claim(storage::StorageHandle storage,
                                                                            ValidatedProjectName package);

}  // namespace marlith::replicate
