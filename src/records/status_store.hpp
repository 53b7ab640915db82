// status_store.hpp: a project's stored PEP 792 status: its readers, the conditional
// writer and the update loop that raises the revision epoch.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/names.hpp"
#include "platform/error.hpp"
#include "model/status.hpp"
#include "storage/storage.hpp"

namespace marlith {

// update_project_status, one call:
//
//   ATTEMPT k (k = 1..8):
//     read with tag --error--> fail (a document that does not parse is never overwritten)
//          | absent: epoch 1, create-only put
//          | stored epoch e: epoch min(e + 1, 2^64 - 1), put_if_match(read tag)
//     written --> DONE (epoch)
//     lost    --> ATTEMPT k+1; after ATTEMPT 8: fail "could not update project status ..."
//
// Invariants:
//  1. Every write is conditional on the version just read, so concurrent writers never
//     lose an update: one wins per tag and each loser re-reads the winner's document.
//  2. A written epoch is exactly one above the epoch of the copy it replaced (held at the
//     maximum), and 1 when it created the document; epochs only rise.
//  3. The update replaces the whole document: status, reason and origin are the caller's;
//     only the epoch comes from the stored copy.
//  4. Storage and parse errors end the call unchanged; only lost races are retried.

inline constexpr unsigned kStatusAttempts = 8;
// update_project_status lost every one of its attempts to other writers.
[[nodiscard]] bool is_status_race_lost(const Error& error);

// A stored status with the token of the object it was read from.
struct VersionedStatus {
  storage::ETag etag;
  StoredProjectStatus status;
  bool operator==(const VersionedStatus&) const = default;
};

// Every call borrows its arguments until the returned awaitable completes. Storage errors
// pass through unchanged; a stored document that does not parse fails with the JSON
// reader's error, no context added.

// None when no document exists.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<StoredProjectStatus>>> read_project_status(
    storage::Storage& storage, const ValidatedProjectName& pkg);

// None when no document exists.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<VersionedStatus>>> read_project_status_versioned(
    storage::Storage& storage, const ValidatedProjectName& pkg);

// Writes the document with `epoch` and `origin`: conditional on `expected_etag`, or
// create-only without one. True: written; false: the race was lost (the object changed,
// or it exists already).
[[nodiscard]] boost::asio::awaitable<Result<bool>> write_project_status_if_match(
    storage::Storage& storage, const ValidatedProjectName& pkg, std::optional<std::string_view> expected_etag,
    const ProjectStatusDoc& doc, std::uint64_t epoch, std::optional<StatusOrigin> origin);

// Replaces the document under the next epoch and answers the epoch written. Eight lost
// races in a row: "could not update project status for '{}' after 8 attempts".
[[nodiscard]] boost::asio::awaitable<Result<std::uint64_t>> update_project_status(storage::Storage& storage,
                                                                                  const ValidatedProjectName& pkg,
                                                                                  const ProjectStatusDoc& doc,
                                                                                  std::optional<StatusOrigin> origin);

}  // namespace marlith
