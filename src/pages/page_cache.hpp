// page_cache.hpp: rendered project and release pages, kept for the index-cache
// lifetime within a byte budget. Pages are stored with the base-URL
// placeholder, so one entry serves every host name. A project rebuild evicts
// the project's pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace marlith::pages {

class PageCache {
 public:
  static constexpr std::uint64_t kEntryOverhead = 256;

  PageCache(std::chrono::steady_clock::duration ttl, std::uint64_t budget_bytes) : ttl_(ttl), budget_(budget_bytes) {}

  // A fresh page of `project` under `key`; none when absent or stale.
  std::shared_ptr<const std::string> get(std::string_view project, std::string_view key) const;
  // Stores the page; past the budget the oldest entries go first.
  void put(std::string_view project, std::string_view key, std::shared_ptr<const std::string> page);
  // The page with its base-URL placeholder filled for `base`, when one was kept for
  // exactly that base (one per page: the latest base asked for replaces it).
  std::shared_ptr<const std::string> get_filled(std::string_view project, std::string_view key,
                                                std::string_view base) const;
  // Keeps `filled` beside a fresh page; skipped when the page is gone or the budget is full.
  void put_filled(std::string_view project, std::string_view key, std::string base,
                  std::shared_ptr<const std::string> filled);
  // Drops every page of the project.
  void evict_package_pages(std::string_view project);
  std::uint64_t bytes() const;

 private:
  struct Entry {
    std::shared_ptr<const std::string> page;
    std::chrono::steady_clock::time_point at;
    std::string filled_for;
    std::shared_ptr<const std::string> filled;
    std::uint64_t size() const { return page->size() + (filled ? filled->size() : 0) + kEntryOverhead; }
  };
  std::chrono::steady_clock::duration ttl_;
  std::uint64_t budget_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Entry, std::less<>> entries_;  // (project, key)
  std::uint64_t bytes_ = 0;
};

std::shared_ptr<PageCache> new_page_cache(std::chrono::seconds ttl, std::uint64_t budget_bytes);

}  // namespace marlith::pages
