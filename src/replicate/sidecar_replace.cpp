// sidecar_replace.cpp: the two compare-and-swap loops over a sidecar.
#include "replicate/sidecar_replace.hpp"

#include <fmt/format.h>

#include "model/layout.hpp"
#include "replicate/file_state.hpp"
#include "replicate/object_write.hpp"

namespace marlith::replicate {

namespace asio = boost::asio;

namespace {

// Brings one stored sidecar to the wanted content by read, compare and conditional write, for both
// the private and the mirror entry point. A round reads the sidecar with its entity tag, decides
// to keep, replace or refuse, and writes only under that tag, so a concurrent writer costs a round
// instead of being overwritten. When the stored and the incoming sidecar name different digests,
// the hash of the artifact stored beside them decides, so callers put the artifact in place first.
// True means this call wrote; false means the stored sidecar stays.
asio::awaitable<Result<bool>> replace_loop(storage::StorageHandle storage, std::string sidecar_key, Sidecar sidecar,
                                           bool mirror, bool seen_absent) {
  const std::string_view want_origin = mirror ? "mirror" : "private";
  if (sidecar.origin != std::optional<std::string>(std::string(want_origin))) {
    if (mirror) co_return fail("mirror replication source sidecar at {} is not mirror truth", sidecar_key);
    co_return fail("replication source sidecar at {} is not private truth", sidecar_key);
  }
  const std::string wanted = encode_sidecar(sidecar);
  const ProjectFile named = classify_project_file(sidecar_key);
  if (named.kind != FileKind::MetaJson)
    co_return fail("sidecar key has no {} suffix: {}", file_suffix(FileKind::MetaJson), sidecar_key);
  const std::string artifact(named.file);

  // This create is outside the eight rounds: losing it to another writer still leaves all of them
  // for the comparison.
  if (seen_absent) {
    auto created = co_await storage->put_if_absent(sidecar_key, wanted, "application/json");
    if (!created) co_return fail(std::move(created.error()));
    if (*created) co_return true;
  }
  for (unsigned attempt = 0; attempt < kSidecarAttempts; ++attempt) {
    auto stored = co_await storage->get_with_etag(sidecar_key);
    if (!stored) co_return fail(std::move(stored.error()));
    if (!*stored) {
      auto created = co_await storage->put_if_absent(sidecar_key, wanted, "application/json");
      if (!created) co_return fail(std::move(created.error()));
      if (*created) co_return true;
      // Someone created the key between the read and the create, so the next round reads and
      // judges what they wrote.
      continue;
    }
    const auto& [bytes, etag] = **stored;
    if (bytes == wanted) co_return false;
    auto old = parse_sidecar(bytes);
    if (!old) co_return fail(std::move(old.error()).context(fmt::format("parse destination sidecar {}", sidecar_key)));
    if (old->origin && parse_sidecar_origin(*old->origin) == FileOrigin::None)
      co_return fail("sidecar at {} holds an unexpected origin '{}'", sidecar_key, *old->origin);
    const bool stored_private = old->origin == std::optional<std::string>("private");
    const bool stored_mirror = old->origin == std::optional<std::string>("mirror");
    // Tested before any digest, so a private sidecar stands against a mirror one even when it
    // names other bytes.
    if (mirror && stored_private) co_return false;

    bool replace = false;
    if (old->sha256 != sidecar.sha256) {
      // Hashed as a stream: an artifact is never held in memory whole.
      auto digest = co_await stored_sha256(storage, artifact);
      if (!digest) co_return fail(std::move(digest.error()));
      const bool matches = *digest && **digest == sidecar.sha256;
      // Stored sidecar names A, incoming names B: stored bytes hashing to B, or no artifact at
      // all, let B in. Bytes hashing to A or C are refused, except that a private sidecar still
      // displaces a mirror one.
      if (matches || !*digest || (!mirror && stored_mirror)) {
        replace = true;
      } else if (mirror) {
        co_return fail("destination mirror sidecar at {} names sha {} backed by different bytes; expected {}",
                       sidecar_key, old->sha256, sidecar.sha256);
      } else {
        co_return fail("destination sidecar at {} names sha {} backed by different private bytes; expected {}",
                       sidecar_key, old->sha256, sidecar.sha256);
      }
    } else if (!mirror && !stored_private) {
      replace = true;
    } else {
      // Same digest and same standing: the incoming sidecar must win the ordering and also differ
      // once serialized, else the write would change nothing.
      replace = compare_sidecars(sidecar, *old) == SidecarOrder::FirstWins &&
                serialize_sidecar(sidecar) != serialize_sidecar(*old);
    }
    if (!replace) co_return false;
    auto put = co_await storage->put_if_match(sidecar_key, etag, wanted);
    if (!put) co_return fail(std::move(put.error()));
    // A false here means the tag no longer matched; the decision is stale and is made afresh from
    // a new read.
    if (*put) co_return true;
  }
  if (mirror) co_return fail("conditional mirror sidecar replacement retries exhausted for {}", sidecar_key);
  co_return fail("conditional sidecar replacement retries exhausted for {}", sidecar_key);
}

}  // namespace

asio::awaitable<Result<bool>> replace_sidecar_conditionally(storage::StorageHandle storage, std::string sidecar_key,
                                                            Sidecar sidecar, bool seen_absent) {
  co_return co_await replace_loop(std::move(storage), std::move(sidecar_key), std::move(sidecar), false, seen_absent);
}

asio::awaitable<Result<bool>> replace_mirror_sidecar_conditionally(storage::StorageHandle storage,
                                                                   std::string sidecar_key, Sidecar sidecar) {
  co_return co_await replace_loop(std::move(storage), std::move(sidecar_key), std::move(sidecar), true, false);
}

}  // namespace marlith::replicate
