// metadata_update.hpp: yank, un-yank and upload-time repair of one stored file. Only
// the file's sidecar changes, by compare-and-swap, under change markers.
//
// update_file_metadata, one call:
//
//   [several buckets] open intent --fail--> 503 "failed to reserve {op}: {}"
//   ATTEMPT k (k = 1..8):
//     read sidecar with tag --absent/error/undecodable--> refusal
//     decide: yank no-op ---------------------------------> NOOP
//             repair checks (claim, fences, artifact, digest) --fail--> refusal
//             repair to the same instant --------------------> CHANGED (nothing written)
//     raise the kind's counter --at maximum--> 409 refusal
//     [no intent yet] open intent (a failure is dropped)
//     put_if_match(read tag) --written--> CHANGED
//                            --lost-----> ATTEMPT k+1; after 8: 409 refusal
//   refusal: pair an open intent (finish_marked_change), answer the refusal
//   CHANGED: finish_marked_change (paired, or a fresh dirty mark), then with several
//            buckets the replication note; 200
//   NOOP:    pair an open intent with write_commit_marker (the worker is not woken); 200
//
// Invariants:
//  1. Only the sidecar key is ever written, and only conditionally on the version read
//     in the same attempt, so a concurrent writer's change is never overwritten.
//  2. Every intent this call opens is paired before it answers (a cancelled call is the
//     one exception: the worker heals the open intent).
//  3. A refusal before the write leaves the stored sidecar byte for byte as it was.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <variant>

#include "model/names.hpp"
#include "publish/answer.hpp"
#include "publish/services.hpp"
#include "storage/storage.hpp"
#include "model/yanked.hpp"

namespace marlith {

inline constexpr unsigned kMetadataAttempts = 8;

struct YankChange {
  Yanked value;  // a reason already trimmed; an empty reason is `true`
};
struct UploadTimeChange {
  std::string sha256;       // as the client sent it, compared ignoring ASCII case
  std::string upload_time;  // RFC 3339 in UTC, as repaired_upload_time writes it
};
using MetadataChange = std::variant<YankChange, UploadTimeChange>;

// A reason trimmed of Unicode white space; a reason left empty is `true`; a flag as is.
Yanked normalize_yanked(const Yanked& value);

// `storage` is the current write selection's; `package` and `file_name` are validated.
// Answers 200 without a text, or a refusal: 503 "failed to reserve {}: {}",
// 404 "No such file", 503 "sidecar read failed: {}", 500 "bad sidecar: {}",
// 500 "read origin: {}", 409 "timestamp repair requires a private artifact",
// 500 "read fence: {}", 409 "cannot repair a deleted or quarantined artifact",
// 500 "read artifact: {}", 409 "SHA-256 mismatch; refusing timestamp repair",
// 409 "sidecar revision exhausted", 500 "write: {}",
// 409 "sidecar changed repeatedly; retry the metadata update",
// 503 "storage error reading origin for replication: {}", or the replication refusal.
[[nodiscard]] boost::asio::awaitable<AdminAnswer> update_file_metadata(PublishServices state,
                                                                       storage::StorageHandle storage,
                                                                       ValidatedProjectName package,
                                                                       std::string file_name, MetadataChange change);

}  // namespace marlith
