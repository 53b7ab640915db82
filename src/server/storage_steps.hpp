// storage_steps.hpp: the storage half of `serve` start-up over the bucket set:
// opening the buckets behind their counting and health layers, the format and
// topology checks, priming the health table, the server-side copy matrix and
// the read-affinity decision. Each step is a function of its inputs, so it runs
// without a socket. Every storage call is bounded by the per-bucket limit, so a
// hung bucket delays start-up by that limit, never for ever.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/options.hpp"
#include "platform/error.hpp"
#include "storage/bucket_health.hpp"
#include "storage/buckets.hpp"
#include "storage/counted_storage.hpp"
#include "storage/fenced_storage.hpp"
#include "storage/node_region.hpp"
#include "storage/object_storage.hpp"
#include "storage/open_storage.hpp"
#include "storage/topology_cas.hpp"

namespace marlith::startup {

namespace asio = boost::asio;

// What the storage phase hands on.
struct OpenedBuckets {
  std::shared_ptr<storage::BucketSet> buckets = {};
  // Only with two or more buckets.
  std::shared_ptr<storage::BucketHealth> health = {};
  // Only with exactly one object-store bucket: its own table, which only its
  // observing wrapper and the health probe use (see AppState::lone_bucket_health).
  std::shared_ptr<storage::BucketHealth> lone_health = {};
  // The object-store backend of each bucket, in bucket order; null for others.
  std::vector<std::shared_ptr<storage::ObjectStorage>> object_backends = {};
  // Raised once the topology no longer matches; every handle above refuses writes then.
  storage::WriteFence write_fence = std::make_shared<std::atomic<bool>>(false);
};

// Opens every configured bucket (the local directory when none is), counts
// each handle's calls into `counters`, and with two or more buckets builds the
// health table and wraps each handle to report to it. A single object-store
// bucket is wrapped too, reporting to a table of its own. Outside those, each handle
// refuses writes while the write fence is raised. Fails on the first
// bucket that does not open and on a leave threshold of 0.
[[nodiscard]] asio::awaitable<Result<OpenedBuckets>> open_startup_buckets(
    const StorageArgs& storage_args, std::uint32_t leave_failures, std::chrono::seconds return_healthy,
    const storage::StorageOpeners& openers, std::shared_ptr<storage::StorageOpCounters> counters);

struct TopologyVerification {
  std::optional<std::uint64_t> generation;  // none with fewer than two buckets
  std::vector<std::size_t> verified;        // read and found to match
  std::vector<std::size_t> stamped;         // written by this node
  std::vector<std::size_t> deferred;        // ascending, distinct

  // verified and stamped, ascending, distinct.
  std::vector<std::size_t> reachable() const;
};

// Reads, compares and where needed writes "_topology/stamp.json" on every
// bucket under the set's topology lock, then records the target generation in
// the set. With fewer than two buckets it does nothing.
[[nodiscard]] asio::awaitable<Result<TopologyVerification>> verify_topology_at_startup(
    storage::BucketSet& buckets, std::chrono::steady_clock::duration limit = storage::bucket_op_limit);

// Tells the health table what the checks learnt: verified and stamped buckets
// are caught up, deferred and skipped ones start unhealthy; then moves writes
// off an unreachable preferred bucket.
void prime_bucket_health(storage::BucketSet& buckets, storage::BucketHealth& health,
                         const TopologyVerification& verification, const std::vector<std::size_t>& skipped,
                         std::uint32_t leave_failures);

// "{kind}|{name}|{endpoint}|{account}", absent parts empty.
std::string copy_target_key(const storage::CopyTarget& target);

// True when the matrix proves that `destination` can copy from `source`.
bool copy_matrix_allows(const storage::CopyMatrix& matrix, const storage::CopyTarget& destination,
                        const storage::CopyTarget& source);

// Measures, for every ordered pair of reachable buckets, whether the
// destination can copy from the source server-side (rules, then a probe copy of
// the topology stamp), and stores the matrix in the set. Never fails: a pair
// that cannot be proven streams.
[[nodiscard]] asio::awaitable<void> compute_copy_matrix(
    storage::BucketSet& buckets, const std::vector<std::size_t>& reachable,
    std::chrono::steady_clock::duration limit = storage::bucket_op_limit);

struct ReadAffinityInputs {
  std::optional<storage::NodeRegion> region = {};
  std::vector<std::string> bucket_entries = {};  // as configured, same order as the buckets
  std::vector<std::size_t> deferred = {};        // from the topology verification
  std::uint64_t return_healthy_secs = 300;
};

// True when the entry carries a region label equal (trimmed, ASCII lower case)
// to the node's region and, for a detected region, the entry's scheme is its
// provider's.
bool bucket_matches_region(const storage::NodeRegion& region, const storage::BucketSpec& entry);

// Whether no other bucket holds a replication note for bucket `index`; a
// listing that fails or outlives the limit answers false.
[[nodiscard]] asio::awaitable<bool> region_caught_up_at_startup(
    const storage::BucketSet& buckets, std::size_t index,
    std::chrono::steady_clock::duration limit = storage::bucket_op_limit);

// Picks the bucket labelled with the node's region and decides whether reads
// start there. No health table (one bucket) or no region: nothing.
[[nodiscard]] asio::awaitable<Result<void>> decide_read_affinity(
    storage::BucketSet& buckets, storage::BucketHealth* health, ReadAffinityInputs inputs,
    std::chrono::steady_clock::duration limit = storage::bucket_op_limit);

// Writes under "_staging/" of each object-store bucket outside `skipped` to see
// that it honours create-only and If-Match conditions; refuses to start on one
// that does not, naming it. A store whose multipart completion ignores the
// create-only condition gets its large creates as one create-only PUT.
[[nodiscard]] asio::awaitable<Result<void>> probe_bucket_conditions(const OpenedBuckets& opened,
                                                                    const std::vector<std::size_t>& skipped,
                                                                    std::chrono::steady_clock::duration limit);

struct PrepareOptions {
  std::vector<std::string> bucket_entries = {};  // as configured; empty for the local directory
  std::optional<std::string> node_region = {};   // the setting, untrimmed
  std::uint32_t leave_failures = 3;
  std::uint64_t return_healthy_secs = 300;
  std::chrono::steady_clock::duration limit = storage::bucket_op_limit;
};

// The storage steps in order: format check; with two or more buckets the
// topology verification, the health table's first picture and the copy
// matrix; then the node region and read affinity. Answers the verification.
[[nodiscard]] asio::awaitable<Result<TopologyVerification>> prepare_buckets(const OpenedBuckets& opened,
                                                                            PrepareOptions options,
                                                                            const storage::RegionProbe& probe);

}  // namespace marlith::startup
