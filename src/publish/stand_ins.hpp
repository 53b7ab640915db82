// stand_ins.hpp: the replication fan-out, its refusal, and the immediate rebuild of one
// project's views, as small stand-ins until the replication and worker subsystems
// provide them. The administrative routes are their only callers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "names.hpp"
#include "platform/error.hpp"
#include "publish/answer.hpp"
#include "storage/storage.hpp"

namespace marlith::stand_in {

// The publishing operations as the replication refusal names them.
enum class PublishOp : std::uint8_t { Upload = 0, Delete = 1, Yank = 2, StatusChange = 3, UploadTimeRepair = 4 };

// "upload", "delete", "yank", "status change", "upload time repair".
std::string_view publish_op_name(PublishOp op);

// With one configured bucket nothing. With several, a repair note
// "_repl/{tag}/{pkg}/{file}!{id}" on the write bucket for every other bucket, each
// tried twice. Refusals: "bucket topology mismatch; replication writes are fenced"
// while writes are fenced; "could not write replication repair note; refusing to ack
// the publish" over the storage error.
[[nodiscard]] boost::asio::awaitable<Result<void>> note_replication_for_publish(
    std::shared_ptr<const AppState> state, storage::StorageHandle write, ValidatedProjectName pkg, std::string file);

// None for a recorded note. For a failure: logs "replication gap could not be recorded;
// refusing to ack" (error, target marlith::publish, fields op and error) and answers 503
// saying that the change is durable and whether sending it again is safe.
std::optional<AdminAnswer> replication_gap_error(const Result<void>& outcome, PublishOp op);

// Rewrites "simple/{pkg}/index.html" and "index.json" from the project's stored files
// (those with a readable sidecar), leaving `leave_out` out, with the stored status.
[[nodiscard]] boost::asio::awaitable<Result<void>> rebuild_package_now(storage::StorageHandle storage,
                                                                       ValidatedProjectName pkg,
                                                                       std::optional<std::string> leave_out);

}  // namespace marlith::stand_in
