// state.hpp: the proxy's process-local memory: the presence cache, the single-flight
// fill slots, the listing memo, the progress channel of a streamed fill, and the small
// helpers the fill and the listing share. Nothing here is persisted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/download_memos.hpp"
#include "proxy/presence_cache.hpp"
#include "worker/view_state.hpp"
#include "config/mirror.hpp"
#include "model/upstream_page.hpp"
#include "model/yanked.hpp"
#include "model/status.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/async_primitives.hpp"
#include "platform/time.hpp"
#include "platform/ssrf.hpp"
#include "storage/storage.hpp"

namespace marlith::proxy {

namespace asio = boost::asio;

struct ProxyServices;

using worker::ExcludeEntry;
using worker::ExcludeMap;

inline constexpr std::chrono::seconds kListingTtl{60};
inline constexpr std::size_t kListingMemoMax = 8'192;
inline constexpr std::size_t kListingMemoPrune = 4'096;

// One storage key's fill: a lock with one permit, waiters served in arrival order.
struct FillSlot {
  platform::AsyncSemaphore lock{1};
};

struct FillMap {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<FillSlot>> slots;
};

// The held slot of one key; moved, never shared. Dropping it removes the map entry
// when nobody else holds the slot, then releases the permit (waking the next waiter).
class FillGuard {
 public:
  FillGuard(std::string key, std::shared_ptr<FillMap> map, std::shared_ptr<FillSlot> slot,
            platform::AsyncSemaphore::Permit permit);
  FillGuard(FillGuard&&) noexcept = default;
  FillGuard& operator=(FillGuard&&) = delete;
  ~FillGuard();
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  std::shared_ptr<FillMap> map_;
  std::shared_ptr<FillSlot> slot_;
  std::optional<platform::AsyncSemaphore::Permit> permit_;
};

std::shared_ptr<FillSlot> claim_fill_slot(const std::shared_ptr<FillMap>& map, std::string_view key);
std::optional<FillGuard> try_lock_fill(const std::shared_ptr<FillMap>& map, std::string_view key);
// Waits in line for the slot's permit (the caller holds `slot` while it waits).
[[nodiscard]] asio::awaitable<Result<FillGuard>> lock_fill(const std::shared_ptr<FillMap>& map, std::string key,
                                                           std::shared_ptr<FillSlot> slot);

// One project's upstream listing, shared read-only.
struct PageBody {
  std::shared_ptr<const std::string> bytes;
  std::string etag;
};

struct UpstreamListing {
  std::vector<SimpleFile> files;
  std::size_t held_newer = 0;  // files left out by the exclude-newer cutoff alone
  ProjectStatusDoc project_status;
  PageBody html;
  PageBody json;
};

class ListingMemo {
 public:
  explicit ListingMemo(const platform::Clock& clock = platform::real_clock()) : clock_(clock) {}
  struct Hit {
    std::shared_ptr<const UpstreamListing> listing;  // none: memoised absence
  };
  // Without refresh a hit only under 60 s; with refresh any age, renewed.
  std::optional<Hit> get(std::string_view project, bool refresh);
  // Prunes first when full and the project is new.
  void store(std::string_view project, std::shared_ptr<const UpstreamListing> listing);
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<const UpstreamListing> listing;
    std::chrono::steady_clock::time_point at;
  };
  void prune_locked(std::chrono::steady_clock::time_point now);
  const platform::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// What the index holds of an upstream file: the digest and size of the stored bytes
// (from the sidecar) or of the stored core metadata. Sidecars and companions are
// written create-only, so a value stands while the listed entry is unchanged.
struct HeldDigest {
  std::string sha256;
  std::uint64_t size = 0;
  // The yank state this index set itself (a yank or un-yank through its own route);
  // none when the sidecar still carries what the fill copied from upstream.
  std::optional<Yanked> yanked_here;
};

class HeldDigestMemo {
 public:
  static constexpr std::size_t kMax = 65'536;
  std::optional<HeldDigest> get(const storage::ListEntry& entry) const;
  void store(const storage::ListEntry& entry, HeldDigest digest);

 private:
  struct Entry {
    storage::ListEntry listed;
    HeldDigest digest;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// ---- The progress channel of a streamed fill ----

enum class FillState : std::uint8_t { Running = 0, Verified = 1, Ended = 2 };

struct FillProgressValue {
  std::shared_ptr<const std::string> spool;  // path of the current attempt's spool
  std::uint64_t written = 0;
  std::uint32_t attempt = 0;
  FillState state = FillState::Running;
};

using ProgressWatch = platform::Watch<FillProgressValue>;

// The fill's side: every operation publishes a new version, with or without readers.
class FillProgressSender {
 public:
  explicit FillProgressSender(ProgressWatch::Sender sender, FillProgressValue initial)
      : sender_(std::move(sender)), value_(std::move(initial)) {}
  void open_spool(std::uint32_t attempt, std::string path);
  void set_written(std::uint64_t count);
  void mark_verified(std::uint64_t count);
  void mark_ended();
  const FillProgressValue& value() const { return value_; }

 private:
  ProgressWatch::Sender sender_;
  FillProgressValue value_;
};

std::pair<std::shared_ptr<FillProgressSender>, ProgressWatch::Receiver> new_fill_progress();

// ---- The state ----

struct IncludeMap {
  std::map<std::string, std::vector<ExcludeEntry>, std::less<>> entries;
};

struct ProxyState {
  config::MirrorFilters filters;
  std::string upstream_base;  // trailing "/" removed
  std::shared_ptr<PresenceCache> presence = std::make_shared<PresenceCache>();
  ExcludeMap exclude;
  std::optional<IncludeMap> include;
  std::optional<platform::HttpClient> client;
  std::shared_ptr<const platform::SsrfPolicy> policy;
  std::shared_ptr<FillMap> fills = std::make_shared<FillMap>();
  std::unique_ptr<ListingMemo> listings = std::make_unique<ListingMemo>();
  std::shared_ptr<HeldDigestMemo> held = std::make_shared<HeldDigestMemo>();
  // Fills that outlive their requests, and those that run on them when those are gone.
  std::shared_ptr<platform::AsyncSemaphore> detached_permits = std::make_shared<platform::AsyncSemaphore>(32);
  std::shared_ptr<platform::AsyncSemaphore> inline_permits = std::make_shared<platform::AsyncSemaphore>(32);
};

inline constexpr std::uint64_t kDetachedFillPermits = 32;
inline constexpr std::uint64_t kInlineFillPermits = 32;

// The listing URL resolved against the project page it came from.
[[nodiscard]] Result<std::string> resolve_upstream_url(const ProxyState& state, std::string_view project,
                                                       std::string_view url);
bool file_in_proxy_scope(const ProxyState& state, std::string_view project, std::string_view file_name);
// Malware advisories that block this project at the file's version; empty with the
// gate off or no index loaded.
std::vector<std::string> malware_advisories_for(const ProxyServices& app, std::string_view project,
                                                std::optional<std::string_view> version);
bool file_blocked_by_malware(const ProxyServices& app, std::string_view project, std::string_view file_name);
PageBody page_body_from_string(std::string text);
// The grace before a fill gives up: 60 s, or in a build with the test hooks
// MARLITH_FAULT_DOWNLOAD_GRACE_SECS when that is an unsigned number.
std::chrono::seconds fill_download_grace();
std::chrono::seconds parse_download_grace(const char* text);

}  // namespace marlith::proxy
