// drivers.cpp: publish fan-out, proxy-fill notes, marker drain and warmth watches.
#include "replicate/drivers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "replicate/services.hpp"
#include "model/layout.hpp"
#include "model/names.hpp"
#include "platform/log.hpp"
#include "records/change_markers.hpp"
#include "platform/async_primitives.hpp"
#include "platform/run_all.hpp"
#include "replicate/repl_markers.hpp"
#include "replicate/project.hpp"
#include "replicate/staging.hpp"
#include "storage/bucket_health.hpp"

namespace marlith::replicate {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Brings the other buckets in step with a source bucket, or leaves a marker on the source for what
// they are still owed. A publish runs one timed replication per peer and writes a marker for each
// peer that did not catch up. A later drain lists those markers page by page, replicates again,
// and deletes a marker only after its destination was signalled. Replication and listing race
// against polls of bucket health, so they are dropped when a bucket turns cold. Markers name their
// destination by sanitised bucket label, which the writing and draining sides must derive alike.
constexpr std::string_view kTarget = "marlith::replicate";
constexpr std::string_view kIneligible = "source or destination became topology-ineligible";

// as_tuple hands the timer's error back as a value, so a wait cancelled by a lost race ends
// without an exception from the timer. The caller cannot tell an early end from a full sleep.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Takes an absolute time, so waits started at different moments end together, and a deadline
// already past completes at once.
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Replication of one file that gives way as soon as either bucket stops being warm.
asio::awaitable<Result<ReplicationOutcome>> replicate_while_warm(std::optional<std::string> spool_path,
                                                                 storage::StorageHandle source,
                                                                 storage::StorageHandle destination,
                                                                 std::size_t source_index, std::size_t dest_index,
                                                                 std::string package, std::string filename,
                                                                 const ReplicationServices& services) {
  auto work = replicate_marked_package(std::move(spool_path), source, destination, package, filename, services);
  auto watch = watch_pair_warmth(services, source_index, dest_index);
  // The operator ends with whichever side returns first and cancels the other. A Result holding an
  // error is still a normal return here, so a failed replication comes back as index 0 with its
  // own error; index 1 means a bucket turned cold.
  auto raced = co_await (std::move(work) || std::move(watch));
  if (raced.index() == 1) co_return fail("{}", kIneligible);
  co_return std::move(std::get<0>(raced));
}

// One attempt with the result passed on unchanged, so that the caller decides about a retry.
// `dest` must already be the sanitised label.
asio::awaitable<Result<std::string>> note_once(storage::StorageHandle source, const std::string& dest,
                                               const std::string& package, const std::string& filename) {
  co_return co_await put_replication_marker(source, dest, package, filename);
}

}  // namespace

// The answer is a snapshot. A bucket can turn cold right after it, which is why long work that
// starts on a yes also runs a watch.
bool is_peer_warm(const ReplicationServices& services, std::size_t index) {
  if (!services.bucket_health) return true;
  auto warm = services.bucket_health->is_bucket_warm(index);
  return warm && *warm;
}

// Sleeps before the first look, so a bucket that is already cold is noticed only after one
// kWarmthPoll (100 ms). The fan-out and the group drain therefore test is_peer_warm before they
// start.
asio::awaitable<void> watch_bucket_warmth(const ReplicationServices& services, std::size_t index) {
  for (;;) {
    co_await sleep_for(kWarmthPoll);
    // Without a health table the loop just keeps sleeping until it is cancelled, so in a race it
    // can never be the side that wins.
    if (!services.bucket_health) continue;
    auto warm = services.bucket_health->is_bucket_warm(index);
    if (!warm || !*warm) co_return;
  }
}

// Resolves when the first of the two turns cold and does not say which one it was.
asio::awaitable<void> watch_pair_warmth(const ReplicationServices& services, std::size_t first, std::size_t second) {
  auto a = watch_bucket_warmth(services, first);
  auto b = watch_bucket_warmth(services, second);
  (void)co_await (std::move(a) || std::move(b));
}

asio::awaitable<FanOutResult> fan_out_write(std::chrono::steady_clock::time_point deadline,
                                            storage::StorageHandle source, std::size_t source_index,
                                            storage::Bucket peer, std::size_t peer_index, std::string package,
                                            std::string filename, std::optional<std::string> spool_path,
                                            const ReplicationServices& services, bool eligible) {
  // No storage call and no warning for an ineligible peer: the false alone makes the caller write
  // a repair note.
  if (!eligible) co_return FanOutResult{peer_index, false};
  auto work = replicate_marked_package(std::move(spool_path), source, peer.storage, package, filename, services);
  auto timer = sleep_until(deadline);
  auto watch = watch_pair_warmth(services, source_index, peer_index);
  // The chained races give one flat index: 0 for the replication, 1 for the deadline, 2 for the
  // warmth watch. With 1 or 2 the replication is cancelled partway, so the peer may hold part of
  // the file and must be reported as not caught up.
  auto raced = co_await (std::move(work) || std::move(timer) || std::move(watch));
  std::optional<std::string> error;
  switch (raced.index()) {
    case 0: {
      auto& result = std::get<0>(raced);
      // A result without an error is not enough: a deferred merge left the peer undecided, so it
      // is owed a note just like a failed one.
      if (result && !result->deferred) co_return FanOutResult{peer_index, true};
      if (result) {
        platform::log::warn(kTarget, "synchronous fan-out deferred by the merge; leaving a repair note",
                            {{"dest", peer.identity}, {"package", package}, {"filename", filename}});
        co_return FanOutResult{peer_index, false};
      }
      error = result.error().to_string();
      break;
    }
    case 1: error = fmt::format("fan-out to {} exceeded the grace deadline", peer.identity); break;
    default: error = std::string(kIneligible); break;
  }
  platform::log::warn(kTarget, "synchronous fan-out failed; leaving a repair note",
                      {{"dest", peer.identity}, {"package", package}, {"filename", filename}, {"error", *error}});
  co_return FanOutResult{peer_index, false};
}

// Runs in two phases: all peers are tried side by side under one deadline, then the notes for
// those that missed it are written one by one. An error return means that at least one peer is
// neither in step nor recorded as owed, so the publish must not be acknowledged.
asio::awaitable<Result<void>> note_replication_for_publish(const ReplicationServices& services,
                                                           storage::BucketSelection selection, std::string package,
                                                           std::string filename, std::optional<std::string> spool_path,
                                                           FanOutGrace* grace) {
  const auto& buckets = services.buckets->buckets();
  if (buckets.size() < 2) co_return Result<void>{};
  const std::size_t source_index = selection.index;
  storage::StorageHandle source = selection.storage;
  const auto started = std::chrono::steady_clock::now();
  // A shared grace carries over between the fan-outs of one request. If 10 s were granted and an
  // earlier fan-out took 4 s, this one gets 6 s.
  const std::chrono::steady_clock::duration allowed =
      grace ? grace->left() : std::chrono::steady_clock::duration(services.fanout_grace);
  // When any of these fails, every attempt returns at once as not caught up and the function goes
  // straight to the notes. The fence stops the fan-out here, not the attempt to write notes.
  bool source_eligible =
      !services.write_fence->load() && is_peer_warm(services, source_index) && allowed > allowed.zero();
  // Counted from `started`, the same instant the spending below is measured from, so the time
  // charged matches the time allowed.
  const auto deadline = started + allowed;
  // The check of the upload's spool runs beside the attempts' first storage calls.
  std::shared_ptr<void> hashing;
  // Nothing reads `hashing`. It is held in this scope so that what the call returned lives until
  // the attempts are over.
  if (spool_path && source_eligible) hashing = hash_spool_ahead(co_await asio::this_coro::executor, *spool_path);

  std::vector<asio::awaitable<FanOutResult>> attempts;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (i == source_index) continue;
    // Warmth is asked per peer, so one cold peer gets a note while the others are still tried.
    const bool eligible = source_eligible && is_peer_warm(services, i);
    attempts.push_back(fan_out_write(deadline, source, source_index, buckets[i], i, package, filename, spool_path,
                                     services, eligible));
  }
  std::vector<FanOutResult> outcomes = co_await platform::run_all(std::move(attempts));
  // Only the fan-out is charged. The clock is read before the notes, so slow note writes do not
  // shorten the next fan-out, and spend() stops at zero if the attempts overran slightly.
  if (grace) grace->spend(std::chrono::steady_clock::now() - started);

  std::size_t gaps = 0;
  for (const FanOutResult& outcome : outcomes) {
    // Each outcome carries its own peer index, so this loop does not depend on the order of the
    // results.
    if (outcome.caught_up) continue;
    const storage::Bucket& peer = buckets[outcome.peer];
    // The drain finds the destination by comparing this same sanitised label, so a marker written
    // with the raw identity could miss its bucket.
    const std::string dest = storage::sanitize_bucket_label(peer.identity);
    auto noted = co_await note_once(source, dest, package, filename);
    if (noted) continue;
    platform::log::warn(
        kTarget, "replication repair note failed; retrying once before the ack",
        {{"dest", peer.identity}, {"package", package}, {"filename", filename}, {"error", noted.error().to_string()}});
    auto again = co_await note_once(source, dest, package, filename);
    if (again) continue;
    platform::log::error(
        kTarget, "could not write replication repair note; refusing to ack the publish",
        {{"dest", peer.identity}, {"package", package}, {"filename", filename}, {"error", again.error().to_string()}});
    // Counted instead of returned at once, so the remaining peers still get their notes. With
    // three buckets and one note failing twice, the error reads 1 of 2 other buckets.
    ++gaps;
  }
  if (gaps == 0) co_return Result<void>{};
  co_return fail("replication gap for {}/{} could not be recorded on {} of {} other bucket(s)", package, filename, gaps,
                 buckets.size() - 1);
}

// Takes the services and strings by value because it runs detached, after the caller's own copies
// may be gone. Nobody waits for a result, so failures end in one warning.
asio::awaitable<void> note_proxy_fill_replication(ReplicationServices services, std::size_t source_index,
                                                  std::string package, std::string filename) {
  if (services.write_fence->load()) co_return;
  if (services.bucket_health && !is_peer_warm(services, source_index)) co_return;
  const auto& buckets = services.buckets->buckets();
  if (source_index >= buckets.size()) co_return;
  storage::StorageHandle source = buckets[source_index].storage;
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (i == source_index) continue;
    // Every peer is noted without being asked what it holds. A failed note does not stop the loop;
    // its error is collected for the closing warning.
    auto noted =
        co_await put_replication_marker(source, storage::sanitize_bucket_label(buckets[i].identity), package, filename);
    if (!noted) failures.push_back(fmt::format("peer {}: {}", i, noted.error().to_string()));
  }
  if (failures.empty()) co_return;
  platform::log::warn(kTarget, "proxy fill: could not note peer replication; reconcile will heal",
                      {{"package", package},
                       {"filename", filename},
                       {"error", fmt::format("proxy-fill notes failed: {}", fmt::join(failures, "; "))}});
}

namespace {

// Whether `peer` holds both the artifact and its sidecar; an error counts as lacking.
asio::awaitable<bool> peer_holds_file(const storage::Bucket& peer, const std::string& package,
                                      const std::string& filename) {
  // An invalid name has no artifact key to ask for, so the answer is no.
  auto name = validated_project_name(package);
  if (!name) co_return false;
  const std::string key = artifact_key(*name, filename);
  auto artifact = co_await peer.storage->exists(key);
  // The sidecar is asked for only once the artifact is known to be there; an artifact alone does
  // not count as a whole copy.
  if (!artifact || !*artifact) co_return false;
  auto sidecar = co_await peer.storage->exists(meta_json_key(key));
  co_return sidecar&&* sidecar;
}

// Shared body of the two public calls below. With `only_lacking` false each other bucket gets a
// note unasked. Each note is tried once, and a failure does not keep later peers from getting
// theirs.
asio::awaitable<Result<void>> note_peers(const ReplicationServices& services, std::size_t source_index,
                                         std::string package, std::string filename, bool only_lacking) {
  const auto& buckets = services.buckets->buckets();
  if (buckets.size() < 2 || source_index >= buckets.size()) co_return Result<void>{};
  storage::StorageHandle source = buckets[source_index].storage;
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (i == source_index) continue;
    // A cold peer is not asked at all and falls through to the note.
    if (only_lacking && is_peer_warm(services, i)) {
      // A peer that does not answer within the grace counts as lacking, as in a fan-out.
      auto asked = peer_holds_file(buckets[i], package, filename);
      // Peers are asked in turn, each with its own full grace, so the waits add up: two silent
      // peers can take two graces.
      auto holds = co_await platform::with_timeout(std::move(asked), services.fanout_grace);
      if (holds && *holds) continue;
    }
    auto noted =
        co_await put_replication_marker(source, storage::sanitize_bucket_label(buckets[i].identity), package, filename);
    if (!noted) failures.push_back(fmt::format("{}: {}", buckets[i].identity, noted.error().to_string()));
  }
  if (failures.empty()) co_return Result<void>{};
  co_return fail("repair notes for {}/{} failed: {}", package, filename, fmt::join(failures, "; "));
}

}  // namespace

asio::awaitable<Result<void>> note_peers_owed(const ReplicationServices& services, std::size_t source_index,
                                              std::string package, std::string filename) {
  co_return co_await note_peers(services, source_index, std::move(package), std::move(filename), false);
}

asio::awaitable<Result<void>> note_peers_lacking(const ReplicationServices& services, std::size_t source_index,
                                                 std::string package, std::string filename) {
  co_return co_await note_peers(services, source_index, std::move(package), std::move(filename), true);
}

// The arguments are moved into the coroutine before this returns, so the task does not borrow from
// the caller. With fewer than two buckets there is no peer to owe, and no task is started.
void spawn_proxy_fill_replication(asio::any_io_executor ex, ReplicationServices services, std::size_t source_index,
                                  std::string package, std::string filename) {
  if (!services.buckets || services.buckets->buckets().size() < 2) return;
  asio::co_spawn(
      ex, note_proxy_fill_replication(std::move(services), source_index, std::move(package), std::move(filename)),
      asio::detached);
}

namespace {

// The markers of one listed page that share a destination, so that each destination is drained
// with its own window of workers.
struct Group {
  std::size_t dest = 0;
  std::vector<ReplicationMarker> markers;
};

// One marker: replicated, the destination signalled, then consumed; anything failing
// keeps it. Answers whether it stays.
asio::awaitable<bool> drain_one(const ReplicationServices& services, std::size_t source_index, std::size_t dest_index,
                                const ReplicationMarker& marker) {
  const auto& buckets = services.buckets->buckets();
  const storage::Bucket& source = buckets[source_index];
  const storage::Bucket& dest = buckets[dest_index];
  auto warn = [&](std::string_view message, const Error& e) {
    platform::log::warn(kTarget, message,
                        {{"dest", dest.identity},
                         {"package", marker.package},
                         {"filename", marker.filename},
                         {"error", e.to_string()}});
  };
  // No spool path is handed over, as a marker records only names. The warmth race covers the
  // replication alone, not the signal and the delete that follow.
  auto outcome = co_await replicate_while_warm(std::nullopt, source.storage, dest.storage, source_index, dest_index,
                                               marker.package, marker.filename, services);
  if (!outcome) {
    warn("replication marker retry failed; retained", outcome.error());
    co_return true;
  }
  auto package = validated_project_name(marker.package);
  if (!package) {
    warn("replication marker retry failed; retained", Error(fmt::format("invalid project '{}'", marker.package)));
    co_return true;
  }
  // Sent before the marker is deleted, and for a deferred merge too. If the process stops between
  // the two steps, the marker is still there and the next pass repeats the work; the reverse order
  // could lose the signal for good.
  auto signalled = co_await write_commit_marker(dest.storage, *package, new_unique_id());
  // Deferred means the file is not settled yet, so the marker stays whether or not the signal went
  // out.
  if (outcome->deferred) {
    if (!signalled)
      warn("replication deferred and the destination rebuild signal failed; marker retained", signalled.error());
    co_return true;
  }
  if (!signalled) {
    warn("replication succeeded but destination rebuild signal failed; marker retained", signalled.error());
    co_return true;
  }
  const std::string keys[] = {marker.key};
  auto consumed = co_await source.storage->delete_keys(keys);
  // The file is already in place, but the marker still exists, so it is counted as retained and
  // will be worked off again.
  if (!consumed) {
    warn("replication succeeded but marker could not be consumed", consumed.error());
    co_return true;
  }
  co_return false;
}

asio::awaitable<std::uint64_t> drain_group(const ReplicationServices& services, std::size_t source_index,
                                           const Group& group) {
  // A cold destination is not tried; all its markers count as retained, so the backlog still shows
  // them.
  if (services.bucket_health && !is_peer_warm(services, group.dest)) co_return group.markers.size();
  // Both counters are plain numbers shared by all workers, so the workers must take turns on one
  // thread or strand.
  auto next = std::make_shared<std::size_t>(0);
  auto retained = std::make_shared<std::uint64_t>(0);
  // A window of workers: a further marker starts as soon as one finishes.
  auto worker = [&services, source_index, &group, next, retained]() -> asio::awaitable<bool> {
    while (*next < group.markers.size()) {
      // The index is claimed before the first suspension, so two workers cannot take the same
      // marker.
      const ReplicationMarker& marker = group.markers[(*next)++];
      if (co_await drain_one(services, source_index, group.dest, marker)) ++*retained;
    }
    co_return true;
  };
  std::vector<asio::awaitable<bool>> workers;
  // Starts no more workers than markers: 3 markers get 3 workers, 40 markers get 16. `worker` must
  // stay alive until run_all returns, since the coroutines read their captures from it.
  for (std::size_t i = 0; i < std::min(kMarkersPerDestination, group.markers.size()); ++i) workers.push_back(worker());
  (void)co_await platform::run_all(std::move(workers));
  co_return *retained;
}

// The page goes into `out`, while the returned optional is only a flag: empty when the source
// turned cold, otherwise holding an unused empty vector. A listing error is not a cold source and
// is found in `out`.
asio::awaitable<std::optional<std::vector<storage::KeyEntry>>> list_page_while_warm(
    const ReplicationServices& services, std::size_t source_index, storage::StorageHandle source,
    std::optional<std::string> after, Result<std::vector<storage::KeyEntry>>& out) {
  // A named local on purpose: the coroutine reads `after` from this closure, and `start` is a view
  // into it, so the closure must outlive the listing.
  auto lister = [source, after]() -> asio::awaitable<Result<std::vector<storage::KeyEntry>>> {
    std::optional<std::string_view> start;
    if (after) start = *after;
    co_return co_await source->list_page("_repl/", start, kMarkerPageLimit);
  };
  auto listing = lister();
  auto watch = watch_bucket_warmth(services, source_index);
  auto raced = co_await (std::move(listing) || std::move(watch));
  if (raced.index() == 1) co_return std::nullopt;
  out = std::move(std::get<0>(raced));
  co_return std::optional<std::vector<storage::KeyEntry>>(std::vector<storage::KeyEntry>{});
}

// The configured destination whose prefix holds `key`, a key under "_repl/" that is
// neither a note nor a sentinel; none when no destination's prefix holds it.
std::optional<std::size_t> stray_destination(const std::vector<storage::Bucket>& buckets, std::string_view key) {
  for (std::size_t i = 0; i < buckets.size(); ++i)
    if (key.starts_with(replication_marker_prefix(storage::sanitize_bucket_label(buckets[i].identity)))) return i;
  return std::nullopt;
}

// A key under a destination's prefix that is no note (a project name no file can be
// stored under, a file name holding '/', no id) can never be worked off; kept, it would
// hold that destination's backlog above 0 for good. Set aside once, logged whole; false
// when the removal failed and the key stays.
asio::awaitable<bool> set_aside_stray(storage::Storage& source, std::string_view dest, const std::string& key) {
  const std::string keys[] = {key};
  auto dropped = co_await source.delete_keys(keys);
  if (dropped) {
    platform::log::warn(kTarget, "replication key is no note a node can work off; set aside",
                        {{"dest", dest}, {"key", key}});
    co_return true;
  }
  platform::log::warn(kTarget, "replication key is no note a node can work off and could not be set aside; retained",
                      {{"dest", dest}, {"key", key}, {"error", dropped.error().to_string()}});
  co_return false;
}

}  // namespace

asio::awaitable<Result<MarkerBacklog>> drain_replication_markers(const ReplicationServices& services,
                                                                 std::size_t source_index) {
  const auto& buckets = services.buckets->buckets();
  if (source_index >= buckets.size())
    co_return fail("bucket index {} is outside configured bucket count {}", source_index, buckets.size());
  storage::StorageHandle source = buckets[source_index].storage;
  MarkerBacklog backlog;
  std::optional<std::string> after;
  for (;;) {
    Result<std::vector<storage::KeyEntry>> page = std::vector<storage::KeyEntry>{};
    auto listed = co_await list_page_while_warm(services, source_index, source, after, page);
    if (!listed) co_return fail("source bucket {} became ineligible during marker listing", source_index);
    if (!page) co_return fail(std::move(page.error()));
    if (!page->empty()) after = page->back().key;
    std::map<std::size_t, Group> groups;
    for (const storage::KeyEntry& entry : *page) {
      const KeyKind kind = classify_key(entry.key).kind;
      if (kind == KeyKind::ReplBackfill) continue;
      if (kind != KeyKind::ReplNote) {
        if (auto owed = stray_destination(buckets, entry.key)) {
          if (!co_await set_aside_stray(*source, buckets[*owed].identity, entry.key)) ++backlog[*owed];
        }
        continue;
      }
      auto marker = parse_replication_marker(entry.key);
      if (!marker) continue;
      std::optional<std::size_t> dest;
      for (std::size_t i = 0; i < buckets.size(); ++i)
        if (storage::sanitize_bucket_label(buckets[i].identity) == marker->dest) {
          dest = i;
          break;
        }
      if (!dest) {
        // The destination left the topology: nothing can owe it any more.
        const std::string keys[] = {marker->key};
        (void)co_await source->delete_keys(keys);
        continue;
      }
      Group& g = groups[*dest];
      g.dest = *dest;
      g.markers.push_back(std::move(*marker));
    }
    std::vector<asio::awaitable<std::uint64_t>> runs;
    std::vector<std::size_t> dests;
    for (const auto& [dest, group] : groups) {
      runs.push_back(drain_group(services, source_index, group));
      dests.push_back(dest);
    }
    auto counts = co_await platform::run_all(std::move(runs));
    for (std::size_t i = 0; i < counts.size(); ++i) backlog[dests[i]] += counts[i];
    if (page->size() < kMarkerPageLimit) co_return backlog;
  }
}

}  // namespace marlith::replicate
