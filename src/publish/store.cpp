// store.cpp: store_upload, step by step, and the create-only artifact writer.
#include "publish/store.hpp"
#include "app/store_failure.hpp"

#include "storage/artifact_write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "app/refused_artifacts.hpp"
#include "model/layout.hpp"
#include "model/listings.hpp"
#include "storage/buckets.hpp"
#include "storage/stored_digest.hpp"
#include "records/change_markers.hpp"
#include "records/origin_store.hpp"
#include "records/refusal_record.hpp"
#include "records/sidecar_copies.hpp"
#include "records/status_store.hpp"
#include "records/tombstone.hpp"
#include "platform/crypto.hpp"
#include "platform/debug_assert.hpp"
#include "platform/log.hpp"
#include "publish/origin_rules.hpp"
#include "publish/replication.hpp"
#include "publish/rules.hpp"
#include "replicate/drivers.hpp"
#include "model/sidecar.hpp"

namespace marlith {

namespace asio = boost::asio;
namespace log = platform::log;

namespace {

constexpr std::string_view kTarget = "marlith::publish";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kJson = "application/json";
constexpr auto kVisibilityPoll = std::chrono::milliseconds(100);

UploadReply reply(unsigned status, std::string text) { return UploadReply{status, std::move(text)}; }

std::optional<ClaimReading> as_reading(const std::optional<OriginClaim>& claim) {
  if (!claim) return std::nullopt;
  return ClaimReading{.etag = claim->etag, .state = claim->state};
}

Result<std::optional<ClaimReading>> as_reading(const Result<std::optional<OriginClaim>>& read) {
  if (!read) return fail(read.error());
  return as_reading(*read);
}

// True when the stored artifact holds exactly the upload's bytes (same size, same
// SHA-256), read back in pieces so a large file is never held whole. A read that comes
// back short is an error, never a mismatch.
asio::awaitable<Result<bool>> stored_bytes_match(storage::Storage& storage, const std::string& key, std::uint64_t size,
                                                 const std::string& sha256) {
  Result<std::optional<std::uint64_t>> stored_size = co_await storage.size(key);
  if (!stored_size) co_return fail(std::move(stored_size.error()));
  if (!*stored_size || **stored_size != size) co_return false;
  Result<std::string> digest = co_await storage::stored_object_sha256(storage, key, size);
  if (!digest) co_return fail(std::move(digest.error()));
  co_return *digest == sha256;
}

// What stands at the sidecar key of an artifact, as an upload of `upload` sees it.
struct ExistingSidecar {
  enum class Kind : std::uint8_t { None, Backfill, Final };
  Kind kind = Kind::None;
  storage::ETag etag;  // Backfill only
};

// Final: an upload's sidecar (acknowledged, or its upload at least wrote its last step),
// or anything that is not an untouched private backfill of these very bytes.
asio::awaitable<Result<ExistingSidecar>> read_existing_sidecar(storage::Storage& storage, const std::string& key,
                                                               const AcceptedUpload& upload) {
  auto got = co_await storage.get_with_etag(key);
  if (!got) co_return fail(std::move(got.error()));
  if (!*got) co_return ExistingSidecar{};
  auto parsed = parse_sidecar((*got)->first);
  if (!upload.mirror && parsed && is_untouched_backfill(*parsed) && parsed->sha256 == upload.sha256 &&
      parsed->size == upload.size)
    co_return ExistingSidecar{ExistingSidecar::Kind::Backfill, std::move((*got)->second)};
  co_return ExistingSidecar{ExistingSidecar::Kind::Final, {}};
}

// The private sidecar's write, the one step that settles which upload of a file wins:
// create-only, or over an untouched backfill by compare-and-swap, never over an upload's
// own sidecar. True: this call's sidecar is stored; false: another upload's stands.
asio::awaitable<Result<bool>> publish_private_sidecar(storage::Storage& storage, const std::string& key,
                                                      const std::string& bytes, const AcceptedUpload& upload,
                                                      std::optional<storage::ETag> over) {
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (!over) {
      Result<bool> put = co_await storage.put_if_absent(key, bytes, kJson);
      if (!put) co_return fail(std::move(put.error()));
      if (*put) co_return true;
    } else {
      Result<std::optional<storage::ETag>> put = co_await storage.put_if_match(key, *over, bytes);
      if (!put) co_return fail(std::move(put.error()));
      if (*put) co_return true;
    }
    Result<ExistingSidecar> now = co_await read_existing_sidecar(storage, key, upload);
    if (!now) co_return fail(std::move(now.error()));
    if (now->kind == ExistingSidecar::Kind::Final) co_return false;
    over.reset();
    if (now->kind == ExistingSidecar::Kind::Backfill) over = std::move(now->etag);
  }
  co_return false;
}

// What the project holds under other spellings of this file's name (the distribution
// part's): an artifact, and a tombstone or freeze marker, which fences every spelling.
struct OtherSpellings {
  std::optional<std::string> artifact;
  std::optional<std::string> fenced;
  bool fenced_deleted = false;  // by a tombstone, not a freeze
};

asio::awaitable<Result<OtherSpellings>> find_other_spellings(storage::Storage& storage, const ValidatedProjectName& pkg,
                                                             const std::string& filename) {
  const std::string dir = project_dir(pkg);
  Result<std::vector<storage::ListEntry>> listing = co_await storage.list(dir);
  if (!listing) co_return fail(std::move(listing.error()));
  const std::string mine = filename_match_key(filename);
  OtherSpellings out;
  for (const storage::ListEntry& e : *listing) {
    if (!e.key.starts_with(dir)) continue;
    std::string_view name = std::string_view(e.key).substr(dir.size());
    if (name == filename) continue;
    if (std::optional<std::string_view> fenced = fenced_spelling(name, filename)) {
      // This spelling's own markers are the filename fence's to probe.
      if (*fenced != filename && !out.fenced) {
        out.fenced = std::string(*fenced);
        out.fenced_deleted = classify_project_file(name).kind == FileKind::Tombstone;
      }
      continue;
    }
    if (!out.artifact && is_artifact_filename(name) && filename_match_key(name) == mine)
      out.artifact = std::string(name);
  }
  co_return out;
}

// Says which fence it is: a client that reads a 409 as "already there" (twine
// --skip-existing) otherwise hides that a deleted name is not served.
UploadReply fenced_reply(const std::string& filename, bool deleted) {
  return reply(409, fmt::format("File '{}' is frozen or deleted and cannot be reused: {}; upload a new version instead",
                                filename,
                                deleted ? "this file name was deleted, and a deleted name is never accepted again"
                                        : "this file name is frozen after a conflict between buckets"));
}

// Reads the project's JSON view; true once its "files" list names `filename`.
asio::awaitable<bool> view_lists_file(storage::Storage& storage, const std::string& view_key,
                                      const std::string& filename) {
  Result<storage::Bytes> body = co_await storage.get(view_key);
  if (!body) co_return false;
  Result<std::vector<File>> files = parse_project_view_files(*body);
  if (!files) co_return false;
  co_return std::ranges::any_of(*files, [&](const File& f) { return f.filename == filename; });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Waits (bounded) until the worker's view lists the file, then one cache lifetime more,
// so the client's next index read sees it. Never changes the reply.
asio::awaitable<void> wait_until_listed(const UploadServices& state, storage::Storage& storage,
                                        const ValidatedProjectName& pkg, const std::string& filename) {
  const auto deadline = std::chrono::steady_clock::now() + state.wait_on_upload_timeout;
  const std::string view_key = project_json_key(pkg);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      log::warn(kTarget, "wait-on-upload: index visibility wait timed out",
                {{"pkg", pkg.str()}, {"filename", filename}});
      co_return;
    }
    if (co_await view_lists_file(storage, view_key, filename)) {
      co_await sleep_for(state.index_cache_ttl);
      co_return;
    }
    co_await sleep_for(kVisibilityPoll);
  }
}

// An artifact this upload created, until its sidecar is stored.
struct OwnArtifact {
  std::string key;
  std::string sidecar_key;
  std::string spool_path;
  std::uint64_t size = 0;
  std::string sha256;
};

// True when no upload intent of the project is unpaired but those of `own_ids`.
asio::awaitable<Result<bool>> only_open_uploads(storage::Storage& storage, const ValidatedProjectName& pkg,
                                                std::span<const std::string> own_ids) {
  const std::string prefix = std::string(kDirtyPrefix) + pkg.str() + "!";
  Result<std::vector<storage::ListEntry>> listed = co_await storage.list(prefix);
  if (!listed) co_return fail(std::move(listed.error()));
  std::set<std::string_view> keys;
  for (const auto& e : *listed) keys.insert(e.key);
  for (const auto& e : *listed) {
    std::optional<MarkerKey> m = parse_marker_key(e.key, std::nullopt);
    if (!m || m->kind != MarkerKind::Intent || !m->id || !is_upload_intent_id(*m->id)) continue;
    if (std::find(own_ids.begin(), own_ids.end(), *m->id) != own_ids.end()) continue;
    if (!keys.contains(commit_marker_key(pkg, *m->id))) co_return false;
  }
  co_return true;
}

// Whether a sidecar that reads stands at `sidecar_key`: something there that is no
// sidecar (a directory, a damaged document) publishes nothing, and neither does a backfill
// of `refused_sha256`, the bytes of a refused upload (made while it was still under way).
// `backfill`, when given, is set when such a backfill stands there.
asio::awaitable<Result<bool>> named_by_sidecar(storage::Storage& storage, const std::string& sidecar_key,
                                               std::string_view refused_sha256 = {}, bool* backfill = nullptr) {
  Result<std::optional<Sidecar>> read = co_await read_publishing_sidecar(storage, {}, sidecar_key);
  if (!read) co_return fail(std::move(read.error()));
  if (!*read) co_return false;
  if (refused_sha256.empty() || !is_untouched_backfill(**read) || (*read)->sha256 != refused_sha256) co_return true;
  if (backfill) *backfill = true;
  co_return false;
}

struct TakeBack {
  enum class Kind : std::uint8_t { Removed, Named, Busy, Failed };
  Kind kind = Kind::Failed;
  std::string error;  // Failed
};

// Removes `key` and its metadata file unless a sidecar names it (Named) or an upload of
// the project other than `own_ids` is open (Busy): an identical one may be completing it.
// A backfill of the refused bytes `refused_sha256` names nothing and goes with them.
asio::awaitable<TakeBack> take_back_artifact(storage::Storage& storage, const ValidatedProjectName& pkg,
                                             std::span<const std::string> own_ids, const std::string& key,
                                             const std::string& sidecar_key, std::string_view refused_sha256) {
  Result<bool> alone = co_await only_open_uploads(storage, pkg, own_ids);
  if (!alone)
    co_return TakeBack{.error = fmt::format("listing the project's open uploads: {}", alone.error().to_string())};
  if (!*alone) co_return TakeBack{.kind = TakeBack::Kind::Busy};
  bool backfill = false;
  Result<bool> named = co_await named_by_sidecar(storage, sidecar_key, refused_sha256, &backfill);
  if (!named) co_return TakeBack{.error = fmt::format("checking its sidecar: {}", named.error().to_string())};
  if (*named) co_return TakeBack{.kind = TakeBack::Kind::Named};
  // Only a backfill goes with the file: whatever else stands there (a directory, a torn
  // document) is not this upload's to remove.
  std::vector<std::string> keys{key, metadata_key(key)};
  if (backfill) keys.push_back(sidecar_key);
  if (Result<void> gone = co_await storage.delete_keys(keys); !gone)
    co_return TakeBack{.error = fmt::format("removing it: {}", gone.error().to_string())};
  co_return TakeBack{.kind = TakeBack::Kind::Removed};
}

// The stored refusal of `key` goes once its file is gone or belongs to a later upload; a
// record left behind names bytes that are no longer there, so it only costs a read.
asio::awaitable<void> forget_refusal(storage::Storage& storage, const std::string& key) {
  if (Result<void> dropped = co_await drop_refusal_record(storage, key); !dropped)
    log::warn(kTarget, "could not drop the record of a refused upload", {{"key", key}, {"error", dropped.error()}});
}

// Tries again, backing off, to take back a refused upload's artifact, until it is gone,
// a sidecar names it, a retry of the upload took it over, or an hour of tries is spent
// (it then stays held back from the index).
asio::awaitable<void> take_back_later(storage::StorageHandle storage, ValidatedProjectName pkg, std::string id,
                                      std::string key, std::string sidecar_key, std::string sha256) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto delay = std::chrono::milliseconds(250);
  const auto until = std::chrono::steady_clock::now() + std::chrono::hours(1);
  while (std::chrono::steady_clock::now() < until) {
    timer.expires_after(delay);
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) co_return;
    delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(30));
    if (refused_artifact_intent(key) != id) co_return;
    const std::array<std::string, 1> ids{id};
    TakeBack out = co_await take_back_artifact(*storage, pkg, ids, key, sidecar_key, sha256);
    if (out.kind == TakeBack::Kind::Removed || out.kind == TakeBack::Kind::Named) {
      if (refused_artifact_intent(key) == id) forget_refused_artifact(key);
      co_await forget_refusal(*storage, key);
      if (out.kind == TakeBack::Kind::Removed)
        log::info(kTarget, "took back a refused upload's stored file", {{"key", key}});
      co_return;
    }
  }
  log::warn(kTarget, "could not take back a refused upload's stored file; it stays out of the index", {{"key", key}});
}

// One upload's open intent marker and the way it is closed. Every answer closes it; an
// upload dropped mid-way (its request cancelled) has the guard pair it in the background.
// A refusal after this upload created its artifact first takes the artifact back, so an
// upload answered with an error is neither downloadable nor published later; only what
// could not be removed is left to the worker's backfill after the grace.
class OpenIntent {
 public:
  OpenIntent(const UploadServices& state, storage::StorageHandle storage, ValidatedProjectName pkg, std::string id,
             asio::any_io_executor executor)
      : state_(state),
        storage_(storage),
        pkg_(pkg),
        id_(id),
        guard_(std::move(pkg), std::move(id), std::move(storage), std::move(executor)) {}

  // Writes the paired commit marker (waking the worker); a failure only logs `warning`
  // and leaves the guard to try once more when the upload ends.
  asio::awaitable<void> close(std::string_view warning) {
    if (!guard_.armed()) co_return;
    Result<void> done = co_await finish_marked_change(storage_, pkg_, id_, *state_.publish.worker_wake);
    if (!done) {
      log::warn(kTarget, warning, {{"error", done.error().to_string()}});
      co_return;
    }
    guard_.disarm();
  }

  // A refusal after the intent: the artifact this upload created is taken back, then
  // the intent is closed.
  asio::awaitable<UploadReply> refuse(UploadReply answer,
                                      std::string_view warning = "legacy: failed to close refused upload intent") {
    MARLITH_DEBUG_ASSERT(!published_, "an upload whose sidecar it stored is never refused");
    co_await withdraw_artifact();
    co_await close(warning);
    co_return answer;
  }

  void own_artifact(OwnArtifact written) {
    MARLITH_DEBUG_ASSERT(!published_, "a private upload's sidecar is its last write");
    own_.emplace(std::move(written));
  }

  // Whether the intent is still open: nothing is written under the artifact key without one.
  bool open() const { return guard_.armed(); }

  // This upload's private sidecar is stored: the upload is complete and is answered OK.
  void published() { published_ = true; }
  bool is_published() const { return published_; }

  const std::string& id() const { return id_; }

  // The artifact was removed by the refusing step itself, or is no longer this upload's alone.
  void disown_artifact() { own_.reset(); }

  // Removes the created artifact and its metadata companion while no sidecar names it and
  // no other upload of the project is open (an identical one may be completing this
  // file). A sidecar that appears meanwhile is such an upload: the artifact is put back
  // from the spool. One that cannot be removed now is held back from the index and taken
  // back in the background once the store answers.
  asio::awaitable<void> withdraw_artifact() {
    if (!own_) co_return;
    const OwnArtifact own = std::move(*own_);
    own_.reset();
    const std::array<std::string, 1> ids{id_};
    TakeBack out = co_await take_back_artifact(*storage_, pkg_, ids, own.key, own.sidecar_key, own.sha256);
    if (out.kind == TakeBack::Kind::Failed) {
      log::warn(kTarget,
                "refused upload: could not take back its stored file now; it is held back from the index "
                "and taken back once the store answers",
                {{"key", own.key}, {"error", out.error}});
      note_refused_artifact(own.key, id_);
      // Stored, so that no later process nor another node adopts the file either.
      if (Result<void> noted = co_await write_refusal_record(*storage_, own.key, own.sha256); !noted)
        log::error(kTarget,
                   "refused upload: could not record the refusal; only this process holds its file back "
                   "from the index",
                   {{"key", own.key}, {"error", noted.error()}});
      asio::co_spawn(co_await asio::this_coro::executor,
                     take_back_later(storage_, pkg_, id_, own.key, own.sidecar_key, own.sha256), asio::detached);
      co_return;
    }
    if (out.kind != TakeBack::Kind::Removed) co_return;
    Result<bool> completed = co_await named_by_sidecar(*storage_, own.sidecar_key);
    if (completed && !*completed) co_return;
    storage::ArtifactBody body = storage::SpoolFileBody{own.spool_path};
    Result<bool> restored = co_await storage::verify_or_repair_artifact(*storage_, own.key, std::move(body), own.size,
                                                                        std::string(kOctetStream), std::nullopt);
    if (!restored)
      log::error(kTarget, "refused upload: could not put back a file another upload completed meanwhile",
                 {{"key", own.key}, {"error", restored.error().to_string()}});
  }

 private:
  const UploadServices& state_;
  storage::StorageHandle storage_;
  ValidatedProjectName pkg_;
  std::string id_;
  IntentCommitGuard guard_;
  std::optional<OwnArtifact> own_;
  bool published_ = false;
};

// A refusal of the origin rules. Once the intent is open it is closed first, storage
// failures included: a refused upload holds nothing back.
asio::awaitable<UploadReply> refuse(OpenIntent* intent, PublishRefusal refusal) {
  UploadReply answer = reply(refusal.status, std::move(refusal.message));
  if (!intent) co_return answer;
  co_return co_await intent->refuse(std::move(answer),
                                    refusal.close_warning.value_or("legacy: failed to close refused upload intent"));
}
// What every step of one upload reads.
struct UploadRun {
  const UploadServices& state;
  storage::StorageHandle storage;
  const AcceptedUpload& upload;
  ValidatedProjectName pkg;
  std::string key;
  std::string sidecar_key;
  UploadOrigin origin;
  std::string_view origin_label;
  std::size_t bucket_count;
  // What the upload has left to wait on its peers, over the claim's and the file's fan-outs.
  replicate::FanOutGrace* grace;
};

// A step's outcome: its value, or the reply the upload ends with (the intent, once
// open, already closed).
template <class T>
using Step = std::expected<T, UploadReply>;

// A name this storage cannot hold with every key written for it is refused before
// anything is written: a write that fails part-way would leave the file for good.
std::optional<UploadReply> refuse_unstorable_names(const UploadRun& run) {
  std::optional<std::size_t> label_bytes;
  if (run.bucket_count >= 2) {
    label_bytes = 0;
    for (const auto& b : run.state.publish.replication.buckets->buckets())
      label_bytes = std::max(*label_bytes, storage::sanitize_bucket_label(b.identity).size());
  }
  auto refusal = unstorable_upload_names(run.storage->key_limits(), run.pkg.view(), run.upload.filename, label_bytes);
  if (!refusal) return std::nullopt;
  return reply(400, std::move(*refusal));
}

// The origin rules before anything is written: Admitted or NeedsSettlement.
asio::awaitable<Step<Admission>> admit(const UploadRun& run) {
  Result<std::optional<OriginClaim>> first_read_raw = co_await read_origin_claim(*run.storage, run.pkg);
  Result<std::optional<ClaimReading>> first_read = as_reading(first_read_raw);
  Admission admission = admit_upload(first_read, run.pkg.view(), run.origin, run.state.private_patterns);
  if (auto* refusal = std::get_if<PublishRefusal>(&admission))
    co_return std::unexpected(co_await refuse(nullptr, std::move(*refusal)));
  co_return admission;
}

// The upload's own intent marker; its id.
asio::awaitable<Step<std::string>> open_intent(const UploadRun& run) {
  Result<std::string> intent_id = co_await open_upload_intent_marker(run.storage, run.pkg);
  if (!intent_id)
    co_return std::unexpected(
        reply(write_failure_status(intent_id.error(), 503),
              fmt::format("failed to reserve package write: {}", store_failure_reason(intent_id.error()))));
  co_return std::move(*intent_id);
}

// The claim this upload expects to stand: the admitted one, or, for an unclaimed
// project, the one settled now (ours, or the winner's re-read).
asio::awaitable<Step<ClaimReading>> settle_claim(const UploadRun& run, OpenIntent& intent, Admission admission) {
  if (auto* admitted = std::get_if<Admitted>(&admission)) co_return admitted->expected;
  const std::optional<ClaimReading>& hint = std::get<NeedsSettlement>(admission).hint;
  std::optional<OriginClaim> hint_claim;
  if (hint) hint_claim = OriginClaim{.etag = hint->etag, .state = hint->state};
  Result<SettledClaim> settled =
      co_await claim_origin(*run.storage, run.pkg, run.origin_label, hint_claim ? &*hint_claim : nullptr);
  Result<ClaimSettlement> claimed = settled ? Result<ClaimSettlement>(ClaimSettlement{settled->state, settled->etag})
                                            : Result<ClaimSettlement>(fail(settled.error()));
  Settlement settlement = settle_upload_claim(claimed, run.pkg.view(), run.origin, run.bucket_count);
  if (auto* refusal = std::get_if<PublishRefusal>(&settlement))
    co_return std::unexpected(co_await refuse(&intent, std::move(*refusal)));
  if (auto* won = std::get_if<Settled>(&settlement)) {
    if (won->note_replication) {
      std::string claim_file = ".origin";
      Result<void> noted = co_await note_replication_for_publish(run.state.publish.replication, run.storage, run.pkg,
                                                                 std::move(claim_file), std::nullopt, run.grace);
      if (!noted)
        log::warn(kTarget, "could not record the origin-claim replication gap",
                  {{"package", run.pkg.str()}, {"error", noted.error().to_string()}});
    }
    co_return won->expected;
  }
  Result<std::optional<OriginClaim>> reread_raw = co_await read_origin_claim(*run.storage, run.pkg);
  Result<std::optional<ClaimReading>> reread = as_reading(reread_raw);
  std::expected<ClaimReading, PublishRefusal> adopted = adopt_reread_claim(reread, run.pkg.view(), run.origin);
  if (!adopted) co_return std::unexpected(co_await refuse(&intent, std::move(adopted.error())));
  co_return std::move(*adopted);
}

// The claim must not have moved since it was settled.
asio::awaitable<Step<void>> recheck_claim_before_write(const UploadRun& run, OpenIntent& intent,
                                                       const ClaimReading& expected) {
  Result<std::optional<OriginClaim>> before_write_raw = co_await read_origin_claim(*run.storage, run.pkg);
  Result<std::optional<ClaimReading>> before_write = as_reading(before_write_raw);
  if (auto refusal = check_claim_before_write(before_write, expected, run.pkg.view()))
    co_return std::unexpected(co_await refuse(&intent, std::move(*refusal)));
  co_return Step<void>{};
}

// The same file under another spelling of its name is the same file to an installer,
// and a spelling that was deleted or frozen fences them all.
asio::awaitable<Step<void>> refuse_other_spellings(const UploadRun& run, OpenIntent& intent) {
  Result<OtherSpellings> other = co_await find_other_spellings(*run.storage, run.pkg, run.upload.filename);
  if (!other)
    co_return std::unexpected(co_await intent.refuse(
        reply(503, fmt::format("storage error checking file names: {}", store_failure_reason(other.error())))));
  if (other->fenced) {
    log::info(kTarget, "upload refused: another spelling of the file name is deleted or frozen",
              {{"filename", run.upload.filename}, {"fenced", *other->fenced}});
    co_return std::unexpected(co_await intent.refuse(fenced_reply(run.upload.filename, other->fenced_deleted)));
  }
  if (other->artifact) {
    log::info(kTarget, "upload refused: the file is stored under another spelling",
              {{"filename", run.upload.filename}, {"stored", *other->artifact}});
    co_return std::unexpected(
        co_await intent.refuse(reply(409, fmt::format("File already exists: {}", *other->artifact))));
  }
  co_return Step<void>{};
}

// The artifact, create-only, under the memory budget on object stores. True: this
// upload created it; false: it was stored already.
asio::awaitable<Step<bool>> write_artifact(const UploadRun& run, OpenIntent& intent) {
  MARLITH_DEBUG_ASSERT(intent.open(), "nothing is written under the artifact key before the intent marker");
  Result<bool> created;
  {
    std::optional<platform::AsyncSemaphore::Permit> permit;
    if (run.storage->supports_md5_check()) {
      Result<platform::AsyncSemaphore::Permit> got =
          co_await run.state.upload_budget->acquire(upload_budget_cost(run.upload.size));
      if (!got)
        co_return std::unexpected(co_await intent.refuse(
            reply(503, fmt::format("Failed to store file: {}", store_failure_reason(got.error())))));
      permit.emplace(std::move(*got));
    }
    std::string spool_path = run.upload.spool.path();
    std::string artifact = run.key;
    created =
        co_await create_artifact_from_spool(run.storage, std::move(spool_path), std::move(artifact), run.upload.size);
  }
  // A failed write may still have landed (its check read failed, or the answer was lost):
  // it is taken back like one this upload created.
  if (!created || *created)
    intent.own_artifact(OwnArtifact{.key = run.key,
                                    .sidecar_key = run.sidecar_key,
                                    .spool_path = run.upload.spool.path(),
                                    .size = run.upload.size,
                                    .sha256 = run.upload.sha256});
  if (!created)
    co_return std::unexpected(
        co_await intent.refuse(reply(write_failure_status(created.error(), 503),
                                     fmt::format("Failed to store file: {}", store_failure_reason(created.error())))));
  co_return *created;
}

// The stored artifact, when an upload was refused over it, taken back and this upload's
// written instead. True when this upload created the artifact so; false when no refused
// upload left it. Refused (503) while the refused file cannot be taken back.
asio::awaitable<Step<bool>> take_over_refused(const UploadRun& run, OpenIntent& intent) {
  std::optional<std::string> held_by = refused_artifact_intent(run.key);
  // The record names the refused bytes, so a backfill of them is taken back with them.
  Result<std::optional<std::string>> record = co_await read_refusal_record(*run.storage, run.key);
  if (!record)
    co_return std::unexpected(co_await intent.refuse(
        reply(write_failure_status(record.error(), 503),
              fmt::format("could not read the record of a refused upload: {}", record.error().to_string()))));
  if (!held_by && !*record) co_return false;
  std::vector<std::string> ids{intent.id()};
  if (held_by) ids.push_back(*held_by);
  const std::string refused_sha256 = record->value_or(std::string());
  TakeBack out = co_await take_back_artifact(*run.storage, run.pkg, ids, run.key, run.sidecar_key, refused_sha256);
  if (out.kind == TakeBack::Kind::Failed)
    co_return std::unexpected(co_await intent.refuse(
        reply(503, fmt::format("Failed to store file: could not take back a refused upload's file: {}", out.error))));
  if (out.kind == TakeBack::Kind::Busy) co_return false;
  forget_refused_artifact(run.key);
  co_await forget_refusal(*run.storage, run.key);
  if (out.kind == TakeBack::Kind::Named) co_return false;
  log::info(kTarget, "took back a refused upload's stored file for its retry", {{"key", run.key}});
  co_return co_await write_artifact(run, intent);
}

// An artifact stored already: an upload of these bytes that never finished (no sidecar,
// or only a backfilled one) is completed by this one; a finished one stays as it is.
// Uploads of the same file at the same time all get here, and the sidecar write decides.
// The backfill this upload's sidecar is to replace, if any.
asio::awaitable<Step<std::optional<storage::ETag>>> resume_unfinished(const UploadRun& run, OpenIntent& intent) {
  std::optional<storage::ETag> sidecar_over;
  Result<bool> unfinished = false;
  Result<ExistingSidecar> found = co_await read_existing_sidecar(*run.storage, run.sidecar_key, run.upload);
  if (!found) {
    unfinished = fail(std::move(found.error()));
  } else if (found->kind != ExistingSidecar::Kind::Final) {
    unfinished = co_await stored_bytes_match(*run.storage, run.key, run.upload.size, run.upload.sha256);
    if (found->kind == ExistingSidecar::Kind::Backfill) sidecar_over = std::move(found->etag);
  }
  if (!unfinished) {
    // Whether this is a retry of the same bytes is unknown: the client may try again.
    log::warn(kTarget, "could not compare an existing artifact with the upload",
              {{"filename", run.upload.filename}, {"error", unfinished.error().to_string()}});
    co_return std::unexpected(
        co_await intent.refuse(reply(write_failure_status(unfinished.error(), 503),
                                     fmt::format("could not compare the stored file with the upload: {}",
                                                 store_failure_reason(unfinished.error())))));
  }
  if (!*unfinished) {
    co_await intent.close("legacy: failed to close duplicate-upload intent marker");
    if (run.bucket_count >= 2)
      co_await note_replication_for_existing(run.state.publish.replication, run.storage, run.pkg, run.upload.filename);
    co_return std::unexpected(reply(409, fmt::format("File already exists: {}", run.upload.filename)));
  }
  log::info(kTarget, "completing an earlier upload of the same bytes", {{"filename", run.upload.filename}});
  co_return sidecar_over;
}

// Another spelling that landed, or was deleted or frozen, while this one was written:
// whoever sees the other steps back, so two spellings never both stay.
asio::awaitable<Step<void>> refuse_late_other_spellings(const UploadRun& run, OpenIntent& intent) {
  Result<OtherSpellings> other = co_await find_other_spellings(*run.storage, run.pkg, run.upload.filename);
  if (other && !other->artifact && !other->fenced) co_return Step<void>{};
  // The refusal takes back the artifact this upload created (OpenIntent::refuse).
  if (!other)
    co_return std::unexpected(co_await intent.refuse(
        reply(503, fmt::format("storage error checking file names: {}", store_failure_reason(other.error())))));
  if (other->fenced) {
    log::info(kTarget, "upload refused: another spelling of the file name was deleted or frozen meanwhile",
              {{"filename", run.upload.filename}, {"fenced", *other->fenced}});
    co_return std::unexpected(co_await intent.refuse(fenced_reply(run.upload.filename, other->fenced_deleted)));
  }
  // Two spellings that each see the other both step back: "already exists" is only true
  // of one whose sidecar is stored; an unfinished one may be gone a moment later.
  Result<bool> finished = co_await run.storage->exists(meta_json_key(artifact_key(run.pkg, *other->artifact)));
  if (!finished || !*finished) {
    log::info(kTarget, "upload refused: another spelling of the file name is being uploaded at the same moment",
              {{"filename", run.upload.filename}, {"other", *other->artifact}});
    co_return std::unexpected(co_await intent.refuse(
        reply(503, fmt::format("Another spelling of this file name ({}) is being uploaded at the same moment; "
                               "this upload was not stored, and sending the same request again is safe",
                               *other->artifact))));
  }
  log::info(kTarget, "upload refused: the file was stored under another spelling meanwhile",
            {{"filename", run.upload.filename}, {"stored", *other->artifact}});
  co_return std::unexpected(
      co_await intent.refuse(reply(409, fmt::format("File already exists: {}", *other->artifact))));
}

// The content check's outcome: the store checksum for server-side copies, and the
// filename fence's probes when they went out beside it.
struct ContentCheck {
  std::optional<StoreChecksum> checksum;
  std::optional<std::pair<Result<bool>, Result<bool>>> fence_probes;
};

// With several buckets, the stored bytes' checksum for server-side copies. A private
// upload writes nothing between this read and the filename fence's, so the fence's
// probes go out beside it. A checksum that cannot be read only logs; corrupt stored
// bytes are deleted and refused.
asio::awaitable<Step<ContentCheck>> check_content(const UploadRun& run, OpenIntent& intent) {
  ContentCheck out;
  if (run.bucket_count < 2) co_return out;
  Result<std::optional<StoreChecksum>> confirmed = std::optional<StoreChecksum>{};
  if (!run.upload.mirror) {
    using namespace asio::experimental::awaitable_operators;
    // Named: the probes read their keys only once they run.
    const std::string tomb = tombstone_key(run.key);
    const std::string frozen = frozen_key(run.key);
    auto confirm = run.storage->confirm_stored_md5(run.key, run.upload.md5);
    auto tomb_probe = run.storage->exists(tomb);
    auto frozen_probe = run.storage->exists(frozen);
    auto [c, t, f] = co_await (std::move(confirm) && std::move(tomb_probe) && std::move(frozen_probe));
    confirmed = std::move(c);
    out.fence_probes.emplace(std::move(t), std::move(f));
  } else {
    confirmed = co_await run.storage->confirm_stored_md5(run.key, run.upload.md5);
  }
  if (confirmed) {
    out.checksum = std::move(*confirmed);
  } else if (confirmed.error().is(ErrorKind::HomeWriteCorrupt)) {
    log::error(kTarget, "home-bucket artifact failed content verification; rejecting upload",
               {{"filename", run.upload.filename}, {"key", run.key}, {"detail", confirmed.error().to_string()}});
    std::array<std::string, 1> keys{run.key};
    if (Result<void> gone = co_await run.storage->delete_keys(keys); !gone)
      log::error(kTarget,
                 "could not delete the corrupt artifact after a failed content check; the immutable key may block "
                 "retries until it is removed manually",
                 {{"filename", run.upload.filename}, {"key", run.key}, {"error", gone.error().to_string()}});
    intent.disown_artifact();
    co_return std::unexpected(co_await intent.refuse(
        reply(503, fmt::format("Stored artifact failed content verification: {}", run.upload.filename))));
  } else {
    log::warn(kTarget,
              "could not capture the store checksum; server-side copies of this artifact fall back to the "
              "size-only check",
              {{"error", confirmed.error().to_string()}, {"filename", run.upload.filename}});
  }
  co_return out;
}

// The sidecar this upload stores; a private one carries its upload moment.
Sidecar make_sidecar(const UploadRun& run, std::optional<StoreChecksum> checksum) {
  const AcceptedUpload& upload = run.upload;
  return Sidecar{
      .sha256 = upload.sha256,
      .size = upload.size,
      .version = upload.version,
      .upload_time = upload.upload_time,
      .upload_epoch_ms = upload.mirror ? std::nullopt : std::optional<std::uint64_t>(now_unix_ms()),
      .requires_python = upload.requires_python,
      .yanked = upload.yanked,
      .origin = std::string(run.origin_label),
      .snapshot = upload.mirror,
      .store_checksum = std::move(checksum),
  };
}

// A mirror copy's sidecar comes first (create-only, else brought in line), then the
// claim is checked once more.
asio::awaitable<Step<void>> publish_mirror_sidecar(const UploadRun& run, OpenIntent& intent, bool created,
                                                   const Sidecar& sidecar, const std::string& sidecar_bytes,
                                                   const ClaimReading& expected) {
  Result<bool> put = co_await run.storage->put_if_absent(run.sidecar_key, sidecar_bytes, kJson);
  if (!put)
    co_return std::unexpected(co_await intent.refuse(
        reply(503, fmt::format("Failed to store mirror sidecar: {}", store_failure_reason(put.error())))));
  if (!*put) {
    // A copy of these very bytes that stored its sidecar first has won the file; an
    // older sidecar left without its file is brought in line.
    bool taken = !created;
    if (!taken) {
      Result<storage::Bytes> stored = co_await run.storage->get(run.sidecar_key);
      if (stored) {
        auto parsed = parse_sidecar(*stored);
        taken = parsed && parsed->snapshot && parsed->sha256 == run.upload.sha256 && parsed->size == run.upload.size;
      }
    }
    if (taken) {
      co_await intent.close("legacy: failed to close duplicate-upload intent marker");
      co_return std::unexpected(reply(409, fmt::format("File already exists: {}", run.upload.filename)));
    }
    Result<void> converged = co_await replace_mirror_sidecar_conditionally(run.storage, run.sidecar_key, sidecar);
    if (!converged)
      co_return std::unexpected(co_await intent.refuse(
          reply(503, fmt::format("Failed to converge mirror sidecar: {}", store_failure_reason(converged.error())))));
  }
  Result<bool> unchanged = true;
  if (claim_check_reads_storage(run.bucket_count)) {
    Result<std::optional<OriginClaim>> now_raw = co_await read_origin_claim(*run.storage, run.pkg);
    Result<std::optional<ClaimReading>> now = as_reading(now_raw);
    unchanged = now ? Result<bool>(claim_still_expected(*now, expected)) : Result<bool>(fail(now.error()));
  }
  if (auto refusal = check_claim_after_mirror_publish(unchanged, run.pkg.view()))
    co_return std::unexpected(co_await refuse(&intent, std::move(*refusal)));
  co_return Step<void>{};
}

// A deleted or frozen file name is never reused. Both fences are probed whatever the
// bucket count (reusing the probes that went out with the content check): a node that
// went from two buckets to one keeps its ".frozen" markers, and they fence as before.
asio::awaitable<Step<void>> check_filename_fence(const UploadRun& run, OpenIntent& intent,
                                                 std::optional<std::pair<Result<bool>, Result<bool>>> fence_probes) {
  bool fenced = false;
  bool deleted = false;
  {
    using namespace asio::experimental::awaitable_operators;
    const std::string tomb = tombstone_key(run.key);
    const std::string frozen = frozen_key(run.key);
    std::optional<Error> probe_error;
    if (!fence_probes) {
      auto tomb_probe = run.storage->exists(tomb);
      auto frozen_probe = run.storage->exists(frozen);
      auto [t, f] = co_await (std::move(tomb_probe) && std::move(frozen_probe));
      fence_probes.emplace(std::move(t), std::move(f));
    }
    auto& [t, f] = *fence_probes;
    if (!t) probe_error = t.error();
    else if (!f) probe_error = f.error();
    else fenced = *t || *f;
    deleted = t && *t;
    if (probe_error)
      co_return std::unexpected(co_await intent.refuse(
          reply(write_failure_status(*probe_error, 503),
                fmt::format("storage error checking filename fence: {}", store_failure_reason(*probe_error))),
          "legacy: failed to close filename-fence upload intent"));
  }
  if (fenced) {
    // With several buckets the other copies decide; one bucket's copy is simply refused,
    // with the sidecar a mirror copy wrote first: left behind, it would answer the next
    // copy "File already exists" and keep its artifact.
    if (run.bucket_count < 2) {
      std::array<std::string, 2> keys{run.key, run.sidecar_key};
      (void)co_await run.storage->delete_keys(keys);
    }
    co_await intent.close("legacy: failed to close fenced upload intent");
    co_return std::unexpected(fenced_reply(run.upload.filename, deleted));
  }
  co_return Step<void>{};
}

// A wheel's metadata file and a mirror copy's provenance; their failures only log.
asio::awaitable<void> store_companions(const UploadRun& run) {
  const AcceptedUpload& upload = run.upload;
  if (upload.is_wheel) {
    if (upload.metadata) {
      const std::string mkey = metadata_key(run.key);
      constexpr std::string_view kText = "text/plain; charset=utf-8";
      Result<void> stored = Result<void>{};
      if (upload.mirror) {
        Result<bool> put = co_await run.storage->put_if_absent(mkey, *upload.metadata, kText);
        if (!put) stored = fail(std::move(put.error()));
      } else {
        stored = co_await run.storage->put_bytes(mkey, *upload.metadata, kText);
      }
      if (!stored)
        log::warn(kTarget, "failed to store PEP 658 metadata",
                  {{"error", stored.error().to_string()}, {"filename", upload.filename}});
    } else {
      log::warn(kTarget, "wheel has no extractable METADATA", {{"filename", upload.filename}});
    }
  }
  if (upload.mirror && upload.provenance) {
    Result<bool> put = co_await run.storage->put_if_absent(provenance_key(run.key), *upload.provenance, kJson);
    if (!put)
      log::warn(kTarget, "failed to store PEP 740 provenance",
                {{"error", put.error().to_string()}, {"filename", upload.filename}});
  }
}

// A private upload's sidecar last: once it exists the upload is complete, and the
// first upload to store it is the one that is answered OK.
asio::awaitable<Step<void>> store_private_sidecar(const UploadRun& run, OpenIntent& intent,
                                                  const std::string& sidecar_bytes,
                                                  std::optional<storage::ETag> sidecar_over) {
  Result<bool> won = co_await publish_private_sidecar(*run.storage, run.sidecar_key, sidecar_bytes, run.upload,
                                                      std::move(sidecar_over));
  if (!won)
    co_return std::unexpected(
        co_await intent.refuse(reply(write_failure_status(won.error(), 500),
                                     fmt::format("Failed to store sidecar: {}", store_failure_reason(won.error())))));
  if (!*won) {
    co_await intent.close("legacy: failed to close duplicate-upload intent marker");
    co_return std::unexpected(reply(409, fmt::format("File already exists: {}", run.upload.filename)));
  }
  intent.published();
  co_return Step<void>{};
}

// The commit marker, then the note that makes sure the other buckets will get the file.
asio::awaitable<Step<void>> commit_and_note(const UploadRun& run, OpenIntent& intent) {
  co_await intent.close("legacy: failed to write commit marker");
  std::optional<std::string> spool_path = run.upload.spool.path();
  Result<void> noted = co_await note_replication_for_publish(run.state.publish.replication, run.storage, run.pkg,
                                                             run.upload.filename, std::move(spool_path), run.grace);
  if (auto gap = replication_gap_error(noted, PublishOp::Upload))
    co_return std::unexpected(reply(gap->status, std::move(gap->text)));
  co_return Step<void>{};
}

}  // namespace

std::uint64_t upload_budget_cost(std::uint64_t size) {
  if (size > kSinglePutBytes) return kMultipartBudgetCost;
  const std::uint64_t mib = 1024 * 1024;
  return std::max<std::uint64_t>(1, (size + mib - 1) / mib);
}

asio::awaitable<Result<bool>> create_artifact_from_spool(storage::StorageHandle storage, std::string spool_path,
                                                         std::string key, std::uint64_t size) {
  storage::ArtifactBody body = storage::SpoolFileBody{std::move(spool_path)};
  co_return co_await storage::verify_or_repair_artifact(*storage, std::move(key), std::move(body), size,
                                                        std::string(kOctetStream), std::nullopt);
}

asio::awaitable<UploadReply> store_upload(std::shared_ptr<const UploadServices> state, storage::StorageHandle storage,
                                          AcceptedUpload upload) {
  const UploadOrigin origin = upload.mirror ? UploadOrigin::Mirror : UploadOrigin::Private;
  const std::string key = artifact_key(upload.package, upload.filename);
  replicate::FanOutGrace grace(state->publish.replication.fanout_grace);
  const UploadRun run{
      .state = *state,
      .storage = storage,
      .upload = upload,
      .pkg = upload.package,
      .key = key,
      .sidecar_key = meta_json_key(key),
      .origin = origin,
      .origin_label = upload_origin_label(origin),
      .bucket_count = state->publish.replication.buckets->buckets().size(),
      .grace = &grace,
  };

  // The call owns the spool, so it is removed when the call ends, whichever way.
  MARLITH_DEBUG_ASSERT(!upload.spool.path().empty(), "an upload comes with its spool");
  if (auto refusal = refuse_unstorable_names(run)) co_return std::move(*refusal);
  Step<Admission> admission = co_await admit(run);
  if (!admission) co_return std::move(admission.error());
  // The views of a project whose status does not read are not rebuilt: an upload taken
  // now would be answered OK and never listed.
  if (Result<std::optional<StoredProjectStatus>> status = co_await read_project_status(*storage, run.pkg); !status) {
    log::error(kTarget, "upload refused: the project's status cannot be read",
               {{"package", run.pkg.str()}, {"error", status.error().to_string()}});
    co_return reply(503, fmt::format("cannot read the project's status: {}", store_failure_reason(status.error())));
  }
  Step<std::string> intent_id = co_await open_intent(run);
  if (!intent_id) co_return std::move(intent_id.error());
  OpenIntent intent(*state, storage, run.pkg, std::move(*intent_id), co_await asio::this_coro::executor);

  Step<ClaimReading> expected = co_await settle_claim(run, intent, std::move(*admission));
  if (!expected) co_return std::move(expected.error());
  if (Step<void> ok = co_await recheck_claim_before_write(run, intent, *expected); !ok) co_return std::move(ok.error());
  if (Step<void> ok = co_await refuse_other_spellings(run, intent); !ok) co_return std::move(ok.error());

  Step<bool> created = co_await write_artifact(run, intent);
  if (!created) co_return std::move(created.error());
  // A file refused but not taken back yet, by this process or as its stored record says,
  // is no stored file to a retry.
  if (!*created) {
    Step<bool> again = co_await take_over_refused(run, intent);
    if (!again) co_return std::move(again.error());
    created = *again;
  }
  // Where this upload's sidecar will go: create-only, or over the backfill found here.
  std::optional<storage::ETag> sidecar_over;
  if (!*created) {
    Step<std::optional<storage::ETag>> resumed = co_await resume_unfinished(run, intent);
    if (!resumed) co_return std::move(resumed.error());
    sidecar_over = std::move(*resumed);
  }
  if (Step<void> ok = co_await refuse_late_other_spellings(run, intent); !ok) co_return std::move(ok.error());

  Step<ContentCheck> content = co_await check_content(run, intent);
  if (!content) co_return std::move(content.error());
  const Sidecar sidecar = make_sidecar(run, std::move(content->checksum));
  const std::string sidecar_bytes = encode_sidecar(sidecar);
  if (upload.mirror) {
    if (Step<void> ok = co_await publish_mirror_sidecar(run, intent, *created, sidecar, sidecar_bytes, *expected); !ok)
      co_return std::move(ok.error());
  }
  if (Step<void> ok = co_await check_filename_fence(run, intent, std::move(content->fence_probes)); !ok)
    co_return std::move(ok.error());
  MARLITH_DEBUG_ASSERT(!intent.is_published(), "a private upload's sidecar is its last write");
  co_await store_companions(run);
  if (!upload.mirror) {
    if (Step<void> ok = co_await store_private_sidecar(run, intent, sidecar_bytes, std::move(sidecar_over)); !ok)
      co_return std::move(ok.error());
  }

  if (Step<void> ok = co_await commit_and_note(run, intent); !ok) co_return std::move(ok.error());
  // The access log's line names only the route; this one names what was stored.
  log::info(kTarget, "upload stored",
            {{"project", run.pkg.view()},
             {"version", upload.version},
             {"filename", upload.filename},
             {"origin", run.origin_label}});

  // Optionally until the index lists it.
  if (state->wait_on_upload) co_await wait_until_listed(*state, *storage, run.pkg, upload.filename);
  MARLITH_DEBUG_ASSERT(!upload.spool.path().empty(), "the spool is still the call's to remove");

  co_return reply(200, "OK");
}

}  // namespace marlith
