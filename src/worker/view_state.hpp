// view_state.hpp: the per-node memory that the index-view writers keep in step with
// storage: the sidecar cache, the global-index cache, the inventory statistics, the
// projects-page and statistics caches, the view counters, the exclude map, the bound on
// whole-artifact hashes and the locks that keep rebuilds of one project apart. Never
// stored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/pep440.hpp"
#include "app/download_memos.hpp"
#include "platform/async_primitives.hpp"
#include "model/sidecar.hpp"
#include "storage/bucket_health.hpp"
#include "storage/storage.hpp"

namespace marlith {
class IndexCache;
}  // namespace marlith

namespace marlith::worker {

inline constexpr std::string_view kLogTarget = "marlith::worker";

// ---- Inventory statistics ----

struct ProjectStats {
  std::uint64_t bytes = 0;
  std::uint32_t files = 0;
  std::uint32_t releases = 0;
  bool operator==(const ProjectStats&) const = default;
};

// Invariant: no entry has files 0.
struct InventoryMap {
  std::unordered_map<std::string, ProjectStats> projects;
  bool complete = false;
  bool changed = false;
};

// `data` is touched only while `mutex` is held, never across a storage call.
struct InventoryStats {
  platform::AsyncMutex mutex;
  InventoryMap data;
};

// Files above 0: inserts or replaces (a change only when a number differs); files 0:
// removes (a change when there was an entry). A change sets `changed`.
bool record_project_stats(InventoryMap& locked, std::string_view project, const ProjectStats& stats);

// ---- Sidecar cache ----

// Values are used only while the listing shows the same tag for the same object.
struct PackageSidecarCache {
  std::unordered_map<std::string, std::pair<std::string, Sidecar>> sidecars;     // file -> (tag, sidecar)
  std::unordered_map<std::string, std::pair<std::string, std::string>> digests;  // file -> (tag, sha256)
  std::size_t size() const { return sidecars.size() + digests.size(); }
};

inline constexpr std::size_t kSidecarCacheMaxEntries = 100'000;

struct SidecarCache {
  std::mutex mutex;
  std::map<std::pair<const storage::Storage*, std::string>, PackageSidecarCache, std::less<>> packages;
  std::size_t entries = 0;
};

// Takes the project's entry out (an empty cache when there is none).
PackageSidecarCache take_sidecar_cache(SidecarCache& cache, const storage::Storage* bucket, std::string_view project);
// Stores a listing's new cache, replacing whatever was put back meanwhile; an empty one or
// one over the cap is dropped, and one that would push the total over the cap first
// empties every other project.
void put_back_sidecar_cache(SidecarCache& cache, const storage::Storage* bucket, std::string_view project,
                            PackageSidecarCache&& fresh);

// ---- Global index cache ----

struct GlobalIndexState {
  std::optional<std::string> json_tag;
  std::optional<std::string> html_tag;
  std::set<std::string> names;
  bool html_verified = false;
  bool needs_write = false;
};

struct GlobalIndexCache {
  platform::AsyncMutex mutex;
  std::optional<GlobalIndexState> cached;  // under `mutex`
};

// ---- Projects page and statistics caches ----

struct ProjectsPageEntry {
  std::chrono::steady_clock::time_point loaded_at;
  std::uint64_t generation = 0;
  std::shared_ptr<const std::string> body;
};

struct ProjectsPageCache {
  std::mutex mutex;
  std::optional<ProjectsPageEntry> entry;
};

struct StatsCacheEntry {
  std::chrono::steady_clock::time_point loaded_at;
  std::shared_ptr<const void> summary;
};

struct StatsCache {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, StatsCacheEntry> entries;
};

// ---- Counters of the view writers ----

struct ViewCounters {
  std::atomic<std::uint64_t> index_rebuilds{0};        // marlith_index_rebuilds_total
  std::atomic<std::uint64_t> global_cas_conflicts{0};  // marlith_global_cas_conflicts_total
  std::atomic<std::uint64_t> stale_intents_healed{0};  // marlith_stale_intents_healed_total
};

// ---- Exclude map ----

// One exclude entry: none is the whole project, else the specifiers that must all hold.
using ExcludeEntry = std::optional<platform::pep440::SpecifierSet>;
using ExcludeMap = std::map<std::string, std::vector<ExcludeEntry>, std::less<>>;

// ---- Per-project rebuild locks ----

// Rebuilds of one project in this process run one at a time, so a rebuild that listed
// the directory before a deletion can never write its views after the deletion's own
// rebuild did.
class ProjectLocks {
 public:
  std::shared_ptr<platform::AsyncMutex> lock_for(std::string_view project);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<platform::AsyncMutex>> locks_;
};

// ---- The whole ----

inline constexpr std::uint64_t kArtifactHashPermits = 4;

struct ViewState {
  SidecarCache sidecars;
  GlobalIndexCache global_index;
  InventoryStats inventory;
  ProjectsPageCache projects_page;
  StatsCache stats;
  ViewCounters counters;
  ProjectLocks project_locks;
  // Whole-artifact hashes (backfill, supersession repair) streaming at once, per node.
  platform::AsyncSemaphore artifact_hashes{kArtifactHashPermits};
  // Set once at start-up, before the worker runs.
  std::optional<ExcludeMap> exclude_map;
  std::shared_ptr<IndexCache> index_cache;                    // none: nothing to evict
  std::function<void(std::string_view)> evict_package_pages;  // the page cache's eviction; may be empty
  std::chrono::seconds index_cache_ttl{1};
  // Every configured bucket: where a sidecar damaged on one is looked for whole.
  std::vector<storage::StorageHandle> stores;
  // rebuild-index: a sidecar damaged on every bucket is made again from its artifact.
  bool rebuild_damaged_sidecars = false;
  // The download route's memos: a file left out for its sidecar is forgotten there, so
  // its download and metadata answer as its pages do.
  std::shared_ptr<DownloadMemos> download_memos;
};

std::shared_ptr<ViewState> new_view_state();

// ---- Node cache operations ----

void remember_projects_page(ViewState& views, std::uint64_t generation, std::shared_ptr<const std::string> body);
std::shared_ptr<const std::string> cached_projects_page(ViewState& views, std::uint64_t generation);
void forget_projects_page(ViewState& views);
void clear_stats_cache(ViewState& views);
// Drops `key` from the node's index cache, when there is one.
void evict_view_key(ViewState& views, std::string_view key);

}  // namespace marlith::worker
