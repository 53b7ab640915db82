// metrics.cpp: request counters by route group, status class and client tag, and the
// in-memory download counts.
#include "app/metrics.hpp"

namespace marlith {

// The enum value is the array index, so the labels must stay in the order of RouteGroup's
// enumerators.
std::string_view route_group_label(RouteGroup group) {
  static constexpr std::array<std::string_view, kRouteGroups> labels{"simple", "files",   "legacy",
                                                                     "health", "metrics", "other"};
  return labels[static_cast<std::size_t>(group)];
}

RouteGroup route_group_of_request(std::string_view method, std::string_view path) {
  // This test must come before the "/simple" one, which ignores the method: POST "/simple/" is
  // Legacy, while GET "/simple/" and POST "/simple/x/" are both Simple.
  if (method == "POST" && (path == "/" || path == "/simple" || path == "/simple/")) return RouteGroup::Legacy;
  if (path == "/simple" || path.starts_with("/simple/")) return RouteGroup::Simple;
  if (path.starts_with("/files/")) return RouteGroup::Files;
  if (path == "/legacy" || path.starts_with("/legacy/")) return RouteGroup::Legacy;
  if (path == "/health" || path == "/ready") return RouteGroup::Health;
  if (path == "/metrics") return RouteGroup::Metrics;
  return RouteGroup::Other;
}

std::size_t status_class_of(unsigned status) {
  if (status >= 200 && status < 300) return 0;
  if (status >= 300 && status < 400) return 1;
  if (status >= 400 && status < 500) return 2;
  return 3;
}

void Metrics::count_request(RouteGroup group, unsigned status) {
  // Relaxed order is enough because each counter stands alone and no other data is published
  // through it.
  request_counters_[static_cast<std::size_t>(group)][status_class_of(status)].fetch_add(1, std::memory_order_relaxed);
}

// `status_class` indexes the row unchecked, so it must be below kStatusClasses, as
// status_class_of's results are.
std::uint64_t Metrics::requests(RouteGroup group, std::size_t status_class) const {
  return request_counters_[static_cast<std::size_t>(group)][status_class].load(std::memory_order_relaxed);
}

void Metrics::count_project_request(std::string_view tag, RouteGroup group) {
  std::lock_guard lock(projects_mutex_);
  auto it = projects_.find(tag);
  if (it == projects_.end()) {
    // Tags already in the map keep counting when it is full; only new ones are diverted.
    // "_overflow" is added on top of the limit, so the map can reach 257 entries.
    if (projects_.size() < max_project_entries) it = projects_.emplace(std::string(tag), GroupCounts{}).first;
    else it = projects_.try_emplace("_overflow").first;
  }
  ++it->second[static_cast<std::size_t>(group)];
}

std::map<std::string, Metrics::GroupCounts> Metrics::project_requests() const {
  std::lock_guard lock(projects_mutex_);
  // Copied by range because the member map's transparent comparator makes it a different type; the
  // copy is complete before the lock is released.
  return {projects_.begin(), projects_.end()};
}

void Metrics::set_marker_backlog(std::string_view dest, std::uint64_t count) {
  std::lock_guard lock(gauges_mutex_);
  backlog_.insert_or_assign(std::string(dest), count);
}

std::map<std::string, std::uint64_t> Metrics::marker_backlog() const {
  std::lock_guard lock(gauges_mutex_);
  return {backlog_.begin(), backlog_.end()};
}

void Metrics::set_bucket_gauges(BucketGauges gauges) {
  std::lock_guard lock(gauges_mutex_);
  // Everything else is replaced, but alarms accumulate, so callers pass only the new ones: 5
  // stored and 2 passed in gives 7.
  if (buckets_) gauges.alarms_total += buckets_->alarms_total;
  buckets_ = std::move(gauges);
}

std::optional<BucketGauges> Metrics::bucket_gauges() const {
  std::lock_guard lock(gauges_mutex_);
  return buckets_;
}

void MemoryCountSink::count_download(std::string_view metric, std::string_view key) {
  if (metric.size() + key.size() > kKeyLimit) key = "_overflow";
  std::lock_guard lock(mutex_);
  ++counts_[{std::string(metric), std::string(key)}];
}

std::uint64_t MemoryCountSink::count(std::string_view metric, std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(std::pair{std::string(metric), std::string(key)});
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace marlith
