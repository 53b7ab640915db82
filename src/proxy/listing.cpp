// listing.cpp: proxy admission, the upstream listing and the status relay.
#include "proxy/listing.hpp"

#include <fmt/format.h>

#include "advisories/quarantine.hpp"
#include "app/app_state.hpp"
#include "model/digests.hpp"
#include "platform/log.hpp"
#include "proxy/simple_client.hpp"
#include "publish/origin_rules.hpp"
#include "records/change_markers.hpp"
#include "records/origin_store.hpp"
#include "records/status_store.hpp"
#include "simple/render.hpp"
#include "config/file_filters.hpp"

namespace marlith::proxy {

namespace log = platform::log;
constexpr std::string_view kTarget = "marlith::proxy";

asio::awaitable<Result<bool>> proxy_may_serve(const AppState& app, storage::Storage& storage,
                                              const ValidatedProjectName& project) {
  if (is_reserved_private_name(app.private_patterns, project.view())) co_return false;
  if (const auto proxy = proxy_of(app)) {
    if (auto it = proxy->exclude.find(project.view()); it != proxy->exclude.end())
      for (const auto& entry : it->second)
        if (!entry) co_return false;
    if (proxy->include && !proxy->include->entries.contains(project.view())) co_return false;
  }
  auto label = co_await origin_state_label(storage, project);
  if (!label) co_return fail(std::move(label.error()));
  co_return !(*label && **label == "private");
}

bool quarantined_upstream(const UpstreamListing& listing) {
  return listing.project_status.status == ProjectStatus::Quarantined;
}

std::vector<SimpleFile> keep_listed_files(const ProxyState& proxy, const AppState& app, std::string_view project,
                                          std::vector<SimpleFile> files) {
  std::vector<SimpleFile> kept;
  for (auto& f : files) {
    if (!f.hashes.contains("sha256")) continue;
    if (!config::passes_file_filters(f, proxy.filters, /*ignore_newer=*/false, /*ignore_yanked=*/true)) continue;
    if (!file_in_proxy_scope(proxy, project, f.filename)) continue;
    if (file_blocked_by_malware(app, project, f.filename)) continue;
    kept.push_back(std::move(f));
  }
  return kept;
}

std::string render_listing_page(std::string_view project, std::span<const SimpleFile> files,
                                const ProjectStatusDoc& status, const std::function<bool(const SimpleFile&)>& hidden,
                                bool json) {
  std::vector<IndexFileEntry> rows;
  if (status.status != ProjectStatus::Quarantined) {
    rows.reserve(files.size());
    for (const auto& f : files) {
      if (hidden && hidden(f)) continue;
      // A file without a usable digest could not be verified on download.
      if (auto row = file_entry_from_simple_file(f)) rows.push_back(std::move(*row));
    }
  }
  return json ? render_project_json(project, rows, status) : render_project_html(project, rows, status);
}

namespace {

std::shared_ptr<const UpstreamListing> build_listing(const ProxyState& proxy, const AppState& app,
                                                     const ValidatedProjectName& project, ProjectIndex index) {
  auto listing = std::make_shared<UpstreamListing>();
  listing->project_status = index.status.value_or(ProjectStatusDoc{});
  listing->files = keep_listed_files(proxy, app, project.view(), std::move(index.files));
  listing->html =
      page_body_from_string(render_listing_page(project.view(), listing->files, listing->project_status, {}, false));
  listing->json =
      page_body_from_string(render_listing_page(project.view(), listing->files, listing->project_status, {}, true));
  return listing;
}

// Writes the upstream status when it differs from what storage holds (never over the
// owner's), then moves the project in or out of the quarantined set.
asio::awaitable<void> relay_project_status(const AppState& app, const ValidatedProjectName& project,
                                           const ProjectStatusDoc& upstream) {
  // A fenced node writes nothing; the listing is still served.
  if (app.write_fence->load(std::memory_order_acquire)) co_return;
  auto selection = state_write_selection(app);
  storage::StorageHandle storage = selection->storage;
  auto warn = [&](const Error& e) {
    log::warn(kTarget, "proxy: failed to persist upstream project status",
              {{"pkg", project.str()}, {"error", e.to_string()}});
  };
  auto stored = co_await read_project_status_versioned(*storage, project);
  if (!stored) {
    warn(stored.error());
    co_return;
  }
  bool write = false;
  if (!*stored) {
    write = upstream.status != ProjectStatus::Active || upstream.reason.has_value();
  } else if ((*stored)->status.origin == StatusOrigin::Private) {
    write = false;
  } else {
    write = (*stored)->status.doc != upstream;
  }
  if (!write) co_return;
  auto updated = co_await update_project_status(*storage, project, upstream, StatusOrigin::Mirror);
  if (!updated) {
    warn(updated.error());
    co_return;
  }
  auto marked = co_await mark_dirty(storage, project);
  if (!marked) {
    warn(marked.error());
    co_return;
  }
  const bool quarantined = upstream.status == ProjectStatus::Quarantined;
  auto published = co_await advisories::change_quarantine(app, *selection, project.str(), quarantined);
  if (!published)
    log::error(kTarget, "could not publish the quarantined set",
               {{"package", project.str()}, {"blocked", quarantined}, {"error", published.error().to_string()}});
}

}  // namespace

asio::awaitable<std::shared_ptr<const UpstreamListing>> fetch_upstream_listing(std::shared_ptr<ProxyState> proxy,
                                                                               std::shared_ptr<const AppState> app,
                                                                               ValidatedProjectName project) {
  if (auto hit = proxy->listings->get(project.view(), false)) co_return hit->listing;
  app->metrics->proxy_listing_fetches.fetch_add(1, std::memory_order_relaxed);
  const std::string name = project.str();
  const std::optional<std::chrono::milliseconds> limit = std::chrono::milliseconds(kListingFetchLimit);
  auto fetched =
      co_await fetch_project_json(*proxy->client, proxy->upstream_base, name, limit, std::nullopt, std::nullopt);
  std::shared_ptr<const UpstreamListing> listing;
  std::optional<Error> failure;
  if (!fetched) {
    failure = std::move(fetched.error());
  } else if (std::holds_alternative<NotModified>(*fetched)) {
    failure = Error("source returned 304 without a conditional request");
  } else if (auto* page = std::get_if<Fetched>(&*fetched)) {
    listing = build_listing(*proxy, *app, project, std::move(page->index));
  }
  if (failure) {
    app->metrics->proxy_listing_errors.fetch_add(1, std::memory_order_relaxed);
    log::warn(kTarget, "proxy: upstream listing fetch failed",
              {{"pkg", project.str()}, {"upstream", proxy->upstream_base}, {"error", failure->to_string()}});
    if (auto stale = proxy->listings->get(project.view(), true)) co_return stale->listing;
  }
  if (listing) co_await relay_project_status(*app, project, listing->project_status);
  proxy->listings->store(project.view(), listing);
  co_return listing;
}

}  // namespace marlith::proxy
