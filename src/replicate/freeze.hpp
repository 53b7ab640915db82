// freeze.hpp: the durable records of a byte conflict: ".frozen" with its tombstone, the
// quarantine copies under "_quarantine/" and the mirror-copy quarantine.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "model/names.hpp"
#include "platform/error.hpp"
#include "storage/storage.hpp"

namespace marlith {
class Metrics;
}

namespace marlith::replicate {

class StagedSource;

// {"filename":"<name>"}.
std::string filename_body(std::string_view filename);

// Artifact, ".meta.json", ".metadata", ".provenance".
std::array<std::string, 4> companion_keys(std::string_view artifact_key);

// Sets `bytes` aside at "_quarantine/{pkg}/{file}@{12 hex}" create-only; the same bytes
// there already are fine, others are "quarantine key collision at {}". Answers the digest.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> write_quarantine_copy(storage::StorageHandle storage,
                                                                                ValidatedProjectName package,
                                                                                std::string filename,
                                                                                storage::Bytes bytes);
// The same for a staged body (spool files are written from the file, never whole in memory).
[[nodiscard]] boost::asio::awaitable<Result<std::string>> write_quarantine_staged(storage::StorageHandle storage,
                                                                                  ValidatedProjectName package,
                                                                                  std::string filename,
                                                                                  const StagedSource& staged);
// Sets the stored artifact aside, streamed; none when it is absent.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<std::string>>> quarantine_artifact_bytes(
    storage::StorageHandle storage, ValidatedProjectName package, std::string filename, std::string spool_dir);

// Artifact and its companions, ".mirror-quarantined" and ".superseding" in one call;
// never ".frozen" or ".tombstone".
[[nodiscard]] boost::asio::awaitable<Result<void>> delete_file_objects(storage::StorageHandle storage,
                                                                       ValidatedProjectName package,
                                                                       std::string filename);

// ".frozen" create-only, the bytes set aside, the tombstone, then the objects removed.
// True when this call created ".frozen". Repeating it completes a half-done freeze.
[[nodiscard]] boost::asio::awaitable<Result<bool>> write_freeze_record(storage::StorageHandle storage,
                                                                       ValidatedProjectName package,
                                                                       std::string filename, std::string spool_dir);

// The stored sidecar says "private" and the artifact exists.
[[nodiscard]] boost::asio::awaitable<Result<bool>> has_private_copy(storage::StorageHandle storage,
                                                                    ValidatedProjectName package, std::string filename);

// On a bucket whose claim is (made) private: marks a mirror copy ".mirror-quarantined",
// sets its bytes aside and removes it unless a private copy or a supersede is there.
[[nodiscard]] boost::asio::awaitable<Result<bool>> quarantine_mirror_copy(storage::StorageHandle storage,
                                                                          ValidatedProjectName package,
                                                                          std::string filename, std::string spool_dir);

// What `set_aside_fenced_spelling` did. `removed`: the artifact and its companions are
// gone (false: left for the next pass). The keys of the bytes and of the sidecar set
// aside beside them ("_quarantine/{pkg}/{file}.meta.json@{h}", h the bytes' digest), when
// there were such.
struct FencedSetAside {
  bool removed = false;
  std::optional<std::string> bytes_key;
  std::optional<std::string> sidecar_key;
};

// A file that another spelling's tombstone or freeze marker fences, and that stands
// anyway (it reached a bucket before the fence did): its bytes are set aside, as a
// supersede's loser's are, and its sidecar beside them (its upload time and origin are
// known only there), then the artifact and its companions are removed, unless the
// artifact changed since or a supersede is under way.
[[nodiscard]] boost::asio::awaitable<Result<FencedSetAside>> set_aside_fenced_spelling(storage::StorageHandle storage,
                                                                                       ValidatedProjectName package,
                                                                                       std::string filename,
                                                                                       std::string spool_dir);

// Writes the commit marker of intent `id`, once more when it fails, then logs a warning:
// an intent left open stalls the project's views on that bucket for the intent grace.
[[nodiscard]] boost::asio::awaitable<void> commit_intent_or_warn(storage::StorageHandle storage,
                                                                 ValidatedProjectName package, std::string id);

// A copy found other bytes than it wrote: freeze both buckets (A under an intent, B
// marked dirty); counts one freeze when nothing failed.
[[nodiscard]] boost::asio::awaitable<Result<void>> freeze_on_byte_conflict(
    storage::StorageHandle a, storage::StorageHandle b, ValidatedProjectName package, std::string filename,
    std::string sha_a, std::string sha_b, Metrics* metrics, std::string spool_dir);

}  // namespace marlith::replicate
