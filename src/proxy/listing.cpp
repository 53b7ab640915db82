// listing.cpp: proxy admission, the upstream listing and the status relay.
#include "proxy/listing.hpp"

#include <algorithm>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "advisories/quarantine.hpp"
#include "model/digests.hpp"
#include "platform/log.hpp"
#include "proxy/simple_client.hpp"
#include "publish/origin_rules.hpp"
#include "publish/replication.hpp"
#include "publish/rules.hpp"
#include "storage/buckets.hpp"
#include "records/change_markers.hpp"
#include "records/origin_store.hpp"
#include "records/status_store.hpp"
#include "simple/render.hpp"
#include "config/file_filters.hpp"

namespace marlith::proxy {

namespace log = platform::log;
constexpr std::string_view kTarget = "marlith::proxy";

asio::awaitable<Result<bool>> proxy_may_serve(const ProxyServices& app, storage::Storage& storage,
                                              const ValidatedProjectName& project) {
  if (is_reserved_private_name(app.private_patterns, project.view())) co_return false;
  if (const auto proxy = app.proxy) {
    if (auto it = proxy->exclude.find(project.view()); it != proxy->exclude.end())
      for (const auto& entry : it->second)
        if (!entry) co_return false;
    if (proxy->include && !proxy->include->entries.contains(project.view())) co_return false;
  }
  auto label = co_await origin_state_label(storage, project);
  if (!label) co_return fail(std::move(label.error()));
  co_return !(*label && **label == "private");
}

std::optional<std::string> unstorable_fill_names(const ProxyServices& app, const storage::Storage& storage,
                                                 std::string_view project, std::string_view filename) {
  std::optional<std::size_t> label_bytes;
  if (const auto& buckets = app.publish.replication.buckets->buckets(); buckets.size() >= 2) {
    label_bytes = 0;
    for (const auto& b : buckets)
      label_bytes = std::max(*label_bytes, storage::sanitize_bucket_label(b.identity).size());
  }
  return unstorable_upload_names(storage.key_limits(), project, filename, label_bytes);
}

bool quarantined_upstream(const UpstreamListing& listing) {
  return listing.project_status.status == ProjectStatus::Quarantined;
}

std::vector<SimpleFile> keep_listed_files(const ProxyState& proxy, const ProxyServices& app, std::string_view project,
                                          std::vector<SimpleFile> files, std::size_t* held_newer) {
  std::vector<SimpleFile> kept;
  for (auto& f : files) {
    if (!f.hashes.contains("sha256")) continue;
    // The pages write the name into links unencoded, and the maintenance routes find a
    // file only by a name an upload could carry: any other name is never offered or held.
    if (upload_filename_fault(f.filename)) continue;
    if (!config::passes_file_filters(f, proxy.filters, /*ignore_newer=*/false, /*ignore_yanked=*/true)) {
      if (held_newer && config::passes_file_filters(f, proxy.filters, /*ignore_newer=*/true, /*ignore_yanked=*/true))
        ++*held_newer;
      continue;
    }
    if (!file_in_proxy_scope(proxy, project, f.filename)) continue;
    if (file_blocked_by_malware(app, project, f.filename)) continue;
    kept.push_back(std::move(f));
  }
  return kept;
}

std::string render_listing_page(std::string_view project, std::span<const SimpleFile> files,
                                const ProjectStatusDoc& status, const std::function<bool(const SimpleFile&)>& hidden,
                                bool json, const std::function<void(IndexFileEntry&)>& adjust) {
  std::vector<IndexFileEntry> rows;
  if (status.status != ProjectStatus::Quarantined) {
    rows.reserve(files.size());
    for (const auto& f : files) {
      if (hidden && hidden(f)) continue;
      // A file without a usable digest could not be verified on download.
      auto row = file_entry_from_simple_file(f);
      if (!row) continue;
      if (adjust) adjust(*row);
      rows.push_back(std::move(*row));
    }
  }
  return json ? render_project_json(project, rows, status) : render_project_html(project, rows, status);
}

namespace {

// "7 days" for a sliding window, the instant for a fixed one.
std::string cutoff_text(const config::Cutoff& cutoff) {
  if (const auto* span = std::get_if<std::chrono::seconds>(&cutoff.when)) {
    const auto secs = span->count();
    if (secs % 86'400 == 0) return fmt::format("{} day{}", secs / 86'400, secs == 86'400 ? "" : "s");
    return fmt::format("{} seconds", secs);
  }
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::get<std::chrono::sys_seconds>(cutoff.when));
}

std::string held_newer_text(const ProxyState& proxy, std::size_t held) {
  return fmt::format(
      "{} held back: uploaded upstream within the --exclude-newer cutoff ({}); set exclude-newer to \"\" to list "
      "{}",
      held == 1 ? std::string("1 file is") : fmt::format("{} files are", held),
      proxy.filters.exclude_newer ? cutoff_text(*proxy.filters.exclude_newer) : std::string("none"),
      held == 1 ? "it" : "them");
}

}  // namespace

std::string held_newer_paragraph(const ProxyState& proxy, std::size_t held_newer) {
  // The text is ours alone (digits, the cutoff, fixed words): nothing to escape.
  return fmt::format("<p class=\"held-back\">{}</p>", held_newer_text(proxy, held_newer));
}

std::string with_held_newer_note(std::string html, const ProxyState& proxy, std::size_t held_newer) {
  if (held_newer == 0) return html;
  const auto at = html.rfind("</body>");
  if (at == std::string::npos) return html;
  html.insert(at, held_newer_paragraph(proxy, held_newer));
  return html;
}

namespace {

std::shared_ptr<const UpstreamListing> build_listing(const ProxyState& proxy, const ProxyServices& app,
                                                     const ValidatedProjectName& project, ProjectIndex index) {
  auto listing = std::make_shared<UpstreamListing>();
  listing->project_status = index.status.value_or(ProjectStatusDoc{});
  listing->files = keep_listed_files(proxy, app, project.view(), std::move(index.files), &listing->held_newer);
  if (listing->held_newer > 0)
    log::info(
        kTarget, "proxy: upstream files held back by --exclude-newer",
        {{"pkg", project.str()}, {"held", listing->held_newer}, {"note", held_newer_text(proxy, listing->held_newer)}});
  listing->html = page_body_from_string(
      with_held_newer_note(render_listing_page(project.view(), listing->files, listing->project_status, {}, false),
                           proxy, listing->held_newer));
  listing->json =
      page_body_from_string(render_listing_page(project.view(), listing->files, listing->project_status, {}, true));
  return listing;
}

// Writes the upstream status when it differs from what storage holds (never over the
// owner's), then moves the project in or out of the quarantined set.
asio::awaitable<void> relay_project_status(const ProxyServices& app, const ValidatedProjectName& project,
                                           const ProjectStatusDoc& upstream) {
  // A fenced node writes nothing; the listing is still served.
  if (app.publish.replication.write_fence->load(std::memory_order_acquire)) co_return;
  auto selection = app.publish.replication.buckets->write_selection();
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
  // A relayed status is owed to every bucket, as the owner's is: a peer that lacked it
  // would lift the quarantine once the nodes read from it.
  auto noted = co_await note_replication_for_publish(app.publish.replication, storage, project, ".project-status.json",
                                                     std::nullopt);
  if (!noted)
    log::warn(kTarget, "proxy: could not record the other buckets' debt of the upstream project status",
              {{"pkg", project.str()}, {"error", noted.error().to_string()}});
  const bool quarantined = upstream.status == ProjectStatus::Quarantined;
  auto published = co_await advisories::change_quarantine(app.quarantine, *selection, project, quarantined);
  if (!published)
    log::error(kTarget, "could not publish the quarantined set",
               {{"package", project.str()}, {"blocked", quarantined}, {"error", published.error().to_string()}});
}

}  // namespace

asio::awaitable<std::shared_ptr<const UpstreamListing>> fetch_upstream_listing(std::shared_ptr<ProxyState> proxy,
                                                                               std::shared_ptr<const ProxyServices> app,
                                                                               ValidatedProjectName project) {
  if (auto hit = proxy->listings->get(project.view(), false)) co_return hit->listing;
  app->metrics->proxy_listing_fetches_total.fetch_add(1, std::memory_order_relaxed);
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
    app->metrics->proxy_listing_errors_total.fetch_add(1, std::memory_order_relaxed);
    log::warn(kTarget, "proxy: upstream listing fetch failed",
              {{"pkg", project.str()}, {"upstream", proxy->upstream_base}, {"error", failure->to_string()}});
    if (auto stale = proxy->listings->get(project.view(), true)) co_return stale->listing;
  }
  if (listing) co_await relay_project_status(*app, project, listing->project_status);
  proxy->listings->store(project.view(), listing);
  co_return listing;
}

}  // namespace marlith::proxy
