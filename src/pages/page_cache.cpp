// page_cache.cpp: the rendered-page cache.
#include "pages/page_cache.hpp"

#include <algorithm>

namespace marlith::pages {

std::shared_ptr<const std::string> PageCache::get(std::string_view project, std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::pair{std::string(project), std::string(key)});
  if (it == entries_.end() || std::chrono::steady_clock::now() - it->second.at >= ttl_) return nullptr;
  return it->second.page;
}

void PageCache::put(std::string_view project, std::string_view key, std::shared_ptr<const std::string> page) {
  const std::uint64_t size = page->size() + kEntryOverhead;
  if (size > budget_) return;
  std::lock_guard lock(mutex_);
  auto k = std::pair{std::string(project), std::string(key)};
  if (auto it = entries_.find(k); it != entries_.end()) {
    bytes_ -= it->second.size();
    entries_.erase(it);
  }
  while (bytes_ + size > budget_ && !entries_.empty()) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    bytes_ -= oldest->second.size();
    entries_.erase(oldest);
  }
  bytes_ += size;
  entries_.emplace(std::move(k), Entry{std::move(page), std::chrono::steady_clock::now()});
}

std::shared_ptr<const std::string> PageCache::get_filled(std::string_view project, std::string_view key,
                                                        std::string_view base) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::pair{std::string(project), std::string(key)});
  if (it == entries_.end() || std::chrono::steady_clock::now() - it->second.at >= ttl_) return nullptr;
  if (!it->second.filled || it->second.filled_for != base) return nullptr;
  return it->second.filled;
}

void PageCache::put_filled(std::string_view project, std::string_view key, std::string base,
                           std::shared_ptr<const std::string> filled) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::pair{std::string(project), std::string(key)});
  if (it == entries_.end() || std::chrono::steady_clock::now() - it->second.at >= ttl_) return;
  Entry& e = it->second;
  const std::uint64_t before = e.size();
  const std::uint64_t after = before - (e.filled ? e.filled->size() : 0) + filled->size();
  if (bytes_ - before + after > budget_) return;
  e.filled = std::move(filled);
  e.filled_for = std::move(base);
  bytes_ = bytes_ - before + after;
}

void PageCache::evict_package_pages(std::string_view project) {
  std::lock_guard lock(mutex_);
  auto it = entries_.lower_bound(std::pair{std::string(project), std::string()});
  while (it != entries_.end() && it->first.first == project) {
    bytes_ -= it->second.size();
    it = entries_.erase(it);
  }
}

std::uint64_t PageCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::shared_ptr<PageCache> new_page_cache(std::chrono::seconds ttl, std::uint64_t budget_bytes) {
  return std::make_shared<PageCache>(ttl, budget_bytes);
}

}  // namespace marlith::pages
