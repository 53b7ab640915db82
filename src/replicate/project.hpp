// project.hpp: one project between two buckets: claims settled, status merged, every
// file name compared and replayed; and the replication of the one file a write touched.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <set>
#include <string>

#include "model/names.hpp"
#include "platform/error.hpp"
#include "replicate/events.hpp"
#include "replicate/file_state.hpp"
#include "storage/storage.hpp"
#include "replicate/services.hpp"

namespace marlith::replicate {

inline constexpr unsigned kStatusAttempts = 8;
inline constexpr unsigned kProjectPasses = 3;

struct SettledClaims {
  FileOrigin a = FileOrigin::None;
  FileOrigin b = FileOrigin::None;
  bool relist_a = false;
  bool relist_b = false;
};

// Carries a mirror claim where the other side has none and makes a private claim win.
[[nodiscard]] boost::asio::awaitable<Result<SettledClaims>> reconcile_origin_claims(
    storage::StorageHandle a, storage::StorageHandle b, ValidatedProjectName package, FileOrigin origin_a,
    FileOrigin origin_b, std::string spool_dir);

// Quarantines every mirror copy on a bucket whose claim is private; answers how many changed.
[[nodiscard]] boost::asio::awaitable<Result<std::size_t>> quarantine_mirror_records(storage::StorageHandle storage,
                                                                                    ValidatedProjectName package,
                                                                                    std::string spool_dir);

// The stronger project status document wins on both buckets; the write is bracketed by
// an intent and its commit so a lost change marker cannot leave views stale.
[[nodiscard]] boost::asio::awaitable<Result<void>> merge_project_status(storage::StorageHandle a,
                                                                        storage::StorageHandle b,
                                                                        ValidatedProjectName package);

// The file names a comparison covers: artifacts and the stems of tombstones, freezes
// and mirror quarantines.
std::set<std::string> replicated_file_names(const NameSet& names);

// Answers whether some file was left undecided (then the pair has not converged).
[[nodiscard]] boost::asio::awaitable<Result<ReplicationOutcome>> replicate_project_pair(
    storage::StorageHandle a, storage::StorageHandle b, ValidatedProjectName package,
    const ReplicationServices& services);

// The one file name (or ".origin", ".project-status.json") a write touched, from the
// source to the destination, by the same rules as the whole project.
[[nodiscard]] boost::asio::awaitable<Result<ReplicationOutcome>> replicate_marked_package(
    std::optional<std::string> spool_path, storage::StorageHandle source, storage::StorageHandle destination,
    std::string package, std::string filename, const ReplicationServices& services);

}  // namespace marlith::replicate
