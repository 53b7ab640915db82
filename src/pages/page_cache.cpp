// page_cache.cpp: the rendered-page cache.
#include "pages/page_cache.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace marlith::pages {

namespace asio = boost::asio;

// One render in progress. Waiters receive from `done`, which is only ever
// closed: that wakes every waiter, those to come included, on its own executor.
class PageCache::Flight {
 public:
  // Built on the executor of the request that got the turn; waiters on other executors can still
  // receive from it.
  explicit Flight(const asio::any_io_executor& ex) : done(ex) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  std::shared_ptr<const std::string> page;  // set before `done` closes
};

PageCache::Render::Render(PageCache& cache, std::string project, std::string key, std::shared_ptr<Flight> flight)
    : cache_(&cache), project_(std::move(project)), key_(std::move(key)), flight_(std::move(flight)) {}

// After a move or a publish the flight pointer is empty, so this ends the flight only for a turn
// that was dropped while still open.
PageCache::Render::~Render() {
  if (flight_) finish(nullptr);
}

// The page is stored before the flight ends, so a request arriving in between finds the page
// instead of taking a new turn. A second call does nothing.
void PageCache::Render::publish(std::shared_ptr<const std::string> page) {
  if (!flight_) return;
  cache_->put(project_, key_, page);
  finish(std::move(page));
}

void PageCache::Render::finish(std::shared_ptr<const std::string> page) {
  auto flight = std::move(flight_);
  {
    std::lock_guard lock(cache_->mutex_);
    auto it = cache_->flights_.find(std::pair{project_, key_});
    // Compared by pointer, not only by key: after an eviction another request may have registered
    // a newer flight under the same key, and that one must stay.
    if (it != cache_->flights_.end() && it->second == flight) cache_->flights_.erase(it);
    flight->page = std::move(page);
  }
  // Closed after the page is set and the lock released, because the woken waiters take the same
  // mutex to read it.
  flight->done.close();
}

// The caller holds mutex_. An age equal to the lifetime already counts as stale; the stale entry
// stays in the map until it is replaced or evicted.
std::shared_ptr<const std::string> PageCache::fresh_locked(const Key& k) const {
  auto it = entries_.find(k);
  if (it == entries_.end() || std::chrono::steady_clock::now() - it->second.at >= ttl_) return nullptr;
  return it->second.page;
}

std::shared_ptr<const std::string> PageCache::get(std::string_view project, std::string_view key) const {
  std::lock_guard lock(mutex_);
  return fresh_locked(Key{std::string(project), std::string(key)});
}

asio::awaitable<PageCache::Lookup> PageCache::get_or_render(std::string_view project, std::string_view key) {
  Key k{std::string(project), std::string(key)};
  auto ex = co_await asio::this_coro::executor;
  Lookup out;
  std::shared_ptr<Flight> flight;
  {
    // Page and flight are looked up under one lock, so two requests missing the same page cannot
    // both be given the turn.
    std::lock_guard lock(mutex_);
    out.page = fresh_locked(k);
    if (!out.page) {
      if (auto it = flights_.find(k); it != flights_.end()) {
        flight = it->second;
      } else {
        auto mine = std::make_shared<Flight>(ex);
        flights_.emplace(k, mine);
        // The map took its own copies of the key and the flight above, so both can be moved into
        // the turn.
        out.render.emplace(*this, std::move(k.first), std::move(k.second), std::move(mine));
      }
    }
  }
  if (!flight) co_return out;
  // The local shared pointer keeps the flight alive even after it has left the map.
  auto [ec] = co_await flight->done.async_receive(asio::as_tuple(asio::use_awaitable));
  // Closing is the normal way to wake; other codes, such as a cancelled wait, are thrown.
  if (ec != asio::experimental::error::channel_closed) throw boost::system::system_error(ec);
  std::lock_guard lock(mutex_);
  // Null when the render was dropped unpublished; the caller then gets neither page nor turn.
  out.page = flight->page;
  co_return out;
}

void PageCache::put(std::string_view project, std::string_view key, std::shared_ptr<const std::string> page) {
  // A page of 1000 bytes is charged as 1256. One that exceeds the whole budget is not stored,
  // since evicting everything would not make room for it.
  const std::uint64_t size = page->size() + kEntryOverhead;
  if (size > budget_) return;
  std::lock_guard lock(mutex_);
  auto k = std::pair{std::string(project), std::string(key)};
  // Removed before making room, so the old copy is not counted against its replacement. Its filled
  // copy goes with it.
  if (auto it = entries_.find(k); it != entries_.end()) {
    bytes_ -= it->second.size();
    entries_.erase(it);
  }
  // With a budget of 1000, 900 in use and 300 to add, the oldest entries go until at most 700
  // remain.
  while (bytes_ + size > budget_ && !entries_.empty()) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    bytes_ -= oldest->second.size();
    entries_.erase(oldest);
  }
  bytes_ += size;
  entries_.emplace(std::move(k), Entry{std::move(page), std::chrono::steady_clock::now(), {}, {}});
}

std::shared_ptr<const std::string> PageCache::get_filled(std::string_view project, std::string_view key,
                                                         std::string_view base) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::pair{std::string(project), std::string(key)});
  // The age is that of the page, so keeping a filled copy does not extend its life.
  if (it == entries_.end() || std::chrono::steady_clock::now() - it->second.at >= ttl_) return nullptr;
  if (!it->second.filled || it->second.filled_for != base) return nullptr;
  return it->second.filled;
}

void PageCache::put_filled(std::string_view project, std::string_view key,
                           const std::shared_ptr<const std::string>& from, std::string base,
                           std::shared_ptr<const std::string> filled) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::pair{std::string(project), std::string(key)});
  if (it == entries_.end() || it->second.page != from || std::chrono::steady_clock::now() - it->second.at >= ttl_)
    return;
  Entry& e = it->second;
  const std::uint64_t before = e.size();
  // The old filled copy is replaced in the count: 2256 with a 1000-byte fill becomes 2356 with an
  // 1100-byte one. If that passes the budget the fill is skipped, and no other entry is evicted
  // for it.
  const std::uint64_t after = before - (e.filled ? e.filled->size() : 0) + filled->size();
  if (bytes_ - before + after > budget_) return;
  e.filled = std::move(filled);
  e.filled_for = std::move(base);
  bytes_ = bytes_ - before + after;
}

void PageCache::evict_package_pages(std::string_view project) {
  std::lock_guard lock(mutex_);
  // The empty string sorts before other keys, so this is the project's first entry, and its
  // entries follow one another.
  auto it = entries_.lower_bound(std::pair{std::string(project), std::string()});
  while (it != entries_.end() && it->first.first == project) {
    bytes_ -= it->second.size();
    it = entries_.erase(it);
  }
  // A render begun before the rebuild may show the old state: later requests render anew.
  auto f = flights_.lower_bound(std::pair{std::string(project), std::string()});
  while (f != flights_.end() && f->first.first == project) f = flights_.erase(f);
}

std::uint64_t PageCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::shared_ptr<PageCache> new_page_cache(std::chrono::seconds ttl, std::uint64_t budget_bytes) {
  return std::make_shared<PageCache>(ttl, budget_bytes);
}

}  // namespace marlith::pages
