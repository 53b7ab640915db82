// status_repair.hpp: a project status document that does not read on one bucket gives
// way to the whole copy another bucket holds, so that one damaged copy neither hides
// the project's views nor keeps refusing its uploads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>

#include "model/names.hpp"
#include "model/status.hpp"
#include "platform/error.hpp"
#include "storage/buckets.hpp"
#include "storage/storage.hpp"

namespace marlith::audit {

// Replaces the unparsable document on `storage`, under the tag it was read with, by a
// copy on another of `buckets` that parses, and marks the project for a rebuild. A copy
// on a bucket that `storage` still owes a status change (a repair note towards it) is
// older than the damaged one: another is preferred, and restoring it anyway is logged
// at error level with the status to set again. The restored status; none when the
// document is absent or reads now, when no other bucket holds a whole copy, or when it
// changed before the write. Storage errors of `storage` end the call; another bucket
// that fails to answer is passed over (logged).
[[nodiscard]] boost::asio::awaitable<Result<std::optional<StoredProjectStatus>>> restore_project_status(
    std::span<const storage::Bucket> buckets, storage::StorageHandle storage, const ValidatedProjectName& pkg);

// The status a damaged document still spells out ("status": "deprecated" before the cut),
// for an operator who must set it again; none when it names none.
std::optional<ProjectStatus> status_named_in_damaged(std::string_view bytes);

}  // namespace marlith::audit
