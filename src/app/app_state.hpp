// app_state.hpp: the one shared state of the HTTP application. Settings are
// fixed at start-up; what changes afterwards lives behind atomics, mutexes or
// the upload semaphore inside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/auth.hpp"
#include "app/index_cache.hpp"
#include "config/options.hpp"
#include "app/download_memos.hpp"
#include "app/metrics.hpp"
#include "app/peer_buckets.hpp"
#include "app/presence_memory.hpp"
#include "platform/async_primitives.hpp"
#include "storage/bucket_health.hpp"
#include "storage/buckets.hpp"
#include "storage/storage.hpp"
#include "app/throttle.hpp"

namespace marlith {

// The largest permit count of the upload semaphore.
inline constexpr std::uint64_t kUploadBudgetMax = std::numeric_limits<std::uint64_t>::max() >> 3;

// One permit per MiB: `max_concurrent_artifact_writes` × 64, saturating at
// the maximum; 0 means no limit (the maximum).
std::uint64_t upload_budget_permits(std::uint64_t max_concurrent_artifact_writes);

struct AppState {
  // Settings.
  std::vector<std::string> private_patterns;
  std::filesystem::path spool_dir;
  std::optional<std::string> advisory_feed;
  // From this size an uncached proxied file streams while it downloads; none: never.
  std::optional<std::uint64_t> proxy_stream_threshold;
  std::chrono::seconds intent_grace{900};
  std::chrono::seconds worker_interval{1};
  std::chrono::seconds reconcile_interval{86400};
  std::chrono::seconds quarantine_poll{30};
  std::chrono::seconds repl_sweep_interval{300};
  std::chrono::seconds fanout_grace{30};
  std::chrono::seconds lease_ttl{30};
  std::chrono::seconds wait_on_upload_timeout{10};
  std::chrono::seconds index_cache_ttl{1};
  std::chrono::seconds malware_probe_interval{0};
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  bool metrics_project_labels = false;
  bool access_log = false;
  AccessLogFormat access_log_format = AccessLogFormat::Structured;
  bool trusted_proxy = false;
  bool audit_on_boot = true;
  bool transparency = true;
  bool wait_on_upload = false;
  bool allow_legacy_versions = false;
  bool malware_gate = false;
  // The advisory feed is off without demand: no snapshot is loaded until one is
  // relayed to this node (`advisory_relayed`), which then loads as a feed's would.
  bool advisories_await_relay = false;
  ArtifactDelivery artifact_delivery = ArtifactDelivery::Auto;

  // Components.
  std::shared_ptr<const AccessGates> gates;
  // The configured buckets with the node's write and read selections.
  std::shared_ptr<storage::BucketSet> buckets;
  // The node's bucket health table; only with two or more buckets.
  std::shared_ptr<storage::BucketHealth> bucket_health;
  // With exactly one object-store bucket: whether that bucket is failing, fed
  // by its calls and the health probe. Nothing selects by it; it only lets
  // calls to a store that hangs give up early.
  std::shared_ptr<storage::BucketHealth> lone_bucket_health;
  std::shared_ptr<LoginThrottle> login_throttle;
  std::shared_ptr<platform::AsyncSemaphore> upload_budget;
  std::shared_ptr<Metrics> metrics;
  // Per-node memory of the read paths, shared so that a deletion can evict from them.
  std::shared_ptr<IndexCache> index_cache;
  std::shared_ptr<DownloadMemos> download_memos;
  std::shared_ptr<DownloadCountSink> download_counter;
  // Notes for the other buckets a file that a proxy fill has just stored on bucket
  // `source_index`, from a task of its own (the replication subsystem's, installed by
  // `serve`); returns at once. None: nothing is noted.
  std::function<void(std::shared_ptr<const AppState>, std::size_t source_index, std::string package,
                     std::string filename)>
      spawn_proxy_fill_replication;
  // The proxy's presence cache (none when the proxy is off), which a deletion forgets.
  std::shared_ptr<PresenceMemory> proxy_presence;

  // Flags shared with the worker and the shutdown.
  std::shared_ptr<std::atomic<bool>> write_fence = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> repl_sweep_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> advisory_refresh_requested = std::make_shared<std::atomic<bool>>(false);
  // Set for good once a snapshot was relayed here (PUT /advisories/feed).
  std::shared_ptr<std::atomic<bool>> advisory_relayed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> last_request_unix = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> draining = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<platform::Notify> worker_wake = std::make_shared<platform::Notify>();
};

// The state of `serve`, from the merged options, the settled credentials and
// the opened storage.
std::shared_ptr<AppState> build_app_state(const ServeArgs& args, Credentials credentials,
                                          std::shared_ptr<storage::BucketSet> buckets);

// The state of a maintenance command run without the server: no credentials,
// default timings, the probe off, a budget of 256 permits.
std::shared_ptr<AppState> default_app_state(std::shared_ptr<storage::BucketSet> buckets);

// A bucket set of one local bucket (identity empty), as `--data-dir` gives.
std::shared_ptr<storage::BucketSet> single_bucket_set(storage::StorageHandle storage);

// The current write selection; never waits.
std::shared_ptr<const storage::BucketSelection> state_write_selection(const AppState& state);
std::shared_ptr<const storage::BucketSelection> state_read_selection(const AppState& state);

// `peer_buckets` of the state's bucket set and write fence.
std::vector<PeerBucket> peer_buckets(const AppState& state, std::size_t exclude,
                                     const storage::BucketHealth* health = nullptr);

}  // namespace marlith
