// fill.cpp: the fill of one artifact from upstream.
//
// Order of writes (every one create-only): intent marker, sidecar, artifact, companions,
// commit marker. The claim is read before the download and again before and (with
// several buckets) after the artifact write; a changed claim or a lost race ends the
// fill with false after pairing the intent.
#include "proxy/fill.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <expected>
#include <optional>

#include "advisories/advisory_lookups.hpp"
#include "model/digests.hpp"
#include "model/layout.hpp"
#include "model/sidecar.hpp"
#include "platform/log.hpp"
#include "proxy/fetch.hpp"
#include "proxy/listing.hpp"
#include "records/file_fence.hpp"
#include "records/change_markers.hpp"
#include "records/origin_store.hpp"
#include "worker/file_rows.hpp"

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

// A step's outcome: its value, or how the fill ends (false: it cached nothing).
template <class T>
using Step = std::expected<T, Result<bool>>;

std::unexpected<Result<bool>> end_fill(Result<bool> outcome) { return std::unexpected(std::move(outcome)); }

class Fill {
 public:
  Fill(FillJob& job, const std::string& key) : job(job), key(key) {}

  asio::awaitable<Result<bool>> run() {
    Step<const SimpleFile*> entry = co_await find_upstream_entry();
    if (!entry) co_return std::move(entry.error());
    const auto version = version_from_filename(job.filename);
    const auto version_view = version ? std::optional<std::string_view>(*version) : std::nullopt;
    if (Step<void> ok = refuse_unwanted(**entry, version_view); !ok) co_return std::move(ok.error());
    // A write that fails part-way would leave a file that neither serves nor fills again.
    if (auto refusal = unstorable_fill_names(*job.app, storage(), job.project.view(), job.filename)) {
      log::warn(kTarget, "proxy: refusing to cache a file whose names this storage cannot hold",
                {{"pkg", pkg()}, {"filename", job.filename}, {"reason", *refusal}});
      co_return false;
    }

    // The intent stands from before the claim to the commit, kept young while the bytes
    // arrive: the audit releases only a mirror claim with no live intent beside it, so a
    // slow download is never left without its claim.
    const bool several = job.app->publish.replication.buckets->buckets().size() >= 2;
    auto opened = co_await open_intent_marker(job.storage, job.project);
    if (opened) intent = std::move(*opened);
    else if (several) co_return fail(std::move(opened.error()));

    Result<bool> outcome = co_await claim_and_publish(**entry, version, version_view, several);
    // Every way out pairs the intent, a failed step's too: an open one would hold the
    // project's views back for the whole intent grace.
    if (!paired) {
      auto done = co_await finish_marked_change(job.storage, job.project, intent, *job.app->publish.worker_wake);
      paired = true;
      if (!done) {
        if (outcome && *outcome) co_return fail(std::move(done.error()));
        log::warn(kTarget, "proxy: could not pair the fill's intent marker",
                  {{"pkg", pkg()}, {"filename", job.filename}, {"error", done.error()}});
      }
    }
    if (outcome && *outcome) job.app->metrics->proxy_artifacts_cached_total.fetch_add(1, std::memory_order_relaxed);
    co_return outcome;
  }

 private:
  FillJob& job;
  const std::string& key;
  std::optional<std::string> intent;
  bool paired = false;                             // the intent has its commit marker (or the project its dirty mark)
  std::shared_ptr<const UpstreamListing> listing;  // owns the entry the steps read

  storage::Storage& storage() { return *job.storage; }
  std::string pkg() const { return job.project.str(); }

  asio::awaitable<Result<bool>> claim_and_publish(const SimpleFile& entry, const std::optional<std::string>& version,
                                                  std::optional<std::string_view> version_view, bool several) {
    Step<OriginClaim> observed = co_await settle_mirror_claim();
    if (!observed) co_return std::move(observed.error());
    Step<FinishedSpool> spool = co_await download_holding_intent(entry);
    if (!spool) co_return std::move(spool.error());
    co_return co_await publish(entry, *spool, version, version_view, several, *observed);
  }

  asio::awaitable<Step<FinishedSpool>> download_holding_intent(const SimpleFile& entry) {
    if (!intent) co_return co_await download(entry);
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (download(entry) || keep_intent_young(intent_marker_key(job.project, *intent)));
    if (raced.index() != 0) co_return end_fill(fail("proxy fill of {} was cancelled", job.filename));
    co_return std::move(std::get<0>(raced));
  }

  // Rewrites the intent marker well inside the grace until cancelled (the download
  // ended). A failed rewrite only logs: the marker stands, it may just age.
  asio::awaitable<void> keep_intent_young(std::string marker) {
    const auto period =
        std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1), job.app->intent_grace / 3);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(period);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto kept = co_await storage().put_bytes(marker, storage::Bytes(), std::nullopt);
      if (!kept)
        log::warn(kTarget, "proxy: could not renew the fill's intent marker",
                  {{"pkg", pkg()}, {"filename", job.filename}, {"error", kept.error()}});
    }
  }

  // The steps under the intent: sidecar, claim re-check, the streamed fill's re-check,
  // the artifact and its companions. True once the file is stored.
  asio::awaitable<Result<bool>> publish(const SimpleFile& entry, const FinishedSpool& spool,
                                        const std::optional<std::string>& version,
                                        std::optional<std::string_view> version_view, bool several,
                                        const OriginClaim& observed) {
    if (Step<void> ok = co_await write_sidecar(entry, spool, version); !ok) co_return std::move(ok.error());
    if (Step<void> ok = co_await recheck_claim_before_publish(observed); !ok) co_return std::move(ok.error());
    if (job.progress) {
      if (Step<void> ok = co_await recheck_streamed_fill(version_view, several); !ok) co_return std::move(ok.error());
      job.progress->mark_verified(spool.size());
    }
    if (Step<void> ok = co_await publish_artifact(spool, several, observed); !ok) co_return std::move(ok.error());
    co_await store_companions(entry);
    co_return true;
  }

  asio::awaitable<Result<bool>> commit_false() {
    paired = true;
    auto done = co_await finish_marked_change(job.storage, job.project, intent, *job.app->publish.worker_wake);
    if (!done) co_return fail(std::move(done.error()));
    co_return false;
  }

  // The upstream listing's entry for the file; nothing to do when the file is stored
  // already, its name is fenced (deleted or frozen: nothing is fetched), upstream
  // quarantines the project or does not offer the file.
  asio::awaitable<Step<const SimpleFile*>> find_upstream_entry() {
    auto present = co_await storage().exists(key);
    if (!present) co_return end_fill(fail(std::move(present.error())));
    if (*present) co_return end_fill(false);
    auto fenced = co_await file_name_fenced(storage(), job.project, job.filename);
    if (!fenced) co_return end_fill(fail(std::move(fenced.error())));
    if (*fenced) {
      log::debug(kTarget, "proxy: refusing to fill a deleted or frozen file name",
                 {{"pkg", pkg()}, {"filename", job.filename}});
      co_return end_fill(false);
    }

    listing = co_await fetch_upstream_listing(job.proxy, job.app, job.project);
    if (!listing) co_return end_fill(false);
    if (quarantined_upstream(*listing)) {
      log::warn(kTarget, "proxy: refusing to cache a file of a project quarantined upstream",
                {{"pkg", pkg()}, {"filename", job.filename}});
      co_return end_fill(false);
    }
    const SimpleFile* entry = nullptr;
    for (const auto& f : listing->files)
      if (f.filename == job.filename) {
        entry = &f;
        break;
      }
    if (!entry) co_return end_fill(false);
    co_return entry;
  }

  // A file yanked upstream (when the filters skip those) or under a malware advisory
  // is never cached.
  Step<void> refuse_unwanted(const SimpleFile& entry, std::optional<std::string_view> version_view) {
    if (job.proxy->filters.skip_yanked && entry.yanked.is_yanked()) {
      log::debug(kTarget, "proxy: refusing to cache a file yanked upstream",
                 {{"pkg", pkg()}, {"filename", job.filename}});
      return end_fill(false);
    }
    if (auto ids = malware_advisories_for(*job.app, job.project.view(), version_view); !ids.empty()) {
      log::warn(kTarget, "proxy: refused malware fill",
                {{"pkg", pkg()}, {"filename", job.filename}, {"advisories", join_ids(ids)}});
      return end_fill(false);
    }
    return {};
  }

  // The claim this fill publishes under: the project's mirror claim, made now when the
  // project is unclaimed. A private project is never filled.
  asio::awaitable<Step<OriginClaim>> settle_mirror_claim() {
    auto claim = co_await read_origin_claim(storage(), job.project);
    if (!claim) co_return end_fill(fail(std::move(claim.error())));
    if (*claim && (*claim)->state == OriginState::Private) co_return end_fill(false);
    if (*claim && (*claim)->state == OriginState::Mirror) co_return **claim;
    const OriginClaim* hint = *claim ? &**claim : nullptr;
    auto settled = co_await claim_origin(storage(), job.project, "mirror", hint);
    if (!settled) co_return end_fill(fail(std::move(settled.error())));
    if (settled->state != "mirror") co_return end_fill(false);
    if (settled->etag) co_return OriginClaim{*settled->etag, OriginState::Mirror};
    auto again = co_await read_origin_claim(storage(), job.project);
    if (!again) co_return end_fill(fail(std::move(again.error())));
    if (!*again || (*again)->state != OriginState::Mirror)
      co_return end_fill(fail("mirror claim for '{}' vanished after claim", pkg()));
    co_return **again;
  }

  // The file from upstream into a spool, checked against the listing's SHA-256. Every
  // failure counts as a proxy artifact error.
  asio::awaitable<Step<FinishedSpool>> download(const SimpleFile& entry) {
    const ProxyServices& app = *job.app;
    const ProxyState& proxy = *job.proxy;
    log::info(kTarget, "proxy: caching artifact",
              {{"pkg", pkg()}, {"filename", job.filename}, {"upstream", proxy.upstream_base}});
    auto expected = simple_file_sha256(entry);
    if (!expected) {
      app.metrics->proxy_artifact_errors_total.fetch_add(1, std::memory_order_relaxed);
      co_return end_fill(fail("no upstream sha256 for {}", job.filename));
    }
    auto url = resolve_upstream_url(proxy, job.project.view(), entry.url);
    if (!url) {
      app.metrics->proxy_artifact_errors_total.fetch_add(1, std::memory_order_relaxed);
      co_return end_fill(fail(std::move(url.error())));
    }
    const std::string spool_dir = app.publish.replication.spool_dir.string();
    const std::string expected_digest(*expected);
    auto spool = co_await fetch_upstream_artifact(proxy, spool_dir, entry, *url, expected_digest, job.progress.get());
    if (!spool) {
      app.metrics->proxy_artifact_errors_total.fetch_add(1, std::memory_order_relaxed);
      co_return end_fill(fail(std::move(spool.error())));
    }
    co_return std::move(*spool);
  }

  // The sidecar, create-only. One that stands already ends the fill, unless it is a
  // stopped fill's of these very bytes whose artifact never landed.
  asio::awaitable<Step<void>> write_sidecar(const SimpleFile& entry, const FinishedSpool& spool,
                                            const std::optional<std::string>& version) {
    Sidecar sidecar;
    sidecar.sha256 = spool.sha256();
    sidecar.size = spool.size();
    sidecar.version = version.value_or("");
    sidecar.upload_time = entry.upload_time.value_or("");
    sidecar.requires_python = entry.requires_python;
    sidecar.yanked = entry.yanked;
    sidecar.origin = "mirror";
    const std::string bytes = encode_sidecar(sidecar);
    const std::string sidecar_key = meta_json_key(key);
    auto created = co_await storage().put_if_absent(sidecar_key, bytes, "application/json");
    if (!created) co_return end_fill(fail(std::move(created.error())));
    if (!*created) {
      auto stored = co_await storage().get(sidecar_key);
      if (!stored) co_return end_fill(fail(std::move(stored.error())));
      if (*stored != bytes) {
        // A fill that stopped after its sidecar leaves one behind; when it describes
        // these very bytes and the artifact never landed, finish that publication.
        auto earlier = parse_sidecar(*stored);
        bool same_file = earlier && earlier->sha256 == sidecar.sha256 && earlier->size == sidecar.size;
        if (same_file) {
          auto artifact = co_await storage().exists(key);
          if (!artifact) co_return end_fill(fail(std::move(artifact.error())));
          same_file = !*artifact;
        }
        if (!same_file) co_return end_fill(co_await commit_false());
      }
    }
    co_return Step<void>{};
  }

  // The claim must not have moved during the download.
  asio::awaitable<Step<void>> recheck_claim_before_publish(const OriginClaim& observed) {
    auto now = co_await read_origin_claim(storage(), job.project);
    if (!now) co_return end_fill(fail(std::move(now.error())));
    if (!*now || (*now)->etag != observed.etag || (*now)->state != observed.state) {
      log::info(kTarget, "proxy: origin claim changed mid-download; abandoning fill",
                {{"pkg", pkg()}, {"filename", job.filename}});
      co_return end_fill(co_await commit_false());
    }
    co_return Step<void>{};
  }

  // A streamed fill's body goes out as it arrives, so what may have changed meanwhile
  // (quarantine, a malware advisory, a frozen name) is checked before it is verified.
  asio::awaitable<Step<void>> recheck_streamed_fill(std::optional<std::string_view> version_view, bool several) {
    const ProxyServices& app = *job.app;
    if (advisories::is_quarantined(*app.quarantine.record->read(), job.project.view())) {
      log::warn(kTarget, "proxy: project quarantined mid-download; aborting the streamed body",
                {{"pkg", pkg()}, {"filename", job.filename}});
      co_return end_fill(co_await commit_false());
    }
    if (auto ids = malware_advisories_for(app, job.project.view(), version_view); !ids.empty()) {
      log::warn(kTarget, "proxy: malware advisory landed mid-download; aborting the streamed body",
                {{"pkg", pkg()}, {"filename", job.filename}, {"advisories", join_ids(ids)}});
      co_return end_fill(co_await commit_false());
    }
    if (several) {
      const std::string marker = frozen_key(key);
      auto frozen = co_await storage().exists(marker);
      if (!frozen) co_return end_fill(fail(std::move(frozen.error())));
      if (*frozen) {
        log::warn(kTarget, "proxy: filename frozen mid-download; aborting the streamed body",
                  {{"pkg", pkg()}, {"filename", job.filename}});
        co_return end_fill(co_await commit_false());
      }
    }
    co_return Step<void>{};
  }

  // The artifact, create-only; with several buckets the claim and the frozen marker
  // are read once more after it landed.
  asio::awaitable<Step<void>> publish_artifact(const FinishedSpool& spool, bool several, const OriginClaim& observed) {
    auto published = co_await storage().put_file_if_absent(key, spool.path(), "application/octet-stream");
    if (!published) co_return end_fill(fail(std::move(published.error())));
    if (!*published) co_return end_fill(co_await commit_false());
    if (!several) co_return Step<void>{};

    auto still = co_await read_origin_claim(storage(), job.project);
    if (!still)
      co_return end_fill(fail(std::move(still.error()).context("re-check mirror claim after artifact publish")));
    if (!*still || (*still)->etag != observed.etag || (*still)->state != observed.state) {
      auto r = co_await commit_false();
      log::info(kTarget, "proxy: origin changed after artifact publish; leaving typed mirror loser",
                {{"pkg", pkg()}, {"filename", job.filename}});
      co_return end_fill(std::move(r));
    }
    const std::string marker = frozen_key(key);
    auto frozen = co_await storage().exists(marker);
    if (!frozen) co_return end_fill(fail(std::move(frozen.error())));
    if (*frozen) co_return end_fill(co_await commit_false());
    co_return Step<void>{};
  }

  // A wheel's metadata file and the provenance, when upstream offers them; either one
  // missing leaves the fill as it is.
  asio::awaitable<void> store_companions(const SimpleFile& entry) {
    const ProxyState& proxy = *job.proxy;
    if (job.filename.ends_with(".whl") && offers_metadata(entry)) {
      auto meta = co_await fetch_upstream_metadata(proxy, job.project.view(), entry);
      const std::string meta_key = metadata_key(key);
      if (meta) {
        (void)co_await storage().put_if_absent(meta_key, std::move(*meta), "text/plain; charset=utf-8");
        // Upstream's bytes go unchecked when its listing gives no digest: the wheel's own
        // METADATA is what the index advertises.
        (void)co_await worker::check_metadata_companion(storage(), key, true);
      }
    }
    if (entry.provenance) {
      auto prov = co_await fetch_upstream_provenance(proxy, job.project.view(), *entry.provenance);
      const std::string prov_key = provenance_key(key);
      if (prov) (void)co_await storage().put_if_absent(prov_key, std::move(*prov), "application/json");
    }
  }
};

}  // namespace

asio::awaitable<Result<bool>> run_proxy_fill(FillJob job) {
  const std::string key = artifact_key(job.project, job.filename);
  Result<bool> outcome = false;
  {
    Fill fill(job, key);
    outcome = co_await fill.run();
  }
  if (job.progress && job.progress->value().state != FillState::Verified) job.progress->mark_ended();
  job.progress.reset();
  { FillGuard released = std::move(job.guard); }
  co_return outcome;
}

}  // namespace marlith::proxy
