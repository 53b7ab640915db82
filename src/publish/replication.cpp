// replication.cpp: the publish-side replication hooks and the replication-gap refusal.
#include "publish/replication.hpp"

#include <fmt/format.h>

#include "model/layout.hpp"
#include "records/change_markers.hpp"
#include "storage/buckets.hpp"
#include "platform/log.hpp"
#include "replicate/drivers.hpp"
#include "replicate/sidecar_replace.hpp"

namespace marlith {

namespace asio = boost::asio;

// Ties a change that is durable on one bucket to the debt the other configured buckets are left
// with. The two note_ coroutines take the storage handle the caller wrote to, find its position in
// the configured list and pass that to the replicate namespace, which does the actual work. The
// Result of note_replication_for_publish has the type replication_gap_error takes: success becomes
// no reply, failure a 503. The path for an already stored file returns nothing, so its failures
// end in the log.
std::string_view publish_op_name(PublishOp op) {
  switch (op) {
    case PublishOp::Upload: return "upload";
    case PublishOp::Delete: return "delete";
    case PublishOp::Yank: return "yank";
    case PublishOp::StatusChange: return "status change";
    case PublishOp::UploadTimeRepair: return "upload time repair";
  }
  // The switch has no default label, so a compiler can warn about an enumerator left out; this
  // return covers a value cast from outside the enumerators.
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

// `node` and `grace` are not copied into the coroutine, so both must outlive the await; the names
// and the spool path are taken by value and live in its frame.
asio::awaitable<Result<void>> note_replication_for_publish(const replicate::ReplicationServices& node,
                                                           storage::StorageHandle storage, ValidatedProjectName pkg,
                                                           std::string file, std::optional<std::string> spool_path,
                                                           replicate::FanOutGrace* grace) {
  const auto& buckets = node.buckets->buckets();
  // A lone bucket has no peers. Returning before the lookup also means that a storage outside the
  // list goes unreported here.
  if (buckets.size() < 2) co_return Result<void>{};
  // The selection the caller wrote to: the current write selection when it still names
  // that bucket, else the bucket's own place in the configured list.
  storage::BucketSelection selection{storage, 0, 0};
  // The write selection can move between the write and this call. If the bytes went to bucket 0
  // and the selection now names bucket 1, the handles differ and the loop below finds index 0
  // again.
  if (auto current = node.buckets->write_selection(); current && current->storage == storage) {
    selection = *current;
  } else {
    bool found = false;
    for (std::size_t i = 0; i < buckets.size(); ++i)
      if (buckets[i].storage == storage) {
        selection.index = i;
        found = true;
        break;
      }
    // Without an index the peers cannot be told from the source, so this is an error rather than a
    // silent success.
    if (!found) co_return fail("publish wrote to a bucket outside the configured set; cannot fan out");
  }
  co_return co_await replicate::note_replication_for_publish(node, selection, pkg.str(), std::move(file),
                                                             std::move(spool_path), grace);
}

asio::awaitable<void> note_replication_for_existing(const replicate::ReplicationServices& node,
                                                    storage::StorageHandle storage, ValidatedProjectName pkg,
                                                    std::string file) {
  const auto& buckets = node.buckets->buckets();
  if (buckets.size() < 2) co_return;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (buckets[i].storage != storage) continue;
    // `file` is copied, not moved, because the warning below still names it.
    auto noted = co_await replicate::note_peers_lacking(node, i, pkg.str(), file);
    if (!noted)
      platform::log::warn("marlith::publish", "could not note the other buckets for an existing file",
                          {{"package", pkg.str()}, {"filename", file}, {"error", noted.error().to_string()}});
    // The first match ends the search; a storage that matches no bucket leaves the loop without a
    // note or a log line.
    co_return;
  }
}

asio::awaitable<Result<void>> replace_mirror_sidecar_conditionally(storage::StorageHandle storage, std::string key,
                                                                   Sidecar sidecar) {
  auto replaced =
      co_await replicate::replace_mirror_sidecar_conditionally(std::move(storage), std::move(key), std::move(sidecar));
  // Only the error is carried over; whatever a success holds is dropped.
  if (!replaced) co_return fail(std::move(replaced.error()));
  co_return Result<void>{};
}

}  // namespace marlith
