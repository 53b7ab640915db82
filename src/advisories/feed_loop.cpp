// feed_loop.cpp: the advisory feed pass.
#include "advisories/feed_loop.hpp"

#include <algorithm>

#include "advisories/snapshot.hpp"
#include "advisories/source.hpp"
#include "model/control_docs.hpp"
#include "model/digests.hpp"
#include "model/layout.hpp"
#include "model/names.hpp"
#include "platform/log.hpp"
#include "records/layout_store.hpp"
#include "records/change_markers.hpp"
#include "records/origin_store.hpp"

namespace marlith::advisories {

namespace log = platform::log;

namespace {

// Runs one advisory pass: fetch, re-seed, reload, quarantine poll. The fetch only writes the
// archive to the buckets; the reload then installs it from the selected bucket, so a leader and a
// follower take the same path into the in-memory record. AdvisoryStateLock holds that record,
// while FeedState carries the feed's etag and the warning latches from one pass to the next.
// Because FeedState has no lock of its own, passes must go through advisory_feed_task, which holds
// the memo's mutex throughout.
constexpr std::string_view kTarget = "marlith::advisories";

// A clock before 1970 gives 0 instead of wrapping to a huge unsigned value.
std::uint64_t unix_now() {
  auto s = platform::real_clock().now_utc().seconds;
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

bool has_entries(const AdvisorySnapshot& s) { return !s.block.empty() || !s.audit.empty(); }

// Lists compare position by position and version texts as plain text, so a reordered list, or
// "1.0" become "1.0.0", counts as a change. Two ScopeAll values reach the final return and are
// equal.
bool same_scope(const VersionScope& a, const VersionScope& b) {
  if (a.index() != b.index()) return false;
  if (const auto* va = std::get_if<ScopeVersions>(&a)) return va->versions == std::get<ScopeVersions>(b).versions;
  if (const auto* ra = std::get_if<ScopeRanges>(&a)) {
    const auto& rb = std::get<ScopeRanges>(b);
    if (ra->ranges.size() != rb.ranges.size()) return false;
    for (std::size_t i = 0; i < ra->ranges.size(); ++i) {
      const auto& x = ra->ranges[i];
      const auto& y = rb.ranges[i];
      if (!(x.introduced == y.introduced) || x.fixed.has_value() != y.fixed.has_value()) return false;
      if (x.fixed && !(*x.fixed == *y.fixed)) return false;
    }
  }
  return true;
}

// Order matters here too: the same entries in another order count as different.
bool same_entries(const std::vector<BlockEntry>& a, const std::vector<BlockEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].id != b[i].id || !same_scope(a[i].scope, b[i].scope)) return false;
  return true;
}

std::vector<SingletonPeer> singleton_peers(const Peers& peers) {
  std::vector<SingletonPeer> out;
  for (const auto& p : peers) out.push_back(SingletonPeer{p.storage, p.identity});
  return out;
}

// The leader fetches the feed and persists it. True when the attempt succeeded.
asio::awaitable<Result<void>> fetch_and_persist(AdvisoryStateLock& state, const FeedPass& pass, FeedState& memo) {
  auto executor = co_await asio::this_coro::executor;
  auto source = advisory_source_from_setting(executor, *pass.setting);
  if (!source) co_return fail(std::move(source.error()));
  auto fetched = co_await fetch_advisory_source(*source, memo.feed_etag);
  if (!fetched) co_return fail(std::move(fetched.error()));
  auto* downloaded = std::get_if<Downloaded>(&*fetched);
  // Any answer other than a download carries no new body, so the attempt succeeds with nothing to
  // store.
  if (!downloaded) co_return Result<void>{};

  auto bytes = std::make_shared<const std::string>(std::move(downloaded->body));
  const std::string digest = sha256_hex(*bytes);
  // This pointer keeps one record alive and unchanged across the awaits below, even if another is
  // published meanwhile.
  auto current = state.read();
  if (current->feed_sha256 == digest && current->stored_tag) {
    // Unchanged only when the bucket still holds what this node installed; after a
    // failed persist or a replaced object the download is stored again.
    auto listed = co_await read_stored_snapshot(pass.selected);
    // stored_tag is known to be set here, so an absent object never compares equal and the archive
    // is stored again.
    if (listed && *listed == current->stored_tag) {
      // The etag is remembered only once the bucket is known to hold this archive. Saved earlier,
      // it could make the next fetch report nothing new although the persist had failed.
      memo.feed_etag = std::move(downloaded->etag);
      co_return Result<void>{};
    }
  }
  auto parsed = co_await parse_feed_blocking(bytes);
  if (!parsed) co_return fail(std::move(parsed.error()));
  // An empty archive is refused only when it would replace a snapshot that has entries; a node
  // with none yet may store one.
  if (!has_entries(**parsed) && current->snapshot && has_entries(*current->snapshot)) {
    // An export without one usable advisory would empty the block set of every node.
    if (!memo.empty_feed_warned)
      log::warn(kTarget, "advisory feed: the fetched archive holds no usable advisory; keeping the stored snapshot",
                {{"feed", *pass.setting}});
    memo.empty_feed_warned = true;
    co_return Result<void>{};
  }
  memo.empty_feed_warned = false;
  auto peers = singleton_peers(pass.peers);
  // The shared bytes are const and cannot be moved from, so the write gets its own copy.
  std::string copy = *bytes;
  auto persisted = co_await write_through_control_singleton(std::move(copy), *pass.selected, peers, kAdvisoryFeedKey,
                                                            "application/zip");
  if (!persisted) co_return fail(std::move(persisted.error()).context("persisting advisory snapshot"));
  memo.feed_etag = std::move(downloaded->etag);
  co_return Result<void>{};
}

// The leader's re-seed of missing control objects.
asio::awaitable<Result<void>> reseed(const FeedPass& pass, const AdvisoryState& record) {
  const std::string key(kAdvisoryFeedKey);
  if (record.snapshot_bytes) {
    auto present = co_await read_control_object(pass.selected, key);
    if (!present) co_return fail(std::move(present.error()));
    if (!*present) {
      // Create-only: a leader that just lost its lease must not overwrite a newer archive.
      std::string copy = *record.snapshot_bytes;
      auto put = co_await pass.selected->put_if_absent(key, std::move(copy), "application/zip");
      if (!put)
        co_return fail(std::move(put.error()).context(fmt::format("re-seeding {} onto the selected bucket", key)));
      // False means the object appeared between the check and the write; that copy stays and
      // nothing is logged.
      if (*put)
        log::info(kTarget, "advisory feed: re-seeded a control singleton onto the selected bucket that was missing it",
                  {{"key", key}});
    }
    for (const auto& peer : pass.peers) {
      auto there = co_await read_control_object(peer.storage, key);
      if (!there) {
        log::warn(kTarget, "re-seed absence check on a peer failed; will retry",
                  {{"bucket", peer.identity}, {"key", key}, {"error", there.error()}});
        continue;
      }
      if (*there) continue;
      std::string copy = *record.snapshot_bytes;
      auto put = co_await peer.storage->put_if_absent(key, std::move(copy), "application/zip");
      if (!put)
        log::warn(kTarget, "re-seeding a control singleton onto a peer failed; will retry",
                  {{"bucket", peer.identity}, {"key", key}, {"error", put.error()}});
      else if (*put)
        log::info(kTarget, "advisory feed: re-seeded a control singleton onto a peer bucket missing it",
                  {{"bucket", peer.identity}, {"key", key}});
    }
  }
  // Epoch 0 is what a fresh record starts with, so writing then would publish an empty member set
  // this node never read.
  if (record.epoch == 0 || record.local_change) co_return Result<void>{};
  std::vector<std::string> names(record.members.begin(), record.members.end());
  // The hash set has no fixed order; sorting makes the same members encode to the same list.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string body = encode_quarantined_set(names, record.epoch);
  // The epoch goes along with the body so that a copy can be judged by age, not just by presence.
  auto own = co_await reseed_quarantined_onto(pass.selected, body, record.epoch);
  if (!own) co_return fail(std::move(own.error()).context("re-seeding the quarantined set onto the selected bucket"));
  if (*own)
    log::info(kTarget,
              "quarantine: re-seeded the shared set onto the selected bucket, which held an older copy or none",
              {{"key", kQuarantinedKey}, {"epoch", record.epoch}});
  for (const auto& peer : pass.peers) {
    auto wrote = co_await reseed_quarantined_onto(peer.storage, body, record.epoch);
    if (!wrote)
      log::warn(kTarget, "quarantine: re-seeding the shared set onto a peer failed; will retry",
                {{"bucket", peer.identity}, {"error", wrote.error()}});
    else if (*wrote)
      log::info(kTarget, "quarantine: re-seeded the shared set onto a peer bucket holding an older copy or none",
                {{"bucket", peer.identity}, {"epoch", record.epoch}});
  }
  co_return Result<void>{};
}

// Marks dirty the mirror-claimed projects whose malware entries a new snapshot changed,
// so their views drop (or bring back) the files it names.
asio::awaitable<void> mark_changed_projects(const FeedPass& pass, const std::vector<std::string>& names) {
  // A bad name, a failed claim read or a claim other than Mirror skips just that project. A failed
  // mark is logged and the loop goes on.
  for (const auto& name : names) {
    auto pkg = validated_project_name(name);
    if (!pkg) continue;
    auto claim = co_await load_origin_claim(*pass.selected, *pkg);
    if (!claim || !*claim || **claim != OriginState::Mirror) continue;
    if (auto marked = co_await mark_dirty(pass.selected, *pkg); !marked)
      log::warn(kTarget, "advisory feed: marking a project with changed malware entries failed",
                {{"package", name}, {"error", marked.error()}});
  }
}

// What a failed fetch or reload leaves this node serving: its last snapshot, or none yet
// (a first start whose feed has never been reached).
std::string failed_pass_message(std::string_view what, const AdvisoryState& held) {
  return fmt::format("advisory feed: {}; {}", what, held.snapshot ? "serving last snapshot" : "no snapshot held yet");
}

// Install what the selected bucket holds. True when something new was installed
// or nothing new was there.
enum class Reload { Nothing, Installed, Failed };

asio::awaitable<Reload> reload(AdvisoryStateLock& state, const FeedPass& pass) {
  auto listed = co_await read_stored_snapshot(pass.selected);
  if (!listed) {
    log::debug(kTarget, failed_pass_message("storage reload failed", *state.read()), {{"error", listed.error()}});
    co_return Reload::Failed;
  }
  if (!*listed || **listed == state.read()->stored_tag) co_return Reload::Nothing;
  auto got = co_await pass.selected->get(kAdvisoryFeedKey);
  if (!got) {
    log::debug(kTarget, failed_pass_message("storage reload failed", *state.read()), {{"error", got.error()}});
    co_return Reload::Failed;
  }
  auto bytes = std::make_shared<const std::string>(std::move(*got));
  auto parsed = co_await parse_feed_blocking(bytes);
  if (!parsed) {
    log::debug(kTarget, failed_pass_message("storage reload failed", *state.read()), {{"error", parsed.error()}});
    co_return Reload::Failed;
  }
  std::shared_ptr<const AdvisorySnapshot> before;
  bool same_digest = false;
  state.replace([&](AdvisoryState& s) {
    before = s.snapshot;
    same_digest = s.feed_sha256 == (*parsed)->feed_sha256 && s.snapshot;
    s.stored_tag = **listed;
    if (same_digest) return true;  // the same archive under a new tag: keep overlay and probe baseline
    s.feed_sha256 = (*parsed)->feed_sha256;
    s.overlay = std::make_shared<const BlockMap>();
    s.snapshot = *parsed;
    s.snapshot_bytes = bytes;
    return true;
  });
  if (same_digest) co_return Reload::Installed;
  log::info(kTarget, "advisory snapshot loaded",
            {{"block_names", (*parsed)->block.size()}, {"audit_records", audit_record_count(**parsed)}});
  if (pass.is_leader) {
    auto changed = changed_block_names(before ? &before->block : nullptr, &(*parsed)->block);
    co_await mark_changed_projects(pass, changed);
  }
  co_return Reload::Installed;
}

}  // namespace

// Either pointer may be null and then stands for an empty set. The first loop finds new and
// altered names, the second the removed ones, so no name appears twice. From {a, b} to {b altered,
// c} the result is a, b, c.
std::vector<std::string> changed_block_names(const BlockMap* before, const BlockMap* after) {
  static const BlockMap kEmpty;
  const BlockMap& a = before ? *before : kEmpty;
  const BlockMap& b = after ? *after : kEmpty;
  std::vector<std::string> out;
  for (const auto& [name, entries] : b) {
    auto it = a.find(name);
    if (it == a.end() || !same_entries(it->second, entries)) out.push_back(name);
  }
  for (const auto& [name, entries] : a)
    if (!b.contains(name)) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

asio::awaitable<Result<std::optional<std::string>>> read_stored_snapshot(storage::StorageHandle storage) {
  std::string key(kAdvisoryFeedKey);
  auto tag = co_await read_control_object(std::move(storage), std::move(key));
  co_return tag;
}

asio::awaitable<void> advisory_feed_loop(Metrics* metrics, AdvisoryStateLock& state, FeedPass pass, FeedState& memo) {
  bool refreshed = false;
  const bool tried_fetch = pass.advisories_active && pass.is_leader && pass.setting.has_value();
  if (tried_fetch) {
    auto attempt = co_await fetch_and_persist(state, pass, memo);
    if (!attempt) {
      if (!memo.source_unreachable)
        log::warn(kTarget, failed_pass_message("source unreachable", *state.read()), {{"error", attempt.error()}});
      memo.source_unreachable = true;
      state.feed_unreachable.store(true, std::memory_order_relaxed);
    } else {
      if (memo.source_unreachable) log::info(kTarget, "advisory feed: source reachable again");
      memo.source_unreachable = false;
      state.feed_unreachable.store(false, std::memory_order_relaxed);
      refreshed = true;
    }
  }

  if (pass.is_leader) {
    auto record = state.read();
    if (auto seeded = co_await reseed(pass, *record); !seeded)
      log::debug(kTarget, "advisory feed: re-seed check failed; will retry next tick", {{"error", seeded.error()}});
  }

  if (pass.advisories_active) {
    Reload r = co_await reload(state, pass);
    if (r == Reload::Installed) refreshed = true;
    if (r == Reload::Nothing && !tried_fetch) refreshed = true;
  }

  co_await quarantine_poll(pass.selected, state);

  if (!pass.advisories_active) co_return;
  auto record = state.read();
  if (record->snapshot) {
    if (refreshed && metrics) metrics->advisory_last_refresh_unix.store(unix_now());
    if (record->snapshot->newest_modified && record->snapshot->newest_modified->instant.seconds > 0 && metrics)
      metrics->advisory_newest_modified_unix.store(
          static_cast<std::uint64_t>(record->snapshot->newest_modified->instant.seconds));
    memo.unfed_warned = false;
  } else if (!memo.unfed_warned) {
    if (record->overlay && !record->overlay->empty())
      log::warn(kTarget,
                "malware blocking armed but unfed: no live advisory snapshot yet — the embedded floor snapshot is "
                "enforcing until one arrives (a URL fetch, a local-path ferry, or a sync push).");
    else
      log::warn(kTarget,
                "malware blocking armed but unfed: no advisory snapshot is available yet, so nothing is blocked. It "
                "self-arms the moment a snapshot arrives (a local-path ferry or a sync push).");
    memo.unfed_warned = true;
  }
}

// The shared pointers are taken by value so they live in the coroutine frame; the pass itself
// works with plain references to what they own.
asio::awaitable<void> advisory_feed_task(std::shared_ptr<AdvisoryStateLock> record, std::shared_ptr<Metrics> metrics,
                                         FeedPass pass, std::shared_ptr<FeedMemo> memo) {
  // `held` must live until the pass ends, as it keeps a second pass from touching the same
  // FeedState. If the lock is not obtained, the pass is skipped.
  auto held = co_await memo->mutex.lock();
  if (!held) co_return;
  co_await advisory_feed_loop(metrics.get(), *record, std::move(pass), memo->state);
}

}  // namespace marlith::advisories
