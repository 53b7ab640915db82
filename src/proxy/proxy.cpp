// proxy.cpp: the download-miss path, relayed companions and proxied pages.
//
// Single flight: the first request for a missing key takes its FillSlot and fills;
// later ones queue on the slot and, once it is theirs, look at storage again (filling
// themselves, never streaming, when the earlier fill failed). A fill runs detached
// (outliving its request) while one of 32 permits is free, else inline on a second
// pool of 32; past both the request is told to come back.
#include "proxy/proxy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <set>

#include <fmt/format.h>

#include "advisories/advisory_lookups.hpp"
#include "app/artifact_headers.hpp"
#include "app/read_answers.hpp"
#include "app/responses.hpp"
#include "model/digests.hpp"
#include "model/layout.hpp"
#include "model/sidecar.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "proxy/fetch.hpp"
#include "proxy/fill.hpp"
#include "proxy/listing.hpp"
#include "proxy/stream.hpp"
#include "records/file_fence.hpp"
#include "records/origin_store.hpp"
#include "simple/file_visibility.hpp"
#include "simple/render.hpp"

namespace marlith::proxy {

namespace log = platform::log;
constexpr std::string_view kTarget = "marlith::proxy";

namespace {

ProxyOutcome respond(http::Response r) {
  ProxyOutcome o;
  o.kind = ProxyOutcome::Kind::Answer;
  o.answer = std::move(r);
  return o;
}

ProxyOutcome respond_error(const Error& e) { return respond(read_error_response(e)); }

ProxyOutcome proceed(bool filled_here) {
  ProxyOutcome o;
  o.kind = ProxyOutcome::Kind::Proceed;
  o.stored_by_fill = filled_here;
  return o;
}

http::Response busy_response() {
  http::Response r(503);
  r.headers.add("retry-after", "1");
  return r;
}

ProxyOutcome fill_outcome(const Result<bool>& r) { return r ? proceed(*r) : respond_error(r.error()); }

Result<int> open_spool_for_reading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error(std::strerror(errno), ErrorKind::Io).contextf("open {}", path));
  return fd;
}

// The task's value is wrapped so that a task that never finished (an escaped
// exception, an abort) stays apart from a fill that failed.
struct DetachedResult {
  Result<bool> outcome;
};

asio::awaitable<DetachedResult> detached_fill_task(platform::AsyncSemaphore::Permit permit, FillJob job) {
  auto outcome = co_await run_detached_fill(std::move(permit), std::move(job));
  co_return DetachedResult{std::move(outcome)};
}

// A step's outcome: its value, or the answer the request ends with.
template <class T>
using Step = std::expected<T, ProxyOutcome>;

// The fill's single flight, once no fill is under way: the slot is this request's at
// once (it fills directly and may stream), or after the fill before it ended, when
// storage is looked at again.
struct TakenSlot {
  FillGuard guard;
  bool direct = true;
};

asio::awaitable<Step<TakenSlot>> take_fill_slot(const ProxyState& proxy, storage::Storage& storage,
                                                const std::string& key) {
  std::optional<FillGuard> guard = try_lock_fill(proxy.fills, key);
  if (guard) co_return TakenSlot{.guard = std::move(*guard), .direct = true};
  auto slot = claim_fill_slot(proxy.fills, key);
  auto waited = co_await lock_fill(proxy.fills, key, std::move(slot));
  if (!waited) co_return std::unexpected(respond_error(waited.error()));
  auto present = co_await storage.exists(key);
  if (!present) co_return std::unexpected(respond_error(present.error()));
  if (*present) co_return std::unexpected(proceed(false));
  co_return TakenSlot{.guard = std::move(*waited), .direct = false};
}

const SimpleFile* listed_entry(const UpstreamListing& listing, std::string_view filename) {
  for (const auto& f : listing.files)
    if (f.filename == filename) return &f;
  return nullptr;
}

// A refusal of a file upstream offers, with the reason in a JSON body: an installer
// shows the body, a bare 404 leaves its user guessing.
http::Response refusal_response(unsigned status, std::string_view error, std::string_view project,
                                std::string_view filename) {
  platform::json::Writer w;
  w.begin_object().key("error").string(error).key("package").string(project).key("filename").string(filename);
  w.end_object();
  return json_no_store_response(status, std::move(w).take());
}

http::Response yanked_upstream_response(std::string_view project, std::string_view filename) {
  return refusal_response(404,
                          "file yanked upstream: the proxy fetches yanked files only with include-yanked "
                          "(--include-yanked, or include-yanked = true under [mirror])",
                          project, filename);
}

// Before anything is fetched: a deleted or frozen name is left to the download path's
// fence (it answers 404), and a project that upstream quarantines is refused, so no
// byte of it is served or stored whether the fill would run inline or streamed.
asio::awaitable<Step<void>> refuse_before_fill(const std::shared_ptr<ProxyState>& proxy,
                                               const std::shared_ptr<const ProxyServices>& app,
                                               storage::Storage& storage, const ValidatedProjectName& project,
                                               std::string_view filename) {
  auto fenced = co_await file_name_fenced(storage, project, filename);
  if (!fenced) co_return std::unexpected(respond_error(fenced.error()));
  if (*fenced) co_return std::unexpected(proceed(false));
  auto listing = co_await fetch_upstream_listing(proxy, app, project);
  if (!listing) co_return Step<void>{};
  if (quarantined_upstream(*listing))
    co_return std::unexpected(respond(quarantined_download_response(*app->metrics, project.view())));
  const SimpleFile* entry = listed_entry(*listing, filename);
  if (!entry) co_return Step<void>{};
  if (proxy->filters.skip_yanked && entry->yanked.is_yanked())
    co_return std::unexpected(respond(yanked_upstream_response(project.view(), filename)));
  if (auto refusal = unstorable_fill_names(*app, storage, project.view(), filename)) {
    log::warn(kTarget, "proxy: refusing to cache a file whose names this storage cannot hold",
              {{"pkg", project.str()}, {"filename", std::string(filename)}, {"reason", *refusal}});
    co_return std::unexpected(respond(refusal_response(404, *refusal, project.view(), filename)));
  }
  co_return Step<void>{};
}

// A detached permit, else an inline one; with neither the client is asked to retry.
struct FillPermit {
  std::optional<platform::AsyncSemaphore::Permit> detached;
  std::optional<platform::AsyncSemaphore::Permit> inline_permit;
};

Step<FillPermit> take_fill_permit(const ProxyState& proxy, const ValidatedProjectName& project,
                                  std::string_view filename) {
  FillPermit out;
  out.detached = proxy.detached_permits->try_acquire();
  if (out.detached) return out;
  out.inline_permit = proxy.inline_permits->try_acquire();
  if (out.inline_permit) return out;
  log::warn(kTarget, "proxy: fill pools exhausted; asking the client to retry",
            {{"pkg", project.str()}, {"filename", std::string(filename)}});
  return std::unexpected(respond(busy_response()));
}

// The progress channel of a fill that streams: set up only for a file the listing
// sizes at or over the stream threshold.
struct FillProgress {
  std::shared_ptr<FillProgressSender> sender;
  std::optional<ProgressWatch::Receiver> receiver;
  std::uint64_t declared = 0;
};

asio::awaitable<FillProgress> open_fill_progress(const std::shared_ptr<ProxyState>& proxy,
                                                 const std::shared_ptr<const ProxyServices>& app,
                                                 const ValidatedProjectName& project, std::string_view filename) {
  FillProgress out;
  auto listing = co_await fetch_upstream_listing(proxy, app, project);
  if (!listing) co_return out;
  for (const auto& f : listing->files) {
    if (f.filename != filename) continue;
    if (f.size && *f.size >= *app->proxy_stream_threshold) {
      out.declared = *f.size;
      auto [tx, rx] = new_fill_progress();
      out.sender = std::move(tx);
      out.receiver.emplace(std::move(rx));
    }
    break;
  }
  co_return out;
}

// Follows the fill until it announces its spool, then answers with a stream of it;
// none when the fill ended first or its spool cannot be read (the caller waits).
asio::awaitable<std::optional<ProxyOutcome>> follow_fill(ProgressWatch::Receiver& receiver,
                                                         platform::JoinHandle<DetachedResult>& task,
                                                         const ProxyServices& app, const ValidatedProjectName& project,
                                                         std::string_view filename, std::uint64_t declared) {
  for (;;) {
    auto v = receiver.get();
    if (v.state != FillState::Running) co_return std::nullopt;
    if (!v.spool) {
      auto changed = co_await receiver.changed();
      if (!changed) co_return std::nullopt;
      continue;
    }
    auto fd = open_spool_for_reading(*v.spool);
    if (!fd) {
      log::warn(kTarget, "proxy: could not follow the fill spool; buffering instead",
                {{"pkg", project.str()}, {"filename", std::string(filename)}, {"error", fd.error().to_string()}});
      co_return std::nullopt;
    }
    ProxyOutcome o;
    o.kind = ProxyOutcome::Kind::StreamFill;
    OpenFillStream stream;
    stream.body = std::make_unique<FillFollower>(*fd, std::move(receiver), app.metrics, declared, v.attempt);
    stream.length = declared;
    stream.detached_fill = [task]() mutable -> asio::awaitable<bool> {
      auto r = co_await task.join();
      co_return r && r->outcome&& * r->outcome;
    };
    o.fill = std::move(stream);
    co_return o;
  }
}

// What the bucket holds of one upstream file: the stored bytes' digest (from the
// sidecar, with a yank made here) and the stored core metadata's.
struct HeldFile {
  std::optional<HeldDigest> artifact;
  std::optional<HeldDigest> metadata;
};

// A sidecar's digest or a companion's own; none when the object went away meanwhile
// or the sidecar does not parse (the download path answers for such a file).
asio::awaitable<Result<std::optional<HeldDigest>>> held_digest(HeldDigestMemo& memo, storage::Storage& storage,
                                                               const storage::ListEntry& entry, bool sidecar) {
  if (auto hit = memo.get(entry)) co_return hit;
  auto bytes = co_await storage.get(entry.key);
  if (!bytes) {
    if (bytes.error().is(ErrorKind::NotFound)) co_return std::optional<HeldDigest>{};
    co_return fail(std::move(bytes.error()));
  }
  HeldDigest digest{.sha256 = sha256_hex(*bytes), .size = bytes->size()};
  if (sidecar) {
    auto parsed = parse_sidecar(*bytes);
    if (!parsed) co_return std::optional<HeldDigest>{};
    digest = HeldDigest{.sha256 = std::move(parsed->sha256), .size = parsed->size};
    if (parsed->yank_epoch > 0) digest.yanked_here = std::move(parsed->yanked);
  }
  memo.store(entry, digest);
  co_return digest;
}

// The listed files that the bucket holds, by name. Upstream may serve other bytes
// under a name later; the page must then carry the digest of what downloads serve.
asio::awaitable<Result<std::map<std::string, HeldFile, std::less<>>>> held_files(
    HeldDigestMemo& memo, storage::Storage& storage, std::string_view prefix,
    std::span<const storage::ListEntry> entries, std::span<const SimpleFile> files) {
  std::map<std::string_view, const storage::ListEntry*, std::less<>> by_name;
  for (const auto& e : entries)
    if (e.key.size() > prefix.size() && e.key.starts_with(prefix))
      by_name.emplace(std::string_view(e.key).substr(prefix.size()), &e);
  auto find = [&](std::string_view name, std::string_view suffix) -> const storage::ListEntry* {
    auto it = by_name.find(std::string(name) + std::string(suffix));
    return it == by_name.end() ? nullptr : it->second;
  };
  std::map<std::string, HeldFile, std::less<>> held;
  for (const auto& f : files) {
    if (!find(f.filename, "")) continue;
    HeldFile file;
    if (const auto* sidecar = find(f.filename, ".meta.json")) {
      auto d = co_await held_digest(memo, storage, *sidecar, true);
      if (!d) co_return fail(std::move(d.error()));
      file.artifact = std::move(*d);
    }
    if (const auto* metadata = find(f.filename, ".metadata")) {
      auto d = co_await held_digest(memo, storage, *metadata, false);
      if (!d) co_return fail(std::move(d.error()));
      file.metadata = std::move(*d);
    }
    if (file.artifact || file.metadata) held.insert_or_assign(f.filename, std::move(file));
  }
  co_return held;
}

void carry_held_digest(const std::map<std::string, HeldFile, std::less<>>& held, IndexFileEntry& row) {
  auto it = held.find(row.filename);
  if (it == held.end()) return;
  if (it->second.artifact) {
    row.sha256 = it->second.artifact->sha256;
    row.size = it->second.artifact->size;
    // A yank made here is this index's word on the file, as its stored view says.
    if (it->second.artifact->yanked_here) row.yanked = *it->second.artifact->yanked_here;
  }
  if (it->second.metadata) {
    row.core_metadata_digest = it->second.metadata->sha256;
    row.has_core_metadata = true;
  }
}

}  // namespace

void UpstreamProxy::spawn_fill_replication(std::size_t bucket_index, std::string_view project,
                                           std::string_view filename) {
  if (!app_->spawn_fill_replication) return;
  app_->spawn_fill_replication(bucket_index, std::string(project), std::string(filename));
}

asio::awaitable<ProxyOutcome> UpstreamProxy::serve_via_proxy(const Pin& write, std::string_view project_text,
                                                             std::string_view filename, bool stream_while_filling) {
  const auto proxy = app_->proxy;
  if (!proxy) co_return proceed(false);
  auto project = validated_project_name(project_text);
  if (!project) co_return proceed(false);
  const std::string key = artifact_key(*project, filename);
  if (proxy->presence->contains(key, write.generation)) co_return proceed(false);

  auto present = co_await write.storage->exists(key);
  if (!present) co_return respond_error(present.error());
  if (*present) {
    proxy->presence->insert(key, write.generation);
    co_return proceed(false);
  }
  auto may = co_await proxy_may_serve(*app_, *write.storage, *project);
  if (!may) co_return respond_error(may.error());
  if (!*may) co_return proceed(false);
  if (app_->publish.replication.write_fence->load(std::memory_order_acquire))
    co_return respond_error(Error("bucket topology mismatch; proxy cache writes are fenced"));
  present = co_await write.storage->exists(key);
  if (!present) co_return respond_error(present.error());
  if (*present) co_return proceed(false);
  if (Step<void> ok = co_await refuse_before_fill(proxy, app_, *write.storage, *project, filename); !ok)
    co_return std::move(ok.error());

  Step<TakenSlot> slot = co_await take_fill_slot(*proxy, *write.storage, key);
  if (!slot) co_return std::move(slot.error());
  Step<FillPermit> permit = take_fill_permit(*proxy, *project, filename);
  if (!permit) co_return std::move(permit.error());
  auto& detached = permit->detached;

  // Stream only a direct filler of a large file that the listing sizes.
  FillProgress progress;
  if (stream_while_filling && slot->direct && app_->proxy_stream_threshold)
    progress = co_await open_fill_progress(proxy, app_, *project, filename);

  FillJob job{.storage = write.storage,
              .proxy = proxy,
              .app = app_,
              .project = *project,
              .filename = std::string(filename),
              .guard = std::move(slot->guard),
              .progress = detached ? progress.sender : nullptr};

  if (!detached) {
    log::debug(kTarget, "proxy: detached-fill ceiling reached; filling inline on the request",
               {{"pkg", project->str()}, {"filename", std::string(filename)}, {"max", kDetachedFillPermits}});
    auto r = co_await run_proxy_fill(std::move(job));
    co_return fill_outcome(r);
  }

  auto ex = co_await asio::this_coro::executor;
  auto task = platform::spawn(ex, detached_fill_task(std::move(*detached), std::move(job)), "proxy fill");

  if (progress.receiver) {
    auto followed = co_await follow_fill(*progress.receiver, task, *app_, *project, filename, progress.declared);
    if (followed) co_return std::move(*followed);
  }

  auto r = co_await task.join();
  if (!r) co_return respond_error(Error::msg("proxy cache fill for '{}/{}' did not finish", project->str(), filename));
  co_return fill_outcome(r->outcome);
}

asio::awaitable<std::optional<http::Response>> UpstreamProxy::serve_companion_via_proxy(storage::Storage& write,
                                                                                        std::string_view project_text,
                                                                                        std::string_view requested,
                                                                                        std::string_view content_type) {
  const std::size_t buckets = app_->publish.replication.buckets->buckets().size();
  auto project = validated_project_name(project_text);
  if (!project) co_return std::nullopt;
  auto first = co_await read_origin_claim_checked(buckets, write, *project);
  if (!first) co_return read_error_response(first.error());
  const auto proxy = app_->proxy;
  if (!proxy) co_return std::nullopt;
  auto may = co_await proxy_may_serve(*app_, write, *project);
  if (!may) co_return read_error_response(may.error());
  if (!*may) co_return std::nullopt;
  const ProjectFile f = classify_project_file(requested);
  if (f.kind != FileKind::Metadata && f.kind != FileKind::Provenance) co_return std::nullopt;
  const bool metadata = f.kind == FileKind::Metadata;
  const std::string artifact(f.file);
  auto fenced = co_await file_name_fenced(write, *project, artifact);
  if (!fenced) co_return read_error_response(fenced.error());
  if (*fenced) co_return not_found_response("artifact is fenced");
  auto listing = co_await fetch_upstream_listing(proxy, app_, *project);
  if (!listing) co_return std::nullopt;
  if (quarantined_upstream(*listing)) co_return quarantined_download_response(*app_->metrics, project->view());
  const SimpleFile* entry = nullptr;
  for (const auto& f : listing->files)
    if (f.filename == artifact) {
      entry = &f;
      break;
    }
  if (!entry) co_return std::nullopt;
  if (proxy->filters.skip_yanked && entry->yanked.is_yanked()) {
    log::debug(kTarget, "proxy: refusing the companion of a file yanked upstream",
               {{"pkg", project->str()}, {"base", artifact}});
    co_return yanked_upstream_response(project->view(), artifact);
  }
  std::optional<std::string> bytes;
  if (metadata) {
    auto offered = [](const std::optional<platform::json::Document>& d) {
      return d && !(d->root().is_bool() && !d->root().as_bool());
    };
    if (offered(entry->core_metadata) || offered(entry->dist_info_metadata))
      bytes = co_await fetch_upstream_metadata(*proxy, project->view(), *entry);
  } else if (entry->provenance) {
    bytes = co_await fetch_upstream_provenance(*proxy, project->view(), *entry->provenance);
  }
  if (!bytes) co_return std::nullopt;

  const std::string artifact_k = artifact_key(*project, artifact);
  const std::string companion_k = artifact_key(*project, requested);
  auto visible = co_await probe_file_markers(buckets, write, *project, artifact_k);
  if (!visible) co_return read_error_response(visible.error());
  if (!*visible) {
    auto absent = co_await probe_file_absence(buckets, write, *project, artifact_k, companion_k);
    if (!absent) co_return read_error_response(absent.error());
    if (!*absent) co_return not_found_response("artifact is fenced");
  }
  if (buckets >= 2) {
    auto second = co_await read_origin_claim_checked(buckets, write, *project);
    if (!second) co_return read_error_response(second.error());
    if (*second != *first) co_return not_found_response("artifact is fenced");
  }
  http::Response r(200);
  r.headers.add("content-type", std::string(content_type));
  r.body = std::move(*bytes);
  artifact_cache_headers(app_->gates && app_->gates->read_pair_configured(), r);
  co_return r;
}

ProxyPageAnswer proxy_page_answer(std::shared_ptr<const ProxyServices> app,
                                  std::shared_ptr<const SimpleApiContext> ctx) {
  return [app = std::move(app),
          ctx = std::move(ctx)](const ProxyPageRequest& req) -> asio::awaitable<std::optional<http::Response>> {
    const auto proxy = app->proxy;
    if (!proxy) co_return std::nullopt;
    auto claim = co_await read_origin_claim_checked(*ctx, *req.write.storage, req.name);
    if (!claim) co_return read_error_response(claim.error());
    auto may = co_await proxy_may_serve(*app, *req.write.storage, req.name);
    if (!may) co_return read_error_response(may.error());
    if (!*may) co_return std::nullopt;
    auto listing = co_await fetch_upstream_listing(proxy, app, req.name);
    if (!listing) co_return std::nullopt;

    // The listing's own page is shared bytes; it is rendered again only when storage
    // fences one of its files (deleted, frozen or set aside) or an advisory has since
    // blocked one, so a file the download path would refuse is never offered.
    PageBody page = req.json ? listing->json : listing->html;
    // A project quarantined here is refused on download whatever upstream says of it,
    // so its page offers no file, as its stored view offers none.
    const bool quarantined_here = advisories::is_quarantined(*app->quarantine.record->read(), req.name.view());
    if (quarantined_here && !quarantined_upstream(*listing)) {
      const ProjectStatusDoc held{.status = ProjectStatus::Quarantined};
      page = page_body_from_string(render_listing_page(req.name.view(), listing->files, held, {}, req.json, {}));
    } else if (listing->project_status.status != ProjectStatus::Quarantined) {
      const std::string prefix = project_dir(req.name);
      auto entries = co_await req.write.storage->list(prefix);
      if (!entries) co_return read_error_response(entries.error());
      // A marker of any kind and any spelling of the name hides it, as the download
      // path refuses it.
      const ListedFences fences(*entries, prefix);
      const std::function<bool(const SimpleFile&)> hidden = [&](const SimpleFile& f) {
        return fences.markers(f.filename).any() || file_blocked_by_malware(*app, req.name.view(), f.filename) ||
               unstorable_fill_names(*app, *req.write.storage, req.name.view(), f.filename).has_value();
      };
      auto held = co_await held_files(*proxy->held, *req.write.storage, prefix, *entries, listing->files);
      if (!held) co_return read_error_response(held.error());
      const std::function<void(IndexFileEntry&)> adjust = [&](IndexFileEntry& row) { carry_held_digest(*held, row); };
      const bool differs = std::ranges::any_of(listing->files, [&](const SimpleFile& f) {
        if (!held->contains(f.filename)) return false;
        auto row = file_entry_from_simple_file(f);
        if (!row) return false;
        IndexFileEntry carried = *row;
        carry_held_digest(*held, carried);
        return carried != *row;
      });
      if (differs || std::ranges::any_of(listing->files, hidden)) {
        std::string text =
            render_listing_page(req.name.view(), listing->files, listing->project_status, hidden, req.json, adjust);
        if (!req.json) text = with_held_newer_note(std::move(text), *proxy, listing->held_newer);
        page = page_body_from_string(std::move(text));
      }
    }
    http::Response r =
        proxied_page_response(page.bytes, page.etag, req.json ? kJsonContentType : kHtmlContentType, req.headers);
    if (ctx->bucket_count >= 2) {
      auto changed = co_await ensure_origin_unchanged(*ctx, *req.write.storage, req.name, *claim, "serving its index");
      if (changed) co_return std::move(*changed);
    }
    co_return r;
  };
}

}  // namespace marlith::proxy
