// index_views.cpp: project and root view writing.
#include "worker/index_views.hpp"

#include <algorithm>

#include "advisories/advisory_lookups.hpp"
#include "worker/services.hpp"
#include "model/layout.hpp"
#include "records/origin_store.hpp"
#include "simple/render.hpp"
#include "records/status_store.hpp"
#include "worker/global_index.hpp"
#include "worker/lease.hpp"

namespace marlith::worker {

namespace {

// Rows the malware block set names, for a mirror-claimed project only. A claim that
// cannot be read fails the rebuild: listing the files then would fail open.
boost::asio::awaitable<Result<void>> apply_malware_filter(const WorkerServices& services, storage::Storage& storage,
                                                          const ValidatedProjectName& project,
                                                          std::vector<IndexFileEntry>& rows) {
  if (!services.malware_block) co_return Result<void>{};
  auto record = services.malware_block->read();
  // With no block set configured, or none loaded yet, the rows pass through untouched.
  if (!record->snapshot) co_return Result<void>{};
  // This refers into the record, which must stay alive until the last use of the lambda below,
  // after the claim has been read.
  const advisories::BlockMap& blocks = record->snapshot->block;
  auto blocked = [&](const IndexFileEntry& row) {
    auto version = version_from_filename(row.filename);
    std::optional<std::string_view> v;
    // A file name that yields no version leaves v empty, and the lookup then goes by project
    // alone.
    if (version) v = *version;
    return !advisories::matching_entry_ids(blocks, project.view(), v).empty();
  };
  // The claim is read only when some row is blocked, so a project without a match costs no storage
  // read and cannot fail on an unreadable claim.
  if (std::none_of(rows.begin(), rows.end(), blocked)) co_return Result<void>{};
  auto claim = co_await load_origin_claim(storage, project);
  if (!claim) co_return fail(std::move(claim.error()));
  // A missing claim, or one in another state, keeps its blocked rows.
  if (*claim && **claim == OriginState::Mirror) std::erase_if(rows, blocked);
  co_return Result<void>{};
}

}  // namespace

// Lists the files, narrows the rows, then either deletes both views or renders and writes them,
// all under the project's lock. The order of the narrowing steps matters: each result field is
// taken at a different stage of it.
boost::asio::awaitable<Result<ViewRebuild>> rebuild_package_index(const WorkerServices& services,
                                                                  storage::Storage& storage,
                                                                  const ValidatedProjectName& project,
                                                                  std::optional<std::string_view> left_out,
                                                                  bool uploads_in_flight) {
  ViewState& views = *services.views;
  // Counts attempts, failed ones included. Relaxed order is enough, as nothing else is
  // synchronised through the counter.
  views.counters.index_rebuilds.fetch_add(1, std::memory_order_relaxed);
  auto project_lock = views.project_locks.lock_for(project.view());
  // Held until the coroutine returns, so another rebuild of this project here cannot list files
  // between this one's listing and its writes.
  auto held = co_await project_lock->lock();
  if (!held) co_return fail(std::move(held.error()));

  std::optional<platform::UtcTime> backfill_before;
  if (uploads_in_flight) {
    // With a grace of 10 minutes, a rebuild at 12:00 passes 11:50 as the limit. Without uploads in
    // flight no limit is passed.
    const auto cutoff = std::chrono::system_clock::now() - services.intent_grace;
    backfill_before =
        platform::UtcTime::from_system(std::chrono::time_point_cast<std::chrono::system_clock::duration>(cutoff));
  }
  auto files = co_await list_package_files(views, storage, project, true, backfill_before);
  if (!files) co_return fail(std::move(files.error()));
  ViewRebuild out;
  std::vector<IndexFileEntry> rows = std::move(files->rows);
  out.artifacts = std::move(files->artifacts);
  out.backfilled = std::move(files->backfilled);
  // The left-out file goes from the rows and the artifacts alike, and so also from the digests
  // built below.
  if (left_out) {
    std::erase_if(rows, [&](const IndexFileEntry& r) { return r.filename == *left_out; });
    std::erase_if(out.artifacts, [&](const ListedArtifact& a) { return a.name == *left_out; });
  }
  // Exclusion narrows the rows only; an excluded file still appears in the returned artifacts.
  if (views.exclude_map) {
    std::erase_if(rows,
                  [&](const IndexFileEntry& r) { return is_excluded(*views.exclude_map, project.view(), r.filename); });
  }
  // Taken before the malware filter and the quarantine, so a file hidden by either keeps its
  // digest here. If a name occurs twice, the last row wins.
  for (const auto& r : rows) out.digests.insert_or_assign(r.filename, r.sha256);

  const std::string html_key = project_html_key(project);
  const std::string json_key = project_json_key(project);
  // Tested before the malware filter and the quarantine: a project emptied by those still has
  // files and gets empty pages instead of losing its views.
  if (rows.empty()) {
    // The deletion does not pass through put_if_changed, so it needs a fence check of its own.
    if (auto fenced = check_leader_fence(services.leader_until); !fenced) co_return fail(std::move(fenced.error()));
    std::string keys[] = {html_key, json_key};
    auto del = co_await storage.delete_keys(keys);
    if (!del) co_return fail(std::move(del.error()));
    evict_view_key(views, html_key);
    evict_view_key(views, json_key);
    if (views.evict_package_pages) views.evict_package_pages(project.view());
    out.has_files = false;
    co_return out;
  }

  auto status = co_await read_project_status(storage, project);
  if (!status) co_return fail(std::move(status.error()));
  // A project without a stored status is rendered with the default document.
  const ProjectStatusDoc doc = *status ? (*status)->doc : ProjectStatusDoc{};

  auto filtered = co_await apply_malware_filter(services, storage, project, rows);
  if (!filtered) co_return fail(std::move(filtered.error()));
  // For example, a quarantined project with three files returns three digests and has_files true,
  // while both of its pages list nothing.
  if (doc.status == ProjectStatus::Quarantined) rows.clear();

  // Both views are rendered from the same rows and status before either is written, so a status
  // change in storage cannot make them differ.
  std::string html = render_project_html(project.view(), rows, doc);
  std::string json = render_project_json(project.view(), rows, doc);
  auto wrote_html =
      co_await put_if_changed(views, storage, html_key, std::move(html), kHtmlContentType, services.leader_until);
  if (!wrote_html) co_return fail(std::move(wrote_html.error()));
  // If this write fails, the new HTML is already stored. A repeated rebuild finds the HTML equal,
  // skips it and writes the JSON.
  auto wrote_json =
      co_await put_if_changed(views, storage, json_key, std::move(json), kJsonContentType, services.leader_until);
  if (!wrote_json) co_return fail(std::move(wrote_json.error()));
  // Runs even when neither view changed.
  if (views.evict_package_pages) views.evict_package_pages(project.view());
  out.has_files = true;
  co_return out;
}

boost::asio::awaitable<Result<void>> put_if_changed(ViewState& views, storage::Storage& storage, std::string_view key,
                                                    std::string body, std::string_view content_type,
                                                    const LeaderDeadline& fence) {
  // A failed read of any kind, a missing key included, falls through to the write.
  auto stored = co_await storage.get(key);
  // Equal bytes succeed before the fence is looked at, so a lapsed leader fails only when it would
  // have to write.
  if (stored && *stored == body) co_return Result<void>{};
  // After the read: a leader stalled inside it may wake to find its lease gone.
  if (auto fenced = check_leader_fence(fence); !fenced) co_return fail(std::move(fenced.error()));
  auto put = co_await storage.put_bytes(key, std::move(body), content_type);
  if (!put) co_return fail(std::move(put.error()));
  evict_view_key(views, key);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<RootWrite>> write_index_html(ViewState& views, storage::Storage& storage,
                                                           std::span<const std::string> names,
                                                           std::optional<std::string_view> expected_tag) {
  std::string html = render_root_index_html(names);
  if (storage.supports_conditional_writes()) {
    // Two layers: the outer result tells whether the call failed, the inner optional is empty when
    // the condition was not met. The latter is a lost race and no error.
    Result<std::optional<storage::ETag>> put;
    if (expected_tag) {
      put = co_await storage.put_if_match(kRootHtmlKey, *expected_tag, std::move(html));
    } else {
      put = co_await storage.put_if_none_match(kRootHtmlKey, std::move(html));
    }
    if (!put) co_return fail(std::move(put.error()));
    if (!*put) co_return RootWrite{RootWrite::Kind::Lost, std::nullopt};
    evict_view_key(views, kRootHtmlKey);
    co_return RootWrite{RootWrite::Kind::Written, std::move(*put)};
  }
  auto put = co_await storage.put_bytes(kRootHtmlKey, std::move(html), kHtmlContentType);
  if (!put) co_return fail(std::move(put.error()));
  evict_view_key(views, kRootHtmlKey);
  co_return RootWrite{RootWrite::Kind::Written, std::nullopt};
}

namespace {

// Unchanged never comes from here: the caller settles that case before it writes.
HtmlPublish as_publish(const RootWrite& w) {
  if (w.kind == RootWrite::Kind::Lost) return HtmlPublish{HtmlPublish::Kind::Lost, std::nullopt};
  return HtmlPublish{HtmlPublish::Kind::Written, w.tag};
}

}  // namespace

boost::asio::awaitable<Result<HtmlPublish>> publish_root_index_html(ViewState& views, storage::Storage& storage,
                                                                    std::span<const std::string> names,
                                                                    std::optional<std::string_view> expected_tag) {
  auto stored = co_await storage.get(kRootHtmlKey);
  if (!stored) {
    // Only a missing page may be created. Any other read error ends the call, unlike in
    // put_if_changed, which would write.
    if (!stored.error().is(ErrorKind::NotFound)) co_return fail(std::move(stored.error()));
    // No page and no names counts as unchanged, so no empty page is created.
    if (names.empty()) co_return HtmlPublish{};
    // The caller's tag is dropped because the page is gone. On a store with conditional writes
    // this creates only, and a page made by another writer since the read gives Lost.
    auto w = co_await write_index_html(views, storage, names, std::nullopt);
    if (!w) co_return fail(std::move(w.error()));
    co_return as_publish(*w);
  }
  if (render_root_index_html(names) == *stored) co_return HtmlPublish{};
  // The tag is the caller's, not one from the read above: a page replaced since the caller
  // obtained it gives Lost, even if the read saw the newer bytes.
  auto w = co_await write_index_html(views, storage, names, expected_tag);
  if (!w) co_return fail(std::move(w.error()));
  co_return as_publish(*w);
}

boost::asio::awaitable<Result<GlobalWrite>> write_global_views(ViewState& views, storage::Storage& storage,
                                                               std::span<const std::string> names,
                                                               std::optional<std::string_view> expected_json_tag,
                                                               std::optional<std::string_view> expected_html_tag) {
  std::string json = render_root_index_json(names);
  // Without conditional writes nothing can be lost to another writer: each view is compared and
  // written plainly, and the result is Written with no tags.
  if (!storage.supports_conditional_writes()) {
    auto html = co_await put_if_changed(views, storage, kRootHtmlKey, render_root_index_html(names), kHtmlContentType);
    if (!html) co_return fail(std::move(html.error()));
    auto js = co_await put_if_changed(views, storage, kRootJsonKey, std::move(json), kJsonContentType);
    if (!js) co_return fail(std::move(js.error()));
    forget_projects_page(views);
    co_return GlobalWrite{};
  }
  auto html = co_await write_index_html(views, storage, names, expected_html_tag);
  if (!html) co_return fail(std::move(html.error()));
  // Losing the HTML ends the call before the JSON is touched.
  if (html->kind == RootWrite::Kind::Lost) co_return GlobalWrite{GlobalWrite::Kind::Lost, std::nullopt, std::nullopt};
  Result<std::optional<storage::ETag>> put;
  if (expected_json_tag) {
    put = co_await storage.put_if_match(kRootJsonKey, *expected_json_tag, std::move(json));
  } else {
    put = co_await storage.put_if_none_match(kRootJsonKey, std::move(json));
  }
  if (!put) co_return fail(std::move(put.error()));
  // Returning here skips the stamp, which is therefore written only after both views were.
  if (!*put) co_return GlobalWrite{GlobalWrite::Kind::Lost, std::nullopt, std::nullopt};
  evict_view_key(views, kRootJsonKey);
  std::optional<std::string_view> html_tag;
  // A view into the tag held by html, which must stay in place until the stamp is written; the
  // return below copies that tag.
  if (html->tag) html_tag = *html->tag;
  auto stamp = co_await write_global_html_stamp(storage, html_tag, names);
  if (!stamp) co_return fail(std::move(stamp.error()));
  // Reached only once the views and the stamp are all stored.
  forget_projects_page(views);
  co_return GlobalWrite{GlobalWrite::Kind::Written, std::move(*put), html->tag};
}

}  // namespace marlith::worker
