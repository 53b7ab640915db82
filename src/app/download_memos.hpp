// download_memos.hpp: the per-node memos of the download route: presigned URLs handed
// out (300 s) and whether an artifact was servable (30 s), each for one bucket
// selection generation, each behind its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/siphash.hpp"
#include "platform/time.hpp"

namespace marlith {

// Keyed with random keys, so a client cannot pick names that collide.
struct KeyedStringHash {
  platform::SipKey key;
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return platform::siphash13(key, s); }
};

struct TransparentEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

inline constexpr std::chrono::seconds kPresignCacheTtl{300};
inline constexpr std::chrono::seconds kFileStateMemoTtl{30};

enum class FileState : std::uint8_t { Servable, Fenced };

class DownloadMemos {
 public:
  static constexpr std::size_t kMaxEntries = 65'536;
  static constexpr std::uint64_t kPresignMaxBytes = 67'108'864;
  static constexpr std::uint64_t kMemoMaxBytes = 16'777'216;

  // The clock must outlive the memos.
  DownloadMemos(std::chrono::nanoseconds presign_ttl, std::chrono::nanoseconds memo_ttl,
                const platform::Clock& clock = platform::real_clock());

  // A remembered URL younger than the presign time-to-live; none otherwise. A
  // generation other than the cache's empties the cache first.
  std::shared_ptr<const std::string> presign_get(std::string_view key, std::uint64_t generation);
  void presign_put(std::string_view key, std::shared_ptr<const std::string> url, std::uint64_t generation);

  // `max_age`, when given, bounds the note's age below the memo's own time-to-live.
  std::optional<FileState> file_state_get(std::string_view key, std::uint64_t generation,
                                          std::optional<std::chrono::nanoseconds> max_age = std::nullopt);
  void file_state_put(std::string_view key, FileState state, std::uint64_t generation);

  // Forgets a deleted file in both memos (the locks taken one after the other).
  void evict(std::string_view key);

  // For tests and metrics: the accounted bytes and entries of each memo.
  std::uint64_t presign_bytes() const;
  std::size_t presign_entries() const;
  std::uint64_t memo_bytes() const;
  std::size_t memo_entries() const;

 private:
  struct UrlEntry {
    std::shared_ptr<const std::string> url;
    std::chrono::steady_clock::time_point stored;
  };
  struct StateEntry {
    FileState state;
    std::chrono::steady_clock::time_point stored;
  };
  template <class V>
  struct Map {
    explicit Map(platform::SipKey k) : entries(0, KeyedStringHash{k}) {}
    mutable std::mutex mutex;
    std::unordered_map<std::string, V, KeyedStringHash, TransparentEqual> entries;
    std::uint64_t bytes = 0;
    std::uint64_t generation = 0;
    // The generation rule: another generation drops every entry.
    void adopt(std::uint64_t g) {
      if (g == generation) return;
      entries.clear();
      bytes = 0;
      generation = g;
    }
  };

  std::chrono::nanoseconds elapsed(std::chrono::steady_clock::time_point stored) const;

  std::chrono::nanoseconds presign_ttl_;
  std::chrono::nanoseconds memo_ttl_;
  const platform::Clock* clock_;
  Map<UrlEntry> urls_;
  Map<StateEntry> states_;
};

}  // namespace marlith
