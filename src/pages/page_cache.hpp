// page_cache.hpp: rendered project and release pages, kept for the index-cache
// lifetime within a byte budget. Pages are stored with the base-URL
// placeholder, so one entry serves every host name. A project rebuild evicts
// the project's pages. A page missing or stale is rendered by one request at
// a time: the others arriving meanwhile wait for that render.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace marlith::pages {

class PageCache {
 public:
  static constexpr std::uint64_t kEntryOverhead = 256;
  class Flight;

  // The turn to render a page no other request is rendering. publish() keeps
  // the page and hands it to every request waiting for it; a turn dropped
  // unpublished (the render failed or was cancelled) lets them render themselves.
  class Render {
   public:
    Render(PageCache& cache, std::string project, std::string key, std::shared_ptr<Flight> flight);
    Render(Render&& other) noexcept = default;
    Render& operator=(Render&&) = delete;
    ~Render();
    void publish(std::shared_ptr<const std::string> page);

   private:
    void finish(std::shared_ptr<const std::string> page);
    PageCache* cache_;
    std::string project_;
    std::string key_;
    std::shared_ptr<Flight> flight_;
  };

  struct Lookup {
    std::shared_ptr<const std::string> page;  // fresh, or what the render waited for published
    std::optional<Render> render;             // else the caller renders, and publishes through this
  };

  PageCache(std::chrono::steady_clock::duration ttl, std::uint64_t budget_bytes) : ttl_(ttl), budget_(budget_bytes) {}

  // A fresh page of `project` under `key`; none when absent or stale.
  std::shared_ptr<const std::string> get(std::string_view project, std::string_view key) const;
  // A fresh page; else, while another request renders it, the page that render
  // publishes; else the turn to render it. With neither, the render waited for
  // failed and the caller renders on its own. Throws when cancelled while waiting.
  boost::asio::awaitable<Lookup> get_or_render(std::string_view project, std::string_view key);
  // Stores the page; past the budget the oldest entries go first.
  void put(std::string_view project, std::string_view key, std::shared_ptr<const std::string> page);
  // The page with its base-URL placeholder filled for `base`, when one was kept for
  // exactly that base (one per page: the latest base asked for replaces it).
  std::shared_ptr<const std::string> get_filled(std::string_view project, std::string_view key,
                                                std::string_view base) const;
  // Keeps `filled`, made from `from`, beside that page while it is fresh; skipped when the
  // page is gone or was replaced meanwhile (a fill of the old page must not outlive it),
  // or when the budget is full.
  void put_filled(std::string_view project, std::string_view key, const std::shared_ptr<const std::string>& from,
                  std::string base, std::shared_ptr<const std::string> filled);
  // Drops every page of the project; a render in flight for it no longer gathers waiters.
  void evict_package_pages(std::string_view project);
  std::uint64_t bytes() const;

 private:
  using Key = std::pair<std::string, std::string>;  // (project, key)
  struct Entry {
    std::shared_ptr<const std::string> page;
    std::chrono::steady_clock::time_point at;
    std::string filled_for;
    std::shared_ptr<const std::string> filled;
    std::uint64_t size() const { return page->size() + (filled ? filled->size() : 0) + kEntryOverhead; }
  };
  std::shared_ptr<const std::string> fresh_locked(const Key& k) const;

  std::chrono::steady_clock::duration ttl_;
  std::uint64_t budget_;
  mutable std::mutex mutex_;
  std::map<Key, Entry, std::less<>> entries_;
  std::map<Key, std::shared_ptr<Flight>, std::less<>> flights_;
  std::uint64_t bytes_ = 0;
};

std::shared_ptr<PageCache> new_page_cache(std::chrono::seconds ttl, std::uint64_t budget_bytes);

}  // namespace marlith::pages
