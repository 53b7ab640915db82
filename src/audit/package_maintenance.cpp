// package_maintenance.cpp: the audit's per-project job.
#include "audit/package_maintenance.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "worker/view_state.hpp"
#include "model/layout.hpp"
#include "model/origin.hpp"
#include "platform/log.hpp"
#include "platform/log_counts.hpp"
#include "records/change_markers.hpp"
#include "records/origin_store.hpp"
#include "replicate/project.hpp"
#include "worker/file_listing.hpp"
#include "worker/global_index.hpp"
#include "worker/marker_groups.hpp"
#include "worker/rebuild.hpp"
#include "storage/fenced_storage.hpp"

namespace marlith::audit {

namespace log = platform::log;
using boost::asio::awaitable;

namespace {

// Audits and repairs one project on one bucket. After a check that work may start, the job
// finishes interrupted deletes, drops orphaned companions and settles the origin claim. StepsDone
// carries the first failure and any change to storage through these steps: a job that came in
// unchanged and stayed so keeps its fingerprint, any other is rebuilt. settled_outcome is the
// short way for a project with nothing to do. An empty mirror claim is released only once
// EmptyClaimSightings, which remembers claims across jobs, has seen the same one for a whole grace
// window.
constexpr std::string_view kTarget = "marlith::worker";
constexpr std::string_view kTombstoneTarget = "marlith::tombstone";
using KeyMaker = std::string (*)(std::string_view);
// complete_interrupted_deletes names the same three keys by hand, so a new companion kind has to
// be added in both places.
constexpr std::array<KeyMaker, 3> kCompanions = {meta_json_key, metadata_key, provenance_key};

// ---- Steps ----

awaitable<Result<std::uint64_t>> complete_interrupted_deletes(storage::Storage& storage,
                                                              const ValidatedProjectName& package,
                                                              const std::vector<std::string>& names) {
  std::uint64_t count = 0;
  for (const auto& name : names) {
    const std::string key = artifact_key(package, name);
    // The job's list is checked again against storage. Without a tombstone there is no delete to
    // finish, and a frozen key keeps the file as it is.
    auto tomb = co_await storage.exists(tombstone_key(key));
    if (!tomb) co_return fail(std::move(tomb.error()));
    if (!*tomb) continue;
    auto frozen = co_await storage.exists(frozen_key(key));
    if (!frozen) co_return fail(std::move(frozen.error()));
    if (*frozen) continue;
    // The tombstone is not in this list, so it stays behind as the record of the delete, and a run
    // cut short can be finished by a later one.
    std::vector<std::string> keys = {key, meta_json_key(key), metadata_key(key), provenance_key(key)};
    auto deleted = co_await storage.delete_keys(keys);
    if (!deleted) co_return fail(std::move(deleted.error()));
    // Counts files, not keys: one file with its three companions adds 1.
    ++count;
  }
  co_return count;
}

// None both for an entry without a time and for one whose time does not parse; the caller holds
// back either as too young.
std::optional<platform::UtcTime> listed_time(const storage::ListEntry& e) {
  if (!e.last_modified) return std::nullopt;
  auto parsed = platform::parse_rfc3339(*e.last_modified);
  if (!parsed) return std::nullopt;
  return parsed->instant;
}

// Works in two phases: every orphan is judged against one listing, then the queued ones are
// deleted after a single intent check for the project. The result counts artifact names, not
// deleted keys.
awaitable<Result<std::uint64_t>> drop_orphan_companions(const MaintenanceJob& job) {
  const auto gate = orphan_age_gate(*job.services);
  const auto now = job.clock->now_utc();
  auto listing = co_await job.storage->list(project_dir(job.package));
  if (!listing) co_return fail(std::move(listing.error()));
  // The values point into `listing`, which must stay alive and unchanged for as long as by_key is
  // used.
  std::unordered_map<std::string, const storage::ListEntry*> by_key;
  for (const auto& e : *listing) by_key.emplace(e.key, &e);

  std::vector<std::pair<std::string, std::vector<std::string>>> queue;
  std::uint64_t kept_young = 0;
  bool untimed = false;
  for (const auto& name : job.orphans) {
    const std::string key = artifact_key(job.package, name);
    // If the artifact itself is listed, its companions are no orphans. Any of the other four keys
    // is a record tied to the same artifact, and the companions are then left alone as well.
    if (by_key.contains(key) || by_key.contains(tombstone_key(key)) || by_key.contains(frozen_key(key)) ||
        by_key.contains(mirror_quarantined_key(key)) || by_key.contains(superseding_key(key)))
      continue;
    std::vector<std::string> candidates;
    for (auto companion : kCompanions) {
      std::string c = companion(key);
      if (by_key.contains(c)) candidates.push_back(std::move(c));
    }
    if (candidates.empty()) continue;
    bool young = false;
    // All or nothing: one young or undated companion holds back the whole set. An upload that has
    // stored a companion but not yet its artifact looks just like an orphan, and only age tells
    // them apart.
    for (const auto& c : candidates) {
      auto t = listed_time(*by_key.at(c));
      if (!t) {
        untimed = true;
        young = true;
        break;
      }
      // With a gate of 300 seconds, an age of 299 is still young and 300 is old enough.
      if (now.seconds - t->seconds < gate.count()) {
        young = true;
        break;
      }
    }
    if (young) {
      ++kept_young;
      continue;
    }
    queue.emplace_back(key, std::move(candidates));
  }
  if (kept_young > 0)
    log::debug(kTarget, "audit: orphan companions held back by the age gate",
               {{"package", job.package.str()}, {"kept_young", kept_young}, {"untimed", untimed}});
  if (queue.empty()) co_return std::uint64_t{0};

  const worker::WorkerServices& wired = job.services->worker;
  // Asked after the listing and only when something is queued. A live intent means a writer may be
  // at work on the project, so this pass deletes nothing, and the count of 0 causes no rebuild.
  auto in_flight = co_await worker::has_live_intent(wired, *job.storage, job.package.view());
  if (!in_flight) co_return fail(std::move(in_flight.error()));
  if (*in_flight) co_return std::uint64_t{0};

  std::uint64_t count = 0;
  for (const auto& [key, candidates] : queue) {
    auto deleted = co_await job.storage->delete_keys(candidates);
    if (!deleted) co_return fail(std::move(deleted.error()));
    ++count;
    // The checks and the delete are not one atomic step, so the artifact is looked up once more
    // afterwards. If it is there now, the companions just deleted may have belonged to it, and the
    // marker makes sure the project is rebuilt.
    auto back = co_await job.storage->exists(key);
    if (!back) co_return fail(std::move(back.error()));
    if (*back) {
      log::error(kTarget,
                 "audit: artifact appeared while dropping its orphaned companions — a live writer may have been "
                 "clobbered; scheduling a rebuild",
                 {{"package", job.package.str()}, {"key", key}});
      auto marked = co_await mark_dirty(job.storage, job.package);
      if (!marked) co_return fail(std::move(marked.error()));
    }
  }
  co_return count;
}

// A released claim that a writer raced is claimed for the mirror again.
awaitable<Result<void>> revert_release(storage::Storage& storage, const ValidatedProjectName& package,
                                       const OriginClaim& released) {
  auto settled = co_await claim_origin(storage, package, "mirror", &released);
  if (!settled) co_return fail(std::move(settled.error()));
  // An owner other than the mirror is accepted: the claim stays with it, and the event is only
  // logged.
  if (settled->state != "mirror")
    log::warn(kTarget, "empty mirror claim changed while audit reverted a raced release",
              {{"package", package.str()}, {"owner", settled->state}});
  co_return Result<void>{};
}

// Empty takes both: no truth in the bucket and no live intent. The intent matters because an
// upload that has only announced itself has no files to find yet.
awaitable<Result<bool>> still_empty(const AuditServices& services, storage::Storage& storage,
                                    const ValidatedProjectName& package) {
  auto truth = co_await package_has_truth(storage, package);
  if (!truth) co_return fail(std::move(truth.error()));
  if (*truth) co_return false;
  const worker::WorkerServices& wired = services.worker;
  auto in_flight = co_await worker::has_live_intent(wired, storage, package.view());
  if (!in_flight) co_return fail(std::move(in_flight.error()));
  co_return !*in_flight;
}

// Releases the claim on the audited bucket and, with several buckets, on every healthy
// peer that holds the same empty mirror claim: a release on one bucket alone would be
// carried back by the claim settlement between buckets. Any loss reverts what was
// released.
awaitable<Result<void>> release_empty_mirror_claim(const MaintenanceJob& job, const OriginClaim& claim) {
  struct Target {
    storage::StorageHandle storage;
    OriginClaim claim;
  };
  // The audited bucket comes first. Each target keeps the claim as it was read, since its etag is
  // what the conditional put below compares.
  std::vector<Target> targets = {{job.storage, claim}};
  if (job.services->worker.replication.buckets->buckets().size() >= 2) {
    // Every peer is examined before anything is released. A single peer whose claim is not a
    // mirror claim, or which is not empty, ends the call here with no bucket altered.
    for (const auto& peer :
         peer_buckets(*job.services->worker.replication.buckets, *job.services->worker.replication.write_fence,
                      job.services->worker.replication.buckets->write_selection()->index,
                      job.services->worker.replication.bucket_health.get())) {
      if (peer.storage == job.storage) continue;
      auto theirs = co_await read_origin_claim(*peer.storage, job.package);
      if (!theirs) co_return fail(std::move(theirs.error()));
      if (!*theirs) continue;  // nothing there to carry a mirror claim back
      if ((*theirs)->state != OriginState::Mirror) co_return Result<void>{};
      auto empty = co_await still_empty(*job.services, *peer.storage, job.package);
      if (!empty) co_return fail(std::move(empty.error()));
      if (!*empty) co_return Result<void>{};
      targets.push_back({peer.storage, **theirs});
    }
  }
  std::vector<std::pair<storage::StorageHandle, OriginClaim>> released;
  bool lost = false;
  for (const auto& t : targets) {
    // Looked up again right before the put, to shorten the time in which a file could arrive
    // unnoticed after the first check.
    auto truth = co_await package_has_truth(*t.storage, job.package);
    if (!truth) co_return fail(std::move(truth.error()));
    if (*truth) {
      lost = true;
      break;
    }
    // The put goes through only if the claim still has the etag read earlier, so a claim that
    // someone else changed since is not overwritten.
    auto tag = co_await t.storage->put_if_match(origin_key(job.package), t.claim.etag,
                                                encode_origin_claim(OriginState::Unclaimed));
    if (!tag) co_return fail(std::move(tag.error()));
    // With targets A, B and C and a failed match on B, A is already in `released` and gets
    // reverted below, B keeps its newer claim and C is never touched.
    if (!*tag) {
      lost = true;
      break;
    }
    // The new etag is kept because a revert has to refer to the claim as this release left it.
    released.emplace_back(t.storage, OriginClaim{.etag = **tag, .state = OriginState::Unclaimed});
  }
  // Dropped whether the release held or not: a claim that is put back has to be sighted for a full
  // window again.
  job.sightings->drop(job.generation, job.package.str());
  for (const auto& [storage, unclaimed] : released) {
    // A loss on one target reverts every release. Without a loss each bucket is judged by itself,
    // with a second look for files or intents that came in between the check and the put.
    bool revert = lost;
    if (!revert) {
      auto empty = co_await still_empty(*job.services, *storage, job.package);
      if (!empty) co_return fail(std::move(empty.error()));
      revert = !*empty;
    }
    if (!revert) continue;
    auto reverted = co_await revert_release(*storage, job.package, unclaimed);
    if (!reverted) co_return fail(std::move(reverted.error()));
  }
  co_return Result<void>{};
}

// Proof takes at least two passes. The first sight of a claim only records it, and a later pass
// may release it if the etag is the same and the grace time has gone by. A finding that speaks
// against an empty mirror claim drops the sighting, so the wait starts over.
awaitable<Result<void>> prove_empty_mirror_claim(const MaintenanceJob& job) {
  auto claim = co_await read_origin_claim(*job.storage, job.package);
  if (!claim) co_return fail(std::move(claim.error()));
  if (!*claim || (*claim)->state != OriginState::Mirror) {
    job.sightings->drop(job.generation, job.package.str());
    co_return Result<void>{};
  }
  auto empty = co_await still_empty(*job.services, *job.storage, job.package);
  if (!empty) co_return fail(std::move(empty.error()));
  if (!*empty) {
    job.sightings->drop(job.generation, job.package.str());
    co_return Result<void>{};
  }
  // The etag is part of the proof, so a claim rewritten in the meantime starts a new window even
  // if its state is the same. Not yet proven is no failure; the sighting stays for the next pass.
  const bool proven = job.sightings->sight(job.generation, job.package.str(), (*claim)->etag, job.clock->now_steady(),
                                           job.services->worker.intent_grace);
  if (!proven) co_return Result<void>{};
  const worker::WorkerServices& wired = job.services->worker;
  // still_empty has already asked this, but an intent may have appeared since, and the release
  // comes next.
  auto in_flight = co_await worker::has_live_intent(wired, *job.storage, job.package.view());
  if (!in_flight) co_return fail(std::move(in_flight.error()));
  if (*in_flight) {
    job.sightings->drop(job.generation, job.package.str());
    co_return Result<void>{};
  }
  co_return co_await release_empty_mirror_claim(job, **claim);
}

// A failed step, kept for the pass's one line: a bucket that is down fails every project
// alike, so each is only a DEBUG line here.
Error project_failure(const MaintenanceJob& job, std::string_view step, Error e) {
  log::debug(kTarget, step, {{"package", job.package.str()}, {"error", e}});
  return std::move(e).contextf("project '{}': {}", job.package.str(), step);
}

// Leaves the remaining fields at their defaults, so no fingerprint is passed on for a project
// whose work was cut short.
MaintenanceOutcome early_stop(const MaintenanceJob& job, Error e) {
  MaintenanceOutcome out;
  out.package = job.package.str();
  out.failed = true;
  out.error = std::move(e);
  return out;
}

}  // namespace

Result<void> check_audit_fence(const AuditServices& services, std::uint64_t generation, const LeaseDeadline& lease) {
  if (services.worker.replication.write_fence->load(std::memory_order_acquire))
    return fail(storage::fenced_writes_error("bucket topology mismatch; audit mutations are fenced"));
  const auto current = services.worker.replication.buckets->write_selection()->generation;
  if (current != generation) return fail("bucket selection generation changed from {} to {}", generation, current);
  if (lease) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (now >= lease->load(std::memory_order_acquire)) return fail("audit lease lapsed; audit mutations are fenced");
  }
  return {};
}

// Erasing an absent entry does nothing, so callers drop without asking whether there was a
// sighting.
void EmptyClaimSightings::drop(std::uint64_t generation, const std::string& package) {
  std::lock_guard lock(mutex_);
  table_.erase({generation, package});
}

// True only once the same etag has been seen for at least `window`. With a window of 300 seconds
// and a first sight at 0, a call at 200 gives false and one at 300 gives true. If the etag is new
// at 200, the count restarts there, so 300 gives false and 500 gives true.
bool EmptyClaimSightings::sight(std::uint64_t generation, const std::string& package, const storage::ETag& tag,
                                std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration window) {
  std::lock_guard lock(mutex_);
  // Sightings made under another generation prove nothing about the present selection; clearing
  // them here also keeps the table from growing with each change.
  std::erase_if(table_, [&](const auto& e) { return e.first.first != generation; });
  // try_emplace leaves an existing entry as it is, which preserves the time of the first sight.
  auto [it, inserted] = table_.try_emplace({generation, package}, Sighting{tag, now});
  if (inserted) return false;
  if (it->second.tag != tag) {
    it->second = Sighting{tag, now};
    return false;
  }
  // The caller takes `now` before the lock is held, so another thread may have stored a later
  // time. Such a span counts as zero.
  auto elapsed = now > it->second.first ? now - it->second.first : std::chrono::steady_clock::duration::zero();
  return elapsed >= window;
}

void EmptyClaimSightings::forget() {
  std::lock_guard lock(mutex_);
  table_.clear();
}

// A grace of 60 seconds gives a gate of 300, a grace of 900 gives 900.
std::chrono::seconds orphan_age_gate(const AuditServices& services) {
  return std::max(services.worker.intent_grace, std::chrono::seconds(300));
}

awaitable<Result<std::uint64_t>> quarantine_mirror_records(const AuditServices& services,
                                                           storage::StorageHandle storage,
                                                           const ValidatedProjectName& package) {
  auto n = co_await replicate::quarantine_mirror_records(std::move(storage), package,
                                                         services.worker.replication.spool_dir.string());
  if (!n) co_return fail(std::move(n.error()));
  co_return static_cast<std::uint64_t>(*n);
}

// Decides from the job's own fields, without awaiting storage; none means that the full job has to
// run. With several buckets it declines, because the origin claim must then be read and mirror
// copies looked at.
std::optional<MaintenanceOutcome> settled_outcome(const MaintenanceJob& job) {
  if (!job.unchanged || !job.has_artifacts || !job.interrupted.empty() || !job.orphans.empty()) return std::nullopt;
  if (job.transparency && job.chain_empty) return std::nullopt;
  if (job.services->worker.replication.buckets->buckets().size() >= 2) return std::nullopt;
  const std::string& name = job.package.str();
  // A refused fence gives a failed outcome and not none, since the full job would stop at the same
  // check.
  if (auto fenced = check_audit_fence(*job.services, job.generation, job.lease); !fenced)
    return early_stop(job, project_failure(job, "selection changed before package batch", std::move(fenced.error())));
  job.sightings->drop(job.generation, name);
  MaintenanceOutcome out;
  out.package = name;
  out.fingerprint = job.fingerprint;
  out.listed = job.has_view;
  return out;
}

namespace {

// What the repair steps did: one failed, or one changed the stored project.
struct StepsDone {
  std::optional<Error> failed;  // the first failure
  // Forces a rebuild even for a job that came in as unchanged.
  bool mutated = false;

  // Each failure is logged, but only the first is kept. Later steps still run, and the outcome
  // names the earliest cause.
  void failure(const MaintenanceJob& job, std::string_view step, Error e) {
    Error kept = project_failure(job, step, std::move(e));
    if (!failed) failed = std::move(kept);
  }
};

// The fence holds and, with several buckets, the origin claim reads; else why not.
awaitable<std::optional<Error>> maintenance_may_start(const MaintenanceJob& job) {
  if (auto fenced = check_audit_fence(*job.services, job.generation, job.lease); !fenced)
    co_return project_failure(job, "selection changed before package batch", std::move(fenced.error()));
  if (job.services->worker.replication.buckets->buckets().size() >= 2) {
    // Only whether the claim can be read counts here; its value is not used. While it is
    // unreadable, no repair step starts.
    auto probe = co_await read_origin_claim(*job.storage, job.package);
    if (!probe) co_return project_failure(job, "origin unreadable; maintenance deferred", std::move(probe.error()));
  }
  co_return std::nullopt;
}

awaitable<void> finish_interrupted_deletes(const MaintenanceJob& job, StepsDone& steps) {
  if (job.interrupted.empty()) co_return;
  const std::string& name = job.package.str();
  auto done = co_await complete_interrupted_deletes(*job.storage, job.package, job.interrupted);
  if (!done) {
    steps.failure(job, "completing interrupted delete failed", std::move(done.error()));
  } else if (*done > 0) {
    steps.mutated = true;
    log::repaired(kTombstoneTarget, "audit: completed interrupted delete(s) — orphaned body dropped",
                  {{"package", name}, {"count", *done}});
  }
}

awaitable<void> drop_orphans(const MaintenanceJob& job, StepsDone& steps) {
  if (job.orphans.empty()) co_return;
  const std::string& name = job.package.str();
  auto dropped = co_await drop_orphan_companions(job);
  if (!dropped) {
    steps.failure(job, "dropping orphaned companion failed", std::move(dropped.error()));
  } else if (*dropped > 0) {
    steps.mutated = true;
    log::repaired(kTarget, "audit: dropped orphaned sidecar/companion(s) with no artifact",
                  {{"package", name}, {"count", *dropped}});
  }
}

// A project with files: its mirror copies under a private claim are quarantined (several
// buckets). One without: its empty mirror claim is proven and released.
awaitable<void> settle_claim(const MaintenanceJob& job, StepsDone& steps) {
  const std::string& name = job.package.str();
  if (!job.has_artifacts) {
    auto proof = co_await prove_empty_mirror_claim(job);
    if (!proof) {
      steps.failure(job, "empty mirror claim proof failed", std::move(proof.error()));
    }
    co_return;
  }
  job.sightings->drop(job.generation, name);
  if (job.services->worker.replication.buckets->buckets().size() < 2) co_return;
  auto quarantined = co_await quarantine_mirror_records(*job.services, job.storage, job.package);
  if (!quarantined) {
    steps.failure(job, "private-claim quarantine failed", std::move(quarantined.error()));
  } else if (*quarantined > 0) {
    steps.mutated = true;
    log::repaired(kTarget, "audit: quarantined mirror artifacts under private claim",
                  {{"package", name}, {"count", *quarantined}});
  }
}

// Nothing changed: the stored fingerprint stands; a chain without links still gets the
// project's files.
awaitable<MaintenanceOutcome> unchanged_outcome(const MaintenanceJob& job, std::optional<Error> step_failed) {
  MaintenanceOutcome out;
  out.package = job.package.str();
  out.fingerprint = job.fingerprint;
  out.listed = job.has_view;
  // The fingerprint is filled in even when a step failed, so a reader has to look at `failed`
  // before relying on it.
  out.failed = step_failed.has_value();
  out.error = std::move(step_failed);
  // Files are gathered only if no step failed. A listing that fails here leaves chain_files unset
  // and does not turn the outcome into a failure.
  if (job.transparency && job.chain_empty && !out.failed) {
    auto files = co_await worker::list_package_files(*job.services->worker.views, *job.storage, job.package, false);
    if (files) {
      std::map<std::string, std::string> digests;
      // A file name that is listed twice keeps the digest of its last row.
      for (const auto& row : files->rows) digests.insert_or_assign(row.filename, row.sha256);
      out.chain_files = std::move(digests);
    }
  }
  co_return out;
}

awaitable<MaintenanceOutcome> rebuilt_outcome(const MaintenanceJob& job, std::optional<Error> step_failed) {
  const std::string& name = job.package.str();
  // An upload between its bytes and its sidecar keeps its file out of the views.
  const worker::WorkerServices& wired = job.services->worker;
  auto uploading = co_await worker::has_upload_in_flight(wired, *job.storage, job.package.view());
  if (!uploading)
    co_return early_stop(job, project_failure(job, "package rebuild failed", std::move(uploading.error())));
  auto rebuilt = co_await worker::rebuild_package_now(wired, job.storage, job.package, std::nullopt, *uploading);
  if (!rebuilt) co_return early_stop(job, project_failure(job, "package rebuild failed", std::move(rebuilt.error())));
  MaintenanceOutcome out;
  out.package = name;
  // Taken after the rebuild, because the job's own fingerprint predates the repairs. If it cannot
  // be computed, the outcome goes out without one and the rebuild still counts.
  auto fp = co_await worker::package_fingerprint(*job.storage, name);
  if (fp) out.fingerprint = std::move(*fp);
  out.listed = rebuilt->has_files;
  out.rebuilt = true;
  // `failed` and `rebuilt` can both be true: an earlier repair step failed, yet the rebuild went
  // through.
  out.failed = step_failed.has_value();
  out.error = std::move(step_failed);
  if (job.transparency) out.chain_files = std::move(rebuilt->digests);
  co_return out;
}

}  // namespace

// Repairs come before the rebuild so that the views are made from the repaired state. A failed
// step does not stop those after it; only a refused start or a failed rebuild ends the job early.
// The job is taken by value, so it lives in this coroutine while the steps hold references to it.
awaitable<MaintenanceOutcome> audit_package_maintenance(MaintenanceJob job) {
  if (auto refused = co_await maintenance_may_start(job)) co_return early_stop(job, std::move(*refused));
  StepsDone steps;
  co_await finish_interrupted_deletes(job, steps);
  co_await drop_orphans(job, steps);
  co_await settle_claim(job, steps);
  // If one orphan was dropped, `mutated` is true and the project is rebuilt. A step that only
  // failed leaves it false, and an unchanged job then ends here with the error attached.
  if (job.unchanged && !steps.mutated) co_return co_await unchanged_outcome(job, std::move(steps.failed));
  co_return co_await rebuilt_outcome(job, std::move(steps.failed));
}

}  // namespace marlith::audit
