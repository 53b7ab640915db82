// replication.cpp: the publish-side replication hooks and the replication-gap refusal.
#include "publish/replication.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "model/layout.hpp"
#include "records/markers.hpp"
#include "storage/buckets.hpp"
#include "platform/log.hpp"

namespace marlith {

namespace asio = boost::asio;

std::string_view publish_op_name(PublishOp op) {
  switch (op) {
    case PublishOp::Upload:
      return "upload";
    case PublishOp::Delete:
      return "delete";
    case PublishOp::Yank:
      return "yank";
    case PublishOp::StatusChange:
      return "status change";
    case PublishOp::UploadTimeRepair:
      return "upload time repair";
  }
  return "upload";
}

std::optional<PublishReply> replication_gap_error(const Result<void>& noted, PublishOp op) {
  if (noted) return std::nullopt;
  const std::string error = noted.error().to_string();
  platform::log::error("marlith::publish", "replication gap could not be recorded; refusing to ack",
                       {{"op", publish_op_name(op)}, {"error", error}});
  // Only an upload cannot simply be sent again: its file name is taken now.
  std::string_view advice = op == PublishOp::Upload
                                ? "the bytes are already stored, so re-sending the file will be refused as a "
                                  "duplicate filename"
                                : "sending the same request again is safe";
  return PublishReply{503, fmt::format("The {} is durable on this bucket, but the fleet could not record that the "
                                       "other buckets still owe it ({}). Nothing was lost — {}. Check the other "
                                       "buckets' availability.",
                                       publish_op_name(op), error, advice)};
}

asio::awaitable<Result<void>> note_replication_for_publish(const AppState& state, storage::StorageHandle storage,
                                                           ValidatedProjectName pkg, std::string file,
                                                           std::optional<std::string> spool_path) {
  (void)spool_path;
  const auto& buckets = state.buckets->buckets();
  if (buckets.size() < 2) co_return Result<void>{};
  if (state.write_fence->load()) co_return fail("bucket topology mismatch; replication writes are fenced");
  // Until the fan-out copies the change itself, every other bucket owes it through a
  // repair note that the replication drain works off.
  for (const storage::Bucket& peer : buckets) {
    if (peer.storage == storage) continue;
    const std::string key = repl_note_key(storage::sanitize_bucket_label(peer.identity), pkg, file, new_unique_id());
    Result<void> put;
    for (int attempt = 0; attempt < 2; ++attempt) {
      put = co_await storage->put_bytes(key, storage::Bytes("{}"), "application/json");
      if (put) break;
    }
    if (!put)
      co_return fail(std::move(put.error()).context("could not write replication repair note; refusing to ack the publish"));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> replace_mirror_sidecar_conditionally(storage::StorageHandle storage, std::string key,
                                                                   Sidecar sidecar) {
  const std::string wanted = encode_sidecar(sidecar);
  for (unsigned attempt = 0; attempt < kMirrorSidecarAttempts; ++attempt) {
    auto stored = co_await storage->get_with_etag(key);
    if (!stored) co_return fail(std::move(stored.error()));
    if (!*stored) {
      auto created = co_await storage->put_if_absent(key, wanted, "application/json");
      if (!created) co_return fail(std::move(created.error()));
      if (*created) co_return Result<void>{};
      continue;  // someone wrote it meanwhile: look again
    }
    const auto& [bytes, etag] = **stored;
    if (bytes == wanted) co_return Result<void>{};
    if (auto old = parse_sidecar(bytes); old && old->origin == "private") co_return Result<void>{};
    auto replaced = co_await storage->put_if_match(key, etag, wanted);
    if (!replaced) co_return fail(std::move(replaced.error()));
    if (*replaced) co_return Result<void>{};
  }
  co_return fail("conditional mirror sidecar replacement retries exhausted for {}", key);
}

}  // namespace marlith
