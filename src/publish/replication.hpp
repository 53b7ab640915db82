// replication.hpp: what publishing asks of replication once a change is durable on the
// write bucket, and the refusal given when the other buckets' debt cannot be recorded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/names.hpp"
#include "platform/error.hpp"
#include "model/sidecar.hpp"
#include "replicate/services.hpp"
#include "storage/storage.hpp"

namespace marlith {

namespace replicate {
class FanOutGrace;
}

// The publishing operations, as replication_gap_error names them.
enum class PublishOp : std::uint8_t { Upload = 0, Delete = 1, Yank = 2, StatusChange = 3, UploadTimeRepair = 4 };

// "upload", "delete", "yank", "status change", "upload time repair".
std::string_view publish_op_name(PublishOp op);

struct PublishReply {
  unsigned status = 200;
  std::string text;
  bool operator==(const PublishReply&) const = default;
};

// None when `noted` succeeded. Otherwise logs "replication gap could not be recorded;
// refusing to ack" (error, fields op and error) and answers 503 "The {op} is durable on
// this bucket, but the fleet could not record that the other buckets still owe it
// ({error}). Nothing was lost — {advice}. Check the other buckets' availability."
std::optional<PublishReply> replication_gap_error(const Result<void>& noted, PublishOp op);

// Makes sure every other configured bucket receives `file` of `pkg` (".origin" and
// ".project-status.json" stand for the claim and the status document), or owes it
// through a repair note on `storage`. With fewer than two configured buckets it does
// nothing.
// `grace`, when given, is what the request has left to wait on its peers (see
// replicate::FanOutGrace).
[[nodiscard]] boost::asio::awaitable<Result<void>> note_replication_for_publish(
    const replicate::ReplicationServices& node, storage::StorageHandle storage, ValidatedProjectName pkg,
    std::string file, std::optional<std::string> spool_path, replicate::FanOutGrace* grace = nullptr);

// An upload refused because its file is already stored: with several buckets, the
// other buckets that lack it are owed it by a repair note (the earlier attempt may have
// stopped before its fan-out). Failures only log; the refusal stands.
[[nodiscard]] boost::asio::awaitable<void> note_replication_for_existing(const replicate::ReplicationServices& node,
                                                                         storage::StorageHandle storage,
                                                                         ValidatedProjectName pkg, std::string file);

inline constexpr unsigned kMirrorSidecarAttempts = 8;

// Installs the mirror `sidecar` at `key` by conditional writes, never over a sidecar of
// origin "private" (left as it is, not an error). Refusals: replication's.
[[nodiscard]] boost::asio::awaitable<Result<void>> replace_mirror_sidecar_conditionally(storage::StorageHandle storage,
                                                                                        std::string key,
                                                                                        Sidecar sidecar);

}  // namespace marlith
