// pypicloud.hpp: a pypicloud server as the source of a private migration: its project
// list and per-project listings under <root>/api/package/, read strictly and within
// 64 MiB, each record turned into a file entry that the package step copies.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/listings.hpp"
#include "model/upstream_page.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "sync/sync.hpp"

namespace marlith::sync::pypicloud {

inline constexpr std::uint64_t kListingLimit = 67108864;

// <root path without one trailing '/'>/api/package/<segment>...; each segment
// percent-encoded so it stays one segment. Refusals: "invalid pypicloud URL '{}'"
// (the parser's error as cause), "pypicloud URL cannot be a base: '{}'".
[[nodiscard]] Result<boost::urls::url> pypicloud_url(std::string_view root, std::span<const std::string> segments);
// The same, ending in exactly one '/'.
[[nodiscard]] Result<boost::urls::url> pypicloud_listing_url(std::string_view root,
                                                             std::span<const std::string> segments);

using MetadataRecord = marlith::PackageMetadata;
using PackageRecord = marlith::PackageRecord;

// The two answer documents, read by the model's decoders within kListingLimit; a
// refusal names the decoder's complaint.
[[nodiscard]] Result<std::vector<std::string>> decode_package_names(std::string_view body);
[[nodiscard]] Result<std::vector<PackageRecord>> decode_package_records(std::string_view body);

// Whole seconds since the epoch as "YYYY-MM-DDTHH:MM:SSZ". Refusals:
// "invalid pypicloud last_modified" (outside the years -9999..9999),
// "formatting pypicloud last_modified" (a year before 0).
[[nodiscard]] Result<std::string> upload_time_text(std::int64_t last_modified);

struct NotModified {};
struct NotFound {};
struct Listing {
  std::vector<SimpleFile> files;  // record order
  std::optional<std::string> etag;
};
using PypicloudListing = std::variant<NotModified, NotFound, Listing>;

// The valid normalised names, in document order; an invalid one is warned about and left out.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>>> list_pypicloud_projects(
    const platform::HttpClient& client, const SyncRun& run);

// One project's files; 304 and 404 are outcomes, not errors. A record of another
// project, an invalid name or an unwritable time fails the whole listing.
[[nodiscard]] boost::asio::awaitable<Result<PypicloudListing>> list_pypicloud_package(
    const platform::HttpClient& client, const SyncRun& run, std::string project, std::optional<std::string> etag);

}  // namespace marlith::sync::pypicloud
