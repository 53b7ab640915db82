// metrics.hpp: the in-memory request counters that the request layers feed:
// per route group and status class, and per client tag; the download counts.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <utility>

#include "storage/bucket_health.hpp"
#include "storage/counted_storage.hpp"

namespace marlith {

enum class RouteGroup : std::uint8_t { Simple = 0, Files, Legacy, Health, Metrics, Other };
inline constexpr std::size_t kRouteGroups = 6;
inline constexpr std::size_t kStatusClasses = 4;

// "simple", "files", "legacy", "health", "metrics", "other".
std::string_view route_group_label(RouteGroup group);

// The group of a request by method and path (without query): a POST to "/",
// "/simple" or "/simple/" is an upload.
RouteGroup route_group_of_request(std::string_view method, std::string_view path);

// 0 for 2xx, 1 for 3xx, 2 for 4xx, 3 for everything else (1xx included).
std::size_t status_class_of(unsigned status);

// The registry gauges that hold the leader's inventory; filled once known.
struct RegistryGauges {
  std::atomic<std::uint64_t> projects{0};
  std::atomic<std::uint64_t> releases{0};
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> has_inventory{false};
};

// The bucket set's state as last seen by the selection pass; shown with two or
// more buckets only.
struct BucketGauges {
  std::vector<std::string> identities;
  std::vector<storage::BucketHealthState> states;
  std::size_t selected = 0;
  std::size_t read_selected = 0;
  std::uint64_t generation = 0;
  bool fenced = false;
  std::uint64_t alarms_total = 0;
};

class Metrics {
 public:
  // Distinct client tags counted before further ones go under "_overflow".
  static constexpr std::size_t max_project_entries = 256;
  using GroupCounts = std::array<std::uint64_t, kRouteGroups>;

  void count_request(RouteGroup group, unsigned status);
  std::uint64_t requests(RouteGroup group, std::size_t status_class) const;

  void count_project_request(std::string_view tag, RouteGroup group);
  std::map<std::string, GroupCounts> project_requests() const;

  // marlith_downloads_total and marlith_blocked_downloads_total.
  std::atomic<std::uint64_t> downloads_total{0};
  std::atomic<std::uint64_t> blocked_downloads_total{0};
  // Storage calls by class, fed by the counting layer of every bucket.
  std::shared_ptr<storage::StorageOpCounters> storage_ops = std::make_shared<storage::StorageOpCounters>();
  // Switched on at start-up with two or more buckets.
  std::atomic<bool> replication_exposed{false};

  // Counters other subsystems raise by one (or by a count).
  std::atomic<std::uint64_t> reconcile_sweeps_total{0};
  std::atomic<std::uint64_t> chain_checkpoint_deferrals_total{0};
  std::atomic<std::uint64_t> proxy_artifacts_cached_total{0};
  std::atomic<std::uint64_t> proxy_artifact_errors_total{0};
  std::atomic<std::uint64_t> proxy_stream_aborts_total{0};
  std::atomic<std::uint64_t> proxy_listing_fetches_total{0};
  std::atomic<std::uint64_t> proxy_listing_errors_total{0};
  std::atomic<std::uint64_t> audit_packages_rebuilt_total{0};
  std::atomic<std::uint64_t> audit_packages_skipped_total{0};
  std::atomic<std::uint64_t> replication_objects_total{0};
  std::atomic<std::uint64_t> replication_bytes_total{0};
  std::atomic<std::uint64_t> replication_server_side_copies_total{0};
  std::atomic<std::uint64_t> replication_freezes_total{0};
  std::atomic<std::uint64_t> replication_conflict_quarantines_total{0};
  // Gauges in seconds, replaced whole.
  std::atomic<double> audit_last_duration_seconds{0.0};
  std::atomic<double> reconcile_diff_duration_seconds{0.0};
  // Unix seconds, 0 while unset: shown as ages only once set.
  std::atomic<std::uint64_t> advisory_newest_modified_unix{0};
  std::atomic<std::uint64_t> advisory_last_refresh_unix{0};
  std::atomic<std::uint64_t> malware_probe_unix{0};
  // The leader's inventory, adopted by every node's worker.
  std::shared_ptr<RegistryGauges> registry = std::make_shared<RegistryGauges>();
  // Whether project labels are exposed (`--metrics-project-labels`).
  std::atomic<bool> project_labels{false};

  void set_marker_backlog(std::string_view dest, std::uint64_t count);
  std::map<std::string, std::uint64_t> marker_backlog() const;
  void set_bucket_gauges(BucketGauges gauges);
  std::optional<BucketGauges> bucket_gauges() const;

 private:
  std::array<std::array<std::atomic<std::uint64_t>, kStatusClasses>, kRouteGroups> request_counters_{};
  mutable std::mutex projects_mutex_;
  std::map<std::string, GroupCounts, std::less<>> projects_;  // under projects_mutex_
  mutable std::mutex gauges_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> backlog_;  // under gauges_mutex_
  std::optional<BucketGauges> buckets_;                        // under gauges_mutex_
};

// Where a download is counted: one more under (metric, key) in the current time bucket.
// The node's own sink is counters::DownloadCounters, which flushes to storage.
class DownloadCountSink {
 public:
  virtual ~DownloadCountSink() = default;
  virtual void count_download(std::string_view metric, std::string_view key) = 0;
};

// The sink of a state that is handed none: counts in memory only, and nothing flushes
// it; metric and key over 1024 bytes together count under the key "_overflow".
class MemoryCountSink final : public DownloadCountSink {
 public:
  static constexpr std::size_t kKeyLimit = 1024;
  void count_download(std::string_view metric, std::string_view key) override;
  std::uint64_t count(std::string_view metric, std::string_view key) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::uint64_t, std::less<>> counts_;
};

}  // namespace marlith
