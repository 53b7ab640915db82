// supersede.cpp: supersede of one file, tombstone enforcement and companion placement.
#include "replicate/supersede.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/metrics.hpp"
#include "model/layout.hpp"
#include "records/markers.hpp"
#include "records/tombstone.hpp"
#include "replicate/claims.hpp"
#include "replicate/copy.hpp"
#include "replicate/freeze.hpp"
#include "replicate/object_write.hpp"
#include "replicate/sidecar_replace.hpp"
#include "replicate/staging.hpp"

namespace marlith::replicate {

namespace asio = boost::asio;

asio::awaitable<Result<bool>> enforce_tombstone(storage::StorageHandle storage, ValidatedProjectName package,
                                                std::string filename) {
  const std::string k = artifact_key(package, filename);
  auto tomb = co_await storage->exists(tombstone_key(k));
  if (!tomb) co_return fail(std::move(tomb.error()));
  auto art = co_await storage->exists(k);
  if (!art) co_return fail(std::move(art.error()));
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
  auto w = co_await write_tombstone(*storage, k, filename);
  if (!w) co_return fail(std::move(w.error()));
  auto gone = co_await delete_file_objects(storage, package, filename);
  if (!gone) co_return fail(std::move(gone.error()));
  co_return true;
}

asio::awaitable<Result<bool>> place_companion(storage::StorageHandle storage, std::string key,
                                              std::optional<storage::Bytes> bytes, std::string content_type,
                                              bool overwrite) {
  if (!bytes) {
    if (!overwrite) co_return false;
    auto e = co_await storage->exists(key);
    if (!e) co_return fail(std::move(e.error()));
    if (!*e) co_return false;
    const std::string keys[] = {key};
    auto del = co_await storage->delete_keys(keys);
    if (!del) co_return fail(std::move(del.error()));
    co_return true;
  }
  if (!overwrite) co_return co_await put_object_verified(storage, key, std::move(*bytes), content_type);
  for (unsigned attempt = 0; attempt < kCompanionAttempts; ++attempt) {
    auto stored = co_await storage->get_with_etag(key);
    if (!stored) co_return fail(std::move(stored.error()));
    if (!*stored) {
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
  auto kept = co_await write_quarantine_staged(destination, package, filename, staged);
  if (!kept) co_return fail(std::move(kept.error()));
  auto frozen = co_await write_freeze_record(destination, package, filename, spool_dir);
  if (!frozen) co_return fail(std::move(frozen.error()));
  co_return co_await mark_dirty(destination, package);
}

}  // namespace

asio::awaitable<Result<void>> replicate_file(std::optional<std::string> spool_path, storage::StorageHandle source,
                                             storage::StorageHandle destination, ValidatedProjectName package,
                                             std::string filename, const AppState& state, FileState source_state) {
  if (state.write_fence->load()) co_return fail("bucket topology mismatch; replication writes are fenced");
  if (!source_state.sidecar) co_return fail("supersede verdict with no source sidecar");
  const Sidecar sidecar = *source_state.sidecar;
  if (sidecar.origin != std::optional<std::string>("private"))
    co_return fail("supersede source for {}/{} is not private truth", package.view(), filename);
  const std::string k = artifact_key(package, filename);
  const std::string spool_dir = state.spool_dir.string();

  auto staged_r = co_await copy_via_spool(state, source, package, filename, source_state, spool_path);
  if (!staged_r) co_return fail(std::move(staged_r.error()));
  const StagedSource staged = std::move(*staged_r);
  std::optional<storage::Bytes> metadata, provenance;
  if (source_state.metadata) {
    auto m = co_await source->get(metadata_key(k));
    if (!m) co_return fail(std::move(m.error()).context(fmt::format("read source companion {}", metadata_key(k))));
    metadata = std::move(*m);
  }
  if (source_state.provenance) {
    auto p = co_await source->get(provenance_key(k));
    if (!p) co_return fail(std::move(p.error()).context(fmt::format("read source companion {}", provenance_key(k))));
    provenance = std::move(*p);
  }

  auto claim = co_await ensure_private_claim(destination, package);
  if (!claim) co_return fail(std::move(claim.error()));
  auto frozen = co_await destination->exists(frozen_key(k));
  if (!frozen) co_return fail(std::move(frozen.error()));
  if (*frozen) co_return co_await freeze_branch(staged, destination, package, filename, spool_dir);
  auto tomb = co_await destination->exists(tombstone_key(k));
  if (!tomb) co_return fail(std::move(tomb.error()));
  if (*tomb) {
    auto changed = co_await enforce_tombstone(destination, package, filename);
    if (!changed) co_return fail(std::move(changed.error()));
    if (*changed) co_return co_await mark_dirty(destination, package);
    co_return Result<void>{};
  }

  bool overwrite_companions = false;
  auto dest_sidecar = co_await destination->get(meta_json_key(k));
  if (!dest_sidecar) {
    if (!dest_sidecar.error().is(ErrorKind::NotFound)) co_return fail(std::move(dest_sidecar.error()));
  } else {
    auto parsed = parse_sidecar(*dest_sidecar);
    if (!parsed) co_return fail(std::move(parsed.error()).context(fmt::format("parse destination sidecar for {}", k)));
    if (!parsed->origin || *parsed->origin == "mirror") {
      overwrite_companions = true;
    } else if (*parsed->origin == "private") {
      overwrite_companions = parsed->sha256 != sidecar.sha256;
    } else {
      co_return fail("destination sidecar for {} has invalid origin '{}'", k, *parsed->origin);
    }
  }

  const std::string intent_key = superseding_key(k);
  auto declared = co_await destination->put_bytes(intent_key, encode_sidecar(sidecar), "application/json");
  if (!declared) co_return fail(std::move(declared.error()).context(fmt::format("declare supersede intent at {}", intent_key)));

  auto found_tag = co_await destination->head_etag(k);
  if (!found_tag) co_return fail(std::move(found_tag.error()));
  if (*found_tag) {
    auto digest = co_await stored_sha256(destination, k);
    if (!digest) co_return fail(std::move(digest.error()));
    if (!*digest || **digest != sidecar.sha256) {
      // Other bytes: set them aside, then replace them only under the tag just read.
      auto displaced = co_await spool_object(destination, k, spool_dir);
      if (!displaced) co_return fail(std::move(displaced.error()));
      if (*displaced) {
        auto kept = co_await write_quarantine_staged(destination, package, filename, **displaced);
        if (!kept) co_return fail(std::move(kept.error()));
      }
      auto bytes = co_await read_spool_file(staged);
      if (!bytes) co_return fail(std::move(bytes.error()));
      auto replaced = co_await destination->put_if_match(k, **found_tag, std::move(*bytes));
      if (!replaced) co_return fail(std::move(replaced.error()));
      if (!*replaced) co_return fail("destination artifact changed during supersede for {}", k);
      auto size = co_await destination->size(k);
      if (!size) co_return fail(std::move(size.error()).context(fmt::format("HEAD {} to verify the stored artifact", k)));
      if (!*size || **size != staged.size())
        co_return fail("artifact {} stored {} bytes, expected {} (write landed corrupt)", k, size->value_or(0),
                       staged.size());
      state.metrics->replication_objects_total.fetch_add(1);
      state.metrics->replication_bytes_total.fetch_add(staged.size());
    }
  } else {
    Result<bool> created = false;
    if (staged.form() == StagedSource::Form::Memory) {
      created = co_await destination->put_if_absent(k, staged.bytes(), "application/octet-stream");
    } else {
      created = co_await destination->put_file_if_absent(k, staged.path(), "application/octet-stream");
    }
    if (!created) co_return fail(std::move(created.error()));
    if (*created) {
      state.metrics->replication_objects_total.fetch_add(1);
      state.metrics->replication_bytes_total.fetch_add(staged.size());
    } else {
      auto raced = co_await stored_sha256(destination, k);
      if (!raced) co_return fail(std::move(raced.error()).context(fmt::format("verify raced destination artifact {}", k)));
      if (!*raced || **raced != sidecar.sha256) {
        auto freeze = co_await freeze_on_byte_conflict(source, destination, package, filename, sidecar.sha256,
                                                       raced->value_or(std::string()), state.metrics.get(), spool_dir);
        if (!freeze) co_return fail(std::move(freeze.error()));
        const std::string keys[] = {intent_key};
        auto del = co_await destination->delete_keys(keys);
        if (!del) co_return fail(std::move(del.error()));
        co_return Result<void>{};
      }
    }
  }

  auto installed = co_await replace_sidecar_conditionally(destination, meta_json_key(k), sidecar);
  if (!installed) co_return fail(std::move(installed.error()));
  {
    const std::string keys[] = {intent_key};
    auto del = co_await destination->delete_keys(keys);
    if (!del) co_return fail(std::move(del.error()));
  }
  auto m = co_await place_companion(destination, metadata_key(k), std::move(metadata), "text/plain; charset=utf-8",
                                    overwrite_companions);
  if (!m) co_return fail(std::move(m.error()));
  auto p = co_await place_companion(destination, provenance_key(k), std::move(provenance), "application/json",
                                    overwrite_companions);
  if (!p) co_return fail(std::move(p.error()));

  auto frozen_now = co_await destination->exists(frozen_key(k));
  if (!frozen_now) co_return fail(std::move(frozen_now.error()));
  if (*frozen_now) co_return co_await freeze_branch(staged, destination, package, filename, spool_dir);
  auto tomb_now = co_await destination->exists(tombstone_key(k));
  if (!tomb_now) co_return fail(std::move(tomb_now.error()));
  if (*tomb_now) {
    auto changed = co_await enforce_tombstone(destination, package, filename);
    if (!changed) co_return fail(std::move(changed.error()));
    co_return co_await mark_dirty(destination, package);
  }
  const std::string keys[] = {mirror_quarantined_key(k)};
  auto del = co_await destination->delete_keys(keys);
  if (!del) co_return fail(std::move(del.error()));
  co_return co_await mark_dirty(destination, package);
}

}  // namespace marlith::replicate
