// file_rows.hpp: one stored distribution file becomes at most one index row, from its
// sidecar only: missing sidecars are backfilled from the stored bytes and confirmed,
// quarantined or claim-violating mirror files are withheld.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "model/digests.hpp"
#include "platform/error.hpp"
#include "records/file_fence.hpp"
#include "model/sidecar.hpp"
#include "storage/storage.hpp"
#include "worker/view_state.hpp"

namespace marlith::worker {

// What the listing hands one row. Everything is borrowed until the call completes.
struct FileRowInput {
  storage::Storage* storage = nullptr;
  ViewState* views = nullptr;
  std::string_view file_name;
  const storage::ListEntry* artifact = nullptr;
  const std::unordered_set<std::string>* names = nullptr;
  const ListedFences* fences = nullptr;         // the same listing's markers; none: no marker is weighed
  std::optional<std::string_view> claim_label;  // "mirror", "private"; none: unclaimed
  bool backfill = false;
  bool repair = false;  // a damaged sidecar may be restored from another bucket's whole copy
  PackageSidecarCache* new_cache = nullptr;
  std::mutex* new_cache_mutex = nullptr;
  std::optional<std::string_view> sidecar_tag;
  std::optional<Sidecar> cached_sidecar;  // only when its cached tag equals sidecar_tag
  std::optional<std::string_view> companion_tag;
  std::optional<std::string> cached_digest;        // only when its cached tag equals companion_tag
  std::vector<std::string>* backfilled = nullptr;  // names whose sidecar this call made (under new_cache_mutex)
};

// A row; none when the file is not advertised (the reason is logged, or it simply has
// no sidecar and may not be backfilled); an error otherwise.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<IndexFileEntry>>> build_file_row(FileRowInput in);

// A file the views leave out for its sidecar (none reads, or it cannot be read) is
// forgotten by the download route's memos, so its download answers as its pages do.
void forget_servable(const ViewState& views, const std::string& artifact_key);

// The file's sidecar; none when it vanished or does not parse (both logged). A stored copy that
// does not parse gives way to the first whole copy on another of `stores` that describes
// an artifact of `artifact_size` (when given).
[[nodiscard]] boost::asio::awaitable<Result<std::optional<Sidecar>>> read_sidecar_for_index(
    storage::Storage& storage, std::string_view artifact_key, std::span<const storage::StorageHandle> stores = {},
    std::optional<std::uint64_t> artifact_size = std::nullopt);

// SHA-256 of the core-metadata companion; none when it vanished or, for a wheel, is not
// the wheel's METADATA (logged). With `regenerate` such a companion is rewritten from
// the wheel instead.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<std::string>>> check_metadata_companion(
    storage::Storage& storage, std::string_view artifact_key, bool regenerate);

}  // namespace marlith::worker
