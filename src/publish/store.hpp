// store.hpp: storing an accepted upload: the origin rules, the create-only artifact write
// under an intent marker, its companions and sidecar, the commit marker and the
// replication note.
//
// One call, in order (left: what a refusal there leaves behind):
//
//   admission ---------------------------------------- nothing written
//   open intent (an upload's own kind: it holds back no other file of the project)
//   [unclaimed] claim settlement, pre-write claim check  403/409/500/503
//   another spelling of its name: fenced (tombstone, frozen) 409 (the fence's message);
//                                 stored ------------------- 409
//   budget (object stores only) + create-only artifact write
//        exists, and is complete or other bytes: 409
//        exists, same bytes, no sidecar or only a backfilled one: an earlier attempt
//                                       failed part-way; go on and complete it
//   another spelling landed or was fenced meanwhile --- 409 (our artifact deleted)
//   [several buckets] content check
//   [mirror] sidecar (create-only, else converge), post-publish claim check
//   filename fence (tombstone, frozen) ---------------- 409/503
//   companions (only log on failure)
//   [private] sidecar, written last, create-only (or over an untouched backfill by
//             compare-and-swap): the one upload that stores it is answered OK, every
//             other one 409, so an answered upload's sidecar is never rewritten
//   commit marker (only logs on failure), replication note, [wait-on-upload], 200 "OK"
//
// Every answer after the intent closes it (a dropped upload's guard pairs it later), so
// a refused upload leaves no open intent behind. A full storage answers 503 at every step.
// A refusal after this upload created its artifact, while no sidecar names it, removes
// the artifact and its metadata file first: an upload answered with an error leaves only
// what it could not remove, for the worker's backfill after the intent grace.
//
// Invariants:
//  1. Nothing exists under the artifact key before the intent marker does.
//  2. A private upload's sidecar is its last write: without one (or with only a backfilled
//     one) the upload is unfinished and a re-upload of the same SHA-256 completes it.
//  3. The spool file is removed when the call ends, whichever way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "storage/storage.hpp"
#include "publish/checks.hpp"
#include "publish/form.hpp"
#include "publish/services.hpp"

namespace marlith {

inline constexpr std::uint64_t kSinglePutBytes = 64 * 1024 * 1024;
inline constexpr std::uint64_t kMultipartBudgetCost = 41;

// Permits of 1 MiB that writing a spooled file of `size` bytes to an object store may
// pin: its size in MiB rounded up, at least 1, while it goes in one request (up to
// 64 MiB); a fixed 41 for a larger file, sent in parts.
std::uint64_t upload_budget_cost(std::uint64_t size);

// Writes the spool file create-only under `key`, under the artifact write deadline,
// and reads back the stored size. True: this call created the key; false: it existed
// (nothing read back). Refusals: the write's own, the deadline's, "HEAD {key} to
// verify the stored artifact" over the read's, "artifact {key} vanished immediately
// after a create success", and "artifact {key} stored {n} bytes, expected {size}
// (write landed corrupt)" after deleting the key.
[[nodiscard]] boost::asio::awaitable<Result<bool>> create_artifact_from_spool(storage::StorageHandle storage,
                                                                              std::string spool_path, std::string key,
                                                                              std::uint64_t size);

// Stores `upload` through `storage` (the current write selection's). Every outcome is a
// reply; success is 200 "OK". The refusals are listed in store.cpp beside their steps.
// The spool file is gone when this completes.
[[nodiscard]] boost::asio::awaitable<UploadReply> store_upload(std::shared_ptr<const UploadServices> state,
                                                               storage::StorageHandle storage, AcceptedUpload upload);

}  // namespace marlith
