// freeze.cpp: freeze records, quarantine copies and the mirror-copy quarantine.
#include "replicate/freeze.hpp"

#include <fmt/format.h>

#include "app/metrics.hpp"
#include "model/layout.hpp"
#include "model/sidecar.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "records/change_markers.hpp"
#include "records/tombstone.hpp"
#include "replicate/claims.hpp"
#include "replicate/object_write.hpp"
#include "replicate/staging.hpp"
#include "storage/artifact_write.hpp"

namespace marlith::replicate {

namespace asio = boost::asio;

// Moves files out of the way without losing their bytes: a copy goes to a quarantine key derived
// from its digest before the stored objects are deleted. quarantine_artifact_bytes spools the
// artifact and hands it to the quarantine writers, which accept an existing object at the key when
// its full digest matches. The freeze, the mirror quarantine and the fenced-spelling path build on
// that and add their own markers and deletions. The last two hash the artifact again before
// deleting it, so bytes that arrived in between stay. A failed step returns its error early, and a
// later call can go over the same ground again.
std::string filename_body(std::string_view filename) { return tombstone_body(filename); }

std::array<std::string, 4> companion_keys(std::string_view artifact) {
  return {std::string(artifact), meta_json_key(artifact), metadata_key(artifact), provenance_key(artifact)};
}

namespace {

// An existing quarantine object must hold the very bytes being set aside.
asio::awaitable<Result<std::string>> check_existing(storage::StorageHandle storage, std::string key,
                                                    std::string digest) {
  // Reached after a create-only write found the key taken. The stored object is hashed afresh,
  // since the key carries just the first part of the digest and so does not prove that the bytes
  // are equal.
  auto stored = co_await stored_sha256(storage, key);
  if (!stored)
    co_return fail(std::move(stored.error()).context(fmt::format("verify existing quarantine object {}", key)));
  if (*stored && **stored == digest) co_return digest;
  // The write saw an object here but the read finds none, so it went away in between. That is an
  // error, as answering the digest would let a caller delete the last copy.
  if (!*stored)
    co_return fail(
        storage::NotFound{key}.into_error().context(fmt::format("verify existing quarantine object {}", key)));
  co_return fail("quarantine key collision at {}", key);
}

}  // namespace

asio::awaitable<Result<std::string>> write_quarantine_copy(storage::StorageHandle storage, ValidatedProjectName package,
                                                           std::string filename, storage::Bytes bytes) {
  // The digest has to be taken before the bytes are moved into the write below; it names the key
  // and is also the answer.
  std::string digest = platform::crypto::hex_lower(platform::crypto::sha256(bytes));
  const std::string key = quarantine_key(package, filename, digest);
  auto created = co_await storage->put_if_absent(key, std::move(bytes), "application/octet-stream");
  if (!created) co_return fail(std::move(created.error()));
  if (*created) co_return digest;
  co_return co_await check_existing(storage, key, digest);
}

asio::awaitable<Result<std::string>> write_quarantine_staged(storage::StorageHandle storage,
                                                             ValidatedProjectName package, std::string filename,
                                                             const StagedSource& staged) {
  // A staged body in memory has no file to write from, so it takes the byte path, which hashes it
  // again. The other form reuses the digest that staging holds.
  if (staged.form() == StagedSource::Form::Memory)
    co_return co_await write_quarantine_copy(storage, package, filename, staged.bytes());
  const std::string digest = staged.sha256();
  const std::string key = quarantine_key(package, filename, digest);
  auto created = co_await storage->put_file_if_absent(key, staged.path(), "application/octet-stream");
  if (!created) co_return fail(std::move(created.error()));
  if (*created) co_return digest;
  co_return co_await check_existing(storage, key, digest);
}

asio::awaitable<Result<std::optional<std::string>>> quarantine_artifact_bytes(storage::StorageHandle storage,
                                                                              ValidatedProjectName package,
                                                                              std::string filename,
                                                                              std::string spool_dir) {
  auto staged = co_await spool_object(storage, artifact_key(package, filename), spool_dir);
  if (!staged) co_return fail(std::move(staged.error()));
  // An absent artifact is a success with no digest. This lets a repeated freeze pass this step
  // after an earlier run has already deleted the artifact.
  if (!*staged) co_return std::optional<std::string>{};
  auto digest = co_await write_quarantine_staged(storage, package, filename, **staged);
  if (!digest) co_return fail(std::move(digest.error()));
  co_return std::optional<std::string>(std::move(*digest));
}

asio::awaitable<Result<void>> delete_file_objects(storage::StorageHandle storage, ValidatedProjectName package,
                                                  std::string filename) {
  const std::string a = artifact_key(package, filename);
  // Wider than companion_keys: the mirror-quarantine and supersede markers go too, since the
  // tombstone and freeze marker that stay behind now speak for the file.
  const std::string keys[] = {
      a, meta_json_key(a), metadata_key(a), provenance_key(a), mirror_quarantined_key(a), superseding_key(a)};
  co_return co_await storage->delete_keys(keys);
}

asio::awaitable<Result<bool>> write_freeze_record(storage::StorageHandle storage, ValidatedProjectName package,
                                                  std::string filename, std::string spool_dir) {
  const std::string a = artifact_key(package, filename);
  // The marker comes first, so a run that stops further on leaves the file marked frozen with its
  // bytes in place. A false answer does not end the call: the remaining steps still run, which is
  // how a repeat finishes the work.
  auto created = co_await storage->put_if_absent(frozen_key(a), filename_body(filename), "application/json");
  if (!created) co_return fail(std::move(created.error()));
  // Must precede the deletion below, which removes the artifact this reads.
  auto kept = co_await quarantine_artifact_bytes(storage, package, filename, spool_dir);
  if (!kept) co_return fail(std::move(kept.error()));
  auto tomb = co_await write_tombstone(*storage, a, filename);
  if (!tomb) co_return fail(std::move(tomb.error()));
  auto gone = co_await delete_file_objects(storage, package, filename);
  if (!gone) co_return fail(std::move(gone.error()));
  // Reports the marker write alone: a repeat that finishes an earlier half-done freeze answers
  // false.
  co_return *created;
}

asio::awaitable<Result<bool>> has_private_copy(storage::StorageHandle storage, ValidatedProjectName package,
                                               std::string filename) {
  const std::string a = artifact_key(package, filename);
  auto bytes = co_await storage->get(meta_json_key(a));
  if (!bytes) {
    if (bytes.error().is(ErrorKind::NotFound)) co_return false;
    co_return fail(std::move(bytes.error()));
  }
  auto sidecar = parse_sidecar(*bytes);
  if (!sidecar) co_return fail(std::move(sidecar.error()).context(fmt::format("parse sidecar for {}", a)));
  // An unset origin compares unequal to "private" as well, so a sidecar that names no origin also
  // answers false.
  if (sidecar->origin != std::optional<std::string>("private")) co_return false;
  co_return co_await storage->exists(a);
}

// Claim, private check, marker, copy, second look, removal, in that order. The answer is true when
// the marker write reported a change, bytes were set aside or a sidecar was present; it does not
// promise that the artifact is gone.
asio::awaitable<Result<bool>> quarantine_mirror_copy(storage::StorageHandle storage, ValidatedProjectName package,
                                                     std::string filename, std::string spool_dir) {
  const std::string a = artifact_key(package, filename);
  auto claimed = co_await ensure_private_claim(storage, package);
  if (!claimed) co_return fail(std::move(claimed.error()));
  // Checked ahead of the marker, so a private file is left without a mirror-quarantine marker.
  auto private_copy = co_await has_private_copy(storage, package, filename);
  if (!private_copy) co_return fail(std::move(private_copy.error()));
  if (*private_copy) co_return false;
  auto marked = co_await storage::write_bytes_verified(*storage, mirror_quarantined_key(a), filename_body(filename),
                                                       "application/json");
  if (!marked) co_return fail(std::move(marked.error()));
  auto kept = co_await quarantine_artifact_bytes(storage, package, filename, spool_dir);
  if (!kept) co_return fail(std::move(kept.error()));
  // Read before the deletions, because afterwards nothing would show that a sidecar had been
  // there; it counts towards the answer.
  auto has_meta = co_await storage->exists(meta_json_key(a));
  if (!has_meta) co_return fail(std::move(has_meta.error()));
  const bool noted = *marked || kept->has_value();

  // The artifact may have changed since it was spooled. If it is absent now, its leftover records
  // are removed; if the digest differs from the copy, the objects stay; if it matches, the
  // supersede marker decides.
  auto now = co_await stored_sha256(storage, a);
  if (!now) co_return fail(std::move(now.error()));
  if (!*now) {
    const std::string keys[] = {meta_json_key(a), metadata_key(a), provenance_key(a)};
    auto del = co_await storage->delete_keys(keys);
    if (!del) co_return fail(std::move(del.error()));
    co_return noted || *has_meta;
  }
  // Remove only what was set aside, and never under a supersede in progress.
  if (!*kept || **kept != **now) co_return noted;
  auto superseding = co_await storage->exists(superseding_key(a));
  if (!superseding) co_return fail(std::move(superseding.error()));
  if (*superseding) co_return noted;
  const auto keys = companion_keys(a);
  auto del = co_await storage->delete_keys(keys);
  if (!del) co_return fail(std::move(del.error()));
  co_return noted || *has_meta;
}

asio::awaitable<Result<FencedSetAside>> set_aside_fenced_spelling(storage::StorageHandle storage,
                                                                  ValidatedProjectName package, std::string filename,
                                                                  std::string spool_dir) {
  const std::string a = artifact_key(package, filename);
  FencedSetAside out;
  auto kept = co_await quarantine_artifact_bytes(storage, package, filename, spool_dir);
  if (!kept) co_return fail(std::move(kept.error()));
  if (*kept) {
    out.bytes_key = quarantine_key(package, filename, **kept);
    // The sidecar goes beside the bytes as it is stored, damaged or not: the first one
    // kept for these bytes stays.
    auto sidecar = co_await storage->get(meta_json_key(a));
    if (!sidecar && !sidecar.error().is(ErrorKind::NotFound)) co_return fail(std::move(sidecar.error()));
    auto parsed = sidecar ? parse_sidecar(*sidecar) : Result<Sidecar>(fail("absent"));
    // One that reads must describe these bytes; one that does not is kept as it is.
    if (sidecar && (!parsed || parsed->sha256 == **kept)) {
      std::string key = quarantine_key(package, meta_json_key(filename), **kept);
      auto put = co_await storage->put_if_absent(key, std::move(*sidecar), "application/json");
      if (!put) co_return fail(std::move(put.error()));
      out.sidecar_key = std::move(key);
    }
    // Remove only the bytes that were set aside.
    auto now = co_await stored_sha256(storage, a);
    if (!now) co_return fail(std::move(now.error()));
    if (*now && **now != **kept) co_return out;
    auto superseding = co_await storage->exists(superseding_key(a));
    if (!superseding) co_return fail(std::move(superseding.error()));
    if (*superseding) co_return out;
  }
  const auto keys = companion_keys(a);
  auto del = co_await storage->delete_keys(keys);
  if (!del) co_return fail(std::move(del.error()));
  out.removed = true;
  co_return out;
}

asio::awaitable<void> commit_intent_or_warn(storage::StorageHandle storage, ValidatedProjectName package,
                                            std::string id) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = co_await write_commit_marker(storage, package, id);
    if (r) co_return;
    // The first failure is silent and leads to the second try; the warning comes with the second.
    // No error reaches the caller, so a failed commit does not change the outcome of a freeze.
    if (attempt == 1)
      platform::log::warn("marlith::replicate", "could not commit replication intent; views wait for the intent grace",
                          {{"package", package.view()}, {"error", r.error().to_string()}});
  }
}

asio::awaitable<Result<void>> freeze_on_byte_conflict(storage::StorageHandle a, storage::StorageHandle b,
                                                      ValidatedProjectName package, std::string filename,
                                                      std::string sha_a, std::string sha_b, Metrics* metrics,
                                                      std::string spool_dir) {
  platform::log::error("marlith::replicate", "byte conflict raced replication publish \u2014 frozen on both buckets",
                       {{"package", package.view()}, {"filename", filename}, {"sha_a", sha_a}, {"sha_b", sha_b}});
  // Opened before anything is written. If this fails, neither bucket has been touched.
  auto intent = co_await open_intent_marker(a, package);
  if (!intent) co_return fail(std::move(intent.error()));
  // Once the intent is open, errors are held here instead of returned, so that the commit marker
  // below is attempted after a failed freeze too.
  std::optional<Error> failure;
  // The chain stops at its first failure: B is frozen after A succeeded, and marked dirty after
  // its own freeze succeeded.
  if (auto fa = co_await write_freeze_record(a, package, filename, spool_dir); !fa) {
    failure = std::move(fa.error());
  } else if (auto fb = co_await write_freeze_record(b, package, filename, spool_dir); !fb) {
    failure = std::move(fb.error());
  } else if (auto md = co_await mark_dirty(b, package); !md) {
    failure = std::move(md.error());
  }
  co_await commit_intent_or_warn(a, package, *intent);
  if (failure) co_return fail(std::move(*failure));
  // The counter is optional. It goes up by one for the pair of buckets, also when both freeze
  // markers already existed.
  if (metrics) metrics->replication_freezes_total.fetch_add(1);
  co_return Result<void>{};
}

}  // namespace marlith::replicate
