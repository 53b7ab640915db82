// supersede.cpp: supersede of one file, tombstone enforcement and companion placement.
#include "replicate/supersede.hpp"

#include <fmt/format.h>

#include <expected>
#include <optional>

#include "replicate/services.hpp"
#include "app/metrics.hpp"
#include "model/layout.hpp"
#include "records/change_markers.hpp"
#include "records/tombstone.hpp"
#include "replicate/claims.hpp"
#include "replicate/copy.hpp"
#include "replicate/freeze.hpp"
#include "replicate/object_write.hpp"
#include "replicate/sidecar_replace.hpp"
#include "replicate/staging.hpp"
#include "storage/artifact_write.hpp"

namespace marlith::replicate {

namespace asio = boost::asio;

// Carries one private file onto a destination bucket, whatever the destination holds under that
// name, and lets a freeze or tombstone there win over it. replicate_file checks the preconditions
// and runs Supersede: stage the source, test the fences, store the intent, place the artifact,
// install the sidecar and companions, test the fences again. The artifact goes before the sidecar
// because the conditional sidecar replacement hashes the stored artifact to judge it.
// enforce_tombstone writes the tombstone before it deletes, so a run cut off in between leaves the
// tombstone and a repeat resumes the deletion.
asio::awaitable<Result<bool>> enforce_tombstone(storage::StorageHandle storage, ValidatedProjectName package,
                                                std::string filename) {
  const std::string k = artifact_key(package, filename);
  auto tomb = co_await storage->exists(tombstone_key(k));
  if (!tomb) co_return fail(std::move(tomb.error()));
  auto art = co_await storage->exists(k);
  if (!art) co_return fail(std::move(art.error()));
  // The artifact is already gone: only leftovers such as a sidecar without its artifact can
  // remain. The keys are probed first so that the result says whether anything changed; false lets
  // the caller skip marking the project dirty.
  if (*tomb && !*art) {
    const std::string keys[] = {meta_json_key(k), metadata_key(k), provenance_key(k), mirror_quarantined_key(k)};
    bool any = false;
    for (const auto& key : keys) {
      auto e = co_await storage->exists(key);
      if (!e) co_return fail(std::move(e.error()));
      any |= *e;
    }
    if (!any) co_return false;
    auto del = co_await storage->delete_keys(keys);
    if (!del) co_return fail(std::move(del.error()));
    co_return true;
  }
  // Reached when the artifact still exists, or when no tombstone does yet; both cases end with the
  // tombstone written and report a change.
  auto w = co_await write_tombstone(*storage, k, filename);
  if (!w) co_return fail(std::move(w.error()));
  auto gone = co_await delete_file_objects(storage, package, filename);
  if (!gone) co_return fail(std::move(gone.error()));
  co_return true;
}

// Empty bytes mean the source has no such companion. With overwrite the destination is made to
// match, deletion included; without it nothing is deleted.
asio::awaitable<Result<bool>> place_companion(storage::StorageHandle storage, std::string key,
                                              std::optional<storage::Bytes> bytes, std::string content_type,
                                              bool overwrite) {
  if (!bytes) {
    // Without overwrite, a companion the destination has and the source lacks is kept.
    if (!overwrite) co_return false;
    auto e = co_await storage->exists(key);
    if (!e) co_return fail(std::move(e.error()));
    if (!*e) co_return false;
    const std::string keys[] = {key};
    auto del = co_await storage->delete_keys(keys);
    if (!del) co_return fail(std::move(del.error()));
    co_return true;
  }
  if (!overwrite) co_return co_await storage::write_bytes_verified(*storage, key, std::move(*bytes), content_type);
  // Replaces by compare-and-swap: a create that finds the key taken, or a tag that no longer
  // matches, uses up an attempt and reads again.
  for (unsigned attempt = 0; attempt < kCompanionAttempts; ++attempt) {
    auto stored = co_await storage->get_with_etag(key);
    if (!stored) co_return fail(std::move(stored.error()));
    if (!*stored) {
      // Passes the bytes without moving them out, since a lost race needs them in the next
      // attempt.
      auto created = co_await storage->put_if_absent(key, *bytes, content_type);
      if (!created) co_return fail(std::move(created.error()));
      if (*created) co_return true;
      continue;
    }
    if ((*stored)->first == *bytes) co_return false;
    auto put = co_await storage->put_if_match(key, (*stored)->second, *bytes);
    if (!put) co_return fail(std::move(put.error()));
    if (*put) co_return true;
  }
  co_return fail("conditional companion replacement retries exhausted for {}", key);
}

namespace {

// The destination keeps its freeze; the private bytes go to its quarantine area.
asio::awaitable<Result<void>> freeze_branch(const StagedSource& staged, storage::StorageHandle destination,
                                            const ValidatedProjectName& package, const std::string& filename,
                                            const std::string& spool_dir) {
  // The bytes are set aside first, so a failure in a later step does not lose the private copy
  // that the freeze keeps out.
  auto kept = co_await write_quarantine_staged(destination, package, filename, staged);
  if (!kept) co_return fail(std::move(kept.error()));
  auto frozen = co_await write_freeze_record(destination, package, filename, spool_dir);
  if (!frozen) co_return fail(std::move(frozen.error()));
  co_return co_await mark_dirty(destination, package);
}

// A step's outcome: its value, or the outcome the supersede ends with.
template <class T>
using Step = std::expected<T, Result<void>>;

// The nested result lets a step end the supersede early in success as well as in failure:
// end_supersede(Result<void>{}) skips the remaining steps and run() returns success.
std::unexpected<Result<void>> end_supersede(Result<void> outcome) { return std::unexpected(std::move(outcome)); }

// One private file superseding the destination's copy, step by step: the source staged,
// the destination's fences, the intent, the artifact, the record, the fences once more.
class Supersede {
 public:
  // Members are references, so the arguments must outlive run(). replicate_file meets this by
  // keeping its by-value parameters and the sidecar copy in its own coroutine frame.
  Supersede(const std::optional<std::string>& spool_path, const storage::StorageHandle& source,
            const storage::StorageHandle& destination, const ValidatedProjectName& package, const std::string& filename,
            const ReplicationServices& services, const FileState& source_state, const Sidecar& sidecar)
      : spool_path(spool_path),
        source(source),
        destination(destination),
        package(package),
        filename(filename),
        services(services),
        source_state(source_state),
        sidecar(sidecar),
        k(artifact_key(package, filename)),
        spool_dir(services.spool_dir.string()),
        intent_key(superseding_key(k)) {}

  // Meant to run once per object, since installing the record moves the companion bytes out.
  asio::awaitable<Result<void>> run() {
    // The source is staged before the first call to the destination, so a missing or mismatched
    // source leaves the destination as it was.
    if (auto read = co_await read_source(); !read) co_return fail(std::move(read.error()));
    auto claim = co_await ensure_private_claim(destination, package);
    if (!claim) co_return fail(std::move(claim.error()));
    if (Step<void> ok = co_await check_fences_before(); !ok) co_return std::move(ok.error());
    // Must be read before the record is installed: that replaces the sidecar this answer depends
    // on. With destination A and source B the answer is true; asked afterwards, both would name B
    // and the old companions would stay.
    auto overwrite_companions = co_await companions_to_overwrite();
    if (!overwrite_companions) co_return fail(std::move(overwrite_companions.error()));

    // The intent is the full sidecar to be installed, stored before the artifact changes. If a
    // later step fails before the intent is removed, it stays and still tells which sidecar
    // belonged to the new bytes.
    auto declared = co_await destination->put_bytes(intent_key, encode_sidecar(sidecar), "application/json");
    if (!declared)
      co_return fail(std::move(declared.error()).context(fmt::format("declare supersede intent at {}", intent_key)));
    if (Step<void> ok = co_await place_artifact(); !ok) co_return std::move(ok.error());
    if (auto installed = co_await install_record(*overwrite_companions); !installed)
      co_return fail(std::move(installed.error()));
    co_return co_await settle_fences_after();
  }

 private:
  const std::optional<std::string>& spool_path;
  const storage::StorageHandle& source;
  const storage::StorageHandle& destination;
  const ValidatedProjectName& package;
  const std::string& filename;
  const ReplicationServices& services;
  const FileState& source_state;
  const Sidecar& sidecar;
  // Declared before intent_key, which is built from it: members are initialized in declaration
  // order.
  const std::string k;
  const std::string spool_dir;
  const std::string intent_key;
  // Kept until the end, not just until the artifact is placed: a freeze found by the last check
  // needs the bytes again for the quarantine.
  std::optional<StagedSource> staged;
  // Empty when the source state lists no such companion, which place_companion reads as absent.
  std::optional<storage::Bytes> metadata, provenance;

  // The source's bytes staged, and its companions read.
  asio::awaitable<Result<void>> read_source() {
    auto staged_r = co_await copy_via_spool(services, source, package, filename, source_state, spool_path);
    if (!staged_r) co_return fail(std::move(staged_r.error()));
    staged.emplace(std::move(*staged_r));
    if (source_state.metadata) {
      // A companion that the state lists but that cannot be read now is an error; treating it as
      // absent could delete the destination's copy.
      auto m = co_await source->get(metadata_key(k));
      if (!m) co_return fail(std::move(m.error()).context(fmt::format("read source companion {}", metadata_key(k))));
      metadata = std::move(*m);
    }
    if (source_state.provenance) {
      auto p = co_await source->get(provenance_key(k));
      if (!p) co_return fail(std::move(p.error()).context(fmt::format("read source companion {}", provenance_key(k))));
      provenance = std::move(*p);
    }
    co_return Result<void>{};
  }

  // A frozen name keeps its freeze; a tombstoned one is enforced instead of superseded.
  asio::awaitable<Step<void>> check_fences_before() {
    // The freeze is tested first, so a name both frozen and tombstoned is handled as frozen.
    auto frozen = co_await destination->exists(frozen_key(k));
    if (!frozen) co_return end_supersede(fail(std::move(frozen.error())));
    if (*frozen) co_return end_supersede(co_await freeze_branch(*staged, destination, package, filename, spool_dir));
    auto tomb = co_await destination->exists(tombstone_key(k));
    if (!tomb) co_return end_supersede(fail(std::move(tomb.error())));
    if (*tomb) {
      auto changed = co_await enforce_tombstone(destination, package, filename);
      if (!changed) co_return end_supersede(fail(std::move(changed.error())));
      // Marked dirty only when enforcement changed something, so repeated runs over a tombstone
      // already enforced cause no further marks.
      if (*changed) co_return end_supersede(co_await mark_dirty(destination, package));
      co_return end_supersede(Result<void>{});
    }
    co_return Step<void>{};
  }

  // True when the destination's companions are replaced, not only filled in: its
  // sidecar is a mirror copy's, or private truth of other bytes.
  asio::awaitable<Result<bool>> companions_to_overwrite() {
    auto dest_sidecar = co_await destination->get(meta_json_key(k));
    if (!dest_sidecar) {
      // No sidecar means no record to displace, so companions are only filled in. Any other read
      // error stops here, before the intent is written.
      if (!dest_sidecar.error().is(ErrorKind::NotFound)) co_return fail(std::move(dest_sidecar.error()));
      co_return false;
    }
    auto parsed = parse_sidecar(*dest_sidecar);
    if (!parsed) co_return fail(std::move(parsed.error()).context(fmt::format("parse destination sidecar for {}", k)));
    // A sidecar without an origin is treated like a mirror's: its companions give way to the
    // private ones.
    if (!parsed->origin || *parsed->origin == "mirror") co_return true;
    // Private truth of the same bytes keeps the companions it has; with a different digest they
    // describe other bytes and are replaced.
    if (*parsed->origin == "private") co_return parsed->sha256 != sidecar.sha256;
    co_return fail("destination sidecar for {} has invalid origin '{}'", k, *parsed->origin);
  }

  // The staged bytes at the artifact key: over other bytes under the tag just read
  // (those set aside first), or create-only. A create that lost to other bytes freezes
  // the name and ends the supersede.
  asio::awaitable<Step<void>> place_artifact() {
    // The tag is taken before the bytes are hashed or set aside, so a change at any point after it
    // makes the conditional write fail instead of destroying bytes nobody has kept.
    auto found_tag = co_await destination->head_etag(k);
    if (!found_tag) co_return end_supersede(fail(std::move(found_tag.error())));
    if (*found_tag) {
      if (auto replaced = co_await replace_other_bytes(**found_tag); !replaced)
        co_return end_supersede(fail(std::move(replaced.error())));
      co_return Step<void>{};
    }
    // The key looked free, but an upload may land before this write; create-only makes that show
    // as false instead of overwriting it.
    Result<bool> created = false;
    if (staged->form() == StagedSource::Form::Memory) {
      created = co_await destination->put_if_absent(k, staged->bytes(), "application/octet-stream");
    } else {
      created = co_await destination->put_file_if_absent(k, staged->path(), "application/octet-stream");
    }
    if (!created) co_return end_supersede(fail(std::move(created.error())));
    // Counted only when this call stored the object; losing the race to identical bytes leaves the
    // counters alone.
    if (*created) {
      services.metrics->replication_objects_total.fetch_add(1);
      services.metrics->replication_bytes_total.fetch_add(staged->size());
      co_return Step<void>{};
    }
    // Losing the create is harmless if the winner wrote the same bytes: the digest matches and the
    // supersede goes on to the sidecar.
    auto raced = co_await stored_sha256(destination, k);
    if (!raced)
      co_return end_supersede(
          fail(std::move(raced.error()).context(fmt::format("verify raced destination artifact {}", k))));
    // An object that vanished again counts as a conflict too, and an empty digest is passed on for
    // it.
    if (!*raced || **raced != sidecar.sha256) {
      auto freeze = co_await freeze_on_byte_conflict(source, destination, package, filename, sidecar.sha256,
                                                     raced->value_or(std::string()), services.metrics.get(), spool_dir);
      if (!freeze) co_return end_supersede(fail(std::move(freeze.error())));
      // The intent goes because its sidecar will not be installed: the name is now frozen. The
      // supersede ends in success, with the conflict left to the freeze.
      const std::string keys[] = {intent_key};
      auto del = co_await destination->delete_keys(keys);
      if (!del) co_return end_supersede(fail(std::move(del.error())));
      co_return end_supersede(Result<void>{});
    }
    co_return Step<void>{};
  }

  // Bytes already at the key: other ones are set aside, then replaced only under `tag`.
  asio::awaitable<Result<void>> replace_other_bytes(const storage::ETag& tag) {
    auto digest = co_await stored_sha256(destination, k);
    if (!digest) co_return fail(std::move(digest.error()));
    // The right bytes are already there, as after a run that stopped between artifact and sidecar.
    // Nothing is set aside, written or counted.
    if (*digest && **digest == sidecar.sha256) co_return Result<void>{};
    auto displaced = co_await spool_object(destination, k, spool_dir);
    if (!displaced) co_return fail(std::move(displaced.error()));
    // Empty when the object disappeared after it was hashed; there is nothing to set aside then,
    // and the write below still depends on the old tag.
    if (*displaced) {
      auto kept = co_await write_quarantine_staged(destination, package, filename, **displaced);
      if (!kept) co_return fail(std::move(kept.error()));
    }
    // The conditional replace takes a buffer, not a file, so a staged artifact above 64 MiB is
    // refused here, while the create path can send one from disk.
    auto bytes = co_await read_spool_file(*staged);
    if (!bytes) co_return fail(std::move(bytes.error()));
    auto replaced = co_await destination->put_if_match(k, tag, std::move(*bytes));
    if (!replaced) co_return fail(std::move(replaced.error()));
    // Not retried: the bytes set aside are no longer the ones at the key, so a new run has to
    // start from a new tag.
    if (!*replaced) co_return fail("destination artifact changed during supersede for {}", k);
    auto size = co_await destination->size(k);
    if (!size) co_return fail(std::move(size.error()).context(fmt::format("HEAD {} to verify the stored artifact", k)));
    // Checks the length the store reports, not the digest. A missing object fails as well and is
    // reported as 0 bytes.
    if (!*size || **size != staged->size())
      co_return fail("artifact {} stored {} bytes, expected {} (write landed corrupt)", k, size->value_or(0),
                     staged->size());
    services.metrics->replication_objects_total.fetch_add(1);
    services.metrics->replication_bytes_total.fetch_add(staged->size());
    co_return Result<void>{};
  }

  // The sidecar, the intent removed, then the companions.
  asio::awaitable<Result<void>> install_record(bool overwrite_companions) {
    // With the new bytes in place, a stored sidecar naming the old digest no longer matches the
    // artifact and is replaced. In the other order, old private bytes would still back it and the
    // call would fail. A false result, meaning the stored one is kept, is accepted.
    auto installed = co_await replace_sidecar_conditionally(destination, meta_json_key(k), sidecar);
    if (!installed) co_return fail(std::move(installed.error()));
    {
      // Removed only once the sidecar is settled, so at each point before that the intent or the
      // sidecar names the new bytes.
      const std::string keys[] = {intent_key};
      auto del = co_await destination->delete_keys(keys);
      if (!del) co_return fail(std::move(del.error()));
    }
    // A failure from here on leaves the artifact and sidecar installed and the intent gone, with
    // the companions still to be placed.
    auto m = co_await place_companion(destination, metadata_key(k), std::move(metadata), "text/plain; charset=utf-8",
                                      overwrite_companions);
    if (!m) co_return fail(std::move(m.error()));
    auto p = co_await place_companion(destination, provenance_key(k), std::move(provenance), "application/json",
                                      overwrite_companions);
    if (!p) co_return fail(std::move(p.error()));
    co_return Result<void>{};
  }

  // A freeze or tombstone that landed meanwhile wins; otherwise the mirror quarantine
  // mark goes. The project is marked dirty either way.
  asio::awaitable<Result<void>> settle_fences_after() {
    // The first fence check is old by now: staging aside, several storage calls have passed in
    // which a freeze or tombstone could land. Without this second look the new copy would stand
    // against it.
    auto frozen_now = co_await destination->exists(frozen_key(k));
    if (!frozen_now) co_return fail(std::move(frozen_now.error()));
    if (*frozen_now) co_return co_await freeze_branch(*staged, destination, package, filename, spool_dir);
    auto tomb_now = co_await destination->exists(tombstone_key(k));
    if (!tomb_now) co_return fail(std::move(tomb_now.error()));
    if (*tomb_now) {
      auto changed = co_await enforce_tombstone(destination, package, filename);
      if (!changed) co_return fail(std::move(changed.error()));
      // Marked without looking at the enforcement result, unlike in the first check, because this
      // supersede has itself changed objects of the project by now.
      co_return co_await mark_dirty(destination, package);
    }
    // Left until neither fence stands, so a frozen or tombstoned name does not lose its mark
    // through this step.
    const std::string keys[] = {mirror_quarantined_key(k)};
    auto del = co_await destination->delete_keys(keys);
    if (!del) co_return fail(std::move(del.error()));
    co_return co_await mark_dirty(destination, package);
  }
};

}  // namespace

asio::awaitable<Result<void>> replicate_file(std::optional<std::string> spool_path, storage::StorageHandle source,
                                             storage::StorageHandle destination, ValidatedProjectName package,
                                             std::string filename, const ReplicationServices& services,
                                             FileState source_state) {
  if (!source_state.sidecar) co_return fail("supersede verdict with no source sidecar");
  const Sidecar sidecar = *source_state.sidecar;
  if (sidecar.origin != std::optional<std::string>("private"))
    co_return fail("supersede source for {}/{} is not private truth", package.view(), filename);
  Supersede supersede(spool_path, source, destination, package, filename, services, source_state, sidecar);
  co_return co_await supersede.run();
}

}  // namespace marlith::replicate
