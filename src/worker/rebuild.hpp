// rebuild.hpp: one project's rebuild: its views under the project's own intent marker
// (with two or more buckets) and its inventory statistics.
//
// rebuild_under_intent with several buckets:
//
//   open intent --fail--> error, nothing written
//     | armed guard (when the storage is one of the set's buckets)
//   rebuild views --ok--> delete intent --ok--> disarm, result (no marker left)
//     |                                  --fail--> error; the guard pairs the intent
//     --fail--> write commit (its failure ignored), disarm, error
//   dropped while armed --> the guard writes the commit in the background
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/names.hpp"
#include "platform/error.hpp"
#include "platform/async_primitives.hpp"
#include "storage/storage.hpp"
#include "worker/index_views.hpp"
#include "worker/marker_groups.hpp"
#include "worker/view_state.hpp"
#include "worker/services.hpp"

namespace marlith::worker {

inline constexpr std::uint64_t kRebuildPermits = 8;

enum class RebuildOutcome : std::uint8_t { HasFiles, NoFiles, Failed };

struct RebuildTaskResult {
  MarkerGroup group;
  RebuildOutcome outcome = RebuildOutcome::Failed;
};

struct RebuiltProject {
  bool has_files = false;
  std::map<std::string, std::string> digests;
};

ProjectStats project_stats_from_files(std::span<const ListedArtifact> artifacts);

// `uploads_in_flight`: as rebuild_package_index takes it.
[[nodiscard]] boost::asio::awaitable<Result<ViewRebuild>> rebuild_under_intent(const WorkerServices& services,
                                                                               storage::StorageHandle storage,
                                                                               const ValidatedProjectName& project,
                                                                               std::optional<std::string_view> left_out,
                                                                               bool uploads_in_flight = false);

// The views, then the project's statistics (left as they were on an error).
[[nodiscard]] boost::asio::awaitable<Result<RebuiltProject>> rebuild_package_now(
    const WorkerServices& services, storage::StorageHandle storage, const ValidatedProjectName& project,
    std::optional<std::string_view> left_out, bool uploads_in_flight = false);

// One group of a dirty-marker pass, under one of the pass's permits. Failures are logged
// here and come back as Failed.
boost::asio::awaitable<RebuildTaskResult> rebuild_task(MarkerGroup group,
                                                       std::shared_ptr<platform::AsyncSemaphore> permits,
                                                       WorkerServices services, storage::StorageHandle storage);

}  // namespace marlith::worker
