// stand_ins.cpp: replication notes, the replication refusal and the one-project view
// rebuild used by the administrative routes.
#include "publish/stand_ins.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "digests.hpp"
#include "layout.hpp"
#include "markers.hpp"
#include "platform/log.hpp"
#include "render.hpp"
#include "sidecar.hpp"
#include "status_store.hpp"
#include "storage/buckets.hpp"

namespace marlith::stand_in {

namespace {
constexpr std::string_view kTarget = "marlith::publish";
}

// The returned text goes into both the log field and the 503 message built by
// replication_gap_error, so a changed word here shows up in client answers.
std::string_view publish_op_name(PublishOp op) {
  switch (op) {
    case PublishOp::Upload: return "upload";
    case PublishOp::Delete: return "delete";
    case PublishOp::Yank: return "yank";
    case PublishOp::StatusChange: return "status change";
    case PublishOp::UploadTimeRepair: return "upload time repair";
  }
  // The switch covers the five enumerators, so only a value cast from outside them gets here.
  return "upload";
}

// Stops at the first peer whose note fails twice; notes already written for earlier peers stay in
// the bucket.
boost::asio::awaitable<Result<void>> note_replication_for_publish(std::shared_ptr<const AppState> state,
                                                                  storage::StorageHandle write,
                                                                  ValidatedProjectName pkg, std::string file) {
  const auto& buckets = state->buckets->buckets();
  // Tested before the fence, so a single-bucket setup succeeds even while the fence is set.
  if (buckets.size() < 2) co_return Result<void>{};
  if (state->write_fence->load()) co_return fail("bucket topology mismatch; replication writes are fenced");
  for (const storage::Bucket& peer : buckets) {
    // The bucket that took the write owes itself nothing: with three buckets, two notes are
    // written.
    if (peer.storage == write) continue;
    // The key, with its fresh id, is built outside the retry loop, so a second try writes the same
    // key again and cannot leave two notes for one peer.
    const std::string key = repl_note_key(storage::sanitize_bucket_label(peer.identity), pkg, file, new_unique_id());
    Result<void> put;
    for (int attempt = 0; attempt < 2; ++attempt) {
      put = co_await write->put_bytes(key, storage::Bytes("{}"), "application/json");
      if (put) break;
    }
    if (!put) co_return fail(std::move(put.error()).context(
        "could not write replication repair note; refusing to ack the publish"));
  }
  co_return Result<void>{};
}

std::optional<AdminAnswer> replication_gap_error(const Result<void>& outcome, PublishOp op) {
  if (outcome) return std::nullopt;
  const std::string_view name = publish_op_name(op);
  // Only an upload is warned against re-sending, because its file name is already taken by the
  // stored bytes.
  const std::string_view advice =
      op == PublishOp::Upload
          ? "the bytes are already stored, so re-sending the file will be refused as a duplicate filename"
          : "sending the same request again is safe";
  platform::log::error(kTarget, "replication gap could not be recorded; refusing to ack",
                       {{"op", name}, {"error", outcome.error()}});
  return AdminAnswer::refuse(
      503, fmt::format("The {} is durable on this bucket, but the fleet could not record that the other buckets "
                       "still owe it ({}). Nothing was lost \u2014 {}. Check the other buckets' availability.",
                       name, outcome.error().to_string(), advice));
}

// Gathers every row and the status before the first write, so a failed read returns its error with
// both views untouched.
boost::asio::awaitable<Result<void>> rebuild_package_now(storage::StorageHandle storage, ValidatedProjectName pkg,
                                                         std::optional<std::string> leave_out) {
  const std::string dir = project_dir(pkg);
  auto listed = co_await storage->list(dir);
  if (!listed) co_return fail(std::move(listed.error()));
  std::vector<std::string> names;
  for (const auto& entry : *listed) {
    // Guards the substr below, which needs a key that begins with the directory.
    if (!entry.key.starts_with(dir)) continue;
    std::string name = entry.key.substr(dir.size());
    if (name.empty() || name.find('/') != std::string::npos || !is_artifact_filename(name)) continue;
    if (leave_out && name == *leave_out) continue;
    names.push_back(std::move(name));
  }
  // Byte order, whatever order the listing had: "a-1.10.tar.gz" comes before "a-1.9.tar.gz", since
  // '1' sorts below '9'.
  std::sort(names.begin(), names.end());

  std::vector<FileRow> rows;
  for (const std::string& name : names) {
    const std::string key = artifact_key(pkg, name);
    auto body = co_await storage->get(meta_json_key(key));
    if (!body) {
      // A file whose sidecar is not written yet is not published yet.
      if (body.error().is(ErrorKind::NotFound)) continue;
      // Any other read error ends the rebuild; skipping the file instead would drop a published
      // file from the views over a passing storage fault.
      co_return fail(std::move(body.error()));
    }
    auto sidecar = parse_sidecar(*body);
    // Unlike a failed read, a sidecar that does not parse costs only its own row, so the project's
    // other files stay listed.
    if (!sidecar) {
      platform::log::warn(kTarget, "view rebuild: skipping a file whose sidecar does not parse",
                          {{"key", key}, {"error", sidecar.error()}});
      continue;
    }
    // Stays empty when the file has no metadata object; otherwise it is the hash of the bytes
    // stored now.
    std::optional<std::string> metadata_digest;
    auto metadata = co_await storage->get(metadata_key(key));
    if (metadata) {
      metadata_digest = sha256_hex(*metadata);
    } else if (!metadata.error().is(ErrorKind::NotFound)) {
      co_return fail(std::move(metadata.error()));
    }
    auto provenance = co_await storage->exists(provenance_key(key));
    if (!provenance) co_return fail(std::move(provenance.error()));
    rows.push_back(file_entry_from_sidecar(name, std::move(*sidecar), std::move(metadata_digest), *provenance));
  }

  auto stored_status = co_await read_project_status(*storage, pkg);
  if (!stored_status) co_return fail(std::move(stored_status.error()));
  // The outer layer is the read's success, the inner one whether a status is stored; without one a
  // default document is used.
  const ProjectStatusDoc status = *stored_status ? (*stored_status)->doc : ProjectStatusDoc{};

  // Runs even with no rows, so a project whose last file is left out gets empty views. The JSON
  // follows separately: if that write fails, the new HTML is already in place, and another call
  // rewrites both.
  auto html = co_await storage->put_bytes(project_html_key(pkg), render_project_html(pkg.view(), rows, status),
                                          "text/html; charset=utf-8");
  if (!html) co_return fail(std::move(html.error()));
  auto json = co_await storage->put_bytes(project_json_key(pkg), render_project_json(pkg.view(), rows, status),
                                          "application/vnd.pypi.simple.v1+json");
  if (!json) co_return fail(std::move(json.error()));
  co_return Result<void>{};
}

}  // namespace marlith::stand_in
