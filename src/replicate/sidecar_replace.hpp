// sidecar_replace.hpp: installing a sidecar that comes from elsewhere (another bucket,
// a supersede intent, a mirror upload) by compare-and-swap on its entity tag, never
// letting a mirror sidecar displace a private one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "model/sidecar.hpp"
#include "platform/error.hpp"
#include "storage/storage.hpp"

namespace marlith::replicate {

inline constexpr unsigned kSidecarAttempts = 8;

// Installs a private sidecar at `sidecar_key` (ending in ".meta.json"). True when it
// wrote; false when the stored one is identical or preferred. Refuses to make a
// private sidecar name bytes other than those stored under the artifact key.
// `seen_absent`: the caller has just listed the key free, so the first attempt goes
// straight to the create-only write; a key taken since is settled as usual.
[[nodiscard]] boost::asio::awaitable<Result<bool>> replace_sidecar_conditionally(storage::StorageHandle storage,
                                                                                 std::string sidecar_key,
                                                                                 Sidecar sidecar,
                                                                                 bool seen_absent = false);
// The same for a mirror sidecar; a stored private sidecar is never replaced.
[[nodiscard]] boost::asio::awaitable<Result<bool>> replace_mirror_sidecar_conditionally(storage::StorageHandle storage,
                                                                                        std::string sidecar_key,
                                                                                        Sidecar sidecar);

}  // namespace marlith::replicate
