// checkpoint_step.cpp: the audit's checkpoint step.
#include "audit/checkpoint_step.hpp"

#include <map>

#include "worker/view_state.hpp"
#include "app/metrics.hpp"
#include "audit/fingerprints.hpp"
#include "audit/package_maintenance.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "storage/fenced_storage.hpp"

namespace marlith::audit {

namespace log = platform::log;

namespace {

constexpr std::string_view kTarget = "marlith::worker";
// One try and one retry after losing the write to another writer; other failures defer at once.
constexpr int kAttempts = 2;

}  // namespace

// Fingerprints are dropped one shard at a time, the shard being the project's first character:
// "abc", "app" and "zed" give shard a with two names and shard z with one. `storage` is a
// reference and must outlive the coroutine.
boost::asio::awaitable<void> carry_for_next_audit(const storage::StorageHandle& storage, CheckpointEntries entries) {
  std::map<char, std::vector<std::string>> by_shard;
  for (const auto& [project, _] : entries)
    if (!project.empty()) by_shard[project.front()].push_back(project);
  // Parking comes after the names were copied, because the map is moved away here, and before the
  // first storage call, so an interrupted or failed drop cannot lose the entries.
  carry_checkpoint_entries(storage, std::move(entries));
  for (const auto& [c, names] : by_shard) {
    auto dropped = co_await drop_fingerprints(*storage, c, names);
    if (!dropped)
      log::warn(kTarget, "transparency: could not drop fingerprints of carried projects",
                {{"shard", std::string(1, c)}, {"error", dropped.error()}});
  }
}

namespace {

// Counts the deferral and parks the entries (those taken from the carry included).
boost::asio::awaitable<void> defer_checkpoint(const AuditServices& services, const storage::StorageHandle& storage,
                                              CarriedGuard& guard, CheckpointEntries entries) {
  if (services.worker.replication.metrics)
    services.worker.replication.metrics->chain_checkpoint_deferrals_total.fetch_add(1);
  // `entries` already includes what the guard holds. Left armed, the guard would park its older
  // copy afterwards and, since parking replaces a project whole, overwrite newer files of the same
  // project.
  guard.release();
  co_await carry_for_next_audit(storage, std::move(entries));
}

// The chain's participants: every bucket of the set, in bucket order, whatever the
// health table says of it; `own` is this node's position. A peer left out because it
// looks unhealthy would let two leaders on either side of a partition each write a
// link at one seq; a peer whose head cannot be read defers the checkpoint instead.
struct Participants {
  std::vector<ChainParticipant> all;
  std::size_t own = 0;
};

Participants chain_participants(const AuditServices& services, const storage::BucketSelection& selection) {
  const auto& buckets = services.worker.replication.buckets->buckets();
  Participants out;
  out.own = selection.index;
  // Positions in `all` equal bucket indices, which lets `own` and the candidates index it
  // directly. This node's place gets the pinned handle, the same one its carried entries are
  // parked under.
  for (std::size_t i = 0; i < buckets.size(); ++i)
    out.all.push_back({buckets[i].identity, i == selection.index ? selection.storage : buckets[i].storage});
  return out;
}

// The link together with its one serialised form. The arbiter and the peers are all sent these
// same bytes, so the copies of a link agree and its hash is the same in each bucket.
struct PreparedLink {
  ChainLink link;
  std::string bytes;
};

// The next link over this node's head, once the arbiter's head shows the chain did not
// move under this pass; none when the checkpoint is to be carried (the reason logged).
boost::asio::awaitable<std::optional<PreparedLink>> prepare_link(const AuditServices& services, CheckpointChain& chain,
                                                                 const storage::BucketSelection& selection,
                                                                 const Participants& participants,
                                                                 const ChainParticipant& arbiter,
                                                                 const CheckpointEntries& entries,
                                                                 const LeaseDeadline& lease) {
  if (auto fenced = check_audit_fence(services, selection.generation, lease); !fenced) {
    log::warn(kTarget, "transparency: generation changed; checkpoint carried to the next audit",
              {{"error", fenced.error()}});
    co_return std::nullopt;
  }
  auto head = co_await chain.read_chain_head(participants.all[participants.own].storage);
  if (!head) {
    log::error(kTarget, "transparency: could not read chain head; checkpoint carried", {{"error", head.error()}});
    co_return std::nullopt;
  }
  const platform::UtcTime now = services.worker.clock->now_utc();
  if (!platform::format_rfc3339(now)) {
    log::error(kTarget, "transparency: timestamp format failed; checkpoint carried",
               {{"error", "the current time has no RFC 3339 form"}});
    co_return std::nullopt;
  }
  ChainLink link = next_chain_link(*head, now, entries);
  if (arbiter.storage != participants.all[participants.own].storage) {
    auto theirs = co_await chain.read_chain_head(arbiter.storage);
    if (!theirs) {
      log::error(kTarget, "transparency: could not read the arbiter's chain head; checkpoint carried",
                 {{"error", theirs.error()}, {"bucket", arbiter.name}});
      co_return std::nullopt;
    }
    if (*theirs) {
      const auto a = (*theirs)->seq;
      const bool ahead = a >= link.seq;
      const bool diverged = link.seq > 0 && a == link.seq - 1 && link_digest((*theirs)->bytes) != link.prev_sha256;
      if (ahead || diverged) {
        log::warn(kTarget,
                  "transparency: the arbiter's chain moved out from under this pass; checkpoint carried to the next "
                  "audit",
                  {{"seq", link.seq}, {"bucket", arbiter.name}, {"arbiter_head", a}});
        co_return std::nullopt;
      }
    }
  }
  auto bytes = serialize_chain_link(link);
  if (!bytes) {
    log::error(kTarget, "transparency: serialize failed; checkpoint carried", {{"error", bytes.error()}});
    co_return std::nullopt;
  }
  co_return PreparedLink{.link = std::move(link), .bytes = std::move(*bytes)};
}

// The written link copied to the other candidates; a failed copy is retried next audit.
boost::asio::awaitable<void> mirror_link(CheckpointChain& chain, const Participants& participants,
                                         const std::vector<std::size_t>& candidates, const PreparedLink& prepared) {
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const auto& peer = participants.all[candidates[i]];
    auto copied = co_await chain.write_chain_link(peer, prepared.bytes, prepared.link.seq);
    if (!copied)
      log::event(storage::failure_level(copied.error(), log::Level::Warn), kTarget,
                 "transparency: mirroring the checkpoint to a peer failed; retries next audit",
                 {{"bucket", peer.name}, {"seq", prepared.link.seq}, {"error", copied.error()}});
  }
}

}  // namespace

boost::asio::awaitable<void> audit_checkpoint_step(const AuditServices& services, CheckpointChain& chain,
                                                   const storage::BucketSelection& selection, CheckpointEntries entries,
                                                   const LeaseDeadline& lease) {
  // Checked before the participants are built, because `own` is used as an index into them from
  // here on.
  if (selection.index >= services.worker.replication.buckets->buckets().size()) {
    log::error(kTarget, "transparency: pinned bucket has no handle; checkpoint skipped", {{"bucket", selection.index}});
    co_return;
  }
  const Participants participants = chain_participants(services, selection);

  // Awaited before the carry is taken, so parked entries stay in the registry if the step is
  // dropped during the pass.
  auto candidates = co_await chain.checkpoint_pass(participants.all, participants.own);
  CheckpointEntries taken;
  take_carried_checkpoint_entries(selection.storage, taken);
  // Until committed or parked again, the taken entries survive a drop of this step.
  CarriedGuard guard(selection.storage, taken);
  // The guard holds its own copy, so moving out of `taken` is harmless. This sweep's files win: if
  // both hold "app", the carried version is left out of the link.
  for (auto& [project, files] : taken) entries.try_emplace(project, std::move(files));
  if (entries.empty()) {
    guard.release();
    co_return;
  }

  if (candidates.empty()) {
    log::warn(kTarget, "transparency: no bucket could arbitrate the checkpoint; carrying it to the next audit");
    co_await defer_checkpoint(services, selection.storage, guard, std::move(entries));
    co_return;
  }

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Candidates are in ascending order, so nodes that arrive at the same candidates pick the same
    // arbiter and compete for one key there.
    const ChainParticipant& arbiter = participants.all[candidates.front()];
    auto prepared = co_await prepare_link(services, chain, selection, participants, arbiter, entries, lease);
    if (!prepared) {
      co_await defer_checkpoint(services, selection.storage, guard, std::move(entries));
      co_return;
    }
    const ChainLink& link = prepared->link;
    // The create-only write decides who owns a seq. An error defers, false means another writer
    // already holds the key, and true commits the link.
    auto put = co_await arbiter.storage->put_if_none_match(marlith::chain_link_key(link.seq), prepared->bytes);
    if (!put) {
      log::error(kTarget, "transparency: checkpoint write failed; carried to the next audit",
                 {{"error", put.error()}, {"seq", link.seq}, {"bucket", arbiter.name}});
      co_await defer_checkpoint(services, selection.storage, guard, std::move(entries));
      co_return;
    }
    if (!*put) {
      if (attempt == kAttempts) {
        log::warn(kTarget, "transparency: lost the checkpoint CAS twice; carrying it to the next audit",
                  {{"seq", link.seq}});
        co_await defer_checkpoint(services, selection.storage, guard, std::move(entries));
        co_return;
      }
      // The lost race means the chain has grown, so the candidates are worked out again and the
      // next attempt reads the heads afresh. If seq 7 was lost and this node's head is then at 7,
      // the retry aims for 8.
      candidates = co_await chain.checkpoint_pass(participants.all, participants.own);
      if (candidates.empty()) {
        co_await defer_checkpoint(services, selection.storage, guard, std::move(entries));
        co_return;
      }
      continue;
    }
    // Released as soon as the link stands and before mirroring is awaited; otherwise a drop during
    // the copies would park entries that are already committed.
    guard.release();
    log::info(kTarget, "transparency: checkpoint written",
              {{"seq", link.seq}, {"packages", link.packages.size()}, {"bucket", arbiter.name}});
    co_await mirror_link(chain, participants, candidates, *prepared);
    co_return;
  }
}

}  // namespace marlith::audit
