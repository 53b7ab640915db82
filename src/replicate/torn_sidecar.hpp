// torn_sidecar.hpp: a sidecar that does not read on one bucket, as replication meets it:
// another bucket's whole copy is written back, as the pages read it, and one damaged
// document holds back only its own file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>

#include "model/names.hpp"
#include "platform/error.hpp"
#include "storage/buckets.hpp"
#include "storage/storage.hpp"

namespace marlith::replicate {

// The sidecar of `filename` on `storage`, listed there. One stored whole that does not
// parse gives way to the first whole copy on another of `buckets`, once the artifact
// here is the bytes that copy names: it is written back under the damaged copy's entity
// tag (logged at error level), and its bytes are answered. None when the file must wait
// for a later pass: the sidecar vanished or was read short, no other bucket answered
// with a whole copy, that copy names other bytes, or the damaged one changed meanwhile.
// Storage errors of `storage` are errors.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<storage::Bytes>>> read_or_restore_sidecar(
    std::span<const storage::Bucket> buckets, storage::StorageHandle storage, ValidatedProjectName package,
    std::string filename);

}  // namespace marlith::replicate
