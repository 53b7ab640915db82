// copy.hpp: making a destination hold a file's whole published record (claim, artifact,
// sidecar, companions), by a provider-side copy where the pair allows one, else by
// streaming a staged source with create-only, read-back-checked writes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "model/names.hpp"
#include "model/sidecar.hpp"
#include "platform/error.hpp"
#include "replicate/file_state.hpp"
#include "storage/storage.hpp"
#include "replicate/services.hpp"

namespace marlith::replicate {

class StagedSource;

enum class StagedWrite : std::uint8_t { AlreadyThere, Written, Frozen };

// Writes the staged artifact under `key` on `destination` without ever overwriting
// bytes the destination's own sidecar names: same bytes are done, a damaged copy under
// a sidecar naming the source's bytes is set aside and repaired under its tag, other
// published bytes refuse, other unpublished bytes freeze the file on both buckets.
[[nodiscard]] boost::asio::awaitable<Result<StagedWrite>> write_staged_artifact(
    const StagedSource& staged, const ReplicationServices& services, storage::StorageHandle source,
    storage::StorageHandle destination, ValidatedProjectName package, std::string filename, Sidecar source_sidecar,
    bool sidecar_published, bool seen_absent = false);

// True when `sidecar_key` exists and names `digest`.
[[nodiscard]] boost::asio::awaitable<Result<bool>> destination_sidecar_names(storage::StorageHandle storage,
                                                                             std::string sidecar_key,
                                                                             std::string digest);

// True when the call wrote the destination's artifact, sidecar or a companion.
[[nodiscard]] boost::asio::awaitable<Result<bool>> copy_artifact(
    storage::StorageHandle source, storage::StorageHandle destination, ValidatedProjectName package,
    std::string filename, const ReplicationServices& services, FileState source_state,
    std::optional<std::string> spool_path, AlreadyRead seen = {});

// Each companion listed on `from` and missing on `to`, copied; true when one was written.
[[nodiscard]] boost::asio::awaitable<Result<bool>> copy_companions(storage::StorageHandle from,
                                                                   storage::StorageHandle to,
                                                                   ValidatedProjectName package, std::string filename,
                                                                   const FileState& from_state,
                                                                   const FileState& to_state);

// The source's copy target when the start-up probe proved this ordered pair.
std::optional<storage::CopyTarget> server_side_copy_plan(const ReplicationServices& services,
                                                         const storage::StorageHandle& source,
                                                         const storage::StorageHandle& destination);
// The copy target's bucket name, or "local".
std::string copy_target_label(const storage::Storage& storage);

}  // namespace marlith::replicate
