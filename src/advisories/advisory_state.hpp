// advisory_state.hpp: the node's advisory record: the installed advisory snapshot with
// its archive bytes, the overlay of malware entries outside it (the embedded floor, the
// probe's additions) and this node's copy of the quarantined set.
//
// A record never changes once published. Readers copy the pointer under the read lock
// and read without a lock; writers copy the current record, change their own fields
// and publish the copy, so concurrent writers of different fields never undo each other.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "platform/pep440.hpp"
#include "platform/time.hpp"

namespace marlith::advisories {

// [introduced, fixed); no `fixed`: no upper bound.
struct VersionRange {
  platform::pep440::Version introduced;
  std::optional<platform::pep440::Version> fixed;
};

struct ScopeAll {
  bool operator==(const ScopeAll&) const = default;
};
// The listed version texts, unparsed, in their order.
struct ScopeVersions {
  std::vector<std::string> versions;
};
struct ScopeRanges {
  std::vector<VersionRange> ranges;  // never empty
};
using VersionScope = std::variant<ScopeAll, ScopeVersions, ScopeRanges>;

// One malware advisory's claim on one project.
struct BlockEntry {
  std::string id;
  VersionScope scope;
};

// One advisory's record for one project.
struct AuditRecord {
  std::string id;
  std::string summary;   // at most 512 bytes
  std::string severity;  // empty, or 1 to 256 bytes
  std::vector<std::string> fixed;
  VersionScope scope;
};

// Normalised project name to its entries, in the order they were added.
using BlockMap = std::unordered_map<std::string, std::vector<BlockEntry>>;
using AuditMap = std::unordered_map<std::string, std::vector<AuditRecord>>;

struct AdvisorySnapshot {
  std::optional<platform::OffsetDateTime> newest_modified;
  BlockMap block;
  AuditMap audit;
  std::string feed_sha256;
};

struct AdvisoryState {
  std::shared_ptr<const AdvisorySnapshot> snapshot;
  std::shared_ptr<const std::string> snapshot_bytes;
  std::optional<std::string> feed_sha256;
  std::optional<std::string> stored_tag;
  std::shared_ptr<const BlockMap> overlay = std::make_shared<const BlockMap>();
  std::unordered_set<std::string> members;
  std::uint64_t epoch = 0;
  std::optional<std::string> etag;
  bool local_change = false;
};

// The node's advisory record: the lock around the current one.
class AdvisoryStateLock final {
 public:
  AdvisoryStateLock() : current_(std::make_shared<const AdvisoryState>()) {}
  explicit AdvisoryStateLock(AdvisoryState initial)
      : current_(std::make_shared<const AdvisoryState>(std::move(initial))) {}

  std::shared_ptr<const AdvisoryState> read() const {
    std::shared_lock lock(mutex_);
    return current_;
  }

  // Copies the current record, lets `change` edit the copy and publishes it unless
  // `change` returns false. Never call anything that waits from `change`.
  template <typename F>
  bool replace(F&& change) {
    std::unique_lock lock(mutex_);
    AdvisoryState next = *current_;
    if (!std::invoke(std::forward<F>(change), next)) return false;
    current_ = std::make_shared<const AdvisoryState>(std::move(next));
    return true;
  }

  // Latch of the poll's "shared set is absent" warning, so an outage warns once.
  std::atomic<bool> absent_warned{false};
  // Whether the leader's last fetch of the feed source failed, for the audit page.
  std::atomic<bool> feed_unreachable{false};

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const AdvisoryState> current_;
};

}  // namespace marlith::advisories
