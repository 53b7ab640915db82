// state.cpp: the proxy's caches, fill slots, progress channel and shared helpers.
#include "proxy/state.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>
#include <fmt/format.h>

#include "advisories/advisory_lookups.hpp"
#include "proxy/services.hpp"
#include "model/names.hpp"
#include "platform/cli_parser.hpp"
#include "platform/crypto.hpp"
#include "platform/url_reference.hpp"
#include "proxy/simple_client.hpp"
#include "worker/file_listing.hpp"

namespace marlith::proxy {

namespace urls = boost::urls;

// ---- Fill slots ----

FillGuard::FillGuard(std::string key, std::shared_ptr<FillMap> map, std::shared_ptr<FillSlot> slot,
                     platform::AsyncSemaphore::Permit permit)
    : key_(std::move(key)), map_(std::move(map)), slot_(std::move(slot)), permit_(std::move(permit)) {}

// The entry is removed under the map's mutex, the same one claim_fill_slot takes to hand out
// slots, so no newcomer can pick up the slot between the count and the erase. A waiter's handle
// makes the count 3 and the entry stays; erasing it then would give the next caller a second slot
// with a free permit, and two fills of one key could run at once.
FillGuard::~FillGuard() {
  if (!map_) return;  // moved from
  {
    std::lock_guard lock(map_->mutex);
    auto it = map_->slots.find(key_);
    // The map's handle and ours: nobody waits, so the entry goes.
    if (it != map_->slots.end() && it->second == slot_ && slot_.use_count() <= 2) map_->slots.erase(it);
  }
  // The permit belongs to the semaphore inside the slot, and after the erase slot_ may be its last
  // owner, so the permit is given back first.
  permit_.reset();
  slot_.reset();
}

// Finds or creates the slot without taking its permit. The returned handle is what FillGuard's
// destructor counts, so holding it keeps the entry in the map for everyone who arrives later.
std::shared_ptr<FillSlot> claim_fill_slot(const std::shared_ptr<FillMap>& map, std::string_view key) {
  std::lock_guard lock(map->mutex);
  auto& slot = map->slots[std::string(key)];
  if (!slot) slot = std::make_shared<FillSlot>();
  return slot;
}

// Never waits: none means the permit was not free at once.
std::optional<FillGuard> try_lock_fill(const std::shared_ptr<FillMap>& map, std::string_view key) {
  auto slot = claim_fill_slot(map, key);
  auto permit = slot->lock.try_acquire();
  if (!permit) return std::nullopt;
  return FillGuard(std::string(key), map, std::move(slot), std::move(*permit));
}

// `slot` must come from claim_fill_slot for this same map and key, as the guard erases the entry
// only if it still holds this slot. A copy the caller keeps after the guard is gone counts as a
// waiter and leaves the entry in place.
asio::awaitable<Result<FillGuard>> lock_fill(const std::shared_ptr<FillMap>& map, std::string key,
                                             std::shared_ptr<FillSlot> slot) {
  auto permit = co_await slot->lock.acquire();
  if (!permit) co_return fail(std::move(permit.error()));
  co_return FillGuard(std::move(key), map, std::move(slot), std::move(*permit));
}

// ---- Listing memo ----

std::optional<ListingMemo::Hit> ListingMemo::get(std::string_view project, bool refresh) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(project);
  if (it == entries_.end()) return std::nullopt;
  const auto now = clock_.now_steady();
  if (refresh) {
    it->second.at = now;
    return Hit{it->second.listing};
  }
  // An entry stored at second 100 hits at 159 and misses at 160. The miss leaves it in the map, so
  // a refresh at 300 can still return it and make it good until 360.
  if (now - it->second.at < kListingTtl) return Hit{it->second.listing};
  return std::nullopt;
}

// The caller holds mutex_. Expired entries go first, and often that is enough: with 8,192 entries
// and one expired, 8,191 remain and nothing else is dropped. If none has expired, the 4,096 oldest
// go, so the sort is not repeated on each store that follows.
void ListingMemo::prune_locked(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.at >= kListingTtl; });
  if (entries_.size() < kListingMemoMax) return;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> by_age;
  by_age.reserve(entries_.size());
  for (const auto& [name, e] : entries_) by_age.emplace_back(e.at, name);
  std::sort(by_age.begin(), by_age.end());
  for (std::size_t i = 0; i < kListingMemoPrune && i < by_age.size(); ++i) entries_.erase(by_age[i].second);
}

void ListingMemo::store(std::string_view project, std::shared_ptr<const UpstreamListing> listing) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now_steady();
  // Replacing a known project does not grow the map, so it never costs other entries their place.
  if (entries_.size() >= kListingMemoMax && !entries_.contains(project)) prune_locked(now);
  entries_.insert_or_assign(std::string(project), Entry{std::move(listing), now});
}

std::size_t ListingMemo::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<HeldDigest> HeldDigestMemo::get(const storage::ListEntry& entry) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(entry.key);
  // The whole listed entry is compared, not just its key, so a file listed differently than before
  // is a miss until store overwrites it.
  if (it == entries_.end() || it->second.listed != entry) return std::nullopt;
  return it->second.digest;
}

void HeldDigestMemo::store(const storage::ListEntry& entry, HeldDigest digest) {
  std::lock_guard lock(mutex_);
  // Rebuilt from storage on demand, so a full memo simply starts over.
  if (entries_.size() >= kMax && !entries_.contains(entry.key)) entries_.clear();
  entries_.insert_or_assign(entry.key, Entry{entry, std::move(digest)});
}

// ---- Progress channel ----

void FillProgressSender::open_spool(std::uint32_t attempt, std::string path) {
  // Each attempt gets a new string, so readers holding an earlier value keep the path they had.
  // All fields go out in one send, so none sees the new path with the old count. A follower of an
  // earlier attempt aborts when it sees the number change.
  value_.spool = std::make_shared<const std::string>(std::move(path));
  value_.attempt = attempt;
  value_.written = 0;
  value_.state = FillState::Running;
  sender_.send(value_);
}

// `count` is the total so far, not an increment. Followers read the spool up to it, so the bytes
// must be written before this call.
void FillProgressSender::set_written(std::uint64_t count) {
  value_.written = count;
  sender_.send(value_);
}

// Lets followers send the last 64 KiB they hold back: of 1,000,000 bytes they send at most 934,464
// before this. `count` must equal the size they were given, or they abort.
void FillProgressSender::mark_verified(std::uint64_t count) {
  value_.written = count;
  value_.state = FillState::Verified;
  sender_.send(value_);
}

// Followers that have not yet seen Verified abort on this.
void FillProgressSender::mark_ended() {
  value_.state = FillState::Ended;
  sender_.send(value_);
}

std::pair<std::shared_ptr<FillProgressSender>, ProgressWatch::Receiver> new_fill_progress() {
  // The channel and the sender's own copy start from the same value: attempt 0, with no spool path
  // until open_spool.
  auto [tx, rx] = ProgressWatch::channel(FillProgressValue{});
  return {std::make_shared<FillProgressSender>(std::move(tx), FillProgressValue{}), std::move(rx)};
}

// ---- Helpers ----

Result<std::string> resolve_upstream_url(const ProxyState& state, std::string_view project, std::string_view url) {
  // The trailing slash decides how relative links resolve: under "/simple/foo/" the link "f.whl"
  // becomes "/simple/foo/f.whl", but without the slash it would become "/simple/f.whl".
  const std::string page = fmt::format("{}/{}/", simple_root_url(state.upstream_base), project);
  auto base = urls::parse_uri(page);
  if (!base) return fail(ErrorKind::InvalidInput, "upstream page URL {}: {}", page, base.error().message());
  auto out = platform::resolve_url_reference(*base, url);
  if (!out) return fail(ErrorKind::InvalidInput, "upstream file URL {}: {}", url, out.error().to_string());
  return out;
}

// Without an include map every project is a candidate; with one, even an empty one, only listed
// projects whose specifiers match the file are. The exclude map is asked last and overrides an
// include.
bool file_in_proxy_scope(const ProxyState& state, std::string_view project, std::string_view file_name) {
  if (state.include) {
    auto it = state.include->entries.find(project);
    if (it == state.include->entries.end()) return false;
    if (!worker::specifiers_match_file(it->second, file_name)) return false;
  }
  return !worker::is_excluded(state.exclude, project, file_name);
}

std::vector<std::string> malware_advisories_for(const ProxyServices& app, std::string_view project,
                                                std::optional<std::string_view> version) {
  if (!app.malware_gate) return {};
  auto record = app.quarantine.record->read();
  return advisories::malware_advisories_for(*record, project, version);
}

bool file_blocked_by_malware(const ProxyServices& app, std::string_view project, std::string_view file_name) {
  // A name that yields no version is still looked up, by project alone. The view passed on points
  // into `version`, which must outlive the call.
  auto version = version_from_filename(file_name);
  auto ids = malware_advisories_for(app, project, version ? std::optional<std::string_view>(*version) : std::nullopt);
  return !ids.empty();
}

PageBody page_body_from_string(std::string text) {
  PageBody body;
  // The digest is taken before `text` is moved into the shared body. Equal bytes give an equal
  // tag, whichever process built the page.
  body.etag = "\"" + platform::crypto::hex_lower(platform::crypto::sha256(text)) + "\"";
  body.bytes = std::make_shared<const std::string>(std::move(text));
  return body;
}

std::chrono::seconds parse_download_grace(const char* text) {
  constexpr std::chrono::seconds kDefault{60};
  if (!text) return kDefault;
  std::string_view s(text);
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // "90" and "+90" give 90 s and "0" gives no grace at all; "", "5s", "-5" and a number too large
  // for 64 bits give the default.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return kDefault;
  return std::chrono::seconds(v);
}

std::chrono::seconds fill_download_grace() {
  // A test hook: a release build has no such variable and always takes the default.
#if MARLITH_TEST_HOOKS
  const auto text = platform::cli::process_env()("MARLITH_FAULT_DOWNLOAD_GRACE_SECS");
  return parse_download_grace(text ? text->c_str() : nullptr);
#else
  return parse_download_grace(nullptr);
#endif
}

}  // namespace marlith::proxy
