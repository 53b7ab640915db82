// fill.cpp: the fill of one artifact from upstream.
//
// Order of writes (every one create-only): intent marker, sidecar, artifact, companions,
// commit marker. The claim is read before the download and again before and (with
// several buckets) after the artifact write; a changed claim or a lost race ends the
// fill with false after pairing the intent.
#include "proxy/fill.hpp"

#include <fmt/format.h>

#include "advisories/advisory_lookups.hpp"
#include "app/app_state.hpp"
#include "model/digests.hpp"
#include "model/layout.hpp"
#include "model/sidecar.hpp"
#include "platform/log.hpp"
#include "proxy/fetch.hpp"
#include "proxy/listing.hpp"
#include "records/markers.hpp"
#include "records/origin_store.hpp"

namespace marlith::proxy {

namespace log = platform::log;
constexpr std::string_view kTarget = "marlith::proxy";

namespace {

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

bool offers_metadata(const SimpleFile& f) {
  auto offered = [](const std::optional<platform::json::Document>& d) {
    if (!d) return false;
    auto v = d->root();
    return !(v.is_bool() && !v.as_bool());
  };
  return offered(f.core_metadata) || offered(f.dist_info_metadata);
}

struct Fill {
  FillJob& job;
  const std::string& key;
  std::optional<std::string> intent;

  storage::Storage& storage() { return *job.storage; }
  std::string pkg() const { return job.project.str(); }

  asio::awaitable<Result<bool>> commit_false() {
    auto done = co_await finish_marked_change(job.storage, job.project, intent, *job.app->worker_wake);
    if (!done) co_return fail(std::move(done.error()));
    co_return false;
  }

  asio::awaitable<Result<bool>> run() {
    const AppState& app = *job.app;
    const ProxyState& proxy = *job.proxy;
    auto present = co_await storage().exists(key);
    if (!present) co_return fail(std::move(present.error()));
    if (*present) co_return false;

    auto listing = co_await fetch_upstream_listing(job.proxy, job.app, job.project);
    if (!listing) co_return false;
    const SimpleFile* entry = nullptr;
    for (const auto& f : listing->files)
      if (f.filename == job.filename) {
        entry = &f;
        break;
      }
    if (!entry) co_return false;

    if (proxy.filters.skip_yanked && entry->yanked.is_yanked()) {
      log::debug(kTarget, "proxy: refusing to cache a file yanked upstream", {{"pkg", pkg()}, {"filename", job.filename}});
      co_return false;
    }
    const auto version = version_from_filename(job.filename);
    const auto version_view = version ? std::optional<std::string_view>(*version) : std::nullopt;
    if (auto ids = malware_advisories_for(app, job.project.view(), version_view); !ids.empty()) {
      log::warn(kTarget, "proxy: refused malware fill",
                {{"pkg", pkg()}, {"filename", job.filename}, {"advisories", join_ids(ids)}});
      co_return false;
    }

    // The claim this fill publishes under.
    auto claim = co_await read_origin_claim(storage(), job.project);
    if (!claim) co_return fail(std::move(claim.error()));
    std::optional<OriginClaim> observed;
    if (*claim && (*claim)->state == OriginState::Private) co_return false;
    if (*claim && (*claim)->state == OriginState::Mirror) {
      observed = **claim;
    } else {
      const OriginClaim* hint = *claim ? &**claim : nullptr;
      auto settled = co_await claim_origin(storage(), job.project, "mirror", hint);
      if (!settled) co_return fail(std::move(settled.error()));
      if (settled->state != "mirror") co_return false;
      if (settled->etag) {
        observed = OriginClaim{*settled->etag, OriginState::Mirror};
      } else {
        auto again = co_await read_origin_claim(storage(), job.project);
        if (!again) co_return fail(std::move(again.error()));
        if (!*again || (*again)->state != OriginState::Mirror)
          co_return fail("mirror claim for '{}' vanished after claim", pkg());
        observed = **again;
      }
    }

    log::info(kTarget, "proxy: caching artifact",
              {{"pkg", pkg()}, {"filename", job.filename}, {"upstream", proxy.upstream_base}});
    auto expected = simple_file_sha256(*entry);
    if (!expected) {
      app.metrics->proxy_artifact_errors.fetch_add(1, std::memory_order_relaxed);
      co_return fail("no upstream sha256 for {}", job.filename);
    }
    auto url = resolve_upstream_url(proxy, job.project.view(), entry->url);
    if (!url) {
      app.metrics->proxy_artifact_errors.fetch_add(1, std::memory_order_relaxed);
      co_return fail(std::move(url.error()));
    }
    const std::string spool_dir = app.spool_dir.string();
    const std::string expected_digest(*expected);
    auto spool = co_await fetch_upstream_artifact(proxy, spool_dir, *entry, *url, expected_digest, job.progress.get());
    if (!spool) {
      app.metrics->proxy_artifact_errors.fetch_add(1, std::memory_order_relaxed);
      co_return fail(std::move(spool.error()));
    }

    const bool several = app.buckets->buckets().size() >= 2;
    auto opened = co_await open_intent_marker(job.storage, job.project);
    if (opened) intent = std::move(*opened);
    else if (several) co_return fail(std::move(opened.error()));

    Sidecar sidecar;
    sidecar.sha256 = spool->sha256();
    sidecar.size = spool->size();
    sidecar.version = version.value_or("");
    sidecar.upload_time = entry->upload_time.value_or("");
    sidecar.requires_python = entry->requires_python;
    sidecar.yanked = entry->yanked;
    sidecar.origin = "mirror";
    const std::string bytes = encode_sidecar(sidecar);
    const std::string sidecar_key = meta_json_key(key);
    auto created = co_await storage().put_if_absent(sidecar_key, bytes, "application/json");
    if (!created) co_return fail(std::move(created.error()));
    if (!*created) {
      auto stored = co_await storage().get(sidecar_key);
      if (!stored) co_return fail(std::move(stored.error()));
      if (*stored != bytes) {
        // A fill that stopped after its sidecar leaves one behind; when it describes
        // these very bytes and the artifact never landed, finish that publication.
        auto earlier = parse_sidecar(*stored);
        bool same_file = earlier && earlier->sha256 == sidecar.sha256 && earlier->size == sidecar.size;
        if (same_file) {
          auto artifact = co_await storage().exists(key);
          if (!artifact) co_return fail(std::move(artifact.error()));
          same_file = !*artifact;
        }
        if (!same_file) co_return co_await commit_false();
      }
    }

    auto now = co_await read_origin_claim(storage(), job.project);
    if (!now) co_return fail(std::move(now.error()));
    if (!*now || (*now)->etag != observed->etag || (*now)->state != observed->state) {
      log::info(kTarget, "proxy: origin claim changed mid-download; abandoning fill",
                {{"pkg", pkg()}, {"filename", job.filename}});
      co_return co_await commit_false();
    }

    if (job.progress) {
      if (app.advisory_state && advisories::is_quarantined(*app.advisory_state->read(), job.project.view())) {
        log::warn(kTarget, "proxy: project quarantined mid-download; aborting the streamed body",
                  {{"pkg", pkg()}, {"filename", job.filename}});
        co_return co_await commit_false();
      }
      if (auto ids = malware_advisories_for(app, job.project.view(), version_view); !ids.empty()) {
        log::warn(kTarget, "proxy: malware advisory landed mid-download; aborting the streamed body",
                  {{"pkg", pkg()}, {"filename", job.filename}, {"advisories", join_ids(ids)}});
        co_return co_await commit_false();
      }
      if (several) {
        const std::string marker = frozen_key(key);
        auto frozen = co_await storage().exists(marker);
        if (!frozen) co_return fail(std::move(frozen.error()));
        if (*frozen) {
          log::warn(kTarget, "proxy: filename frozen mid-download; aborting the streamed body",
                    {{"pkg", pkg()}, {"filename", job.filename}});
          co_return co_await commit_false();
        }
      }
      job.progress->mark_verified(spool->size());
    }

    auto published = co_await storage().put_file_if_absent(key, spool->path(), "application/octet-stream");
    if (!published) co_return fail(std::move(published.error()));
    if (!*published) co_return co_await commit_false();

    if (several) {
      auto still = co_await read_origin_claim(storage(), job.project);
      if (!still) co_return fail(std::move(still.error()).context("re-check mirror claim after artifact publish"));
      if (!*still || (*still)->etag != observed->etag || (*still)->state != observed->state) {
        auto r = co_await commit_false();
        log::info(kTarget, "proxy: origin changed after artifact publish; leaving typed mirror loser",
                  {{"pkg", pkg()}, {"filename", job.filename}});
        co_return r;
      }
      const std::string marker = frozen_key(key);
      auto frozen = co_await storage().exists(marker);
      if (!frozen) co_return fail(std::move(frozen.error()));
      if (*frozen) co_return co_await commit_false();
    }

    if (job.filename.ends_with(".whl") && offers_metadata(*entry)) {
      auto meta = co_await fetch_upstream_metadata(proxy, job.project.view(), *entry);
      const std::string meta_key = metadata_key(key);
      if (meta) (void)co_await storage().put_if_absent(meta_key, std::move(*meta), "text/plain; charset=utf-8");
    }
    if (entry->provenance) {
      auto prov = co_await fetch_upstream_provenance(proxy, job.project.view(), *entry->provenance);
      const std::string prov_key = provenance_key(key);
      if (prov) (void)co_await storage().put_if_absent(prov_key, std::move(*prov), "application/json");
    }

    auto done = co_await finish_marked_change(job.storage, job.project, intent, *app.worker_wake);
    if (!done) co_return fail(std::move(done.error()));
    app.metrics->proxy_artifacts_cached.fetch_add(1, std::memory_order_relaxed);
    co_return true;
  }
};

}  // namespace

asio::awaitable<Result<bool>> run_proxy_fill(FillJob job) {
  const std::string key = artifact_key(job.project, job.filename);
  Result<bool> outcome = false;
  {
    Fill fill{job, key, std::nullopt};
    outcome = co_await fill.run();
  }
  if (job.progress && job.progress->value().state != FillState::Verified) job.progress->mark_ended();
  job.progress.reset();
  { FillGuard released = std::move(job.guard); }
  co_return outcome;
}

}  // namespace marlith::proxy
