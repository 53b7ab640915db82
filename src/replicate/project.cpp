// project.cpp: claims across buckets, the project-status merge, project replication
// between two buckets and the marked-package replication.
#include "replicate/project.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "replicate/services.hpp"
#include "model/layout.hpp"
#include "model/status.hpp"
#include "platform/log.hpp"
#include "records/change_markers.hpp"
#include "records/origin_store.hpp"
#include "records/status_store.hpp"
#include "records/file_fence.hpp"
#include "replicate/claims.hpp"
#include "replicate/freeze.hpp"
#include "replicate/torn_sidecar.hpp"

namespace marlith::replicate {

namespace asio = boost::asio;

namespace {

// The fences of both buckets' listings together: a fence on either side holds for both.
ListedFences fences_of(const NameSet& a, const NameSet& b) {
  ListedFences fences;
  for (const NameSet* names : {&a, &b})
    for (const std::string& name : *names) fences.add(name);
  return fences;
}

// Markers do not count here: a side with markers alone has nothing to set aside.
bool holds_objects(const FileState& s) { return s.artifact || s.sidecar || s.metadata || s.provenance; }

// A file that another spelling's tombstone or freeze marker fences, on either bucket,
// never stays: an upload of it would have been refused, and installers take it for the
// fenced file. The fence wins on both buckets, and the file is set aside as a
// supersede's loser is. True when such a fence stands (the file is settled then); a
// file with its own markers is left to its verdict.
asio::awaitable<Result<bool>> settle_fenced_spelling(storage::StorageHandle a, storage::StorageHandle b,
                                                     const ListedFences& fences, const ValidatedProjectName& package,
                                                     const std::string& filename, const FileState& sa,
                                                     const FileState& sb, const std::string& spool_dir) {
  if (sa.tombstone || sa.frozen || sb.tombstone || sb.frozen) co_return false;
  std::optional<std::string_view> fenced = fences.fencing(filename);
  if (!fenced) co_return false;
  for (int side = 0; side < 2; ++side) {
    if (!holds_objects(side == 0 ? sa : sb)) continue;
    storage::StorageHandle s = side == 0 ? a : b;
    const FileState& state = side == 0 ? sa : sb;
    auto removed = co_await set_aside_fenced_spelling(s, package, filename, spool_dir);
    if (!removed) co_return fail(std::move(removed.error()));
    std::vector<platform::log::Field> fields{{"package", package.view()},
                                             {"filename", filename},
                                             {"fenced", std::string(*fenced)},
                                             {"bucket", side == 0 ? "A" : "B"}};
    if (removed->bytes_key) fields.push_back({"quarantined", *removed->bytes_key});
    if (removed->sidecar_key) fields.push_back({"sidecar", *removed->sidecar_key});
    // A sidecar means its upload was answered 200: someone believes the file published.
    // One written after the listing was read is kept too, and counts as well.
    if (state.sidecar || removed->sidecar_key)
      platform::log::event(platform::log::Level::Error, "marlith::replicate",
                           "an acknowledged upload is set aside: another spelling of the file name is deleted or "
                           "frozen; its bytes and sidecar are kept under _quarantine/",
                           std::span<const platform::log::Field>(fields));
    else
      platform::log::event(platform::log::Level::Warn, "marlith::replicate",
                           "another spelling of the file name is deleted or frozen; the file is set aside",
                           std::span<const platform::log::Field>(fields));
    auto marked = co_await mark_dirty(s, package);
    if (!marked) co_return fail(std::move(marked.error()));
  }
  co_return true;
}

// One bucket's state of a file for the pair. A damaged sidecar is restored from another
// bucket's whole copy first; none when it stays damaged, or reads but holds what no
// sidecar may: that file waits for a later pass, and the rest of the project goes on.
asio::awaitable<Result<std::optional<FileState>>> pair_file_state(const ReplicationServices& services,
                                                                  storage::StorageHandle storage,
                                                                  const ValidatedProjectName& package,
                                                                  const std::string& filename, const NameSet& names,
                                                                  FileOrigin claim_origin) {
  using Answer = std::optional<FileState>;
  if (!names.contains(meta_json_key(filename))) {
    auto state = co_await file_state_from_names(storage, package, filename, names, claim_origin);
    if (!state) co_return fail(std::move(state.error()));
    co_return Answer(std::move(*state));
  }
  std::span<const storage::Bucket> buckets;
  if (services.buckets) buckets = services.buckets->buckets();
  auto bytes = co_await read_or_restore_sidecar(buckets, storage, package, filename);
  if (!bytes) co_return fail(std::move(bytes.error()));
  if (!*bytes) co_return Answer{};
  auto state = state_from_names(package, filename, names, *bytes, claim_origin);
  if (!state) {
    platform::log::warn("marlith::replicate", "sidecar unusable for replication; its file waits",
                        {{"package", package.view()}, {"filename", filename}, {"error", state.error()}});
    co_return Answer{};
  }
  co_return Answer(std::move(*state));
}

Result<ValidatedProjectName> package_name(std::string_view text) {
  auto v = validated_project_name(text);
  if (!v) return fail("replication names an invalid project '{}'", text);
  return std::move(*v);
}

// A private project whose status document still says mirror: the status becomes the
// private default, under an intent on this bucket.
asio::awaitable<Result<void>> normalize_late_mirror_status(storage::StorageHandle storage,
                                                           const ValidatedProjectName& package) {
  auto claim = co_await read_origin_claim(*storage, package);
  if (!claim) co_return fail(std::move(claim.error()));
  if (!*claim || (*claim)->state != OriginState::Private) co_return Result<void>{};
  auto doc = co_await read_project_status_versioned(*storage, package);
  if (!doc) co_return fail(std::move(doc.error()));
  // Leaves before an intent is opened, so a project with nothing to normalize costs reads and no
  // writes.
  if (!*doc || (*doc)->status.origin != StatusOrigin::Mirror) co_return Result<void>{};
  auto intent = co_await open_intent_marker(storage, package);
  if (!intent) co_return fail(std::move(intent.error()));
  // Holds the outcome from here on, so that the paths after the intent was opened all reach the
  // commit marker.
  Result<void> loop{};
  auto again = co_await read_origin_claim(*storage, package);
  if (!again) {
    loop = fail(std::move(again.error()));
  } else if (*again && (*again)->etag == (*claim)->etag) {
    bool done = false;
    for (unsigned attempt = 0; attempt < kStatusAttempts && !done; ++attempt) {
      auto cur = co_await read_project_status_versioned(*storage, package);
      if (!cur) {
        loop = fail(std::move(cur.error()));
        break;
      }
      // Another writer has already removed or replaced the mirror status, which is as good as
      // having written it here.
      if (!*cur || (*cur)->status.origin != StatusOrigin::Mirror) {
        done = true;
        break;
      }
      const ProjectStatusDoc active;
      // Conditional on the etag just read, so a status written in between is not overwritten. A
      // false answer means the condition did not hold, and the loop reads the document again.
      auto w =
          co_await write_project_status_if_match(*storage, package, (*cur)->etag, active, 0, StatusOrigin::Private);
      if (!w) {
        loop = fail(std::move(w.error()));
        break;
      }
      done = *w;
    }
    // No error but not done either: the attempts ran out with the conditional write losing each
    // time.
    if (loop && !done) loop = fail("could not normalize late mirror status for private package '{}'", package.view());
  }
  // Written whether or not the loop succeeded. When both fail, the loop's error is the one
  // returned.
  auto committed = co_await write_commit_marker(storage, package, *intent);
  if (!loop) co_return loop;
  co_return committed;
}

}  // namespace

asio::awaitable<Result<std::size_t>> quarantine_mirror_records(storage::StorageHandle storage,
                                                               ValidatedProjectName package, std::string spool_dir) {
  auto claim = co_await read_origin_claim(*storage, package);
  if (!claim) co_return fail(std::move(claim.error()));
  if (!*claim || (*claim)->state != OriginState::Private) co_return std::size_t{0};
  const std::string prefix = project_dir(package);
  auto listed = co_await storage->list(prefix);
  if (!listed) co_return fail(std::move(listed.error()));
  std::size_t count = 0;
  for (const storage::ListEntry& entry : *listed) {
    if (!entry.key.starts_with(prefix)) continue;
    const std::string name = entry.key.substr(prefix.size());
    if (!is_artifact_filename(name)) continue;
    auto bytes = co_await storage->get(meta_json_key(entry.key));
    if (!bytes) {
      if (bytes.error().is(ErrorKind::NotFound)) continue;
      co_return fail(std::move(bytes.error()));
    }
    auto sidecar = parse_sidecar(*bytes);
    if (!sidecar) {
      // Its file is served from no copy here; once another bucket's whole copy is
      // written back, the next pass decides it.
      platform::log::warn("marlith::replicate", "damaged sidecar passed over by the mirror-copy quarantine",
                          {{"key", meta_json_key(entry.key)}, {"error", sidecar.error()}});
      continue;
    }
    if (!sidecar->origin || *sidecar->origin == "private") continue;
    if (*sidecar->origin != "mirror")
      co_return fail("sidecar for {}/{} holds an unexpected origin '{}'", package.view(), name, *sidecar->origin);
    auto changed = co_await quarantine_mirror_copy(storage, package, name, spool_dir);
    if (!changed) co_return fail(std::move(changed.error()));
    if (*changed) ++count;
  }
  co_return count;
}

asio::awaitable<Result<SettledClaims>> reconcile_origin_claims(storage::StorageHandle a, storage::StorageHandle b,
                                                               ValidatedProjectName package, FileOrigin origin_a,
                                                               FileOrigin origin_b, std::string spool_dir) {
  // A mirror claim facing no claim is copied across. The origin that comes back is used rather
  // than assumed to be Mirror: were it Private, the code below would go on to raise the other
  // side.
  if (origin_a == FileOrigin::Mirror && origin_b == FileOrigin::None) {
    auto carried = co_await carry_mirror_claim(b, package);
    if (!carried) co_return fail(std::move(carried.error()));
    origin_b = *carried;
  } else if (origin_a == FileOrigin::None && origin_b == FileOrigin::Mirror) {
    auto carried = co_await carry_mirror_claim(a, package);
    if (!carried) co_return fail(std::move(carried.error()));
    origin_a = *carried;
  }
  SettledClaims out{origin_a, origin_b};
  const bool pa = origin_a == FileOrigin::Private, pb = origin_b == FileOrigin::Private;
  if (pa == pb) co_return out;  // none/none, mirror/mirror, private/private
  // Exactly one side is private here. Private and None: the second bucket gets the claim and no
  // relisting. Mirror and Private: the first bucket gets the claim, its mirror copies are set
  // aside and relist_a is set.
  storage::StorageHandle weaker = pa ? b : a;
  const bool weaker_mirror = (pa ? origin_b : origin_a) == FileOrigin::Mirror;
  // Must come before the quarantine, which answers zero without looking at a file unless the claim
  // it reads is private.
  auto made = co_await ensure_private_claim(weaker, package);
  if (!made) co_return fail(std::move(made.error()));
  out.a = out.b = FileOrigin::Private;
  if (weaker_mirror) {
    auto quarantined = co_await quarantine_mirror_records(weaker, package, spool_dir);
    if (!quarantined) co_return fail(std::move(quarantined.error()));
    // The dirty mark depends on a change, the relisting flag below does not: it is set whenever
    // the weaker side was mirror.
    if (*quarantined > 0) {
      auto marked = co_await mark_dirty(weaker, package);
      if (!marked) co_return fail(std::move(marked.error()));
    }
    (pa ? out.relist_b : out.relist_a) = true;
  }
  co_return out;
}

asio::awaitable<Result<void>> merge_project_status(storage::StorageHandle a, storage::StorageHandle b,
                                                   ValidatedProjectName package) {
  // Both sides are normalized before the comparison, so that a mirror status left under a private
  // claim does not compete as it stands.
  if (auto r = co_await normalize_late_mirror_status(a, package); !r) co_return r;
  if (auto r = co_await normalize_late_mirror_status(b, package); !r) co_return r;
  for (unsigned attempt = 0; attempt < kStatusAttempts; ++attempt) {
    auto left = co_await read_project_status_versioned(*a, package);
    if (!left) co_return fail(std::move(left.error()));
    auto right = co_await read_project_status_versioned(*b, package);
    if (!right) co_return fail(std::move(right.error()));
    std::optional<StoredProjectStatus> ls, rs;
    if (*left) ls = (*left)->status;
    if (*right) rs = (*right)->status;
    // Zero means that the two agree, 1 picks the left document, and any other value picks the
    // right one.
    const int order = compare_stored_status(ls, rs);
    if (order == 0) co_return Result<void>{};
    const bool left_wins = order == 1;
    const auto& winner = left_wins ? ls : rs;
    // The winner is dereferenced in the write below, so an empty one has to stop here.
    if (!winner) co_return fail("status merge selected an absent {} winner", left_wins ? "left" : "right");
    storage::StorageHandle loser = left_wins ? b : a;
    const auto& loser_doc = left_wins ? *right : *left;
    // Stays unset when the losing bucket had no document, so the conditional write is told that
    // none was read.
    std::optional<std::string_view> tag;
    if (loser_doc) tag = loser_doc->etag;
    // The intent is open before the write: should the commit fail, the worker still
    // rebuilds once the intent grace has passed, and a retry finding "same" is no loss.
    auto intent = co_await open_intent_marker(loser, package);
    if (!intent) co_return fail(std::move(intent.error()));
    auto written =
        co_await write_project_status_if_match(*loser, package, tag, winner->doc, winner->epoch, winner->origin);
    Result<void> committed{};
    // The commit is tried twice, and before the write's result is looked at: an intent whose write
    // failed or lost the race is closed as well.
    for (int i = 0; i < 2; ++i) {
      committed = co_await write_commit_marker(loser, package, *intent);
      if (committed) break;
    }
    if (!written) co_return fail(std::move(written.error()));
    // The losing document changed after it was read. Both sides are read and compared again, since
    // the new document may now be the winner.
    if (!*written) continue;
    co_return committed;
  }
  co_return fail("could not reconcile project status for '{}' after {} attempts", package.view(), kStatusAttempts);
}

// Collects the file names worth visiting. An artifact and its tombstone give one entry, and a
// marker whose artifact is gone still gives one, so deletions and freezes replicate. A sidecar
// alone gives none.
std::set<std::string> replicated_file_names(const NameSet& names) {
  std::set<std::string> out;
  for (const std::string& name : names) {
    const ProjectFile f = classify_project_file(name);
    switch (f.kind) {
      case FileKind::Tombstone:
      case FileKind::Frozen:
      case FileKind::MirrorQuarantined:
      case FileKind::Artifact: out.emplace(f.file); break;
      default: break;
    }
  }
  return out;
}

asio::awaitable<Result<ReplicationOutcome>> replicate_project_pair(storage::StorageHandle a, storage::StorageHandle b,
                                                                   ValidatedProjectName package,
                                                                   const ReplicationServices& services) {
  const std::string spool_dir = services.spool_dir.string();
  auto names_a = co_await list_package_names(a, package);
  if (!names_a) co_return fail(std::move(names_a.error()));
  auto names_b = co_await list_package_names(b, package);
  if (!names_b) co_return fail(std::move(names_b.error()));
  auto ca = co_await bucket_claim_origin(a, package);
  if (!ca) co_return fail(std::move(ca.error()));
  auto cb = co_await bucket_claim_origin(b, package);
  if (!cb) co_return fail(std::move(cb.error()));
  auto settled = co_await reconcile_origin_claims(a, b, package, *ca, *cb, spool_dir);
  if (!settled) co_return fail(std::move(settled.error()));
  if (settled->relist_a) {
    names_a = co_await list_package_names(a, package);
    if (!names_a) co_return fail(std::move(names_a.error()));
  }
  if (settled->relist_b) {
    names_b = co_await list_package_names(b, package);
    if (!names_b) co_return fail(std::move(names_b.error()));
  }
  const FileOrigin oa = settled->a, ob = settled->b;
  // Whatever the claims: a status held by one bucket only is lost when that bucket is.
  if (auto merged = co_await merge_project_status(a, b, package); !merged) co_return fail(std::move(merged.error()));
  for (unsigned pass = 0; pass < kProjectPasses; ++pass) {
    std::set<std::string> files = replicated_file_names(*names_a);
    files.merge(replicated_file_names(*names_b));
    bool abandoned = false;
    bool deferred = false;
    const ListedFences fences = fences_of(*names_a, *names_b);
    for (const std::string& file : files) {
      auto read_a = co_await pair_file_state(services, a, package, file, *names_a, oa);
      if (!read_a) co_return fail(std::move(read_a.error()));
      auto read_b = co_await pair_file_state(services, b, package, file, *names_b, ob);
      if (!read_b) co_return fail(std::move(read_b.error()));
      if (!*read_a || !*read_b) {
        deferred = true;  // a damaged sidecar holds back its own file only
        continue;
      }
      std::optional<FileState>& sa = *read_a;
      std::optional<FileState>& sb = *read_b;
      const bool qa = mirror_copy_under_private_claim(*sa, oa);
      const bool qb = mirror_copy_under_private_claim(*sb, ob);
      if (qa || qb) {
        for (int side = 0; side < 2; ++side) {
          if (side == 0 ? !qa : !qb) continue;
          storage::StorageHandle s = side == 0 ? a : b;
          auto n = co_await quarantine_mirror_records(s, package, spool_dir);
          if (!n) co_return fail(std::move(n.error()));
          if (*n > 0) {
            auto marked = co_await mark_dirty(s, package);
            if (!marked) co_return fail(std::move(marked.error()));
          }
          auto relisted = co_await list_package_names(s, package);
          if (!relisted) co_return fail(std::move(relisted.error()));
          (side == 0 ? names_a : names_b) = std::move(relisted);
        }
        abandoned = true;
        break;
      }
      auto spelled = co_await settle_fenced_spelling(a, b, fences, package, file, *sa, *sb, spool_dir);
      if (!spelled) co_return fail(std::move(spelled.error()));
      if (*spelled) continue;
      const FileVerdict verdict = compare_file_states(*sa, *sb);
      auto outcome = co_await replicate_file_events(a, b, std::nullopt, package, file, std::move(*sa), std::move(*sb),
                                                    verdict, services);
      if (!outcome) co_return fail(std::move(outcome.error()));
      deferred |= outcome->deferred;
    }
    if (!abandoned) co_return ReplicationOutcome{deferred};
  }
  co_return fail("package '{}' kept exposing mirror records under a private claim", package.view());
}

namespace {

// True when reconcile_origin_claims would write nothing for these two claim origins.
bool claims_already_settled(FileOrigin a, FileOrigin b) {
  if ((a == FileOrigin::Mirror && b == FileOrigin::None) || (a == FileOrigin::None && b == FileOrigin::Mirror))
    return false;
  // None with None, Mirror with Mirror and Private with Private give true; Private with None or
  // Mirror gives false.
  return (a == FileOrigin::Private) == (b == FileOrigin::Private);
}

// Claim and state carry separate errors, so the caller can check the claims first and read a
// failed state again after settling them.
struct BucketReads {
  Result<FileOrigin> claim = FileOrigin::None;
  Result<FileState> state = FileState{};
  NameSet names;                           // the listing the state was read from
  std::optional<storage::Bytes> metadata;  // read ahead, kept only when listed
};

// Answers none for an unwanted read as well as for an absent object, so the caller can place it in
// its parallel group unconditionally.
asio::awaitable<Result<std::optional<storage::Bytes>>> read_ahead(storage::StorageHandle storage, std::string key,
                                                                  bool wanted) {
  if (!wanted) co_return std::optional<storage::Bytes>{};
  auto bytes = co_await storage->get(key);
  if (bytes) co_return std::optional<storage::Bytes>(std::move(*bytes));
  if (bytes.error().is(ErrorKind::NotFound)) co_return std::optional<storage::Bytes>{};
  co_return fail(std::move(bytes.error()));
}

// One bucket's claim beside its listing. `ahead`: the sidecar and the ".metadata" are
// read beside them too, where the caller expects them (the bucket an upload has just
// written); the listing still decides what the state holds.
asio::awaitable<BucketReads> read_bucket(storage::StorageHandle storage, ValidatedProjectName package,
                                         std::string filename, bool ahead) {
  using namespace asio::experimental::awaitable_operators;
  const std::string key = artifact_key(package, filename);
  auto claim = bucket_claim_origin(storage, package);
  auto listing = list_package_names(storage, package);
  auto sidecar = read_ahead(storage, meta_json_key(key), ahead);
  auto metadata = read_ahead(storage, metadata_key(key), ahead);
  // The four operations start here and run together. Their failures arrive as Result values, not
  // exceptions, so one failed read does not cancel the others.
  auto [c, names, sc, md] =
      co_await (std::move(claim) && std::move(listing) && std::move(sidecar) && std::move(metadata));
  BucketReads out{std::move(c)};
  if (!names) {
    out.state = fail(std::move(names.error()));
    co_return out;
  }
  // Needs the sidecar both listed and read. A failed early read also lands in the other branch,
  // where the ordinary read decides.
  if (names->contains(meta_json_key(filename)) && sc && *sc) {
    out.state = state_from_names(package, filename, *names, *sc, FileOrigin::None);
  } else {
    // Not read ahead, or read before it was there: as the listing says.
    out.state = co_await file_state_from_names(storage, package, filename, *names, FileOrigin::None);
  }
  // A failed early read of the metadata is not an error of the bucket; the field just stays unset.
  if (names->contains(metadata_key(filename)) && md && *md) out.metadata = std::move(*md);
  // Both branches above built the state with origin None; the real claim is applied here, once
  // both reads are known to have succeeded.
  if (out.claim && out.state) with_claim_origin(*out.state, *out.claim);
  out.names = std::move(*names);
  co_return out;
}

}  // namespace

asio::awaitable<Result<ReplicationOutcome>> replicate_marked_package(std::optional<std::string> spool_path,
                                                                     storage::StorageHandle source,
                                                                     storage::StorageHandle destination,
                                                                     std::string package_text, std::string filename,
                                                                     const ReplicationServices& services) {
  using namespace asio::experimental::awaitable_operators;
  auto package = package_name(package_text);
  if (!package) co_return fail(std::move(package.error()));
  const std::string spool_dir = services.spool_dir.string();
  const FileKind kind = classify_project_file(filename).kind;
  const bool control = kind == FileKind::ProjectStatus || kind == FileKind::Origin;
  // Reads of two buckets do not wait on each other: claims, listings and sidecars of
  // both go out at once. Should the claims still need settling, the states are read
  // again after it, as the settlement may change them.
  Result<FileOrigin> cs = FileOrigin::None, cd = FileOrigin::None;
  std::optional<Result<FileState>> ss, sd;
  std::optional<storage::Bytes> source_metadata;
  NameSet names_s, names_d;
  if (control) {
    auto a = bucket_claim_origin(source, *package);
    auto b = bucket_claim_origin(destination, *package);
    auto [ra, rb] = co_await (std::move(a) && std::move(b));
    cs = std::move(ra);
    cd = std::move(rb);
  } else {
    auto a = read_bucket(source, *package, filename, spool_path.has_value());
    auto b = read_bucket(destination, *package, filename, false);
    auto [ra, rb] = co_await (std::move(a) && std::move(b));
    cs = std::move(ra.claim);
    cd = std::move(rb.claim);
    ss = std::move(ra.state);
    sd = std::move(rb.state);
    source_metadata = std::move(ra.metadata);
    names_s = std::move(ra.names);
    names_d = std::move(rb.names);
  }
  if (!cs) co_return fail(std::move(cs.error()));
  if (!cd) co_return fail(std::move(cd.error()));
  const bool settled_already = claims_already_settled(*cs, *cd);
  auto settled = co_await reconcile_origin_claims(source, destination, *package, *cs, *cd, spool_dir);
  if (!settled) co_return fail(std::move(settled.error()));
  const FileOrigin os = settled->a, od = settled->b;
  if (kind == FileKind::ProjectStatus) {
    // Merged whatever the claims, as in the project replication.
    auto merged = co_await merge_project_status(source, destination, *package);
    if (!merged) co_return fail(std::move(merged.error()));
    co_return ReplicationOutcome{false};
  }
  if (kind == FileKind::Origin) co_return ReplicationOutcome{false};

  // Both states read again; a failed one is kept as its error.
  auto reload = [&]() -> asio::awaitable<void> {
    source_metadata.reset();
    ss = co_await load_file_state(source, *package, filename);
    sd = co_await load_file_state(destination, *package, filename);
  };
  if (!settled_already) co_await reload();
  // A damaged sidecar on either side gives way to another bucket's whole copy, as the
  // pages read it; while it cannot, the note waits and the rest of the project goes on.
  for (int side = 0; side < 2; ++side) {
    const Result<FileState>& state = side == 0 ? *ss : *sd;
    if (state) continue;
    storage::StorageHandle s = side == 0 ? source : destination;
    auto listed = co_await s->exists(meta_json_key(artifact_key(*package, filename)));
    if (!listed || !*listed) break;
    std::span<const storage::Bucket> buckets;
    if (services.buckets) buckets = services.buckets->buckets();
    auto restored = co_await read_or_restore_sidecar(buckets, s, *package, filename);
    if (!restored) co_return fail(std::move(restored.error()));
    if (!*restored) co_return ReplicationOutcome{true};
    co_await reload();
    break;
  }
  if (!*ss) co_return fail(std::move(ss->error()));
  if (!*sd) co_return fail(std::move(sd->error()));
  const FileClass source_class = file_state(**ss);
  if ((os == FileOrigin::Private && source_class.kind == FileClass::Kind::Present &&
       source_class.origin == FileOrigin::Mirror) ||
      mirror_copy_under_private_claim(**sd, od)) {
    auto pair = co_await replicate_project_pair(source, destination, *package, services);
    if (!pair) co_return fail(std::move(pair.error()));
    co_await reload();
    if (!*ss) co_return fail(std::move(ss->error()));
    if (!*sd) co_return fail(std::move(sd->error()));
  }
  auto spelled = co_await settle_fenced_spelling(source, destination, fences_of(names_s, names_d), *package, filename,
                                                 **ss, **sd, spool_dir);
  if (!spelled) co_return fail(std::move(spelled.error()));
  if (*spelled) co_return ReplicationOutcome{false};
  const FileVerdict verdict = compare_file_states(**ss, **sd);
  // The destination's claim was read private in this same call and claims only move
  // forward: the copy need not read it again.
  AlreadyRead seen;
  seen.claim_private = settled_already && *cd == FileOrigin::Private;
  seen.source_metadata = std::move(source_metadata);
  co_return co_await replicate_file_events(source, destination, std::move(spool_path), *package, filename,
                                           std::move(**ss), std::move(**sd), verdict, services, seen);
}

}  // namespace marlith::replicate
