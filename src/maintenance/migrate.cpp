// migrate.cpp: bucket topology migration: drained and only-copy checks, backfill
// gates for new buckets, then the conditional re-stamp.
#include "maintenance/migrate.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fmt/ranges.h>

#include "model/control_docs.hpp"
#include "model/layout.hpp"
#include "platform/log.hpp"
#include "records/format_check.hpp"
#include "records/change_markers.hpp"
#include "replicate/repl_markers.hpp"
#include "storage/bucket_entries.hpp"
#include "storage/error_class.hpp"
#include "storage/topology_cas.hpp"

namespace marlith::maintenance {

namespace {

namespace asio = boost::asio;
namespace log = platform::log;
using storage::Bucket;
using storage::BucketSet;

// Page size for the listings, and also their end test: a page with fewer than 1000 keys is taken
// as the last one. Listing code that returned short pages midway would end the only-copy
// comparison early.
constexpr std::size_t kPage = 1000;
// Ends the only-copy search early. The refusal message adds "+" when the count equals this limit,
// so exactly five keys are also shown as "5+".
constexpr std::size_t kOnlyCopyLimit = 5;

void notice(std::string_view line) {
  fmt::print(stderr, "{}\n", line);
  std::fflush(stderr);
}

// The single test that separates an unavailable bucket from a real error. Callers choose the
// consequence: reads and sentinel writes skip the bucket, the migration defers it, and a bucket
// being removed is refused.
bool is_unreachable(const Error& e) { return storage::is_bucket_unavailable(e); }

// Artifacts and the fence markers beside them; sidecars, companions and documents are not.
bool is_only_copy_candidate(std::string_view key) {
  // Only the last path segment is classified, so "a/b/c.whl" is judged as "c.whl"; a key without a
  // slash is judged whole.
  auto slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  switch (classify_project_file(name).kind) {
    case FileKind::Artifact:
    case FileKind::Tombstone:
    case FileKind::Frozen:
    case FileKind::MirrorQuarantined: return true;
    default: return false;
  }
}

// A forward-only position in one surviving bucket's sorted listing. The queue holds keys fetched
// but not yet passed, `after` is the last key fetched, and `exhausted` means no further page will
// be asked for. The storage pointer is borrowed from the bucket set, which must outlive the
// cursor.
struct SurvivorCursor {
  storage::Storage* storage = nullptr;
  std::deque<std::string> queue;
  std::optional<std::string> after;
  bool exhausted = false;
};

asio::awaitable<Result<void>> fetch_page(SurvivorCursor& c) {
  std::optional<std::string_view> start;
  if (c.after) start = *c.after;
  auto page = co_await c.storage->list_page(kPackagesPrefix, start, kPage);
  if (!page) co_return fail(std::move(page.error()));
  // A listing of exactly 2000 keys needs a third, empty page before this is set; `after` then
  // keeps its value.
  if (page->size() < kPage) c.exhausted = true;
  // The key has to be copied before the loop below moves the strings out of the page, or the next
  // request would start from a moved-from string.
  if (!page->empty()) c.after = page->back().key;
  for (auto& e : *page) c.queue.push_back(std::move(e.key));
  co_return Result<void>{};
}

// True when this survivor holds `key`; pages are fetched only as far as needed.
asio::awaitable<Result<bool>> survivor_holds(SurvivorCursor& c, const std::string& key) {
  // Callers must ask for keys in ascending order, because smaller keys are discarded for good.
  // With a, c, e queued, asking for b drops a, stops at c and answers false, leaving c for the
  // next question. The listing order must agree with std::string comparison for this to hold.
  for (;;) {
    if (c.queue.empty()) {
      if (c.exhausted) co_return false;
      auto fetched = co_await fetch_page(c);
      if (!fetched) co_return fail(std::move(fetched.error()));
      continue;
    }
    if (c.queue.front() < key) {
      c.queue.pop_front();
      continue;
    }
    // The front is now equal to or greater than the key, so equality decides. A match stays
    // queued, and asking for the same key again gives the same answer.
    co_return c.queue.front() == key;
  }
}

}  // namespace

// An empty optional means that no bucket that could be read holds a stamp, which migrate_buckets
// takes as a first migration. A stamp that does not parse fails the call instead of being passed
// over, since ignoring it could hide a removed bucket.
asio::awaitable<Result<std::optional<TopologyStamp>>> read_previous_topology(const BucketSet& set) {
  std::optional<TopologyStamp> held;
  for (const Bucket& b : set.buckets()) {
    auto call = b.storage->get_with_etag(storage::topology_stamp_key);
    auto read = co_await storage::bucket_op_timeout(std::move(call));
    if (!read) {
      if (is_unreachable(read.error())) {
        log::warn("marlith::buckets", "bucket unreachable while reading topology stamp; skipping",
                  {{"bucket", b.identity}, {"error", read.error()}});
        continue;
      }
      co_return fail(std::move(read.error()).contextf("read topology stamp from bucket '{}'", b.identity));
    }
    if (!*read) continue;
    auto stamp = parse_topology_stamp((*read)->first, b.identity);
    if (!stamp) co_return fail(std::move(stamp.error()));
    // Generations 4, 6, 6 in list order end with the third bucket's stamp, because an equal
    // generation replaces the one held.
    if (!held || stamp->generation >= held->generation) held = std::move(*stamp);
  }
  co_return held;
}

asio::awaitable<Result<std::vector<std::string>>> diff_removed_bucket(storage::Storage& removed,
                                                                      std::string_view removed_identity,
                                                                      const BucketSet& set) {
  const std::string context = fmt::format(
      "diff removed bucket '{}' against surviving buckets; a survivor that could not be inspected is treated as a "
      "refusal, never a drop",
      removed_identity);
  // One cursor per survivor lives across all pages of the removed bucket. Both sides ascend, so
  // each listing is walked at most once and memory stays near one page per bucket.
  std::vector<SurvivorCursor> cursors;
  for (const Bucket& b : set.buckets()) cursors.push_back(SurvivorCursor{b.storage.get(), {}, std::nullopt, false});
  std::vector<std::string> only;
  std::optional<std::string> after;
  for (;;) {
    std::optional<std::string_view> start;
    if (after) start = *after;
    auto page = co_await removed.list_page(kPackagesPrefix, start, kPage);
    if (!page)
      co_return fail(std::move(page.error()).context("list the removed bucket's packages/ tree").context(context));
    for (const auto& entry : *page) {
      if (!is_only_copy_candidate(entry.key)) continue;
      bool held = false;
      for (auto& c : cursors) {
        auto holds = co_await survivor_holds(c, entry.key);
        // A survivor that cannot be listed ends the comparison with an error. Treating it as not
        // holding the key would report false only copies, and skipping it would leave the answer
        // unproven.
        if (!holds)
          co_return fail(std::move(holds.error())
                             .context("check a surviving bucket for the removed bucket's artifact")
                             .context(context));
        if (*holds) {
          held = true;
          // Survivors after this one are not advanced for the key. Their cursors lag behind and
          // catch up on a later question, when survivor_holds drops the smaller keys.
          break;
        }
      }
      if (held) continue;
      only.push_back(entry.key);
      // The result is therefore a sample of the keys at risk, not a full count.
      if (only.size() == kOnlyCopyLimit) co_return only;
    }
    if (page->size() < kPage) co_return only;
    // The page is full at this point, so back() is valid.
    after = page->back().key;
  }
}

// The markers go on the peers, never on the new bucket itself, so a new bucket that is unreachable
// can still be gated. Each peer's key takes its own new_unique_id() under the new bucket's label.
asio::awaitable<Result<void>> seed_backfill_sentinel(const BucketSet& set, std::size_t added) {
  const auto& buckets = set.buckets();
  const Bucket& fresh = buckets[added];
  const std::string label = storage::sanitize_bucket_label(fresh.identity);
  // One accepted marker is enough. With three buckets and index 2 added, peer 0 unreachable and
  // peer 1 accepting gives 1 and succeeds; both unreachable gives 0 and stops the migration before
  // any stamp is written.
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (i == added) continue;
    const Bucket& peer = buckets[i];
    const std::string key = repl_backfill_key(label, new_unique_id());
    std::string empty;
    auto put = co_await peer.storage->put_bytes(key, std::move(empty), std::nullopt);
    if (!put) {
      if (is_unreachable(put.error())) {
        notice(fmt::format("migrate: peer '{}' unreachable while gating new bucket '{}'; skipping this peer",
                           peer.identity, fresh.identity));
        continue;
      }
      co_return fail(std::move(put.error())
                         .contextf("seed the backfill sentinel for new bucket '{}' on peer '{}'; refusing to commit a "
                                   "topology that would expose an ungated, empty bucket to region reads",
                                   fresh.identity, peer.identity));
    }
    ++accepted;
  }
  if (accepted == 0)
    co_return fail(
        "could not seed the backfill sentinel for new bucket '{}' on any reachable peer; refusing to commit a "
        "topology that would let an unconverged bucket serve region reads. Bring a peer back, then retry `marlith "
        "buckets migrate`.",
        fresh.identity);
  co_return Result<void>{};
}

// Works in two passes: the first reads each bucket's stamp and ETag to find the highest
// generation, the second writes the new stamp conditionally. The generation must be settled before
// the first write so that the buckets all receive the same body.
asio::awaitable<Result<MigrationOutcome>> migrate_topology(const BucketSet& set) {
  // The guard lives in the coroutine frame, so the lock is held across the awaits of both passes.
  auto guard = co_await set.topology_lock().lock();
  if (!guard) co_return fail(std::move(guard.error()));
  if (auto valid = set.validate_bucket_topology(); !valid) co_return fail(std::move(valid.error()));
  const storage::TopologyFingerprint fp = storage::topology_fingerprint(set.buckets());

  MigrationOutcome out;
  struct Reachable {
    std::size_t index;
    // Empty when the bucket had no stamp, which later selects create-if-absent instead of
    // compare-and-swap.
    std::optional<storage::ETag> etag;
  };
  std::vector<Reachable> reachable;
  std::optional<std::uint64_t> base;
  const auto& buckets = set.buckets();
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const Bucket& b = buckets[i];
    auto call = b.storage->get_with_etag(storage::topology_stamp_key);
    auto read = co_await storage::bucket_op_timeout(std::move(call));
    if (!read) {
      if (is_unreachable(read.error())) {
        log::warn("marlith::buckets", "bucket unavailable during topology migration; deferring",
                  {{"bucket", b.identity}, {"error", read.error()}});
        out.deferred.push_back(i);
        continue;
      }
      co_return fail(std::move(read.error()).contextf("read topology stamp from bucket '{}'", b.identity));
    }
    if (!*read) {
      reachable.push_back({i, std::nullopt});
      continue;
    }
    auto stamp = parse_topology_stamp((*read)->first, b.identity);
    if (!stamp) co_return fail(std::move(stamp.error()));
    // With stamps at 3 and 5 and a third bucket unstamped, base ends at 5 and all three are
    // offered generation 6. An unstamped bucket does not lower it.
    base = std::max(base.value_or(0), stamp->generation);
    reachable.push_back({i, std::move((*read)->second)});
  }
  if (reachable.empty()) co_return fail("cannot migrate topology: no configured bucket is reachable");
  // With no stamp anywhere the base is 0, so the first generation written is 1.
  const std::uint64_t from = base.value_or(0);
  // Tested before the addition, because the unsigned value would wrap to 0 and the new stamp would
  // rank below the old ones.
  if (from == std::numeric_limits<std::uint64_t>::max()) co_return fail("topology generation overflow");
  out.generation = from + 1;
  const std::string body = encode_topology_stamp(fp.identities, fp.hash, out.generation);

  for (const auto& r : reachable) {
    const Bucket& b = buckets[r.index];
    Result<std::optional<storage::ETag>> put;
    // Either condition ties the write to what the first pass saw: the same ETag, or still no
    // object. A stamp written by another process in between is not overwritten.
    if (r.etag) {
      auto call = b.storage->put_if_match(storage::topology_stamp_key, *r.etag, body);
      put = co_await storage::bucket_op_timeout(std::move(call));
    } else {
      auto call = b.storage->put_if_none_match(storage::topology_stamp_key, body);
      put = co_await storage::bucket_op_timeout(std::move(call));
    }
    if (!put) {
      if (is_unreachable(put.error())) {
        log::warn("marlith::buckets", "bucket became unavailable during topology migration; deferring",
                  {{"bucket", b.identity}, {"error", put.error()}});
        out.deferred.push_back(r.index);
        continue;
      }
      // Stamps already written to earlier buckets stay in place when a later bucket fails; a new
      // run reads them and moves on to a higher generation.
      co_return fail(std::move(put.error()).contextf("migrate topology on bucket '{}'", b.identity));
    }
    if (*put) {
      out.restamped.push_back(r.index);
      continue;
    }
    // The condition was lost to another writer. stamp_topology_cas settles the bucket for this
    // hash and generation: true counts as race-resolved, false as deferred, and an error ends the
    // migration.
    auto settled = co_await storage::stamp_topology_cas(b, fp.hash, fp.identities, out.generation);
    if (!settled) co_return fail(std::move(settled.error()));
    if (*settled) out.race_resolved.push_back(r.index);
    else out.deferred.push_back(r.index);
  }
  // The write pass appends after the read pass, so deferrals can be out of order: bucket 2 failing
  // its read and bucket 0 its write gives {2, 0}, sorted here to {0, 2}. std::unique drops only
  // adjacent repeats, so the sort has to come first.
  std::sort(out.deferred.begin(), out.deferred.end());
  out.deferred.erase(std::unique(out.deferred.begin(), out.deferred.end()), out.deferred.end());
  co_return out;
}

namespace {

// Nodes still serve while their leader lease is live; they keep their old bucket list
// until they see the new stamp and fence their writes, and only a restart with the new
// list lets them write again.
asio::awaitable<void> warn_of_live_leases(const BucketSet& set) {
  // Whole seconds since the epoch, compared directly with the lease's expires_at below.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const Bucket& b : set.buckets()) {
    auto call = b.storage->get_with_etag(kLeaseKey);
    auto read = co_await storage::bucket_op_timeout(std::move(call));
    // This check is advisory: a lease that cannot be read, does not exist or does not parse is
    // passed over silently, and nothing here can stop the migration.
    if (!read || !*read) continue;
    auto lease = parse_lease((*read)->first);
    // A lease expiring at this very second counts as dead. With expires_at 1000, a clock of 1000
    // gives no warning and a clock of 990 reports 10s.
    if (!lease || lease->expires_at <= now) continue;
    notice(fmt::format(
        "migrate: warning: bucket '{}' has a live leader lease (expires in {}s): nodes are serving. Each node "
        "still running the old bucket list refuses writes once it sees the new stamp; restart every node with the "
        "new list",
        b.identity, lease->expires_at - now));
  }
}

}  // namespace

namespace {

// A stranded repair note may be a record's only copy: every reachable bucket must have
// drained its notes before the list changes.
asio::awaitable<Result<void>> check_notes_drained(const std::vector<Bucket>& buckets) {
  for (const Bucket& b : buckets) {
    auto notes = co_await replicate::list_replication_markers(b.storage);
    if (!notes) {
      // An unreachable bucket is only skipped here because it remains in the list;
      // check_removed_bucket refuses in the same situation, since a dropped bucket's notes would
      // be left behind.
      if (is_unreachable(notes.error())) {
        notice(fmt::format("migrate: bucket '{}' unreachable while checking for repair notes; skipping", b.identity));
        continue;
      }
      co_return fail(std::move(notes.error()).contextf("check bucket '{}' for undrained repair notes", b.identity));
    }
    if (*notes)
      co_return fail(
          "bucket '{}' has undrained _repl/ repair notes; a stranded note may be a record's only copy. Let the running "
          "server's sweep drain them (or wait for the periodic sweep), then retry `marlith buckets migrate`.",
          b.identity);
  }
  co_return Result<void>{};
}

// A bucket leaving the list: reachable, drained, and (unless forced) the only copy of nothing.
asio::awaitable<Result<void>> check_removed_bucket(const BucketSet& set, const std::string& identity, bool force,
                                                   const RemovedBucketConnector& connect) {
  auto removed = connect(identity);
  if (!removed) co_return fail(std::move(removed.error()).contextf("connect to removed bucket '{}'", identity));
  auto notes = co_await replicate::list_replication_markers(*removed);
  if (!notes) {
    if (is_unreachable(notes.error()))
      co_return fail(
          "bucket '{}' is being removed but is unreachable, so its _repl/ repair notes cannot be verified drained; "
          "refusing to drop a bucket that may hold a record's only copy. Bring it back, let the sweep drain, then "
          "retry `marlith buckets migrate`. ({})",
          identity, notes.error().to_string());
    co_return fail(std::move(notes.error()).contextf("check removed bucket '{}' for undrained repair notes", identity));
  }
  if (*notes)
    co_return fail(
        "bucket '{}' is being removed but still holds undrained _repl/ repair notes; a stranded note there may be a "
        "record's only copy. Let the running server's sweep drain them (or wait for the periodic sweep), then retry "
        "`marlith buckets migrate`.",
        identity);
  // Reached only after the notes check, so force waives the only-copy comparison but not the need
  // for a reachable, drained bucket.
  if (force) co_return Result<void>{};
  auto only = co_await diff_removed_bucket(**removed, identity, set);
  if (!only) co_return fail(std::move(only.error()));
  if (!only->empty())
    co_return fail(
        "bucket '{}' is being removed but is the only copy of {}{} artifact(s), e.g. {}. Dropping it loses that "
        "content. Back the corpus up onto a surviving bucket first (add the survivor, let replication converge, then "
        "remove this one), or pass --force to accept the data loss.",
        identity, only->size(), only->size() == kOnlyCopyLimit ? "+" : "", fmt::join(*only, ", "));
  co_return Result<void>{};
}

// Against the previous stamp: the buckets it did not list are added; each it listed that
// is gone is checked before it may be dropped.
asio::awaitable<Result<std::vector<std::size_t>>> added_since(const BucketSet& set, const TopologyStamp& previous,
                                                              bool force, const RemovedBucketConnector& connect) {
  // Buckets are matched by exact identity text, so order does not matter but a respelled identity
  // counts as one removal plus one addition. Going from {a, b} to {b, c} returns index 1 for c and
  // sends a to check_removed_bucket.
  const auto& buckets = set.buckets();
  const auto& old = previous.buckets;
  std::vector<std::size_t> added;
  for (std::size_t i = 0; i < buckets.size(); ++i)
    if (std::find(old.begin(), old.end(), buckets[i].identity) == old.end()) added.push_back(i);
  for (const auto& identity : old) {
    bool kept = std::any_of(buckets.begin(), buckets.end(), [&](const Bucket& b) { return b.identity == identity; });
    if (kept) continue;
    auto checked = co_await check_removed_bucket(set, identity, force, connect);
    // The first removed bucket that fails its check ends the call, before any sentinel or stamp is
    // written.
    if (!checked) co_return fail(std::move(checked.error()));
  }
  co_return added;
}

// No stamp yet: every bucket without a corpus (or unreachable) counts as added.
asio::awaitable<Result<std::vector<std::size_t>>> buckets_without_corpus(const std::vector<Bucket>& buckets) {
  std::vector<std::size_t> added;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const Bucket& b = buckets[i];
    // One key is enough to prove that a corpus exists, so the page size is 1.
    auto page = co_await b.storage->list_page(kPackagesPrefix, std::nullopt, 1);
    if (!page) {
      if (is_unreachable(page.error())) {
        notice(fmt::format(
            "migrate: bucket '{}' unreachable while checking for existing corpus; fencing it until a clean reconcile",
            b.identity));
        // Nothing can be said about this bucket's content, so it is gated like an empty one; the
        // sentinels are written to its peers and do not need it to be up.
        added.push_back(i);
        continue;
      }
      co_return fail(std::move(page.error()).contextf("check bucket '{}' for existing corpus", b.identity));
    }
    if (page->empty()) added.push_back(i);
  }
  co_return added;
}

// A bucket's index lands in one of the three outcome lists. With one bucket written, one settled
// after a lost race and one deferred, the first line reports 1 re-stamped and 1 unreachable, and
// the second reports the settled one.
void report_migration(const MigrationOutcome& outcome, std::size_t added) {
  notice(fmt::format("topology generation {}: re-stamped {} bucket(s), {} unreachable", outcome.generation,
                     outcome.restamped.size(), outcome.deferred.size()));
  if (!outcome.race_resolved.empty())
    notice(fmt::format(
        "migrate: {} bucket(s) already carried generation {} of this bucket list, stamped by another run of `marlith "
        "buckets migrate`",
        outcome.race_resolved.size(), outcome.generation));
  if (added > 0)
    notice(fmt::format(
        "seeded backfill sentinels for {} newly-added bucket(s); they serve no region reads until a reconcile pass "
        "confirms the corpus converged",
        added));
}

}  // namespace

// The order of steps carries the safety of the command: checks that may refuse come first, then
// the sentinels, then the stamp. If the stamp came before the sentinels, a new empty bucket could
// be read from before it was gated.
asio::awaitable<Result<void>> migrate_buckets(const BucketSet& set, bool force, const RemovedBucketConnector& connect) {
  const auto& buckets = set.buckets();
  if (buckets.size() < 2)
    co_return fail(
        "`buckets migrate` applies only to a list of two or more buckets; single-bucket mode does not read or write "
        "topology stamps. To run on one bucket, stop the fleet and restart it with that bucket (no only-copy check is "
        "made for the buckets left out).");

  if (auto drained = co_await check_notes_drained(buckets); !drained) co_return fail(std::move(drained.error()));

  // Must run before migrate_topology, which replaces the stored stamps and with them the record of
  // which buckets used to be listed.
  auto previous = co_await read_previous_topology(set);
  if (!previous)
    co_return fail(std::move(previous.error()).context("read the previous topology to find buckets being removed"));

  Result<std::vector<std::size_t>> added = std::vector<std::size_t>{};
  if (*previous) added = co_await added_since(set, **previous, force, connect);
  else added = co_await buckets_without_corpus(buckets);
  if (!added) co_return fail(std::move(added.error()));

  // Sentinels are not taken back if a later step fails, so a retry can add further ones for the
  // same bucket.
  for (std::size_t index : *added) {
    auto seeded = co_await seed_backfill_sentinel(set, index);
    if (!seeded) co_return fail(std::move(seeded.error()));
  }

  co_await warn_of_live_leases(set);
  auto outcome = co_await migrate_topology(set);
  if (!outcome) co_return fail(std::move(outcome.error()));
  report_migration(*outcome, added->size());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> buckets_migrate(const BucketsMigrateArgs& args, const storage::StorageOpeners& openers) {
  auto handles = co_await check_storage_format(args.storage, openers);
  if (!handles) co_return fail(std::move(handles.error()));
  auto identities = storage::configured_buckets(args.storage, openers.env);
  std::vector<Bucket> buckets;
  // Handles and identities are paired by position; a handle beyond the end of the identity list
  // gets an empty identity.
  for (std::size_t i = 0; i < handles->size(); ++i)
    buckets.push_back(Bucket{i < identities.size() ? identities[i] : std::string(), (*handles)[i]});
  auto set = storage::new_bucket_set(std::move(buckets));
  if (!set) co_return fail(std::move(set.error()));
  const StorageArgs& settings = args.storage;
  // Reopens a removed bucket from the identity text in the old stamp, using the current storage
  // settings with that bucket's override applied. It captures by reference, which holds because it
  // is used only within the co_await below, while the arguments and this frame are alive.
  RemovedBucketConnector connect = [&settings, &openers](std::string_view identity) -> Result<storage::StorageHandle> {
    auto prefix = storage::validate_storage_prefix(settings);
    if (!prefix) return fail(std::move(prefix.error()));
    auto spec = storage::parse_bucket_entry(identity);
    if (!spec) return fail(std::move(spec.error()));
    auto record = storage::apply_bucket_override(settings, *spec, openers.env);
    if (!record) return fail(std::move(record.error()));
    if (!openers.object_store) return fail(storage::missing_object_store_builder(*spec));
    return openers.object_store(*spec, *record, settings, *prefix, true);
  };
  co_return co_await migrate_buckets(**set, args.force, connect);
}

}  // namespace marlith::maintenance
