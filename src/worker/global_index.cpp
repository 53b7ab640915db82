// global_index.cpp: loading, deriving and updating the global project set.
#include "worker/global_index.hpp"

#include "worker/services.hpp"
#include "model/layout.hpp"
#include "model/listings.hpp"
#include "records/change_markers.hpp"
#include "model/names.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "worker/index_views.hpp"
#include "worker/lease.hpp"
#include "platform/run_all.hpp"

namespace marlith::worker {

namespace log = platform::log;

namespace {

// A set iterates in sorted order, so equal sets give equal vectors and therefore equal results
// from names_digest.
std::vector<std::string> as_vector(const std::set<std::string>& names) { return {names.begin(), names.end()}; }

std::string hex_of(platform::crypto::Sha256& h) {
  const auto d = h.finish();
  return platform::crypto::hex_lower(std::span<const std::uint8_t>(d.data(), d.size()));
}

// Both root-view tags at once.
boost::asio::awaitable<Result<std::pair<std::optional<storage::ETag>, std::optional<storage::ETag>>>> root_tags(
    storage::Storage& storage) {
  std::vector<boost::asio::awaitable<Result<std::optional<storage::ETag>>>> reads;
  reads.push_back(storage.head_etag(kRootJsonKey));
  reads.push_back(storage.head_etag(kRootHtmlKey));
  // The results are read by position: 0 is the JSON tag and 1 the HTML tag, in the order of the
  // pushes above.
  auto tags = co_await platform::run_all(std::move(reads));
  for (auto& t : tags) {
    if (!t) co_return fail(std::move(t.error()));
  }
  co_return std::pair{std::move(*tags[0]), std::move(*tags[1])};
}

}  // namespace

std::string names_digest(std::span<const std::string> names) {
  platform::crypto::Sha256 h;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator keeps neighbouring names apart: "a", "bc" hashes as "a\nbc" and "ab", "c" as
    // "ab\nc", where plain joining would give "abc" for both. The order of names counts, so
    // callers must pass them sorted the same way.
    if (i) h.update(std::string_view("\n"));
    h.update(std::string_view(names[i]));
  }
  return hex_of(h);
}

boost::asio::awaitable<Result<std::set<std::string>>> derive_global_names(storage::Storage& storage) {
  static constexpr std::string_view kShards = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::set<std::string> names;
  for (std::size_t start = 0; start < kShards.size(); start += 6) {
    std::vector<std::string> prefixes;
    for (std::size_t i = start; i < start + 6; ++i) prefixes.push_back(std::string(kSimplePrefix) + kShards[i]);
    std::vector<boost::asio::awaitable<Result<std::vector<storage::KeyEntry>>>> lists;
    for (const auto& p : prefixes) lists.push_back(storage.list_all(p));
    auto listed = co_await platform::run_all(std::move(lists));
    for (auto& l : listed) {
      if (!l) co_return fail(std::move(l.error()));
      for (const auto& e : *l) {
        // Only a project page as the layout builds it names a project: a name not in
        // normal form or a nested page key is no project of this index.
        const KeyParts parts = classify_key(e.key);
        if (parts.kind == KeyKind::ProjectJson) names.emplace(parts.project);
      }
    }
  }
  co_return names;
}

boost::asio::awaitable<Result<GlobalIndexState>> load_global_index(storage::Storage& storage) {
  const bool cas = storage.supports_conditional_writes();
  GlobalIndexState out;
  std::optional<std::string> body;
  if (cas) {
    // Body and tag come from one read, so the tag belongs to the names parsed below. With separate
    // reads an old body could be paired with a newer tag, and a conditional write would then
    // overwrite a peer's change.
    auto read = co_await storage.get_with_etag(kRootJsonKey);
    if (!read) co_return fail(std::move(read.error()));
    if (*read) {
      body = std::move((*read)->first);
      out.json_tag = std::move((*read)->second);
    }
    auto html = co_await storage.head_etag(kRootHtmlKey);
    if (!html) co_return fail(std::move(html.error()));
    out.html_tag = std::move(*html);
  } else {
    // Without conditional writes both tags stay empty, and a missing JSON view simply leaves the
    // body unset.
    auto read = co_await storage.get(kRootJsonKey);
    if (read) {
      body = std::move(*read);
    } else if (!read.error().is(ErrorKind::NotFound)) {
      co_return fail(std::move(read.error()));
    }
  }
  bool derive = false;
  if (body) {
    auto parsed = parse_global_index(*body);
    if (parsed) {
      for (auto& p : *parsed) out.names.insert(std::move(p.name));
    } else {
      log::warn(kLogTarget, "global index JSON did not parse; deriving the name set from the per-package views",
                {{"error", parsed.error()}, {"key", kRootJsonKey}});
      // The tag of the unparsable body is kept, so the rewrite that follows is conditional on that
      // same body.
      derive = true;
    }
  } else {
    bool html_exists = out.html_tag.has_value();
    if (!cas) {
      auto exists = co_await storage.exists(kRootHtmlKey);
      if (!exists) co_return fail(std::move(exists.error()));
      html_exists = *exists;
    }
    // An HTML view without a JSON view shows that an index was published before, so the set is
    // rebuilt. With neither, the index starts as an empty set that needs no write.
    derive = html_exists;
  }
  if (derive) {
    auto names = co_await derive_global_names(storage);
    if (!names) co_return fail(std::move(names.error()));
    out.names = std::move(*names);
    // Forces the next update to write the views even when its adds and removes change nothing.
    out.needs_write = true;
  }
  co_return out;
}

boost::asio::awaitable<bool> check_global_html_stamp(storage::Storage& storage,
                                                     std::optional<std::string_view> html_tag,
                                                     std::span<const std::string> names) {
  if (!html_tag) co_return false;
  auto body = co_await storage.get(kGlobalHtmlStampKey);
  // Every failure here, read errors included, counts as no confirmation. The cost is one more
  // publish attempt in update_attempt, not a failed update.
  if (!body) co_return false;
  auto doc = platform::json::parse(*body);
  if (!doc) co_return false;
  std::string stored_tag;
  std::string stored_names;
  auto decoded = platform::json::Record("GlobalHtmlStamp")
                     .required("html_etag", stored_tag)
                     .required("names", stored_names)
                     .decode(doc->root());
  if (!decoded) co_return false;
  // Both parts are needed: the tag shows that the HTML is the stamped one, and the digest that it
  // was stamped for these names. After one name is added the digest differs, even if the HTML tag
  // has not moved.
  co_return stored_tag == *html_tag&& stored_names == names_digest(names);
}

boost::asio::awaitable<Result<void>> write_global_html_stamp(storage::Storage& storage,
                                                             std::optional<std::string_view> html_tag,
                                                             std::span<const std::string> names) {
  // A stamp without a tag would be useless, since check_global_html_stamp answers false when it is
  // given none.
  if (!html_tag) co_return Result<void>{};
  platform::json::Writer w;
  w.begin_object().key("html_etag").string(*html_tag).key("names").string(names_digest(names)).end_object();
  auto put = co_await storage.put_bytes(kGlobalHtmlStampKey, std::move(w).take(), "application/json");
  if (!put) co_return fail(std::move(put.error()));
  co_return Result<void>{};
}

namespace {

enum class Step : std::uint8_t { Done, Retry };

// One attempt against the locked cache. The caller empties the cache on Retry and errors.
boost::asio::awaitable<Result<Step>> update_attempt(
    const WorkerServices& services, const storage::StorageHandle& storage, std::optional<GlobalIndexState>& cache,
    std::set<std::string>& dirtied, const std::vector<std::string>& adds, const std::vector<std::string>& removes,
    const std::vector<GuardedRemoval>& guarded) {
  ViewState& views = *services.views;
  // A filled cache skips the load. Its tags are trusted only as conditions: a write or the tag
  // comparison below finds out if a peer has moved on.
  if (!cache) {
    auto loaded = co_await load_global_index(*storage);
    if (!loaded) co_return fail(std::move(loaded.error()));
    cache = std::move(*loaded);
  }
  std::vector<std::string> removals;
  for (const auto& g : guarded) {
    // Names marked dirty in an earlier attempt of this call are kept in the index and not marked
    // twice.
    if (dirtied.contains(g.name)) continue;
    auto fp = co_await package_fingerprint(*storage, g.name);
    if (!fp) co_return fail(std::move(fp.error()));
    if (*fp == g.fingerprint) {
      removals.push_back(g.name);
      continue;
    }
    // The package changed since the caller looked: it is rebuilt instead of dropped.
    auto pkg = validated_project_name(g.name);
    if (!pkg) co_return fail("cannot mark '{}' dirty: not a project name", g.name);
    auto marked = co_await mark_dirty(storage, *pkg);
    if (!marked) co_return fail(std::move(marked.error()));
    dirtied.insert(g.name);
  }
  bool changed = false;
  // The insert must stand left of the "||". The other way round, the first new name would set
  // changed and the remaining adds would be skipped.
  for (const auto& n : adds) changed = cache->names.insert(n).second || changed;
  // Removes run after adds, so a name in both lists ends up removed.
  for (const auto& n : removes) changed = cache->names.erase(n) > 0 || changed;
  for (const auto& n : removals) changed = cache->names.erase(n) > 0 || changed;

  const std::vector<std::string> names = as_vector(cache->names);
  if (changed || cache->needs_write) {
    // These views point into the cached tags, so the cache must not be changed until the write has
    // returned.
    std::optional<std::string_view> jt, ht;
    if (cache->json_tag) jt = *cache->json_tag;
    if (cache->html_tag) ht = *cache->html_tag;
    // A stalled leader's adds and removes are stale: a successor may have undone them.
    if (auto fenced = check_leader_fence(services.leader_until); !fenced) co_return fail(std::move(fenced.error()));
    auto written = co_await write_global_views(views, *storage, names, jt, ht);
    if (!written) co_return fail(std::move(written.error()));
    if (written->kind == GlobalWrite::Kind::Lost) {
      views.counters.global_cas_conflicts.fetch_add(1, std::memory_order_relaxed);
      log::warn(kLogTarget, "global index CAS lost to a peer; reloading and retrying",
                {{"adds", adds.size()}, {"removes", removes.size()}});
      // The caller empties the cache and runs the whole attempt again, so the adds and removes are
      // applied to the peer's newer set and its names survive.
      co_return Step::Retry;
    }
    // Keeping the tags of the views just written lets the next update start from the cache without
    // a reload.
    cache->json_tag = std::move(written->json_tag);
    cache->html_tag = std::move(written->html_tag);
    cache->needs_write = false;
    cache->html_verified = true;
    co_return Step::Done;
  }
  if (storage->supports_conditional_writes()) {
    auto tags = co_await root_tags(*storage);
    if (!tags) co_return fail(std::move(tags.error()));
    auto& [json_tag, html_tag] = *tags;
    // A moved JSON tag means that a peer changed the set. The second case is an HTML view with no
    // JSON view, now or in the cache: the reload then derives the set from the per-project views
    // and writes both.
    if (json_tag != cache->json_tag || (!json_tag && html_tag)) co_return Step::Retry;
    if (html_tag != cache->html_tag) {
      // Only the HTML moved, so the cached names still hold. The new tag is adopted, and the HTML
      // must be confirmed again below.
      cache->html_tag = std::move(html_tag);
      cache->html_verified = false;
    }
  }
  if (cache->html_verified) co_return Step::Done;
  std::optional<std::string_view> ht;
  if (cache->html_tag) ht = *cache->html_tag;
  if (co_await check_global_html_stamp(*storage, ht, names)) {
    cache->html_verified = true;
    co_return Step::Done;
  }
  // The set is unchanged on this path, but a root view may still be written, so the lease is
  // checked again just before.
  if (auto fenced = check_leader_fence(services.leader_until); !fenced) co_return fail(std::move(fenced.error()));
  auto published = co_await publish_root_index_html(views, *storage, names, ht);
  if (!published) co_return fail(std::move(published.error()));
  switch (published->kind) {
    // The stored HTML already matches. It is marked verified in the cache only, and no stamp is
    // written.
    case HtmlPublish::Kind::Unchanged: cache->html_verified = true; co_return Step::Done;
    case HtmlPublish::Kind::Lost: co_return Step::Retry;
    case HtmlPublish::Kind::Written: break;
  }
  std::optional<std::string_view> new_tag;
  if (published->tag) new_tag = *published->tag;
  // Must run before the tag is moved into the cache, because new_tag points into it. If the stamp
  // fails, the HTML is already stored but unconfirmed, and a later update checks it again from an
  // emptied cache.
  auto stamp = co_await write_global_html_stamp(*storage, new_tag, names);
  if (!stamp) co_return fail(std::move(stamp.error()));
  cache->html_tag = std::move(published->tag);
  cache->html_verified = true;
  co_return Step::Done;
}

}  // namespace

boost::asio::awaitable<Result<void>> update_global_index(const WorkerServices& services, storage::StorageHandle storage,
                                                         std::vector<std::string> adds,
                                                         std::vector<std::string> removes,
                                                         std::vector<GuardedRemoval> guarded) {
  GlobalIndexCache& cache = services.views->global_index;
  // Held through all attempts, so updates in this process run one after another and share one
  // cached state.
  auto held = co_await cache.mutex.lock();
  if (!held) co_return fail(std::move(held.error()));
  // Emptied on every way out but success, a dropped call included.
  struct EmptyUnlessDone {
    std::optional<GlobalIndexState>& cached;
    bool done = false;
    // The guard is declared after the lock and is therefore destroyed before it, so the cache is
    // emptied while the mutex is still held and no other update sees a half-changed set.
    ~EmptyUnlessDone() {
      if (!done) cached.reset();
    }
  } guard{cache.cached};
  // Lives outside the loop so that it outlasts the retries, while the cache does not.
  std::set<std::string> dirtied;
  for (unsigned attempt = 0; attempt < kGlobalIndexAttempts; ++attempt) {
    auto step = co_await update_attempt(services, storage, cache.cached, dirtied, adds, removes, guarded);
    if (!step) co_return fail(std::move(step.error()));
    if (*step == Step::Done) {
      guard.done = true;
      co_return Result<void>{};
    }
    // Without this the next attempt would reuse the same outdated tags and lose again.
    cache.cached.reset();
  }
  co_return fail("global index CAS retries exhausted");
}

std::string listing_fingerprint(std::span<const storage::KeyEntry> first, std::span<const storage::KeyEntry> second) {
  platform::crypto::Sha256 h;
  auto put_u64 = [&](std::uint64_t v) {
    std::array<std::uint8_t, 8> b{};
    // Shifting fixes the byte order whatever the machine: 258 becomes 2, 1 and six zeros. The
    // fingerprint is therefore the same on every node.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    h.update(std::span<const std::uint8_t>(b.data(), b.size()));
  };
  put_u64(3);
  for (auto list : {first, second}) {
    // Entries are hashed in the order given, so the same objects listed in another order give
    // another fingerprint.
    for (const auto& e : list) {
      h.update(std::string_view(e.key));
      put_u64(e.size);
      h.update(std::string_view(e.etag));
    }
  }
  return hex_of(h);
}

boost::asio::awaitable<Result<std::string>> package_fingerprint(storage::Storage& storage, std::string_view project) {
  // The closing slash keeps the listing to this project: without it "foo" would also take in the
  // files of "foo-bar".
  const std::string packages = std::string(kPackagesPrefix) + std::string(project) + "/";
  const std::string simple = std::string(kSimplePrefix) + std::string(project) + "/";
  std::vector<boost::asio::awaitable<Result<std::vector<storage::KeyEntry>>>> lists;
  lists.push_back(storage.list_all(packages));
  lists.push_back(storage.list_all(simple));
  auto listed = co_await platform::run_all(std::move(lists));
  for (auto& l : listed) {
    if (!l) co_return fail(std::move(l.error()));
  }
  // The directory comes first and the views second. A fingerprint to be compared with this one
  // must be built from the lists in the same order, or a guarded removal will see a change where
  // there is none.
  co_return listing_fingerprint(*listed[0], *listed[1]);
}

}  // namespace marlith::worker
