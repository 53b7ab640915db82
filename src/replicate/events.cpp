// events.cpp: replication events of one file.
#include "replicate/events.hpp"

#include <fmt/format.h>

#include "replicate/services.hpp"
#include "app/metrics.hpp"
#include "model/layout.hpp"
#include "platform/log.hpp"
#include "platform/run_all.hpp"
#include "records/change_markers.hpp"
#include "replicate/copy.hpp"
#include "replicate/freeze.hpp"
#include "replicate/supersede.hpp"

namespace marlith::replicate {

namespace asio = boost::asio;
using Code = FileVerdict::Code;

namespace {

// Carries out an already reached verdict about one file on two buckets. The entry point opens an
// intent marker on the buckets the verdict is expected to write, a single dispatch runs the
// matching helper, and the intents are committed afterwards whether that worked or not. Helpers
// stop at the first storage error and report which side changed, so that only changed buckets get
// a change marker. The states passed along were read earlier; sidecars are read again and written
// under their tag, because they may have moved since. This constant bounds those conditional
// retries.
constexpr unsigned kReconcileAttempts = 8;

// Removes the mirror quarantine marker from a bucket where the file is now present as a private
// one. In all other cases it succeeds without writing.
asio::awaitable<Result<void>> clear_stale_mirror_quarantine(storage::StorageHandle storage,
                                                            const ValidatedProjectName& package,
                                                            const std::string& filename, const FileState& state) {
  if (!state.mirror_quarantined) co_return Result<void>{};
  const FileClass c = file_state(state);
  if (c.kind != FileClass::Kind::Present || c.origin != FileOrigin::Private) co_return Result<void>{};
  // The state was read earlier, so storage is asked once more before the marker goes. Deleting on
  // the old state alone could lift a quarantine that still applies.
  auto private_copy = co_await has_private_copy(storage, package, filename);
  if (!private_copy) co_return fail(std::move(private_copy.error()));
  if (!*private_copy) co_return Result<void>{};
  const std::string keys[] = {mirror_quarantined_key(artifact_key(package, filename))};
  co_return co_await storage->delete_keys(keys);
}

// Lets callers pass the changed flag straight through; without a change no marker is written and
// no rebuild is asked for.
asio::awaitable<Result<void>> mark_if(bool changed, storage::StorageHandle storage, const ValidatedProjectName& pkg) {
  if (!changed) co_return Result<void>{};
  co_return co_await mark_dirty(storage, pkg);
}

// Both freeze records are written before either change marker. An error after the first record
// leaves `a` frozen and `b` not, and is returned to the caller.
asio::awaitable<Result<void>> freeze_both(storage::StorageHandle a, storage::StorageHandle b,
                                          const ValidatedProjectName& package, const std::string& filename,
                                          const std::string& spool_dir) {
  if (auto r = co_await write_freeze_record(a, package, filename, spool_dir); !r) co_return fail(std::move(r.error()));
  if (auto r = co_await write_freeze_record(b, package, filename, spool_dir); !r) co_return fail(std::move(r.error()));
  if (auto r = co_await mark_dirty(a, package); !r) co_return fail(std::move(r.error()));
  co_return co_await mark_dirty(b, package);
}

// Even buckets that agree on the file may differ in companions, so those are exchanged. In the
// returned pair, first belongs to `a` and second to `b`.
asio::awaitable<Result<void>> keep_in_step(storage::StorageHandle a, storage::StorageHandle b,
                                           const ValidatedProjectName& package, const std::string& filename,
                                           const FileState& left, const FileState& right) {
  auto changed = co_await sync_companions(a, b, package, filename, left, right);
  if (!changed) co_return fail(std::move(changed.error()));
  if (auto r = co_await mark_if(changed->first, a, package); !r) co_return fail(std::move(r.error()));
  co_return co_await mark_if(changed->second, b, package);
}

// Answers whether `other` changed; its change marker goes out beside the intent's commit.
asio::awaitable<Result<bool>> copy_to_other(storage::StorageHandle favoured, storage::StorageHandle other,
                                            const ValidatedProjectName& package, const std::string& filename,
                                            const FileState& favoured_state, const FileState& other_state,
                                            std::optional<std::string> spool_path, bool favour_a, AlreadyRead seen,
                                            const ReplicationServices& services) {
  AlreadyRead about_other;
  // What `seen` tells about the claim and the metadata is used only when A is the source. With B
  // as the source these fields keep their defaults, and the copy gets no such hint.
  about_other.claim_private = favour_a && seen.claim_private;
  // These come from the state of the side being written, whichever side that is, so they hold for
  // both directions.
  about_other.artifact_absent = !other_state.artifact;
  about_other.sidecar_absent = !other_state.sidecar;
  about_other.metadata_absent = !other_state.metadata;
  if (favour_a) about_other.source_metadata = std::move(seen.source_metadata);
  co_return co_await copy_artifact(favoured, other, package, filename, services, favoured_state, std::move(spool_path),
                                   about_other);
}

// Settles the sidecars first, then the companions. Each bucket gets at most one change marker
// covering both steps.
asio::awaitable<Result<void>> sync_sidecar(storage::StorageHandle a, storage::StorageHandle b,
                                           const ValidatedProjectName& package, const std::string& filename,
                                           const FileState& left, const FileState& right) {
  auto written = co_await reconcile_sidecars(a, b, package, filename);
  if (!written) co_return fail(std::move(written.error()));
  auto changed = co_await sync_companions(a, b, package, filename, left, right);
  if (!changed) co_return fail(std::move(changed.error()));
  // If the companion step failed above, this line is not reached even though a sidecar may have
  // been rewritten. The intents opened on both buckets for this verdict are still committed by
  // replicate_file_events.
  if (auto r = co_await mark_if(written->first || changed->first, a, package); !r) co_return fail(std::move(r.error()));
  co_return co_await mark_if(written->second || changed->second, b, package);
}

// The log entry comes before the replication, so the conflict is on record even when the
// replacement fails. `loser` serves only that entry; the winner's state drives the write.
asio::awaitable<Result<void>> keep_first_upload(storage::StorageHandle favoured, storage::StorageHandle other,
                                                const ValidatedProjectName& package, const std::string& filename,
                                                const FileState& winner, const FileState& loser, bool favour_a,
                                                std::optional<std::string> spool_path,
                                                const ReplicationServices& services) {
  platform::log::error("marlith::replicate",
                       "byte conflict: first-uploaded kept, loser quarantined; operator review required",
                       {{"package", package.view()},
                        {"filename", filename},
                        {"winner", favour_a ? "A" : "B"},
                        {"winner_sha", winner.sidecar ? winner.sidecar->sha256 : std::string()},
                        {"loser_sha", loser.sidecar ? loser.sidecar->sha256 : std::string()}});
  auto r = co_await replicate_file(std::move(spool_path), favoured, other, package, filename, services, winner);
  if (!r) co_return fail(std::move(r.error()));
  // Counted only after the replication succeeded, so a failed attempt that is repeated later does
  // not add to the total twice.
  services.metrics->replication_conflict_quarantines_total.fetch_add(1);
  co_return Result<void>{};
}

// Unlike keep_first_upload no side wins here: both buckets get the freeze. The counter moves only
// once both are written and marked.
asio::awaitable<Result<void>> freeze_conflict(storage::StorageHandle a, storage::StorageHandle b,
                                              const ValidatedProjectName& package, const std::string& filename,
                                              const FileState& left, const FileState& right,
                                              const std::string& spool_dir, Metrics& metrics) {
  platform::log::error("marlith::replicate",
                       "byte conflict: same filename, different bytes on two buckets \u2014 frozen on both, "
                       "quarantined, suppressed from indexes; resolve by republishing a new version",
                       {{"package", package.view()},
                        {"filename", filename},
                        {"sha_a", left.sidecar ? left.sidecar->sha256 : std::string()},
                        {"sha_b", right.sidecar ? right.sidecar->sha256 : std::string()}});
  if (auto r = co_await freeze_both(a, b, package, filename, spool_dir); !r) co_return fail(std::move(r.error()));
  metrics.replication_freezes_total.fetch_add(1);
  co_return Result<void>{};
}

// A frozen side spreads its freeze instead of the tombstone.
asio::awaitable<Result<void>> spread_tombstone(storage::StorageHandle a, storage::StorageHandle b,
                                               const ValidatedProjectName& package, const std::string& filename,
                                               bool either_frozen, const std::string& spool_dir) {
  if (either_frozen) co_return co_await freeze_both(a, b, package, filename, spool_dir);
  // Each call tells whether it changed its bucket, so enforcing a tombstone that is already in
  // force writes no change marker. `b` is touched only after `a` succeeded, and the markers wait
  // for both.
  auto ca = co_await enforce_tombstone(a, package, filename);
  if (!ca) co_return fail(std::move(ca.error()));
  auto cb = co_await enforce_tombstone(b, package, filename);
  if (!cb) co_return fail(std::move(cb.error()));
  if (auto r = co_await mark_if(*ca, a, package); !r) co_return fail(std::move(r.error()));
  co_return co_await mark_if(*cb, b, package);
}

// Writes to one bucket only, the one opposite the verdict's side, and marks it without asking
// whether the record was new.
asio::awaitable<Result<void>> spread_freeze(storage::StorageHandle other, const ValidatedProjectName& package,
                                            const std::string& filename, const std::string& spool_dir) {
  if (auto r = co_await write_freeze_record(other, package, filename, spool_dir); !r)
    co_return fail(std::move(r.error()));
  co_return co_await mark_dirty(other, package);
}

asio::awaitable<Result<void>> quarantine_mirror_copies(storage::StorageHandle a, storage::StorageHandle b,
                                                       const ValidatedProjectName& package, const std::string& filename,
                                                       const std::string& spool_dir) {
  auto qa = co_await quarantine_mirror_copy(a, package, filename, spool_dir);
  if (!qa) co_return fail(std::move(qa.error()));
  // `a` is marked before `b` is touched, so its change is announced even when the work on `b`
  // fails.
  if (auto r = co_await mark_if(*qa, a, package); !r) co_return fail(std::move(r.error()));
  auto qb = co_await quarantine_mirror_copy(b, package, filename, spool_dir);
  if (!qb) co_return fail(std::move(qb.error()));
  co_return co_await mark_if(*qb, b, package);
}

// One file between buckets A and B as both were read.
struct EventFile {
  // The handles are copies but the other members are references, so this must not outlive the call
  // that owns them. It is built and used inside one run of replicate_file_events.
  storage::StorageHandle a, b;
  const ValidatedProjectName& package;
  const std::string& filename;
  const FileState& left;
  const FileState& right;
};

// The one dispatch on the verdict.
asio::awaitable<Result<ReplicationOutcome>> replicate_event(const EventFile& f, FileVerdict verdict,
                                                            std::optional<std::string> spool_path, AlreadyRead seen,
                                                            const ReplicationServices& services,
                                                            std::vector<storage::StorageHandle>& marks_after) {
  const std::string spool_dir = services.spool_dir.string();
  // Done on both sides before the dispatch, for every verdict including the undecided one. A
  // failure here ends the event before its main work starts.
  if (auto r = co_await clear_stale_mirror_quarantine(f.a, f.package, f.filename, f.left); !r)
    co_return fail(std::move(r.error()));
  if (auto r = co_await clear_stale_mirror_quarantine(f.b, f.package, f.filename, f.right); !r)
    co_return fail(std::move(r.error()));
  // `side` names the bucket to copy from, and `other` is the one written. With side A, `favoured`
  // is `a` and `other` is `b`. Verdicts that treat both buckets alike use `f.a` and `f.b`
  // directly.
  const bool favour_a = verdict.side == Side::A;
  storage::StorageHandle favoured = favour_a ? f.a : f.b;
  storage::StorageHandle other = favour_a ? f.b : f.a;
  const FileState& favoured_state = favour_a ? f.left : f.right;
  const FileState& other_state = favour_a ? f.right : f.left;

  Result<void> done;
  switch (verdict.code) {
    // Nothing is copied. The true marks the outcome as deferred, which a fan-out answers with a
    // repair note and the marker drain by keeping its marker.
    case Code::Undecided: co_return ReplicationOutcome{true};
    case Code::InStep: done = co_await keep_in_step(f.a, f.b, f.package, f.filename, f.left, f.right); break;
    case Code::Copy: {
      auto changed = co_await copy_to_other(favoured, other, f.package, f.filename, favoured_state, other_state,
                                            std::move(spool_path), favour_a, std::move(seen), services);
      if (!changed) co_return fail(std::move(changed.error()));
      // Of all branches, this one alone leaves its change marker to the caller, which sends it
      // together with the intent commit instead of waiting for one after the other. A copy that
      // wrote nothing adds no marker.
      if (*changed) marks_after.push_back(other);
      break;
    }
    case Code::SyncSidecar: done = co_await sync_sidecar(f.a, f.b, f.package, f.filename, f.left, f.right); break;
    case Code::Supersede:
      // The favoured state is handed over as the source's, so the replacement works from the same
      // reading the verdict was given with.
      done = co_await replicate_file(std::move(spool_path), favoured, other, f.package, f.filename, services,
                                     favoured_state);
      break;
    case Code::KeepFirstUpload:
      done = co_await keep_first_upload(favoured, other, f.package, f.filename, favoured_state, other_state, favour_a,
                                        std::move(spool_path), services);
      break;
    case Code::Freeze:
      done = co_await freeze_conflict(f.a, f.b, f.package, f.filename, f.left, f.right, spool_dir, *services.metrics);
      break;
    case Code::Tombstone:
      done = co_await spread_tombstone(f.a, f.b, f.package, f.filename, f.left.frozen || f.right.frozen, spool_dir);
      break;
    case Code::SpreadFreeze: done = co_await spread_freeze(other, f.package, f.filename, spool_dir); break;
    case Code::FrozenLeftover: done = co_await freeze_both(f.a, f.b, f.package, f.filename, spool_dir); break;
    case Code::MirrorQuarantine:
      done = co_await quarantine_mirror_copies(f.a, f.b, f.package, f.filename, spool_dir);
      break;
  }
  // Branches that set `done` meet here. It starts out as success, which is what the copy branch
  // leaves it at.
  if (!done) co_return fail(std::move(done.error()));
  co_return ReplicationOutcome{false};
}

}  // namespace

// Exchanges companions between two copies of the same file and answers which side changed, `a`
// first. The order of the pair differs from the order of the work, since `b` is written first.
asio::awaitable<Result<std::pair<bool, bool>>> sync_companions(storage::StorageHandle a, storage::StorageHandle b,
                                                               ValidatedProjectName package, std::string filename,
                                                               const FileState& left, const FileState& right) {
  // Companions belong to particular bytes. Unless both sides are present with the same digest
  // nothing is copied, and the answer is no change instead of an error.
  const FileClass lc = file_state(left), rc = file_state(right);
  if (lc.kind != FileClass::Kind::Present || rc.kind != FileClass::Kind::Present || lc.sha256 != rc.sha256)
    co_return std::pair{false, false};
  // With equal origins both directions run and each side gains what it lacks. With A private and B
  // a mirror only A to B runs, so mirror companions never reach a private copy.
  bool a_to_b = true, b_to_a = true;
  if (lc.origin == FileOrigin::Private && rc.origin == FileOrigin::Mirror) b_to_a = false;
  if (lc.origin == FileOrigin::Mirror && rc.origin == FileOrigin::Private) a_to_b = false;
  bool b_changed = false, a_changed = false;
  if (a_to_b) {
    auto w = co_await copy_companions(a, b, package, filename, left, right);
    if (!w) co_return fail(std::move(w.error()));
    b_changed = *w;
  }
  if (b_to_a) {
    // The arguments swap roles together with the buckets: `right` is now the source's state. Both
    // states date from before the first copy.
    auto w = co_await copy_companions(b, a, package, filename, right, left);
    if (!w) co_return fail(std::move(w.error()));
    a_changed = *w;
  }
  co_return std::pair{a_changed, b_changed};
}

// Makes both sidecars byte-identical by writing the winner's over the loser's, and tells which
// side was rewritten, `a` first. It does not touch the artifacts, so their digests must already
// agree.
asio::awaitable<Result<std::pair<bool, bool>>> reconcile_sidecars(storage::StorageHandle a, storage::StorageHandle b,
                                                                  ValidatedProjectName package, std::string filename) {
  const std::string m = meta_json_key(artifact_key(package, filename));
  for (unsigned attempt = 0; attempt < kReconcileAttempts; ++attempt) {
    // Every attempt reads both sidecars and both claims afresh. After a lost write the other side
    // may win, so nothing from the previous round may be reused.
    auto sa = co_await a->get_with_etag(m);
    if (!sa) co_return fail(std::move(sa.error()));
    auto sb = co_await b->get_with_etag(m);
    if (!sb) co_return fail(std::move(sb.error()));
    auto ca = co_await bucket_claim_origin(a, package);
    if (!ca) co_return fail(std::move(ca.error()));
    auto cb = co_await bucket_claim_origin(b, package);
    if (!cb) co_return fail(std::move(cb.error()));
    // A missing sidecar is an error and is not created here, as there would be no tag to write
    // against.
    if (!*sa || !*sb) co_return fail("sidecar changed while reconciling {}/{}", package.view(), filename);
    auto pa = parse_sidecar((*sa)->first);
    if (!pa) co_return fail(std::move(pa.error()).context(fmt::format("parse sidecar {} on left bucket", m)));
    auto pb = parse_sidecar((*sb)->first);
    if (!pb) co_return fail(std::move(pb.error()).context(fmt::format("parse sidecar {} on right bucket", m)));
    // Different digests mean different artifacts. Overwriting a sidecar now would leave it
    // describing bytes its bucket does not hold.
    if (pa->sha256 != pb->sha256)
      co_return fail("artifact conflict appeared while reconciling {}/{}", package.view(), filename);
    // The sidecar's own origin goes first, and the bucket's claim stands in when it has none. An
    // origin that does not parse is refused instead of falling back to the claim, as is a sidecar
    // with neither.
    auto origin_of = [&](const Sidecar& s, FileOrigin claim) -> Result<FileOrigin> {
      if (s.origin) {
        FileOrigin o = parse_sidecar_origin(*s.origin);
        if (o == FileOrigin::None) return fail("sidecar {} holds an unexpected origin '{}'", m, *s.origin);
        return o;
      }
      if (claim == FileOrigin::None) return fail("sidecar {} has no typed origin", m);
      return claim;
    };
    auto oa = origin_of(*pa, *ca);
    if (!oa) co_return fail(std::move(oa.error()));
    auto ob = origin_of(*pb, *cb);
    if (!ob) co_return fail(std::move(ob.error()));
    bool a_wins;
    // A private origin beats a mirror one whatever the other fields say, so this is settled before
    // compare_sidecars is asked.
    if (*oa == FileOrigin::Private && *ob == FileOrigin::Mirror) {
      a_wins = true;
    } else if (*oa == FileOrigin::Mirror && *ob == FileOrigin::Private) {
      a_wins = false;
    } else {
      const SidecarOrder order = compare_sidecars(*pa, *pb);
      // Nothing to write: no tag is used, and the caller sends no change marker for the sidecars.
      if (order == SidecarOrder::Same) co_return std::pair{false, false};
      a_wins = order == SidecarOrder::FirstWins;
    }
    storage::StorageHandle loser = a_wins ? b : a;
    // The stored bytes are passed on as read. Writing out the parsed sidecar again could change
    // their form or drop what the parser does not keep.
    const auto& winner_bytes = a_wins ? (*sa)->first : (*sb)->first;
    const auto& loser_tag = a_wins ? (*sb)->second : (*sa)->second;
    // The tag belongs to the loser's bytes read in this round, so the write takes effect only if
    // nobody changed that sidecar in between.
    auto put = co_await loser->put_if_match(m, loser_tag, winner_bytes);
    if (!put) co_return fail(std::move(put.error()));
    // An answer of false means the tag no longer matched. The loop then starts over without a
    // pause, up to kReconcileAttempts times.
    if (*put) co_return a_wins ? std::pair{false, true} : std::pair{true, false};
  }
  co_return fail("sidecar changed repeatedly while reconciling {}/{}", package.view(), filename);
}

asio::awaitable<Result<ReplicationOutcome>> replicate_file_events(storage::StorageHandle a, storage::StorageHandle b,
                                                                  std::optional<std::string> spool_path,
                                                                  ValidatedProjectName package, std::string filename,
                                                                  FileState left, FileState right, FileVerdict verdict,
                                                                  const ReplicationServices& services,
                                                                  AlreadyRead seen) {
  bool on_a = false, on_b = false;
  switch (verdict.code) {
    case Code::InStep:
    case Code::Undecided: break;
    case Code::Copy:
    case Code::Supersede:
    case Code::KeepFirstUpload:
    case Code::SpreadFreeze: (verdict.side == Side::A ? on_b : on_a) = true; break;
    case Code::SyncSidecar:
    case Code::Freeze:
    case Code::Tombstone:
    case Code::FrozenLeftover:
    case Code::MirrorQuarantine: on_a = on_b = true; break;
  }
  std::optional<std::string> intent_a, intent_b;
  if (on_a) {
    auto id = co_await open_intent_marker(a, package);
    if (!id) co_return fail(std::move(id.error()));
    intent_a = std::move(*id);
  }
  if (on_b) {
    auto id = co_await open_intent_marker(b, package);
    if (!id) {
      if (intent_a) co_await commit_intent_or_warn(a, package, *intent_a);
      co_return fail(std::move(id.error()));
    }
    intent_b = std::move(*id);
  }
  std::vector<storage::StorageHandle> marks;
  const EventFile file{a, b, package, filename, left, right};
  auto outcome = co_await replicate_event(file, verdict, std::move(spool_path), std::move(seen), services, marks);
  if (marks.empty()) {
    if (intent_a) co_await commit_intent_or_warn(a, package, *intent_a);
    if (intent_b) co_await commit_intent_or_warn(b, package, *intent_b);
    co_return outcome;
  }
  // A change marker and a commit each only ask the worker to rebuild the project's
  // views, and the writes they follow are all done: none waits on another.
  std::vector<asio::awaitable<Result<void>>> signals;
  for (const storage::StorageHandle& bucket : marks) signals.push_back(mark_dirty(bucket, package));
  auto commit = [](storage::StorageHandle bucket, ValidatedProjectName pkg,
                   std::string id) -> asio::awaitable<Result<void>> {
    co_await commit_intent_or_warn(std::move(bucket), std::move(pkg), std::move(id));
    co_return Result<void>{};
  };
  if (intent_a) signals.push_back(commit(a, package, *intent_a));
  if (intent_b) signals.push_back(commit(b, package, *intent_b));
  auto signalled = co_await platform::run_all(std::move(signals));
  for (std::size_t i = 0; i < marks.size() && outcome; ++i)
    if (!signalled[i]) outcome = fail(std::move(signalled[i].error()));
  co_return outcome;
}

}  // namespace marlith::replicate
