// sweep.cpp: the audit shard, the sweep and the audit task.
#include "audit/sweep.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "audit/audit_reads.hpp"
#include "audit/checkpoint_step.hpp"
#include "app/metrics.hpp"
#include "audit/fingerprints.hpp"
#include "audit/package_maintenance.hpp"
#include "audit/report.hpp"
#include "audit/status_repair.hpp"
#include "advisories/quarantine.hpp"
#include "model/layout.hpp"
#include "model/names.hpp"
#include "model/status.hpp"
#include "platform/log.hpp"
#include "platform/log_counts.hpp"
#include "records/change_markers.hpp"
#include "storage/disk.hpp"
#include "worker/global_index.hpp"
#include "worker/inventory.hpp"
#include "platform/run_all.hpp"
#include "worker/tick.hpp"
#include "storage/fenced_storage.hpp"

namespace marlith::audit {

namespace asio = boost::asio;
namespace log = platform::log;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "marlith::worker";
constexpr std::size_t kJobBatch = 8;
constexpr std::size_t kShardGroup = 6;

struct Group {
  std::vector<storage::KeyEntry> packages;
  std::vector<storage::KeyEntry> views;
};

// Keys below `prefix` grouped by their first segment; keys whose segment is no project
// name (the root views "index.html", "index.json") are left out.
void group_into(std::map<std::string, Group>& groups, std::vector<storage::KeyEntry>& listing, std::string_view prefix,
                bool views) {
  for (auto& e : listing) {
    std::string_view rest(e.key);
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    auto name = rest.substr(0, slash);
    auto valid = validated_project_name(name);
    if (!valid || valid->view() != name) continue;
    auto& g = groups[std::string(name)];
    (views ? g.views : g.packages).push_back(std::move(e));
  }
}

struct Analysed {
  ValidatedProjectName name;
  std::string fingerprint;
  std::vector<std::string> interrupted;
  std::vector<std::string> orphans;
  bool has_view = false;
  bool has_status = false;
  worker::ProjectStats stats;
  std::vector<std::string> artifacts;  // listing order
};

Analysed analyse(const ValidatedProjectName& name, const Group& g) {
  Analysed a{.name = name, .fingerprint = {}, .interrupted = {}, .orphans = {}, .stats = {}};
  a.fingerprint = worker::listing_fingerprint(g.packages, g.views);
  const std::string dir = "packages/" + name.str() + "/";
  std::unordered_set<std::string> files;
  std::vector<std::string> ordered;
  for (const auto& e : g.packages)
    if (e.key.starts_with(dir)) {
      ordered.push_back(e.key.substr(dir.size()));
      files.insert(ordered.back());
    }
  std::set<std::string> versions;
  for (const auto& e : g.packages) {
    if (!e.key.starts_with(dir)) continue;
    std::string_view file = std::string_view(e.key).substr(dir.size());
    if (!is_artifact_filename(file)) continue;
    a.artifacts.emplace_back(file);
    ++a.stats.files;
    a.stats.bytes += e.size;
    if (auto v = version_from_filename(file)) versions.insert(*v);
  }
  a.stats.releases = static_cast<std::uint32_t>(versions.size());
  std::set<std::string> orphans;
  for (const auto& file : ordered) {
    const ProjectFile f = classify_project_file(file);
    if (f.kind == FileKind::ProjectStatus) a.has_status = true;
    if (f.kind == FileKind::Tombstone) {
      std::string x(f.file);
      if (!files.contains(frozen_key(x)) && (files.contains(x) || files.contains(meta_json_key(x)) ||
                                             files.contains(metadata_key(x)) || files.contains(provenance_key(x))))
        a.interrupted.push_back(x);
      continue;
    }
    if (is_companion(f.kind)) {
      std::string y(f.file);
      // A supersede in flight has declared itself and is about to place the file and
      // install its sidecar: its companions are no orphans.
      if (is_artifact_filename(y) && !files.contains(y) && !files.contains(tombstone_key(y)) &&
          !files.contains(frozen_key(y)) && !files.contains(mirror_quarantined_key(y)) &&
          !files.contains(superseding_key(y)))
        orphans.insert(y);
    }
  }
  std::sort(a.interrupted.begin(), a.interrupted.end());
  a.orphans.assign(orphans.begin(), orphans.end());
  for (const auto& e : g.views)
    if (e.key.ends_with("/index.json") || e.key.ends_with("/index.html")) a.has_view = true;
  return a;
}

// The shard's package and view listings, grouped by project.
awaitable<Result<std::map<std::string, Group>>> list_shard(const ShardInput& in) {
  const std::string pkg_prefix = fmt::format("packages/{}", in.shard);
  const std::string view_prefix = fmt::format("simple/{}", in.shard);
  auto listings = co_await (in.storage->list_all(pkg_prefix) && in.storage->list_all(view_prefix));
  auto& [pkgs, views] = listings;
  if (!pkgs) co_return fail(std::move(pkgs.error()));
  if (!views) co_return fail(std::move(views.error()));
  std::map<std::string, Group> groups;
  group_into(groups, *pkgs, "packages/", false);
  group_into(groups, *views, "simple/", true);
  co_return groups;
}

// Every project analysed; its totals and (when advisories name it) its files noted.
std::vector<Analysed> analyse_shard(const ShardInput& in, const std::map<std::string, Group>& groups,
                                    ShardOutcome& out) {
  std::vector<Analysed> analysed;
  analysed.reserve(groups.size());
  const bool advisories = in.snapshot && !in.snapshot->audit.empty();
  for (const auto& [name, g] : groups) {
    analysed.push_back(analyse(*validated_project_name(name), g));
    const auto& a = analysed.back();
    if (a.stats.files > 0) out.totals.emplace_back(name, a.stats);
    if (advisories && a.stats.files > 0 && in.snapshot->audit.contains(name))
      out.report_listing.emplace_back(name, a.artifacts);
  }
  return analysed;
}

MaintenanceJob maintenance_job(const ShardInput& in, const Analysed& a, const FingerprintMap& stored) {
  auto hit = stored.find(a.name.str());
  return MaintenanceJob{
      .package = a.name,
      .interrupted = a.interrupted,
      .orphans = a.orphans,
      .fingerprint = a.fingerprint,
      .services = in.services,
      .storage = in.storage,
      .generation = in.generation,
      .has_artifacts = a.stats.files > 0,
      .unchanged = hit != stored.end() && hit->second == a.fingerprint && a.interrupted.empty() && a.orphans.empty(),
      .transparency = in.transparency,
      .chain_empty = in.chain_empty,
      .has_view = a.has_view,
      .clock = in.clock,
      .lease = in.lease,
      .sightings = in.sightings};
}

// One project's outcome counted into the shard's, its fingerprint into `fresh`.
void tally(MaintenanceOutcome& o, const std::string& empty_fp, ShardOutcome& out, FingerprintMap& fresh) {
  if (o.listed) {
    out.live_names.push_back(o.package);
  } else if (!o.failed && o.rebuilt) {
    // Only what this pass rebuilt without views; a project skipped as unchanged was
    // settled by the pass that stored its fingerprint.
    std::optional<std::string> proof;
    if (o.fingerprint == empty_fp) proof = o.fingerprint;
    out.dead.push_back({o.package, std::move(proof)});
  }
  if (o.fingerprint) fresh.insert_or_assign(o.package, *o.fingerprint);
  if (o.chain_files) out.checkpoint_entries.emplace_back(o.package, std::move(*o.chain_files));
  if (o.rebuilt) ++out.rebuilt;
  if (o.failed) out.failure(o.error ? std::move(*o.error) : Error::msg("project '{}' failed", o.package));
  if (!o.rebuilt && !o.failed) ++out.skipped;
}

// The per-project jobs, a batch at a time; the fingerprints they leave.
awaitable<FingerprintMap> maintain_projects(const ShardInput& in, const std::vector<Analysed>& analysed,
                                            const FingerprintMap& stored, ShardOutcome& out) {
  FingerprintMap fresh;
  const auto empty_fp = worker::listing_fingerprint({}, {});
  for (std::size_t i = 0; i < analysed.size(); i += kJobBatch) {
    std::vector<awaitable<MaintenanceOutcome>> jobs;
    std::vector<std::optional<MaintenanceOutcome>> settled;
    const std::size_t end = std::min(analysed.size(), i + kJobBatch);
    for (std::size_t j = i; j < end; ++j) {
      MaintenanceJob job = maintenance_job(in, analysed[j], stored);
      settled.push_back(settled_outcome(job));
      if (!settled.back()) jobs.push_back(audit_package_maintenance(std::move(job)));
    }
    auto ran = co_await platform::run_all(std::move(jobs));
    std::vector<MaintenanceOutcome> outcomes;
    outcomes.reserve(settled.size());
    for (std::size_t k = 0, next = 0; k < settled.size(); ++k)
      outcomes.push_back(settled[k] ? std::move(*settled[k]) : std::move(ran[next++]));
    for (auto& o : outcomes) tally(o, empty_fp, out, fresh);
  }
  co_return fresh;
}

// The shard's fingerprint document, unless it already holds `fresh`.
awaitable<Result<void>> store_fingerprints(const ShardInput& in, const StoredFingerprints& read,
                                           const FingerprintMap& fresh) {
  if (auto fenced = check_audit_fence(*in.services, in.generation, in.lease); !fenced)
    co_return fail(std::move(fenced.error()));
  // The bytes just read spare the second read of an unchanged document.
  if (!read.bytes || *read.bytes != encode_fingerprints(fresh)) {
    auto written = co_await write_fingerprints(*in.services->worker.views, *in.storage, in.shard, fresh);
    if (!written) co_return fail(std::move(written.error()));
  }
  co_return Result<void>{};
}

// The projects whose stored status says quarantined; an unreadable status counts a failure.
awaitable<void> collect_quarantined(const ShardInput& in, const std::vector<Analysed>& analysed, ShardOutcome& out) {
  std::vector<ValidatedProjectName> with_status;
  const std::vector<storage::Bucket>& stores = in.services->worker.replication.buckets->buckets();
  const bool several_buckets = stores.size() >= 2;
  for (const auto& a : analysed)
    if (a.has_status) with_status.push_back(a.name);
  for (std::size_t i = 0; i < with_status.size(); i += kJobBatch) {
    std::vector<awaitable<AuditStatusRead>> reads;
    for (std::size_t j = i; j < std::min(with_status.size(), i + kJobBatch); ++j)
      reads.push_back(audit_read_project_status(with_status[j], in.storage));
    auto results = co_await platform::run_all(std::move(reads));
    for (std::size_t k = 0; k < results.size(); ++k) {
      auto& r = results[k];
      std::optional<Error> repair_failed;
      if (!r.status && several_buckets) {
        auto restored = co_await restore_project_status(stores, in.storage, with_status[i + k]);
        if (!restored) {
          repair_failed = std::move(restored.error());
        } else if (*restored) {
          r.status = std::move(*restored);
        }
      }
      if (!r.status) {
        // Like the projects' failures, counted into the pass's one line.
        log::debug(kTarget, "audit: quarantined-set status read failed",
                   {{"package", r.project}, {"error", r.status.error()}});
        Error e = std::move(r.status.error());
        if (repair_failed) e = std::move(e).contextf("its repair failed too ({})", repair_failed->to_string());
        out.failure(std::move(e).contextf("project '{}': quarantined-set status read failed", r.project));
      } else if (*r.status && (*r.status)->doc.status == ProjectStatus::Quarantined) {
        out.quarantined_names.push_back(r.project);
      }
    }
  }
}

}  // namespace

awaitable<Result<ShardOutcome>> audit_shard(ShardInput in) {
  auto groups = co_await list_shard(in);
  if (!groups) co_return fail(std::move(groups.error()));
  const StoredFingerprints read = co_await read_fingerprints(*in.storage, in.shard, in.forced);
  ShardOutcome out;
  const std::vector<Analysed> analysed = analyse_shard(in, *groups, out);
  const FingerprintMap fresh = co_await maintain_projects(in, analysed, read.map, out);
  if (auto stored = co_await store_fingerprints(in, read, fresh); !stored) co_return fail(std::move(stored.error()));
  co_await collect_quarantined(in, analysed, out);
  co_return out;
}

namespace {

enum class ChainHeadState : std::uint8_t { Present, Empty, Unknown };

// A temporary file lives for one write; one untouched for the intent grace is a killed
// writer's, as an intent that old is.
awaitable<void> drop_stale_temp_files(const AuditServices& services, const std::optional<std::string>& root) {
  if (!root || services.worker.replication.buckets->buckets().size() != 1) co_return;
  auto removed = co_await storage::sweep_stale_temp_files(*root, services.worker.intent_grace);
  if (!removed) {
    log::warn(kTarget, "audit: sweeping temporary leftovers failed", {{"error", removed.error()}});
  } else if (*removed > 0) {
    log::repaired(kTarget, "audit: dropped temporary leftovers of crashed writes", {{"count", *removed}});
  }
}

// The quarantined set as it stood when the sweep began: the repair merges onto it.
struct QuarantineBase {
  std::optional<Error> error;  // unreadable: the repair is skipped
  advisories::QuarantinedDoc doc;
};

awaitable<QuarantineBase> read_quarantine_base(const storage::StorageHandle& storage) {
  QuarantineBase base;
  std::string key(kQuarantinedKey);
  auto stored = co_await storage->get_with_etag(key);
  if (!stored) {
    base.error = std::move(stored.error());
  } else if (*stored) {
    if (auto doc = advisories::parse_quarantined_set((*stored)->first)) base.doc = std::move(*doc);
  }
  co_return base;
}

// Whether the transparency chain has a head yet; Unknown when it cannot be read, and
// then the checkpoint waits for the next pass.
awaitable<ChainHeadState> read_chain_head_state(CheckpointChain& chain, const storage::StorageHandle& storage) {
  auto head = co_await chain.read_chain_head(storage);
  if (!head) {
    log::warn(kTarget, "transparency: chain head unreadable; checkpoint deferred this pass", {{"error", head.error()}});
    co_return ChainHeadState::Unknown;
  }
  co_return *head ? ChainHeadState::Present : ChainHeadState::Empty;
}

// Every shard's outcome gathered into one, the live names sorted and distinct, and
// the count of failures (a failed shard counts one). `shards_failed` says which shards
// failed on which bucket, with the first failure: the pass's one ERROR line carries it.
struct SweptShards {
  ShardOutcome all;
  std::uint64_t failures = 0;
  std::optional<Error> shards_failed;
};

awaitable<SweptShards> sweep_shards(const std::shared_ptr<const AuditServices>& services,
                                    const storage::BucketSelection& selection, const SweepOptions& options,
                                    bool transparency, ChainHeadState head_state,
                                    const std::shared_ptr<const advisories::AdvisorySnapshot>& snapshot) {
  SweptShards out;
  ShardOutcome& all = out.all;
  // A bucket that is down fails every shard alike: one line per pass says so.
  std::string failed_shards;
  std::optional<Error> first_failure;
  for (std::size_t g = 0; g < kShardAlphabet.size(); g += kShardGroup) {
    std::vector<awaitable<Result<ShardOutcome>>> shards;
    for (std::size_t i = g; i < g + kShardGroup; ++i)
      shards.push_back(audit_shard(ShardInput{.storage = selection.storage,
                                              .services = services,
                                              .generation = selection.generation,
                                              .shard = kShardAlphabet[i],
                                              .forced = options.forced,
                                              .transparency = transparency,
                                              .chain_empty = head_state == ChainHeadState::Empty,
                                              .clock = options.clock,
                                              .snapshot = snapshot,
                                              .lease = options.lease,
                                              .sightings = options.services.sightings}));
    auto results = co_await platform::run_all(std::move(shards));
    for (std::size_t i = 0; i < results.size(); ++i) {
      auto& r = results[i];
      if (!r) {
        failed_shards.push_back(kShardAlphabet[g + i]);
        if (!first_failure) first_failure = std::move(r.error());
        ++out.failures;
        continue;
      }
      auto move_into = [](auto& to, auto& from) { std::move(from.begin(), from.end(), std::back_inserter(to)); };
      move_into(all.live_names, r->live_names);
      move_into(all.dead, r->dead);
      move_into(all.quarantined_names, r->quarantined_names);
      move_into(all.totals, r->totals);
      move_into(all.checkpoint_entries, r->checkpoint_entries);
      move_into(all.report_listing, r->report_listing);
      all.rebuilt += r->rebuilt;
      all.skipped += r->skipped;
      out.failures += r->failures;
      if (r->first_failure && !all.first_failure) all.first_failure = std::move(r->first_failure);
    }
  }
  if (first_failure) {
    const auto& list = services->worker.replication.buckets->buckets();
    const std::string bucket = selection.index < list.size() ? list[selection.index].identity : std::string();
    out.shards_failed = std::move(*first_failure)
                            .contextf("{} of {} shards failed on {} ({}); the first", failed_shards.size(),
                                      kShardAlphabet.size(), bucket, failed_shards);
  }
  std::sort(all.live_names.begin(), all.live_names.end());
  all.live_names.erase(std::unique(all.live_names.begin(), all.live_names.end()), all.live_names.end());
  co_return out;
}

// The global index's removals: after a pass without failures, every listed name the
// shards never saw whose files are gone; and every dead observation with its proof.
// One without proof is marked dirty again instead, for the next audit.
awaitable<Result<std::vector<worker::GuardedRemoval>>> gather_removals(const storage::StorageHandle& storage,
                                                                       const ShardOutcome& all,
                                                                       std::uint64_t failures) {
  std::vector<worker::GuardedRemoval> removals;
  if (failures == 0) {
    std::set<std::string> seen(all.live_names.begin(), all.live_names.end());
    for (const auto& d : all.dead) seen.insert(d.name);
    const auto empty_fp = worker::listing_fingerprint({}, {});
    auto global = co_await worker::load_global_index(*storage);
    if (!global) co_return fail(std::move(global.error()));
    for (const auto& name : global->names) {
      if (seen.contains(name)) continue;
      auto fp = co_await worker::package_fingerprint(*storage, name);
      if (!fp) co_return fail(std::move(fp.error()));
      if (*fp == empty_fp) removals.push_back({name, *fp});
    }
  }
  for (const auto& d : all.dead) {
    if (d.fingerprint) {
      removals.push_back({d.name, *d.fingerprint});
      continue;
    }
    auto rearmed = co_await mark_dirty(storage, *validated_project_name(d.name));
    if (!rearmed)
      log::error(kTarget, "audit: unprovable dead observation and the dirty re-arm failed; left for the next audit",
                 {{"package", d.name}, {"error", rearmed.error()}});
  }
  co_return removals;
}

// A link commits what a whole sweep saw: after failures, or with the head unread, the
// entries are carried to the next audit, and a first link waits for a project that
// could not be read rather than leave it out.
awaitable<void> checkpoint_gathered(const AuditServices& services, CheckpointChain& chain,
                                    const storage::BucketSelection& selection, ShardOutcome& all,
                                    ChainHeadState head_state, std::uint64_t failures, const LeaseDeadline& lease) {
  CheckpointEntries entries;
  for (auto& [project, files] : all.checkpoint_entries) entries.insert_or_assign(project, std::move(files));
  if (head_state == ChainHeadState::Unknown || failures > 0) {
    if (!entries.empty()) co_await carry_for_next_audit(selection.storage, std::move(entries));
  } else {
    if (head_state == ChainHeadState::Empty) std::erase_if(entries, [](const auto& e) { return e.second.empty(); });
    co_await audit_checkpoint_step(services, chain, selection, std::move(entries), lease);
  }
}

// The quarantined set brought in line with what the shards found, merged onto the set
// read when the sweep began; never over a set that could not be read.
awaitable<void> repair_quarantine(const AuditServices& services, const storage::BucketSelection& selection,
                                  const QuarantineBase& base, const std::set<std::string>& quarantined) {
  if (base.error) {
    log::warn(kTarget,
              "audit: could not read the quarantined set when the sweep began; skipping the repair rather than "
              "publishing over it",
              {{"error", *base.error}});
    co_return;
  }
  const auto& replication = services.worker.replication;
  auto peers =
      peer_buckets(*replication.buckets, *replication.write_fence, selection.index, replication.bucket_health.get());
  advisories::SweepRepair repair{.computed = quarantined,
                                 .base_names = std::set<std::string>(base.doc.names.begin(), base.doc.names.end()),
                                 .base_epoch = base.doc.epoch};
  auto repaired = co_await advisories::repair_quarantined_set(selection.storage, std::move(peers), *services.advisories,
                                                              std::move(repair));
  if (!repaired)
    log::warn(kTarget, "audit: repairing the quarantined set failed; serving last set", {{"error", repaired.error()}});
}

// The inventory replaced by the shards' totals, then its sums published.
awaitable<Result<void>> refresh_inventory(const AuditServices& services, storage::Storage& storage,
                                          const ShardOutcome& all, RegistryGauges* gauges) {
  Inventory totals;
  {
    auto& inventory = services.worker.views->inventory;
    auto held = co_await inventory.mutex.lock();
    if (!held) co_return fail(std::move(held.error()));
    inventory.data.projects.clear();
    for (const auto& [name, stats] : all.totals) inventory.data.projects.insert_or_assign(name, stats);
    inventory.data.complete = true;
    inventory.data.changed = false;
    totals = worker::inventory_from_stats(inventory.data);
  }
  (void)co_await worker::write_inventory(storage, totals, gauges);
  co_return Result<void>{};
}

// The sweep's counters and its closing line.
void record_sweep(const AuditServices& services, const ShardOutcome& all,
                  std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const double seconds = std::max(0.0, std::chrono::duration<double>(elapsed).count());
  if (const auto& metrics = services.worker.replication.metrics) {
    auto& m = *metrics;
    m.reconcile_sweeps_total.fetch_add(1);
    m.audit_packages_rebuilt_total.fetch_add(all.rebuilt);
    m.audit_packages_skipped_total.fetch_add(all.skipped);
    m.audit_last_duration_seconds.store(seconds);
  }
  log::info(kTarget, "reconcile: sweep complete",
            {{"packages", all.live_names.size()},
             {"rebuilt", all.rebuilt},
             {"skipped", all.skipped},
             {"duration_secs", seconds}});
}

}  // namespace

awaitable<Result<void>> audit_sweep(std::shared_ptr<const AuditServices> services,
                                    std::shared_ptr<const storage::BucketSelection> selection, SweepOptions options) {
  const auto started = std::chrono::steady_clock::now();
  const auto storage = selection->storage;
  // First: nothing later in the sweep, failing or not, holds the leftovers back.
  co_await drop_stale_temp_files(*services, options.services.local_temp_root);

  const QuarantineBase base = co_await read_quarantine_base(storage);
  const auto advisory = services->advisories->read();

  // The commands that audit (serve, rebuild-index) hand the chain in.
  auto chain = options.services.chain;
  const bool transparency = services->transparency && chain != nullptr;
  ChainHeadState head_state = ChainHeadState::Unknown;
  if (transparency) head_state = co_await read_chain_head_state(*chain, storage);

  SweptShards swept =
      co_await sweep_shards(services, *selection, options, transparency, head_state, advisory->snapshot);
  ShardOutcome& all = swept.all;

  // A bucket that is down fails every shard and then the steps after them: the pass ends
  // in one line that names the bucket and counts the shards, whichever step stopped it.
  // The step's own error stays outermost; the failed shards become its cause.
  auto stopped = [&](Error e) {
    if (!swept.shards_failed) return fail(std::move(e));
    const ErrorKind kind = e.kind();
    return fail(Error(*swept.shards_failed).context(e.to_string()).set_kind(kind));
  };
  auto removals = co_await gather_removals(storage, all, swept.failures);
  if (!removals) co_return stopped(std::move(removals.error()));
  if (auto fenced = check_audit_fence(*services, selection->generation, options.lease); !fenced)
    co_return stopped(std::move(fenced.error()));
  auto updated =
      co_await worker::update_global_index(services->worker, storage, all.live_names, {}, std::move(*removals));
  if (!updated) co_return stopped(std::move(updated.error()));

  if (transparency)
    co_await checkpoint_gathered(*services, *chain, *selection, all, head_state, swept.failures, options.lease);

  if (swept.shards_failed) co_return fail(std::move(*swept.shards_failed));
  if (swept.failures > 0) {
    if (!all.first_failure) co_return fail("audit finished with {} failure(s)", swept.failures);
    co_return fail(
        std::move(*all.first_failure).contextf("audit finished with {} failure(s); the first", swept.failures));
  }

  const std::set<std::string> quarantined(all.quarantined_names.begin(), all.quarantined_names.end());
  co_await repair_quarantine(*services, *selection, base, quarantined);
  if (advisory->snapshot) {
    ReportInput report{.listing = std::move(all.report_listing),
                       .storage = storage,
                       .snapshot = advisory->snapshot,
                       .quarantined = quarantined,
                       .feed_sha256 = advisory->feed_sha256.value_or(""),
                       .clock = options.clock};
    ReportServices report_services{.download_counters = services->download_counters,
                                   .malware_gate = services->malware_gate};
    auto built = co_await build_advisory_report(std::move(report_services), std::move(report));
    if (!built)
      log::warn(kTarget, "audit: building advisory report failed; keeping last report", {{"error", built.error()}});
  }
  if (auto refreshed = co_await refresh_inventory(*services, *storage, all, options.gauges.get()); !refreshed)
    co_return fail(std::move(refreshed.error()));

  record_sweep(*services, all, started);
  co_return Result<void>{};
}

awaitable<void> audit_task(worker::JobRun run, std::shared_ptr<const AuditServices> audit, SweepServices services) {
  const auto started = std::chrono::steady_clock::now();
  auto selection = run.selection;
  const auto generation = selection->generation;
  // Mutations stop once the lease lapses by this node's clock, even before the worker
  // notices and drops this task.
  auto sweep =
      audit_sweep(audit, selection,
                  SweepOptions{.gauges = run.gauges, .lease = run.lease_held_until, .services = std::move(services)});
  auto moved = worker::wait_selection_change(*audit->worker.replication.buckets, generation);
  auto outcome = co_await (std::move(sweep) || std::move(moved));
  if (outcome.index() == 1) {
    log::warn(kTarget, "audit cancelled after bucket selection changed", {{"generation", generation}});
  } else if (auto& r = std::get<0>(outcome); !r) {
    const auto& list = audit->worker.replication.buckets->buckets();
    const std::string bucket = selection->index < list.size() ? list[selection->index].identity : std::string();
    log::event(storage::failure_level(r.error(), log::Level::Error), kTarget, "audit failed",
               {{"bucket", bucket}, {"error", r.error()}});
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  if (run.audit_duration)
    run.audit_duration->store(static_cast<std::uint64_t>(std::max<std::int64_t>(0, secs.count())));
  run.in_flight.clear();
}

}  // namespace marlith::audit
