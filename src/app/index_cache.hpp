// index_cache.hpp: the per-node index cache: stored views and companions kept briefly in
// memory as CachedIndex entries. Within the time-to-live every request is answered from
// memory; once an entry is stale, one request reloads it while the rest are answered from
// the stale copy. A document not cached yet, or remembered absent and stale, is read by
// every request that misses it.
//
// Entries are kept per bucket (the selection's bucket index) and tagged with the
// selection generation they were read under. A newer generation of a bucket empties
// that bucket's entries (the selection left the bucket and came back); a request that
// still holds an older generation never rolls the generation back and does not store
// what it read. Reads through the read bucket and the write bucket live side by side,
// so moving between them empties nothing.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/http_server/message.hpp"
#include "platform/siphash.hpp"
#include "app/read_answers.hpp"
#include "storage/storage.hpp"

namespace marlith {

// The bucket a request reads through: its storage, the selection generation and the
// bucket's index in configured order.
struct SelectionRef {
  storage::StorageHandle storage;
  std::uint64_t generation = 0;
  std::size_t bucket = 0;
};

inline constexpr std::uint64_t kIndexCacheBudgetBytes = 134'217'728;
// Negative entries kept at most: the byte budget counts neither keys nor the map's own
// nodes, so a stream of unique unknown names would fill it with ~half a million of them.
inline constexpr std::size_t kIndexCacheNegativeEntries = 32'768;
// Bodies this long are hashed and compressed on the blocking pool.
inline constexpr std::size_t kIndexCacheBlockingBytes = 1'048'576;

class IndexCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` defaults to the steady clock; tests pass their own.
  IndexCache(std::chrono::seconds ttl, std::uint64_t budget_bytes, Clock clock = {});

  std::uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  std::uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }
  std::uint64_t total_bytes() const;
  std::size_t entry_count() const;
  std::size_t negative_count() const;

 private:
  struct Entry {
    CachedIndex doc;
    std::chrono::steady_clock::time_point loaded_at;
  };
  struct SeededHash {
    using is_transparent = void;
    platform::SipKey key;
    std::size_t operator()(std::string_view s) const { return platform::siphash13(key, s); }
  };
  using EntryMap = std::unordered_map<std::string, Entry, SeededHash, std::equal_to<>>;
  using KeySet = std::unordered_set<std::string, SeededHash, std::equal_to<>>;
  struct Partition {
    bool used = false;
    std::uint64_t generation = 0;
    EntryMap entries;
    KeySet refreshing;
  };
  // What a lookup decided under the lock.
  struct Lookup {
    std::optional<CachedIndex> serve;     // answer this, no read
    std::optional<CachedIndex> previous;  // the stale copy being reloaded
    std::uint64_t generation = 0;         // of the bucket's entries when the lookup ran
    std::uint64_t evictions = 0;          // evictions_ when the lookup ran
    bool marked = false;                  // this request put the key into `refreshing`
  };
  class RefreshMark;

  friend asio::awaitable<http::Response> index_cache_fetch(IndexCache& cache, std::string_view key,
                                                           const SelectionRef& selection, std::string_view content_type,
                                                           std::string_view cache_control,
                                                           const http::Headers& request_headers);
  friend asio::awaitable<Result<bool>> index_cache_probe(IndexCache& cache, std::string_view key,
                                                         const SelectionRef& selection);
  friend void evict_index_cache_key(IndexCache& cache, std::string_view key);

  static std::uint64_t entry_size(const CachedIndex& doc);
  std::chrono::steady_clock::time_point now() const;
  Partition& partition_locked(std::size_t bucket);
  void clear_partition_locked(Partition& p);
  Lookup lookup(std::string_view key, const SelectionRef& selection);
  // `generation` and `evictions` as the lookup saw them.
  void install(std::string_view key, std::size_t bucket, std::uint64_t generation, std::uint64_t evictions,
               const CachedIndex& doc);
  void unmark(std::string_view key, std::size_t bucket, std::uint64_t generation);
  void insert_locked(Partition& p, std::string_view key, Entry entry);
  void purge_expired_locked(std::chrono::steady_clock::time_point now);
  // Over kIndexCacheNegativeEntries: expired negative entries go, then every negative
  // entry if still over. A dropped one only costs the next lookup a read.
  void trim_negatives_locked(std::chrono::steady_clock::time_point now);
  void erased_locked(const Entry& e);
  // The document from memory, or read and kept (an absent one as a negative entry, no
  // body); a failed read is the error and is not kept.
  asio::awaitable<Result<CachedIndex>> load(std::string_view key, const SelectionRef& selection);

  const std::chrono::seconds ttl_;
  const std::uint64_t budget_bytes_;
  const Clock clock_;
  const SeededHash hash_;
  mutable std::mutex mutex_;
  std::vector<Partition> partitions_;  // by bucket index
  std::uint64_t total_bytes_ = 0;
  std::size_t negatives_ = 0;
  // Evictions so far: a read that began before one (a slow store, a rebuild writing the
  // view meanwhile) may hold what the eviction replaced, so it is answered, not kept.
  std::uint64_t evictions_ = 0;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

std::shared_ptr<IndexCache> new_index_cache(std::chrono::seconds ttl,
                                            std::uint64_t budget_bytes = kIndexCacheBudgetBytes);

// The answer for the document at `key` in `selection`'s bucket: from memory while fresh,
// else read (`get`) and kept. 200/304 through index_response; an absent key is remembered
// and answered by not_found_response("no such index"); any other read failure is not
// remembered and goes to read_error_response. A stale entry is reloaded by one request at
// a time, the others meanwhile answered from the stale copy. `key` and the headers are
// borrowed until the call completes.
[[nodiscard]] asio::awaitable<http::Response> index_cache_fetch(IndexCache& cache, std::string_view key,
                                                                const SelectionRef& selection,
                                                                std::string_view content_type,
                                                                std::string_view cache_control,
                                                                const http::Headers& request_headers);

// Whether the document at `key` is stored, found as index_cache_fetch finds it (from
// memory while fresh, else read and kept, an absent one remembered), but answering no
// request and logging nothing: for a check beside a request that logs its own outcome.
// A failed read is the error, not remembered.
[[nodiscard]] asio::awaitable<Result<bool>> index_cache_probe(IndexCache& cache, std::string_view key,
                                                              const SelectionRef& selection);

// The entry for freshly read bytes: the previous entry unchanged (no compression) when it
// has a body with the same entity tag, else build_cached_index of the bytes.
CachedIndex rebuild_cached_index(const std::optional<CachedIndex>& previous, std::string bytes);

// Drops `key` from every bucket's entries, so this node's next lookup reads storage.
void evict_index_cache_key(IndexCache& cache, std::string_view key);

}  // namespace marlith
