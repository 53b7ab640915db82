// file_listing.hpp: the one reader of a project's storage directory for the index: it
// lists and classifies the directory, finishes interrupted supersessions, builds the rows
// in bounded batches with the sidecar cache; and the exclude test of single files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/digests.hpp"
#include "model/names.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "storage/storage.hpp"
#include "worker/view_state.hpp"

namespace marlith::worker {

inline constexpr std::size_t kRowBatch = 64;

struct ListedArtifact {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const ListedArtifact&) const = default;
};

struct PackageFiles {
  std::vector<IndexFileEntry> rows;       // listing order
  std::vector<ListedArtifact> artifacts;  // every artifact name listed, deleted and frozen ones too
  std::vector<std::string> backfilled;    // files whose missing sidecar this listing made
};

// With `repair`, interrupted supersessions are finished first and missing sidecars are
// backfilled; with `backfill_before` only those of artifacts last modified at or before
// it (an upload still in flight has written its bytes but not yet its sidecar). Errors
// of the claim read, the listings and the rows end the call unchanged.
[[nodiscard]] boost::asio::awaitable<Result<PackageFiles>> list_package_files(
    ViewState& views, storage::Storage& storage, const ValidatedProjectName& project, bool repair,
    std::optional<platform::UtcTime> backfill_before = std::nullopt);

// Whether the exclude map keeps this file out.
bool is_excluded(const ExcludeMap& excludes, std::string_view project, std::string_view file_name);
// A whole-project entry matches every file; otherwise a file whose version parses and
// satisfies every specifier of some entry.
bool specifiers_match_file(std::span<const ExcludeEntry> entries, std::string_view file_name);

// Installs the private `sidecar` at `sidecar_key` through replication's conditional
// replacement, which never makes a private sidecar name other stored bytes. True when written.
[[nodiscard]] boost::asio::awaitable<Result<bool>> replace_sidecar_conditionally(storage::Storage& storage,
                                                                                 std::string_view sidecar_key,
                                                                                 const Sidecar& sidecar);

}  // namespace marlith::worker
