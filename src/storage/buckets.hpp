// buckets.hpp: the configured buckets in preference order, with the node's
// current write and read selections and their generations, the topology checks
// a multi-bucket configuration must pass, its fingerprint, the verified topology
// generation and the server-side copy matrix.
//
// The set only holds and switches selections; bucket health decides which
// bucket ought to be selected, and the worker acts on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/async_primitives.hpp"
#include "storage/storage.hpp"

namespace marlith::storage {

struct Bucket {
  std::string identity;
  StorageHandle storage;
};

// Immutable: a switch makes a new record, and holders of the old one keep using it.
struct BucketSelection {
  StorageHandle storage;
  std::uint64_t generation = 0;
  std::size_t index = 0;
};

// Which ordered bucket pairs can copy server-side: server_side[from][to].
// Measured at start-up by replication.
struct CopyMatrix {
  std::vector<std::vector<bool>> server_side;
  // The same pairs as (destination copy-target key, source copy-target key).
  std::set<std::pair<std::string, std::string>> pairs = {};
};

struct TopologyFingerprint {
  std::vector<std::string> identities;  // in configured order
  std::string hash;                     // SHA-256 of the identities joined by NUL, lower-case hex
};

// The storage tag naming a bucket inside replication and counter keys: ASCII
// letters, digits, '-', '.' and '_' kept, every other character (a multi-byte
// one too) one '-'; the empty identity is "local".
std::string sanitize_bucket_label(std::string_view identity);

TopologyFingerprint topology_fingerprint(std::span<const Bucket> buckets);

class BucketSet {
 public:
  // Use new_bucket_set; `buckets` is not empty.
  explicit BucketSet(std::vector<Bucket> buckets);

  // Index 0 is the most preferred bucket; the list never changes.
  const std::vector<Bucket>& buckets() const { return buckets_; }

  // Multi-bucket checks, first failure only: a duplicate identity, two
  // identities with one storage tag, a backend without conditional writes.
  [[nodiscard]] Result<void> validate_bucket_topology() const;

  std::shared_ptr<const BucketSelection> write_selection() const;
  // The read selection once reads are pinned; until then the write selection.
  std::shared_ptr<const BucketSelection> read_selection() const;

  // Each switch takes the next generation and re-issues the other selection at
  // it, so after a switch both carry the newest generation. `index` is below
  // the bucket count (it comes from the health table of the same size).
  std::shared_ptr<const BucketSelection> select_write_bucket(std::size_t index);
  std::shared_ptr<const BucketSelection> pin_read_bucket(std::size_t index);
  // Start-up only: pins reads to `index` at the current generation.
  void set_initial_read_bucket(std::size_t index);

  bool reads_pinned() const { return reads_pinned_.load(); }

  // Serialises topology verification, re-stamping and revalidation.
  platform::AsyncMutex& topology_lock() const { return topology_lock_; }

  std::optional<std::uint64_t> topology_generation() const;
  void set_topology_generation(std::uint64_t generation);

  // The first call stores its value; later calls leave it.
  void set_copy_matrix(std::shared_ptr<const CopyMatrix> matrix);
  std::shared_ptr<const CopyMatrix> copy_matrix() const;

 private:
  using Slot = std::shared_ptr<const BucketSelection>;
  struct Locked {
    mutable std::shared_mutex mutex;
    Slot selection;
  };
  static Slot load(const Locked& slot);
  static void store(Locked& slot, Slot selection);
  // Replaces the record by one with the same storage and index at `generation`.
  static void bump_selection_generation(Locked& slot, std::uint64_t generation);

  std::vector<Bucket> buckets_;
  std::optional<std::string> first_duplicate_;
  Locked write_;
  Locked read_;
  std::atomic<std::uint64_t> generation_{0};
  mutable platform::AsyncMutex topology_lock_;
  mutable std::shared_mutex topology_mutex_;
  std::optional<std::uint64_t> topology_generation_;
  mutable std::mutex copy_matrix_mutex_;
  std::shared_ptr<const CopyMatrix> copy_matrix_;
  std::atomic<bool> reads_pinned_{false};
};

// Fails with "BucketSet requires at least one configured bucket" for an empty list.
[[nodiscard]] Result<std::shared_ptr<BucketSet>> new_bucket_set(std::vector<Bucket> buckets);

}  // namespace marlith::storage
