// listing.hpp: whether a project may come from upstream at all, and its upstream
// listing: fetched as PEP 691, filtered, rendered, memoised for a minute, with the
// upstream project status relayed into storage.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/digests.hpp"
#include "model/names.hpp"
#include "platform/error.hpp"
#include "proxy/services.hpp"
#include "proxy/state.hpp"
#include "storage/storage.hpp"

namespace marlith::proxy {

inline constexpr std::chrono::seconds kListingFetchLimit{30};

// False for a private-pattern name, a project outside the scope, or one claimed
// private in `storage`; the claim read's error otherwise.
[[nodiscard]] boost::asio::awaitable<Result<bool>> proxy_may_serve(const ProxyServices& app, storage::Storage& storage,
                                                                   const ValidatedProjectName& project);

// Never fails: none when upstream does not list the project or cannot be read and
// nothing is at hand (a known listing is served stale instead).
[[nodiscard]] boost::asio::awaitable<std::shared_ptr<const UpstreamListing>> fetch_upstream_listing(
    std::shared_ptr<ProxyState> proxy, std::shared_ptr<const ProxyServices> app, ValidatedProjectName project);

// Why this node cannot store `filename` of `project` on `storage` with every key a
// stored file has (the limits an upload of the same name meets); none when it can.
std::optional<std::string> unstorable_fill_names(const ProxyServices& app, const storage::Storage& storage,
                                                 std::string_view project, std::string_view filename);

// Upstream quarantines the project: none of its files is served or stored from upstream.
bool quarantined_upstream(const UpstreamListing& listing);

// The listing's files that carry a name an upload could carry and pass the filters, the
// scope and the malware gate, in order;
// `held_newer`, when given, counts those left out by the exclude-newer cutoff alone.
std::vector<SimpleFile> keep_listed_files(const ProxyState& proxy, const ProxyServices& app, std::string_view project,
                                          std::vector<SimpleFile> files, std::size_t* held_newer = nullptr);

// The line a proxied HTML page carries when the exclude-newer cutoff holds files back
// (`html` as it is when none are).
std::string with_held_newer_note(std::string html, const ProxyState& proxy, std::size_t held_newer);
// That line alone, as a paragraph.
std::string held_newer_paragraph(const ProxyState& proxy, std::size_t held_newer);

// The project page of listed `files` in upstream order, without those `hidden` names
// (none when null) or that lack a usable digest; no files at all when `status` is
// quarantined. `adjust` (when set) may change each row before it is rendered.
std::string render_listing_page(std::string_view project, std::span<const SimpleFile> files,
                                const ProjectStatusDoc& status, const std::function<bool(const SimpleFile&)>& hidden,
                                bool json, const std::function<void(IndexFileEntry&)>& adjust = {});

}  // namespace marlith::proxy
