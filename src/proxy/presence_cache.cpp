// presence_cache.cpp: the proxy's presence cache.
#include "proxy/presence_cache.hpp"

#include "platform/siphash.hpp"

namespace marlith {

// Keeps keys with the time they were last inserted, under one mutex and for one generation at a
// time; dropping everything costs only a fresh storage lookup.
PresenceCache::PresenceCache(const platform::Clock& clock)
    : clock_(clock), entries_(0, KeyedStringHash{platform::next_thread_sip_key()}) {}

bool PresenceCache::contains(std::string_view key, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // Any difference counts, so a caller with an older generation empties the cache too.
  if (generation != generation_) {
    entries_.clear();
    generation_ = generation;
    return false;
  }
  auto it = entries_.find(key);
  // A hit leaves the time alone, so a busy key still expires 60 seconds after its last insert.
  return it != entries_.end() && clock_.now_steady() - it->second < kPresenceTtl;
}

void PresenceCache::insert(std::string_view key, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now_steady();
  if (generation != generation_) {
    entries_.clear();
    generation_ = generation;
  }
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second = now;
    return;
  }
  if (entries_.size() >= kPresenceCapacity) {
    // An entry exactly 60 seconds old goes too, matching the strict test in contains.
    std::erase_if(entries_, [&](const auto& e) { return now - e.second >= kPresenceTtl; });
    if (entries_.size() >= kPresenceCapacity) entries_.clear();
  }
  entries_.emplace(std::string(key), now);
}

void PresenceCache::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
}

std::size_t PresenceCache::size() const {
  std::lock_guard lock(mutex_);
  // Includes aged entries not yet swept.
  return entries_.size();
}

}  // namespace marlith
