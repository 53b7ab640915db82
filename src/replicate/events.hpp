// events.hpp: carrying out one file's verdict between two buckets A and B, bracketed by
// intent and commit markers on each bucket it may change.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "model/names.hpp"
#include "platform/error.hpp"
#include "replicate/file_state.hpp"
#include "storage/storage.hpp"
#include "replicate/services.hpp"

namespace marlith::replicate {

// `deferred`: the verdict was Undecided; the caller keeps its repair work.
struct ReplicationOutcome {
  bool deferred = false;
  bool operator==(const ReplicationOutcome&) const = default;
};

[[nodiscard]] boost::asio::awaitable<Result<ReplicationOutcome>> replicate_file_events(
    storage::StorageHandle a, storage::StorageHandle b, std::optional<std::string> spool_path,
    ValidatedProjectName package, std::string filename, FileState left, FileState right, FileVerdict verdict,
    const ReplicationServices& services, AlreadyRead seen = {});

// Copies each companion the other side lacks, by the origins of two same-byte copies;
// answers (A changed, B changed).
[[nodiscard]] boost::asio::awaitable<Result<std::pair<bool, bool>>> sync_companions(
    storage::StorageHandle a, storage::StorageHandle b, ValidatedProjectName package, std::string filename,
    const FileState& left, const FileState& right);

// Brings both sidecars of one byte string to the preferred one; answers which side was
// written (A, B).
[[nodiscard]] boost::asio::awaitable<Result<std::pair<bool, bool>>> reconcile_sidecars(storage::StorageHandle a,
                                                                                       storage::StorageHandle b,
                                                                                       ValidatedProjectName package,
                                                                                       std::string filename);

}  // namespace marlith::replicate
