// presence_cache.hpp: the upstream proxy's memory of storage keys recently seen
// present, for one write-selection generation; the file deletion route forgets a key.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/download_memos.hpp"
#include "app/presence_memory.hpp"
#include "platform/time.hpp"

namespace marlith {

inline constexpr std::size_t kPresenceCapacity = 65'536;
inline constexpr std::chrono::seconds kPresenceTtl{60};

class PresenceCache final : public PresenceMemory {
 public:
  // The clock must outlive the cache.
  explicit PresenceCache(const platform::Clock& clock = platform::real_clock());
  // Another generation empties the cache first (and answers false). A hit is younger
  // than 60 seconds.
  bool contains(std::string_view key, std::uint64_t generation);
  // Full and the key new: aged entries go, then everything if still full.
  void insert(std::string_view key, std::uint64_t generation);
  void remove(std::string_view key) override;
  std::size_t size() const;

 private:
  const platform::Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point, KeyedStringHash, TransparentEqual> entries_;
  std::uint64_t generation_ = 0;
};

}  // namespace marlith
