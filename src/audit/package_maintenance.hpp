// package_maintenance.hpp: the audit's per-project job, and the fence every audit mutation
// passes.
//
// audit_package_maintenance, in order (a failed step is logged and marks the outcome
// failed; the later steps still run):
//   fence --refused--> early stop (no fingerprint, failed)
//   [2+ buckets] origin claim readable? --no--> early stop
//   interrupted deletes: re-check tombstone and frozen, drop the file and companions
//   orphan companions: age gate, in-flight intent holds all back, re-check the file
//   files: forget the empty-claim sighting; [2+ buckets] private-claim quarantine
//   no files: prove an empty mirror claim over two sightings, then release it
//   unchanged and nothing mutated: keep the fingerprint (digests only for an empty
//   chain); otherwise rebuild and fingerprint afresh
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audit/services.hpp"
#include "model/names.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "storage/storage.hpp"

namespace marlith::audit {

// The steady-clock instant (nanoseconds since the clock's epoch) until which this node
// holds the lease an audit runs under; 0 when it holds none. None: no lease involved.
using LeaseDeadline = std::shared_ptr<const std::atomic<std::int64_t>>;

// Refuses with "bucket topology mismatch; audit mutations are fenced" while writes are
// fenced, "bucket selection generation changed from {} to {}" when the write selection
// moved, and "audit lease lapsed; audit mutations are fenced" once `lease` (the leader
// lease the audit runs under, when it runs under one) has lapsed by this node's clock.
Result<void> check_audit_fence(const AuditServices& services, std::uint64_t generation,
                               const LeaseDeadline& lease = nullptr);

// One node's sightings of empty mirror claims, kept from one audit to the next, keyed by
// write-selection generation and project. The lock is held for one lookup or update,
// never across a storage call.
class EmptyClaimSightings {
 public:
  // Forgets the sighting of `package` under `generation`.
  void drop(std::uint64_t generation, const std::string& package);
  // Records the claim's tag as seen at `now`, dropping every sighting of another
  // generation; true when the same tag was first seen at least `window` before (a clock
  // that went back counts as no time), and then the sighting stays as it was.
  bool sight(std::uint64_t generation, const std::string& package, const storage::ETag& tag,
             std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration window);
  // Forgets every sighting; for when the write selection moves.
  void forget();

 private:
  struct Sighting {
    storage::ETag tag;
    std::chrono::steady_clock::time_point first;
  };
  std::mutex mutex_;
  std::map<std::pair<std::uint64_t, std::string>, Sighting> table_;
};

struct MaintenanceJob {
  ValidatedProjectName package;
  std::vector<std::string> interrupted;  // sorted
  std::vector<std::string> orphans;      // sorted, unique
  std::string fingerprint;
  std::shared_ptr<const AuditServices> services;
  storage::StorageHandle storage;
  std::uint64_t generation = 0;
  bool has_artifacts = false;
  bool unchanged = false;
  bool transparency = false;
  bool chain_empty = false;
  bool has_view = false;
  const platform::Clock* clock = &platform::real_clock();
  // The lease the audit runs under; none: no lease involved.
  LeaseDeadline lease;
  // The node's sightings; never null.
  std::shared_ptr<EmptyClaimSightings> sightings;
};

struct MaintenanceOutcome {
  std::string package;
  std::optional<std::string> fingerprint;
  bool listed = false;
  bool rebuilt = false;
  bool failed = false;
  // The first step that failed, naming the project; the pass logs it once, with the count.
  std::optional<Error> error;
  std::optional<std::map<std::string, std::string>> chain_files;
};

// Never fails: failures are folded into the outcome.
[[nodiscard]] boost::asio::awaitable<MaintenanceOutcome> audit_package_maintenance(MaintenanceJob job);

// The outcome of a job that has nothing to repair, nothing to collect and nothing that
// could change its verdict (unchanged, files present, one bucket), decided without a
// storage call; none for every other job.
std::optional<MaintenanceOutcome> settled_outcome(const MaintenanceJob& job);

// Minimum age of every companion before an orphan's companions are dropped.
std::chrono::seconds orphan_age_gate(const AuditServices& services);

// Mirror records under a private claim set aside (replication's quarantine, run by the
// audit only with two or more buckets); how many.
[[nodiscard]] boost::asio::awaitable<Result<std::uint64_t>> quarantine_mirror_records(
    const AuditServices& services, storage::StorageHandle storage, const ValidatedProjectName& package);

}  // namespace marlith::audit
