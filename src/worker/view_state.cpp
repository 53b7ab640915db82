// view_state.cpp: the per-node caches of the view writers.
#include "worker/view_state.hpp"

#include "app/index_cache.hpp"

namespace marlith::worker {

// Guards the node's in-memory caches so that rebuilds and page reads can share them. The inventory
// map arrives already locked by its caller, while the sidecar, page and statistics caches are
// locked inside each call. A sidecar cache is moved out by take_sidecar_cache, used without the
// lock and handed back by put_back_sidecar_cache, so a second taker in between starts empty.
bool record_project_stats(InventoryMap& locked, std::string_view project, const ProjectStats& stats) {
  bool changed = false;
  if (stats.files == 0) {
    auto it = locked.projects.find(std::string(project));
    if (it != locked.projects.end()) {
      locked.projects.erase(it);
      changed = true;
    }
  } else {
    auto [it, inserted] = locked.projects.try_emplace(std::string(project), stats);
    if (inserted) {
      changed = true;
    } else if (!(it->second == stats)) {
      it->second = stats;
      changed = true;
    }
  }
  // The flag is raised here but not lowered, so an earlier unsaved change survives a call that
  // alters nothing.
  if (changed) locked.changed = true;
  return changed;
}

PackageSidecarCache take_sidecar_cache(SidecarCache& cache, const storage::Storage* bucket, std::string_view project) {
  std::lock_guard lock(cache.mutex);
  auto it = cache.packages.find(std::pair<const storage::Storage*, std::string>(bucket, std::string(project)));
  if (it == cache.packages.end()) return {};
  PackageSidecarCache out = std::move(it->second);
  // Counts from `out`, since the map's value has been moved from; the clamp keeps the unsigned
  // total from wrapping below zero.
  cache.entries -= std::min(cache.entries, out.size());
  cache.packages.erase(it);
  return out;
}

void put_back_sidecar_cache(SidecarCache& cache, const storage::Storage* bucket, std::string_view project,
                            PackageSidecarCache&& fresh) {
  const std::size_t n = fresh.size();
  if (n == 0 || n > kSidecarCacheMaxEntries) return;
  std::lock_guard lock(cache.mutex);
  auto key = std::pair<const storage::Storage*, std::string>(bucket, std::string(project));
  if (auto it = cache.packages.find(key); it != cache.packages.end()) {
    // The replaced entry leaves the total before the cap test: with 90,000 held, 30,000 of them
    // this project's, a fresh 35,000 gives 95,000 and fits.
    cache.entries -= std::min(cache.entries, it->second.size());
    cache.packages.erase(it);
  }
  if (n + cache.entries > kSidecarCacheMaxEntries) {
    cache.packages.clear();
    cache.entries = 0;
  }
  cache.entries += n;
  cache.packages.emplace(std::move(key), std::move(fresh));
}

std::shared_ptr<platform::AsyncMutex> ProjectLocks::lock_for(std::string_view project) {
  std::lock_guard lock(mutex_);
  auto& slot = locks_[std::string(project)];
  if (auto held = slot.lock()) return held;
  auto fresh = std::make_shared<platform::AsyncMutex>();
  // The map holds a weak pointer, so the caller must keep the returned one while locking; once all
  // are dropped, the next call makes a different mutex.
  slot = fresh;
  // Projects come and go; drop the entries nobody holds any more once the map grows.
  if (locks_.size() > 1024) {
    for (auto it = locks_.begin(); it != locks_.end();) {
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    }
  }
  return fresh;
}

std::shared_ptr<ViewState> new_view_state() { return std::make_shared<ViewState>(); }

void remember_projects_page(ViewState& views, std::uint64_t generation, std::shared_ptr<const std::string> body) {
  std::lock_guard lock(views.projects_page.mutex);
  views.projects_page.entry = ProjectsPageEntry{std::chrono::steady_clock::now(), generation, std::move(body)};
}

std::shared_ptr<const std::string> cached_projects_page(ViewState& views, std::uint64_t generation) {
  std::lock_guard lock(views.projects_page.mutex);
  const auto& e = views.projects_page.entry;
  if (!e || e->generation != generation) return nullptr;
  // An entry exactly as old as the limit is already stale, so a limit of zero turns the cache off.
  if (std::chrono::steady_clock::now() - e->loaded_at >= views.index_cache_ttl) return nullptr;
  return e->body;
}

void forget_projects_page(ViewState& views) {
  std::lock_guard lock(views.projects_page.mutex);
  views.projects_page.entry.reset();
}

void clear_stats_cache(ViewState& views) {
  std::lock_guard lock(views.stats.mutex);
  views.stats.entries.clear();
}

void evict_view_key(ViewState& views, std::string_view key) {
  if (views.index_cache) evict_index_cache_key(*views.index_cache, key);
}

}  // namespace marlith::worker
