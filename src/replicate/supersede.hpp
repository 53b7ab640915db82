// supersede.hpp: making the other bucket hold exactly the favoured bucket's private copy
// of one file (over a mirror copy, a mirror quarantine or a later private upload), and
// enforcing a tombstone on one bucket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "model/names.hpp"
#include "platform/error.hpp"
#include "replicate/file_state.hpp"
#include "storage/storage.hpp"
#include "replicate/services.hpp"

namespace marlith::replicate {

inline constexpr unsigned kCompanionAttempts = 8;

[[nodiscard]] boost::asio::awaitable<Result<void>> replicate_file(
    std::optional<std::string> spool_path, storage::StorageHandle source, storage::StorageHandle destination,
    ValidatedProjectName package, std::string filename, const ReplicationServices& services, FileState source_state);

// True when the bucket's copy changed to match its tombstone.
[[nodiscard]] boost::asio::awaitable<Result<bool>> enforce_tombstone(storage::StorageHandle storage,
                                                                     ValidatedProjectName package,
                                                                     std::string filename);

// One companion of a supersede: created where missing, or (overwrite) made to match
// the source, deleted when the source has none.
[[nodiscard]] boost::asio::awaitable<Result<bool>> place_companion(storage::StorageHandle storage, std::string key,
                                                                   std::optional<storage::Bytes> bytes,
                                                                   std::string content_type, bool overwrite);

}  // namespace marlith::replicate
