// index_views.hpp: writing the materialised simple-API views: a project's HTML and JSON
// views from its stored files, and the two root views from the global name list. A view
// is written only when its bytes change; every written key leaves this node's index cache.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/names.hpp"
#include "platform/error.hpp"
#include "storage/storage.hpp"
#include "worker/file_listing.hpp"
#include "worker/view_state.hpp"
#include "worker/services.hpp"

namespace marlith::worker {

inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
inline constexpr std::string_view kJsonContentType = "application/vnd.pypi.simple.v1+json";

struct ViewRebuild {
  bool has_files = false;
  std::vector<ListedArtifact> artifacts;       // without the left-out file
  std::map<std::string, std::string> digests;  // file name -> sha256, before the malware filter
  std::vector<std::string> backfilled;         // files whose missing sidecar the rebuild made
};

// Rebuilds both views of one project (or deletes them when no row is left). Rebuilds of
// one project in this process run one at a time. When the malware filter applies and the
// project's claim cannot be read, the rebuild fails rather than list a blocked file.
// With `uploads_in_flight` a missing sidecar is backfilled only for an artifact older
// than the intent grace: a younger one may be an upload still writing its sidecar.
[[nodiscard]] boost::asio::awaitable<Result<ViewRebuild>> rebuild_package_index(
    const WorkerServices& services, storage::Storage& storage, const ValidatedProjectName& project,
    std::optional<std::string_view> left_out, bool uploads_in_flight = false);

// Reads `key`; writes `body` only when the stored bytes differ or cannot be read. With a
// `fence`, a write it no longer covers (check_leader_fence) fails instead.
[[nodiscard]] boost::asio::awaitable<Result<void>> put_if_changed(ViewState& views, storage::Storage& storage,
                                                                  std::string_view key, std::string body,
                                                                  std::string_view content_type,
                                                                  const LeaderDeadline& fence = nullptr);

struct RootWrite {
  enum class Kind : std::uint8_t { Written, Lost };
  Kind kind = Kind::Written;
  std::optional<storage::ETag> tag;  // with conditional writes only
  bool operator==(const RootWrite&) const = default;
};

struct HtmlPublish {
  enum class Kind : std::uint8_t { Unchanged, Written, Lost };
  Kind kind = Kind::Unchanged;
  std::optional<storage::ETag> tag;
  bool operator==(const HtmlPublish&) const = default;
};

struct GlobalWrite {
  enum class Kind : std::uint8_t { Written, Lost };
  Kind kind = Kind::Written;
  std::optional<storage::ETag> json_tag;  // both set with conditional writes
  std::optional<storage::ETag> html_tag;
  bool operator==(const GlobalWrite&) const = default;
};

// The root HTML view: conditional on `expected_tag` (create-only without one) where the
// store has conditional writes, a plain write otherwise.
[[nodiscard]] boost::asio::awaitable<Result<RootWrite>> write_index_html(ViewState& views, storage::Storage& storage,
                                                                         std::span<const std::string> names,
                                                                         std::optional<std::string_view> expected_tag);

// Rewrites the root HTML view only when its stored bytes differ from the rendering.
[[nodiscard]] boost::asio::awaitable<Result<HtmlPublish>> publish_root_index_html(
    ViewState& views, storage::Storage& storage, std::span<const std::string> names,
    std::optional<std::string_view> expected_tag);

// Both root views, HTML first; with conditional writes the JSON write is the global
// index's compare-and-swap and is followed by the HTML stamp.
[[nodiscard]] boost::asio::awaitable<Result<GlobalWrite>> write_global_views(
    ViewState& views, storage::Storage& storage, std::span<const std::string> names,
    std::optional<std::string_view> expected_json_tag, std::optional<std::string_view> expected_html_tag);

}  // namespace marlith::worker
