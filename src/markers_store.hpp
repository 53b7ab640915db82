// markers_store.hpp: writing change markers under "_dirty/" and waking the worker once a
// marked change is complete. Reading, pairing and deleting markers is the worker's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "markers.hpp"
#include "names.hpp"
#include "platform/error.hpp"
#include "platform/sync.hpp"
#include "storage/storage.hpp"

namespace marlith {

// A change that spans several keys runs under a pair of markers sharing one id:
//
//   (nothing) --open_intent_marker--> INTENT --finish_marked_change--> INTENT+COMMIT
//                                        |                                  |
//                                        | commit never written             | worker rebuilds,
//                                        v                                  v deletes both
//                     worker heals after the grace period            (nothing)
//                     with a lone commit of a new id
//
// Invariants:
//  1. The intent is in storage before the change's first write, so a project whose change
//     is under way always shows an unpaired intent and its rebuild waits.
//  2. A commit is written only after the change's last write; its id is the intent's, so
//     the worker pairs them by key alone. A lone commit (mark_dirty) asks for a rebuild only.
//  3. Marker keys are unique per write (fresh ids), so writers never coordinate: every
//     marker write is an unconditional put of an empty body.
//  4. The worker is woken only after a commit is stored; a failed commit leaves the intent
//     unpaired and the worker asleep.
//  5. A holder cancelled after its intent was written must still write the commit (from a
//     detached task), or its project waits out the grace period.

// The handle of an open intent: its marker id. The caller keeps the project name and the
// storage handle and passes the same ones to finish_marked_change.
struct IntentMarker {
  std::string id;
  bool operator==(const IntentMarker&) const = default;
};

// Every call below borrows its arguments until the returned awaitable completes. Storage
// errors pass through unchanged (a missing bucket stays BucketUnavailable); nothing is
// retried.

// An empty marker "_dirty/{pkg}!{id}.intent" or ".commit", written with no content type,
// replacing any object of that key.
[[nodiscard]] boost::asio::awaitable<Result<void>> put_marker(storage::Storage& storage,
                                                              const ValidatedProjectName& pkg, std::string_view id,
                                                              MarkerKind kind);

// The commit marker of `id`.
[[nodiscard]] boost::asio::awaitable<Result<void>> write_commit_marker(storage::Storage& storage,
                                                                       const ValidatedProjectName& pkg,
                                                                       std::string_view id);

// An intent marker with a fresh id. On failure no intent exists and the change must not start.
[[nodiscard]] boost::asio::awaitable<Result<IntentMarker>> open_intent_marker(storage::Storage& storage,
                                                                              const ValidatedProjectName& pkg);

// A lone commit with a fresh id: a plain request to rebuild. Does not wake the worker.
[[nodiscard]] boost::asio::awaitable<Result<void>> mark_dirty(storage::Storage& storage,
                                                              const ValidatedProjectName& pkg);

// Ends a marked change: the commit of `intent` (or, without one, a lone commit), then one
// signal of the worker-wake notifier. A failed write is returned and wakes nobody.
[[nodiscard]] boost::asio::awaitable<Result<void>> finish_marked_change(std::optional<IntentMarker> intent,
                                                                        platform::Notify& worker_wake,
                                                                        storage::Storage& storage,
                                                                        const ValidatedProjectName& pkg);

}  // namespace marlith
