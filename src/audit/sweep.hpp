// sweep.hpp: the audit sweep over one bucket, its 36 shards, and the leader's audit task.
//
// audit_sweep:
//   chain head (transparency on and a chain installed) -> present / empty / unknown
//   shards "012345", "6789ab", ... six at a time; a failed shard is counted and logged
//   clean pass only: global-index names no shard saw are fingerprinted, empty ones removed
//   dead observations: proven empty -> removal; else re-armed with a change marker
//   fence -> global index update (adds, proven removals)
//   checkpoint step on the gathered entries (also after failures)
//   failures -> "audit finished with {} failure(s)"; else quarantined-set repair,
//   advisory report, totals, inventory, metrics, "reconcile: sweep complete"
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "advisories/advisory_state.hpp"
#include "worker/view_state.hpp"
#include "audit/carried.hpp"
#include "audit/checkpoint_step.hpp"
#include "audit/package_maintenance.hpp"
#include "audit/services.hpp"
#include "model/inventory.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "storage/buckets.hpp"
#include "storage/storage.hpp"
#include "worker/jobs.hpp"

namespace marlith {
struct RegistryGauges;
}  // namespace marlith

namespace marlith::audit {

struct DeadObservation {
  std::string name;
  std::optional<std::string> fingerprint;  // present when its listing proved it empty
};

struct ShardOutcome {
  std::vector<std::string> live_names;
  std::vector<DeadObservation> dead;
  std::vector<std::string> quarantined_names;
  std::vector<std::pair<std::string, worker::ProjectStats>> totals;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> checkpoint_entries;
  std::vector<std::pair<std::string, std::vector<std::string>>> report_listing;
  std::uint64_t rebuilt = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failures = 0;
  // The first project failure, naming the project: the pass's one ERROR line keeps it.
  std::optional<Error> first_failure;

  void failure(Error e) {
    ++failures;
    if (!first_failure) first_failure = std::move(e);
  }
};

struct ShardInput {
  storage::StorageHandle storage;
  std::shared_ptr<const AuditServices> services;
  std::uint64_t generation = 0;
  char shard = '0';
  bool forced = false;
  bool transparency = false;
  bool chain_empty = false;
  const platform::Clock* clock = &platform::real_clock();
  // The installed advisories; projects they name go into the report listing.
  std::shared_ptr<const advisories::AdvisorySnapshot> snapshot;
  // The lease the sweep runs under; none: no lease involved.
  LeaseDeadline lease;
  // The node's sightings; never null.
  std::shared_ptr<EmptyClaimSightings> sightings;
};

[[nodiscard]] boost::asio::awaitable<Result<ShardOutcome>> audit_shard(ShardInput input);

// What the commands that audit (serve, rebuild-index) hand each sweep they start.
struct SweepServices {
  // The transparency chain the sweep checkpoints to; none: no checkpoint.
  std::shared_ptr<CheckpointChain> chain;
  // The local directory the bucket lives in, when it is one: the sweep also removes the
  // temporary files of writes that crashed there, once older than the orphan gate (the
  // lock file is never one of them).
  std::optional<std::string> local_temp_root;
  // The node's empty-claim sightings, which must outlive one sweep for an empty mirror
  // claim to be proven: every sweep of one node is handed the same table.
  std::shared_ptr<EmptyClaimSightings> sightings = std::make_shared<EmptyClaimSightings>();
};

struct SweepOptions {
  bool forced = false;
  const platform::Clock* clock = &platform::real_clock();
  // Set first by the inventory write; none: no gauges on this node.
  std::shared_ptr<RegistryGauges> gauges;
  // The lease the sweep runs under: its mutations stop once it lapses; none: no lease
  // involved.
  LeaseDeadline lease;
  SweepServices services;
};

[[nodiscard]] boost::asio::awaitable<Result<void>> audit_sweep(
    std::shared_ptr<const AuditServices> services, std::shared_ptr<const storage::BucketSelection> selection,
    SweepOptions options);

// The worker's audit job: one sweep raced against a change of the write selection.
[[nodiscard]] boost::asio::awaitable<void> audit_task(worker::JobRun run, std::shared_ptr<const AuditServices> audit,
                                                      SweepServices services);

}  // namespace marlith::audit
