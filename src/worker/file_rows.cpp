// file_rows.cpp: index rows of stored files and the sidecar backfill.
#include "worker/file_rows.hpp"

#include "model/layout.hpp"
#include "model/names.hpp"
#include "records/refusal_record.hpp"
#include "records/sidecar_copies.hpp"
#include "platform/log.hpp"
#include "platform/log_counts.hpp"
#include "storage/stored_digest.hpp"
#include "worker/artifact_hash.hpp"
#include "worker/wheel_companion.hpp"

namespace marlith::worker {

namespace log = platform::log;

namespace {

using RowResult = Result<std::optional<IndexFileEntry>>;
using SidecarResult = Result<std::optional<Sidecar>>;

// Works from the listing entry and the hash alone, with no further storage read. A file name that
// yields no version gives an empty version, and a listing entry without a modification time gives
// an empty upload time; neither stops the backfill.
Sidecar backfilled_sidecar(const FileRowInput& in, std::string sha256) {
  Sidecar s;
  s.sha256 = std::move(sha256);
  s.size = in.artifact->size;
  s.version = version_from_filename(in.file_name).value_or(std::string());
  s.upload_time = in.artifact->last_modified.value_or(std::string());
  s.yanked = Yanked::flag(false);
  // The claim label becomes the origin, so a file backfilled under a "private" claim passes the
  // origin test in build_file_row. Without a claim the origin keeps its default.
  if (in.claim_label) s.origin = std::string(*in.claim_label);
  return s;
}

// Backfill of a missing sidecar: create-only, confirmed against a second read of the
// artifact, retracted (only when the bytes are still ours) when the artifact moved.
boost::asio::awaitable<SidecarResult> backfill_sidecar(const FileRowInput& in, bool& made) {
  const std::string& key = in.artifact->key;
  auto first = co_await hash_stored_object(*in.views, *in.storage, key);
  if (!first) {
    if (first.error().is(ErrorKind::NotFound)) {
      log::warn(kLogTarget, "artifact vanished before backfill; omitting file from index", {{"key", key}});
      co_return std::optional<Sidecar>{};
    }
    co_return fail(std::move(first.error()).contextf("reading {} to backfill its sidecar", key));
  }
  // An upload answered with an error left these bytes: they are taken back, never adopted.
  auto refused = co_await take_back_recorded_refusal(*in.storage, key, *first);
  if (!refused) {
    log::warn(kLogTarget, "could not take back a refused upload's file; it stays out of the index",
              {{"key", key}, {"error", refused.error()}});
    co_return std::optional<Sidecar>{};
  }
  if (*refused == RefusedFile::TakenBack) {
    log::info(kLogTarget, "took back a refused upload's file instead of backfilling its sidecar", {{"key", key}});
    co_return std::optional<Sidecar>{};
  }
  if (*refused == RefusedFile::Held) {
    log::info(kLogTarget, "a refused upload's file waits for an open upload of the project; left out of the index",
              {{"key", key}});
    co_return std::optional<Sidecar>{};
  }
  Sidecar sidecar = backfilled_sidecar(in, *first);
  std::string bytes = encode_sidecar(sidecar);
  const std::string sidecar_key = meta_json_key(key);
  auto put = co_await in.storage->put_if_absent(sidecar_key, bytes, "application/json");
  if (!put) co_return fail(std::move(put.error()));
  if (!*put) {
    // Another writer made the sidecar meanwhile: theirs holds, unconfirmed by us.
    co_return co_await read_sidecar_for_index(*in.storage, key, in.views->stores, in.artifact->size);
  }
  auto second = co_await hash_stored_object(*in.views, *in.storage, key);
  if (second && *second == sidecar.sha256) {
    log::info(kLogTarget, "backfilled sidecar", {{"key", key}});
    made = true;
    co_return std::optional<Sidecar>(std::move(sidecar));
  }
  if (!second && !second.error().is(ErrorKind::NotFound)) {
    co_return fail(std::move(second.error()).contextf("confirming {} after backfilling its sidecar", key));
  }
  auto stored = co_await in.storage->get(sidecar_key);
  if (stored) {
    if (*stored == bytes) {
      std::string keys[] = {sidecar_key};
      auto del = co_await in.storage->delete_keys(keys);
      if (!del) co_return fail(std::move(del.error()).contextf("retracting fabricated sidecar for {}", key));
    }
  } else if (!stored.error().is(ErrorKind::NotFound)) {
    co_return fail(std::move(stored.error()).contextf("reading back fabricated sidecar for {} before retraction", key));
  }
  log::warn(kLogTarget, "artifact changed or vanished while backfilling its sidecar; retracted, omitting file",
            {{"key", key}});
  co_return std::optional<Sidecar>{};
}

// `from_peer` receives the other bucket's copy when the row comes from one.
boost::asio::awaitable<SidecarResult> read_row_sidecar(storage::Storage& storage, std::string_view artifact_key,
                                                       std::span<const storage::StorageHandle> stores,
                                                       std::optional<std::uint64_t> artifact_size,
                                                       std::optional<PeerSidecar>& from_peer, bool* damaged = nullptr) {
  const std::string key = meta_json_key(artifact_key);
  auto bytes = co_await storage.get(key);
  if (!bytes) {
    if (bytes.error().is(ErrorKind::NotFound)) {
      log::warn(kLogTarget, "sidecar vanished before read; omitting file from index", {{"key", artifact_key}});
      co_return std::optional<Sidecar>{};
    }
    co_return fail(std::move(bytes.error()).contextf("reading sidecar {}", key));
  }
  auto parsed = parse_sidecar(*bytes);
  if (parsed) co_return std::optional<Sidecar>(std::move(*parsed));
  // A body cut short (a store still settling the object may send part of it with a
  // length to match) is no corruption: only a whole sidecar that does not parse is.
  auto stored_size = co_await storage.size(key);
  if (!stored_size) co_return fail(std::move(stored_size.error()).contextf("sizing unparsable sidecar {}", key));
  if (!*stored_size) co_return fail("sidecar {} vanished while it was read", key);
  if (**stored_size != bytes->size())
    co_return fail("read of {} gave {} of its {} bytes; no row from a torn read", key, bytes->size(), **stored_size);
  // The copy stored here is damaged; another bucket's whole copy of the same artifact's
  // sidecar describes the file as well as this one would have.
  bool unanswered = false;
  if (auto peer = co_await peer_sidecar_copy(stores, &storage, key, artifact_size, &unanswered)) {
    log::warn(kLogTarget, "damaged sidecar on this bucket; the row comes from another bucket's whole copy",
              {{"key", artifact_key}, {"error", parsed.error()}});
    Sidecar sidecar = peer->sidecar;
    from_peer = std::move(peer);
    co_return std::optional<Sidecar>(std::move(sidecar));
  }
  // The bucket that may hold the only whole copy did not answer: the project's views
  // stay as they are until it does, rather than say that the file (or the project, when
  // it is the only one) does not exist.
  if (unanswered) co_return fail("damaged sidecar {}; the bucket that may hold its whole copy did not answer", key);
  if (damaged) {
    *damaged = true;
    co_return std::optional<Sidecar>{};
  }
  log::error(kLogTarget, "corrupt sidecar; omitting file from index (will not fabricate metadata)",
             {{"key", artifact_key}, {"error", parsed.error()}});
  co_return std::optional<Sidecar>{};
}

// rebuild-index: a sidecar no bucket holds whole is made again from the artifact, as the
// backfill makes one (the bytes' SHA-256 and size; the stored object's time as the
// upload time; the claim as the origin), over the damaged copy only. False when it
// cannot be: the file is then left out and named as an error.
boost::asio::awaitable<Result<std::optional<Sidecar>>> rebuild_damaged_sidecar(const FileRowInput& in) {
  const std::string& key = in.artifact->key;
  const std::string sidecar_key = meta_json_key(key);
  auto digest = co_await hash_stored_object(*in.views, *in.storage, key);
  if (!digest) {
    if (digest.error().is(ErrorKind::NotFound)) co_return std::optional<Sidecar>{};
    co_return fail(std::move(digest.error()).contextf("reading {} to rebuild its sidecar", key));
  }
  auto stored = co_await in.storage->get_with_etag(sidecar_key);
  if (!stored) co_return fail(std::move(stored.error()).contextf("reading damaged sidecar {}", sidecar_key));
  if (!*stored) co_return std::optional<Sidecar>{};
  // Rewritten meanwhile by another writer: theirs holds.
  if (auto now = parse_sidecar((*stored)->first)) co_return std::optional<Sidecar>(std::move(*now));
  Sidecar sidecar = backfilled_sidecar(in, std::move(*digest));
  auto put = co_await in.storage->put_if_match(sidecar_key, (*stored)->second, encode_sidecar(sidecar));
  if (!put) co_return fail(std::move(put.error()).contextf("rebuilding sidecar {}", sidecar_key));
  if (!*put) co_return std::optional<Sidecar>{};
  log::warn(kLogTarget,
            "rebuilt a damaged sidecar from its artifact: its upload time is the stored file's time, its origin the "
            "project's claim, and its yank state and upload counters are reset",
            {{"key", key}, {"sha256", sidecar.sha256}, {"size", sidecar.size}});
  co_return std::optional<Sidecar>(std::move(sidecar));
}

// The damaged copy gives way to the other bucket's whole one, once the stored artifact is
// confirmed to be the bytes that copy names; a copy that parses by then is left alone.
// False when the artifact is not those bytes: that copy describes another file.
boost::asio::awaitable<Result<bool>> restore_sidecar(const FileRowInput& in, const PeerSidecar& peer) {
  const std::string& key = in.artifact->key;
  const std::string sidecar_key = meta_json_key(key);
  auto digest = co_await hash_stored_object(*in.views, *in.storage, key);
  if (!digest) {
    if (digest.error().is(ErrorKind::NotFound)) co_return false;
    co_return fail(std::move(digest.error()).contextf("reading {} to restore its sidecar", key));
  }
  if (*digest != peer.sidecar.sha256) {
    log::error(kLogTarget, "damaged sidecar left as it is and file omitted: another bucket's copy names other bytes",
               {{"key", key}, {"sha256", *digest}, {"peer_sha256", peer.sidecar.sha256}});
    co_return false;
  }
  auto stored = co_await in.storage->get_with_etag(sidecar_key);
  if (!stored) co_return fail(std::move(stored.error()).contextf("reading damaged sidecar {}", sidecar_key));
  if (!*stored || parse_sidecar((*stored)->first)) co_return true;
  auto put = co_await in.storage->put_if_match(sidecar_key, (*stored)->second, peer.bytes);
  if (!put) co_return fail(std::move(put.error()).contextf("restoring sidecar {}", sidecar_key));
  if (*put) log::repaired(kLogTarget, "restored a damaged sidecar from another bucket's whole copy", {{"key", key}});
  co_return true;
}

}  // namespace

boost::asio::awaitable<SidecarResult> read_sidecar_for_index(storage::Storage& storage, std::string_view artifact_key,
                                                             std::span<const storage::StorageHandle> stores,
                                                             std::optional<std::uint64_t> artifact_size) {
  // Filled but dropped: callers of this function get the peer's sidecar without learning its
  // source, and nothing is restored.
  std::optional<PeerSidecar> from_peer;
  co_return co_await read_row_sidecar(storage, artifact_key, stores, artifact_size, from_peer);
}

boost::asio::awaitable<Result<std::optional<std::string>>> check_metadata_companion(storage::Storage& storage,
                                                                                    std::string_view artifact_key,
                                                                                    bool regenerate) {
  co_return co_await checked_metadata_companion(storage, artifact_key, regenerate);
}

boost::asio::awaitable<RowResult> build_file_row(FileRowInput in) {
  const std::string& key = in.artifact->key;
  const std::string file(in.file_name);
  const bool has_sidecar = in.names->contains(meta_json_key(file));
  // A mirror copy set aside in any spelling of its name, as every other reader weighs it.
  const bool quarantined =
      in.fences ? in.fences->markers(file).mirror_quarantined : in.names->contains(mirror_quarantined_key(file));
  if (quarantined && !has_sidecar) {
    log::warn(kLogTarget, "quarantined mirror artifact has no sidecar; omitting from index", {{"key", key}});
    co_return std::optional<IndexFileEntry>{};
  }
  std::optional<Sidecar> sidecar;
  if (!has_sidecar) {
    if (!in.backfill) co_return std::optional<IndexFileEntry>{};
    bool fresh = false;
    auto made = co_await backfill_sidecar(in, fresh);
    if (!made) co_return fail(std::move(made.error()));
    if (!*made) co_return std::optional<IndexFileEntry>{};
    sidecar = std::move(*made);
    if (fresh && in.backfilled) {
      std::lock_guard lock(*in.new_cache_mutex);
      in.backfilled->push_back(file);
    }
  } else {
    if (in.cached_sidecar) {
      sidecar = std::move(in.cached_sidecar);
    } else {
      std::optional<PeerSidecar> from_peer;
      bool damaged = false;
      const bool rebuild = in.repair && in.views->rebuild_damaged_sidecars;
      auto read = co_await read_row_sidecar(*in.storage, key, in.views->stores, in.artifact->size, from_peer,
                                            rebuild ? &damaged : nullptr);
      if (!read) co_return fail(std::move(read.error()));
      if (!*read && damaged) {
        auto rebuilt = co_await rebuild_damaged_sidecar(in);
        if (!rebuilt) co_return fail(std::move(rebuilt.error()));
        if (!*rebuilt)
          log::error(kLogTarget, "corrupt sidecar could not be rebuilt from its artifact; omitting file from index",
                     {{"key", key}});
        read = std::move(*rebuilt);
      }
      if (!*read) {
        forget_servable(*in.views, key);
        co_return std::optional<IndexFileEntry>{};
      }
      sidecar = std::move(*read);
      if (from_peer && in.repair) {
        auto restored = co_await restore_sidecar(in, *from_peer);
        if (!restored) co_return fail(std::move(restored.error()));
        if (!*restored) co_return std::optional<IndexFileEntry>{};
      }
    }
    if (in.sidecar_tag) {
      std::lock_guard lock(*in.new_cache_mutex);
      in.new_cache->sidecars.insert_or_assign(file, std::pair{std::string(*in.sidecar_tag), *sidecar});
    }
  }
  // A backfill of a refused upload's bytes, made while that upload was still under way,
  // publishes nothing. It is left out, not removed here: a removal decided now could land
  // after a retry has stored its own file; the retry takes it over instead.
  auto refused = co_await backfill_of_refused(*in.storage, key, *sidecar);
  if (!refused) co_return fail(std::move(refused.error()));
  if (*refused) {
    forget_servable(*in.views, key);
    log::info(kLogTarget, "a refused upload's file has only a backfilled sidecar; left out of the index",
              {{"key", key}});
    co_return std::optional<IndexFileEntry>{};
  }
  if (in.claim_label == "private" && sidecar->origin == "mirror") {
    log::warn(kLogTarget, "mirror artifact under private package claim; omitting from index", {{"key", key}});
    co_return std::optional<IndexFileEntry>{};
  }
  if (quarantined && sidecar->origin != "private") {
    log::warn(kLogTarget, "quarantined mirror artifact remains non-private; omitting from index", {{"key", key}});
    co_return std::optional<IndexFileEntry>{};
  }
  std::optional<std::string> digest;
  if (in.names->contains(metadata_key(file))) {
    if (in.cached_digest) {
      digest = std::move(in.cached_digest);
    } else {
      auto checked = co_await check_metadata_companion(*in.storage, key, true);
      if (!checked) co_return fail(std::move(checked.error()));
      digest = std::move(*checked);
    }
    if (digest && in.companion_tag) {
      std::lock_guard lock(*in.new_cache_mutex);
      in.new_cache->digests.insert_or_assign(file, std::pair{std::string(*in.companion_tag), *digest});
    }
  } else if (in.repair && in.views->rebuild_damaged_sidecars && file.ends_with(".whl")) {
    // A restore from the distributions alone brings no companions: each wheel holds its own.
    auto written = co_await write_missing_wheel_companion(*in.storage, key);
    if (!written) co_return fail(std::move(written.error()));
    digest = std::move(*written);
  }
  const bool provenance = in.names->contains(provenance_key(file));
  co_return std::optional<IndexFileEntry>(
      file_entry_from_sidecar(file, std::move(*sidecar), std::move(digest), provenance));
}

// Checked again at its next download, not answered from a servable note taken before.
void forget_servable(const ViewState& views, const std::string& artifact_key) {
  if (!views.download_memos) return;
  views.download_memos->evict(artifact_key);
  views.download_memos->evict(meta_json_key(artifact_key));
}

}  // namespace marlith::worker
