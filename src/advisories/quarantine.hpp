// quarantine.hpp: the PEP 792 quarantined set: the shared document
// `_advisories/quarantined.json` on every bucket, this node's copy in its advisory
// record, the poll that adopts newer revisions and the conditional-write loop that
// publishes a change.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "advisories/advisory_state.hpp"
#include "app/peer_buckets.hpp"
#include "model/names.hpp"
#include "platform/error.hpp"
#include "storage/bucket_health.hpp"
#include "storage/buckets.hpp"
#include "storage/storage.hpp"

namespace marlith::advisories {

namespace asio = boost::asio;
using Peers = std::vector<PeerBucket>;

inline constexpr int kQuarantineAttempts = 8;

// ---- Stored documents ----

// The listing tag of exactly `key` (one one-entry listing), absent, or the listing error.
[[nodiscard]] asio::awaitable<Result<std::optional<std::string>>> read_control_object(storage::StorageHandle storage,
                                                                                      std::string key);
[[nodiscard]] asio::awaitable<Result<std::optional<std::string>>> read_stored_quarantined(
    storage::StorageHandle storage);

struct QuarantinedDoc {
  std::vector<std::string> names;
  std::uint64_t epoch = 0;
};
// Beneath the context "parsing quarantined set".
[[nodiscard]] Result<QuarantinedDoc> parse_quarantined_set(std::string_view bytes);

std::uint64_t next_epoch(std::uint64_t stored, std::uint64_t held);

// ---- In-memory operations (write lock only, no waiting) ----

void set_local_quarantine(AdvisoryStateLock& state, const std::string& name, bool blocked);
void install_quarantined_set(AdvisoryStateLock& state, std::unordered_set<std::string> members, std::uint64_t epoch,
                             std::optional<std::string> etag);
void adopt_stored_quarantined_set(AdvisoryStateLock& state, std::unordered_set<std::string> members,
                                  std::uint64_t epoch);

// ---- Start-up and polling ----

struct LoadedQuarantine {
  std::unordered_set<std::string> members;
  std::uint64_t epoch = 0;
  std::optional<std::string> etag;
};
// Never fails: a failed read logs an error and gives the empty set.
[[nodiscard]] asio::awaitable<LoadedQuarantine> load_quarantined_at_startup(storage::StorageHandle storage);

[[nodiscard]] asio::awaitable<void> quarantine_poll(storage::StorageHandle storage, AdvisoryStateLock& state);

// ---- Changing the shared set ----

struct ProjectChange {
  std::string name;
  bool blocked = false;
};
struct SweepRepair {
  std::set<std::string> computed;
  std::set<std::string> base_names;
  std::uint64_t base_epoch = 0;
};
using QuarantineUpdate = std::variant<ProjectChange, SweepRepair>;

[[nodiscard]] asio::awaitable<Result<void>> repair_quarantined_set(storage::StorageHandle selected, Peers peers,
                                                                   AdvisoryStateLock& state, QuarantineUpdate update);

// Applies the change on this node at once, then publishes it. The publish's failure is
// logged and returned; the node keeps its change either way.
[[nodiscard]] asio::awaitable<Result<void>> publish_quarantine_change(storage::StorageHandle selected, Peers peers,
                                                                      AdvisoryStateLock& state, std::string name,
                                                                      bool blocked);

// What a quarantine change reads of its node: the buckets with their health and write
// fence (for the warm peers) and the node's advisory record.
struct QuarantineServices {
  std::shared_ptr<storage::BucketSet> buckets;
  // Only with two or more buckets; none: every peer counts as warm.
  std::shared_ptr<storage::BucketHealth> bucket_health;
  std::shared_ptr<std::atomic<bool>> write_fence = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AdvisoryStateLock> record;
};

// The one way a project moves in or out of the quarantined set: `publish_quarantine_change`
// on the selected bucket, with the warm peers of the node's bucket set and its advisory record.
// The set then follows the project's stored status as read after the change: a status
// writer that lost the race to another one publishes the winner's membership, not its own.
// Refusals: the publish's own, the status read's, and "the status of '{}' kept changing
// while the quarantined set followed it".
[[nodiscard]] asio::awaitable<Result<void>> change_quarantine(const QuarantineServices& node,
                                                              const storage::BucketSelection& selection,
                                                              const ValidatedProjectName& project, bool blocked);

// Writes `bytes` unless the bucket already holds a parsable copy at `epoch` or newer.
// True when this call wrote.
[[nodiscard]] asio::awaitable<Result<bool>> reseed_quarantined_onto(storage::StorageHandle storage, std::string bytes,
                                                                    std::uint64_t epoch);

}  // namespace marlith::advisories
