// index_cache.cpp: the index cache. The lock guards only map operations: it is never held
// across a storage read, a hash or a compression.
#include "app/index_cache.hpp"

#include <exception>

#include "platform/runtime.hpp"

namespace marlith {
namespace {

constexpr std::uint64_t kEntryOverhead = 256;

http::Response answer(const CachedIndex& doc, std::string_view key, std::string_view content_type,
                      std::string_view cache_control, const http::Headers& request_headers) {
  if (!doc.body) return not_found_response("no such index", {.key = key});
  return index_response(doc, content_type, cache_control, request_headers);
}

// Out of line: moved inside the coroutine frame, g++ 12 takes the string's move for an
// overlapping copy (-Wrestrict) whenever the frame's layout shifts.
// Both arguments are moved from.
[[gnu::noinline]] auto rebuild_job(std::optional<CachedIndex>& previous, std::string& bytes) {
  return [previous = std::move(previous), bytes = std::move(bytes)]() mutable {
    return rebuild_cached_index(previous, std::move(bytes));
  };
}

}  // namespace

// Removes this request's mark from `refreshing` however the request ends: answered,
// failed, or its coroutine destroyed mid-read.
class IndexCache::RefreshMark {
 public:
  RefreshMark(IndexCache& cache, std::string_view key, std::size_t bucket, std::uint64_t generation, bool held)
      : cache_(held ? &cache : nullptr), key_(key), bucket_(bucket), generation_(generation) {}
  ~RefreshMark() { release(); }
  RefreshMark(const RefreshMark&) = delete;
  RefreshMark& operator=(const RefreshMark&) = delete;
  void release() {
    if (cache_ == nullptr) return;
    cache_->unmark(key_, bucket_, generation_);
    cache_ = nullptr;
  }

 private:
  IndexCache* cache_;
  std::string_view key_;  // the caller's key, alive as long as the request
  std::size_t bucket_;
  std::uint64_t generation_;
};

IndexCache::IndexCache(std::chrono::seconds ttl, std::uint64_t budget_bytes, Clock clock)
    : ttl_(ttl), budget_bytes_(budget_bytes), clock_(std::move(clock)), hash_{platform::next_thread_sip_key()} {}

std::shared_ptr<IndexCache> new_index_cache(std::chrono::seconds ttl, std::uint64_t budget_bytes) {
  return std::make_shared<IndexCache>(ttl, budget_bytes);
}

std::uint64_t IndexCache::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

std::size_t IndexCache::entry_count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& p : partitions_) n += p.entries.size();
  return n;
}

std::size_t IndexCache::negative_count() const {
  std::lock_guard lock(mutex_);
  return negatives_;
}

void IndexCache::erased_locked(const Entry& e) {
  total_bytes_ -= entry_size(e.doc);
  if (!e.doc.body) --negatives_;
}

std::uint64_t IndexCache::entry_size(const CachedIndex& doc) {
  if (!doc.body) return kEntryOverhead;
  return kEntryOverhead + doc.body->size() + (doc.gzip_body ? doc.gzip_body->size() : 0);
}

std::chrono::steady_clock::time_point IndexCache::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

IndexCache::Partition& IndexCache::partition_locked(std::size_t bucket) {
  while (partitions_.size() <= bucket) {
    Partition p{.entries = EntryMap(0, hash_), .refreshing = KeySet(0, hash_)};
    partitions_.push_back(std::move(p));
  }
  return partitions_[bucket];
}

void IndexCache::clear_partition_locked(Partition& p) {
  for (const auto& [key, e] : p.entries) erased_locked(e);
  p.entries.clear();
  p.refreshing.clear();
}

IndexCache::Lookup IndexCache::lookup(std::string_view key, const SelectionRef& selection) {
  const auto t = now();
  std::lock_guard lock(mutex_);
  Partition& p = partition_locked(selection.bucket);
  // Generations only grow: a newer one means the selection left this bucket and came
  // back, so what was read before is dropped. An older one is a request that took its
  // selection before the move; it must not roll the bucket back.
  if (!p.used || selection.generation > p.generation) {
    clear_partition_locked(p);
    p.used = true;
    p.generation = selection.generation;
  }
  Lookup out;
  out.generation = p.generation;
  out.evictions = evictions_;
  auto it = p.entries.find(key);
  if (it == p.entries.end()) return out;
  auto age = t > it->second.loaded_at ? t - it->second.loaded_at : std::chrono::steady_clock::duration::zero();
  if (age < ttl_) {
    out.serve = it->second.doc;
    return out;
  }
  // A stale miss is never answered while another request reloads it: the document may
  // have been written since, and on a slow store the reload takes long enough for a
  // burst of requests to be told a project that exists is absent. Each reads instead.
  if (!it->second.doc.body) return out;
  if (p.refreshing.contains(key)) {
    out.serve = it->second.doc;  // another request is reloading it
    return out;
  }
  p.refreshing.emplace(key);
  out.marked = true;
  out.previous = it->second.doc;
  return out;
}

void IndexCache::install(std::string_view key, std::size_t bucket, std::uint64_t generation, std::uint64_t evictions,
                         const CachedIndex& doc) {
  const auto t = now();
  std::lock_guard lock(mutex_);
  Partition& p = partition_locked(bucket);
  // The bucket's entries moved to a newer generation while this request read: what it
  // read belongs to the old one and is only answered, not kept.
  if (!p.used || p.generation != generation) return;
  // A document evicted while this request read may have been rewritten after the read
  // (a miss kept now would hide a project for a whole time-to-live).
  if (evictions_ != evictions) return;
  insert_locked(p, key, Entry{doc, t});
  purge_expired_locked(t);
  trim_negatives_locked(t);
}

void IndexCache::unmark(std::string_view key, std::size_t bucket, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (bucket >= partitions_.size()) return;
  Partition& p = partitions_[bucket];
  // After a generation change the mark is gone already, and one of the same key may
  // belong to a request of the new generation.
  if (p.generation != generation) return;
  if (auto it = p.refreshing.find(key); it != p.refreshing.end()) p.refreshing.erase(it);
}

void IndexCache::insert_locked(Partition& p, std::string_view key, Entry entry) {
  total_bytes_ += entry_size(entry.doc);
  if (!entry.doc.body) ++negatives_;
  auto it = p.entries.find(key);
  if (it != p.entries.end()) {
    erased_locked(it->second);
    it->second = std::move(entry);
  } else {
    p.entries.emplace(std::string(key), std::move(entry));
  }
}

void IndexCache::purge_expired_locked(std::chrono::steady_clock::time_point t) {
  if (total_bytes_ <= budget_bytes_) return;
  for (auto& p : partitions_) {
    for (auto it = p.entries.begin(); it != p.entries.end();) {
      auto loaded = it->second.loaded_at;
      auto age = t > loaded ? t - loaded : std::chrono::steady_clock::duration::zero();
      if (age >= ttl_) {
        erased_locked(it->second);
        it = p.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (total_bytes_ <= budget_bytes_) return;
  // No recency order: a cache over budget with only fresh entries is emptied whole.
  for (auto& p : partitions_) p.entries.clear();
  total_bytes_ = 0;
  negatives_ = 0;
}

void IndexCache::trim_negatives_locked(std::chrono::steady_clock::time_point t) {
  if (negatives_ <= kIndexCacheNegativeEntries) return;
  for (bool all : {false, true}) {
    for (auto& p : partitions_) {
      for (auto it = p.entries.begin(); it != p.entries.end();) {
        auto loaded = it->second.loaded_at;
        auto age = t > loaded ? t - loaded : std::chrono::steady_clock::duration::zero();
        if (!it->second.doc.body && (all || age >= ttl_)) {
          erased_locked(it->second);
          it = p.entries.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (negatives_ <= kIndexCacheNegativeEntries) return;
  }
}

CachedIndex rebuild_cached_index(const std::optional<CachedIndex>& previous, std::string bytes) {
  std::string tag = body_etag(bytes);
  if (previous && previous->body && previous->etag && *previous->etag == tag) return *previous;
  return cached_index_with_etag(std::move(bytes), std::move(tag));
}

void evict_index_cache_key(IndexCache& cache, std::string_view key) {
  std::lock_guard lock(cache.mutex_);
  ++cache.evictions_;
  for (auto& p : cache.partitions_) {
    auto it = p.entries.find(key);
    if (it == p.entries.end()) continue;
    cache.erased_locked(it->second);
    p.entries.erase(it);
  }
}

asio::awaitable<Result<CachedIndex>> IndexCache::load(std::string_view key, const SelectionRef& selection) {
  auto found = lookup(key, selection);
  if (found.serve) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    co_return std::move(*found.serve);
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  RefreshMark mark(*this, key, selection.bucket, found.generation, found.marked);

  auto got = co_await selection.storage->get(key);
  CachedIndex doc;
  if (!got) {
    // Only an answer that the document is absent is remembered: a read that timed out
    // or failed says nothing about it.
    if (!got.error().is(ErrorKind::NotFound)) co_return fail(std::move(got.error()));
    // Negative entry: no body.
  } else if (got->size() >= kIndexCacheBlockingBytes) {
    auto job = rebuild_job(found.previous, *got);
    std::optional<Error> failed;
    try {
      doc = co_await platform::run_blocking(std::move(job));
    } catch (const std::exception& e) {
      failed = Error(e.what()).context("compressing a fetched index");
    }
    if (failed) co_return fail(std::move(*failed));
  } else {
    doc = rebuild_cached_index(found.previous, std::move(*got));
  }

  install(key, selection.bucket, found.generation, found.evictions, doc);
  mark.release();
  co_return doc;
}

asio::awaitable<http::Response> index_cache_fetch(IndexCache& cache, std::string_view key,
                                                  const SelectionRef& selection, std::string_view content_type,
                                                  std::string_view cache_control,
                                                  const http::Headers& request_headers) {
  auto loaded = co_await cache.load(key, selection);
  if (!loaded) co_return read_error_response(loaded.error());
  co_return answer(*loaded, key, content_type, cache_control, request_headers);
}

asio::awaitable<Result<bool>> index_cache_probe(IndexCache& cache, std::string_view key,
                                                const SelectionRef& selection) {
  auto loaded = co_await cache.load(key, selection);
  if (!loaded) co_return fail(std::move(loaded.error()));
  co_return loaded->body != nullptr;
}

}  // namespace marlith
