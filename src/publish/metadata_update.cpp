// metadata_update.cpp: the sidecar compare-and-swap behind yank, un-yank and
// upload-time repair.
#include "publish/metadata_update.hpp"
#include "app/store_failure.hpp"

#include <fmt/format.h>
#include <expected>
#include <limits>
#include <optional>

#include "model/layout.hpp"
#include "records/change_markers.hpp"
#include "records/file_fence.hpp"
#include "records/origin_store.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "platform/unicode.hpp"
#include "publish/replication.hpp"
#include "publish/rules.hpp"
#include "model/sidecar.hpp"
#include "platform/ascii.hpp"

namespace marlith {

namespace {

constexpr std::string_view kTarget = "marlith::publish";
constexpr std::uint64_t kCounterMax = std::numeric_limits<std::uint64_t>::max();

bool same_yank(const Yanked& a, const Yanked& b) {
  const std::string* ra = a.reason_text();
  const std::string* rb = b.reason_text();
  if (ra && rb) return *ra == *rb;
  if (ra || rb) return false;
  return std::get<bool>(a.state) == std::get<bool>(b.state);
}

// Texts that do not parse have no time, and two of those count as equal.
bool same_instant(std::string_view a, std::string_view b) {
  auto ta = platform::parse_rfc3339(a);
  auto tb = platform::parse_rfc3339(b);
  if (!ta && !tb) return true;
  if (!ta || !tb) return false;
  return ta->instant == tb->instant;
}

// The repair's checks beyond the sidecar itself, in their fixed order.
boost::asio::awaitable<std::optional<AdminAnswer>> check_repair(storage::StorageHandle storage,
                                                                ValidatedProjectName package, std::string artifact,
                                                                Sidecar sidecar, std::string sha256) {
  auto claim = co_await load_origin_claim(*storage, package);
  if (!claim) co_return AdminAnswer::refuse(500, fmt::format("read origin: {}", store_failure_reason(claim.error())));
  const bool private_claim = *claim && **claim == OriginState::Private;
  if (!private_claim || (sidecar.origin && *sidecar.origin != "private"))
    co_return AdminAnswer::refuse(409, "timestamp repair requires a private artifact");
  // A marker of any spelling stands for this name as well: the views leave the file out
  // and no writer stores it again, so neither does a repair.
  const std::string_view file_name = std::string_view(artifact).substr(project_dir(package).size());
  auto markers = co_await probe_file_fence(*storage, package, file_name);
  if (!markers)
    co_return AdminAnswer::refuse(500, fmt::format("read fence: {}", store_failure_reason(markers.error())));
  if (markers->any()) co_return AdminAnswer::refuse(409, "cannot repair a deleted or quarantined artifact");
  auto present = co_await storage->exists(artifact);
  if (!present)
    co_return AdminAnswer::refuse(500, fmt::format("read artifact: {}", store_failure_reason(present.error())));
  if (!*present) co_return AdminAnswer::refuse(404, "No such file");
  if (!platform::ascii::iequals(sha256, sidecar.sha256))
    co_return AdminAnswer::refuse(409, "SHA-256 mismatch; refusing timestamp repair");
  co_return std::nullopt;
}

// What a change does to one read of the sidecar.
enum class Applied : std::uint8_t {
  Nothing,   // already so: nothing written, the counter kept
  Announce,  // nothing to write, but the views and the other buckets still hear of it
  Write,     // the sidecar changed and is to be written
};

// The change applied to `sidecar`, or the refusal of a repair's checks.
boost::asio::awaitable<std::expected<Applied, AdminAnswer>> apply_change(storage::StorageHandle storage,
                                                                         ValidatedProjectName package,
                                                                         std::string artifact,
                                                                         const MetadataChange& change,
                                                                         Sidecar& sidecar) {
  if (const auto* yank = std::get_if<YankChange>(&change)) {
    if (same_yank(normalize_yanked(sidecar.yanked), yank->value)) co_return Applied::Nothing;
    sidecar.yanked = yank->value;
    co_return Applied::Write;
  }
  const auto& repair = std::get<UploadTimeChange>(change);
  auto checked = co_await check_repair(storage, package, artifact, sidecar, repair.sha256);
  if (checked) co_return std::unexpected(std::move(*checked));
  const bool same = same_instant(sidecar.upload_time, repair.upload_time);
  sidecar.upload_time = repair.upload_time;
  co_return same ? Applied::Announce : Applied::Write;
}

// The settled change: whether anything changed, and the sidecar's origin for the
// replication step.
struct SidecarChange {
  bool changed = false;
  std::optional<std::string> origin;
};

// The sidecar's compare-and-swap, read afresh after each lost race. Opens the intent
// marker before the first write when none is open yet.
boost::asio::awaitable<std::expected<SidecarChange, AdminAnswer>> change_sidecar(
    storage::StorageHandle storage, ValidatedProjectName package, std::string artifact, const MetadataChange& change,
    std::optional<MarkedChange>& intent, platform::Notify& worker_wake) {
  const std::string sidecar_key = meta_json_key(artifact);
  const bool is_yank = std::holds_alternative<YankChange>(change);
  SidecarChange out;
  for (unsigned attempt = 1; attempt <= kMetadataAttempts; ++attempt) {
    auto read = co_await storage->get_with_etag(sidecar_key);
    if (!read)
      co_return std::unexpected(
          AdminAnswer::refuse(503, fmt::format("sidecar read failed: {}", store_failure_reason(read.error()))));
    if (!*read) co_return std::unexpected(AdminAnswer::refuse(404, "No such file"));
    auto [body, etag] = std::move(**read);
    auto parsed = parse_sidecar(body);
    if (!parsed)
      co_return std::unexpected(AdminAnswer::refuse(500, fmt::format("bad sidecar: {}", parsed.error().to_string())));
    Sidecar sidecar = std::move(*parsed);

    auto applied = co_await apply_change(storage, package, artifact, change, sidecar);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    if (*applied == Applied::Nothing) co_return out;
    if (*applied == Applied::Announce) {
      out.origin = sidecar.origin;
      out.changed = true;
      co_return out;
    }

    std::uint64_t& counter = is_yank ? sidecar.yank_epoch : sidecar.upload_time_revision;
    if (counter == kCounterMax) co_return std::unexpected(AdminAnswer::refuse(409, "sidecar revision exhausted"));
    ++counter;
    out.origin = sidecar.origin;

    if (!intent) {
      // Without the marker the change still lands; the commit below then marks the
      // project dirty on its own.
      auto opened = co_await MarkedChange::open(storage, package, worker_wake);
      if (opened) intent.emplace(std::move(*opened));
    }

    auto written = co_await storage->put_if_match(sidecar_key, etag, encode_sidecar(sidecar));
    if (!written)
      co_return std::unexpected(AdminAnswer::refuse(write_failure_status(written.error(), 500),
                                                    fmt::format("write: {}", store_failure_reason(written.error()))));
    if (*written) {
      out.changed = true;
      co_return out;
    }
    // Lost race: the next attempt starts from a fresh read.
  }
  co_return std::unexpected(AdminAnswer::refuse(409, "sidecar changed repeatedly; retry the metadata update"));
}

// With several buckets, the note that carries the change to the others; due when the
// sidecar or the project names an origin.
boost::asio::awaitable<AdminAnswer> note_change_for_replication(const replicate::ReplicationServices& state,
                                                                storage::StorageHandle storage,
                                                                ValidatedProjectName package, std::string file_name,
                                                                const std::optional<std::string>& origin,
                                                                PublishOp op) {
  bool note_due = origin && (*origin == "private" || *origin == "mirror");
  if (!note_due) {
    auto label = co_await origin_state_label(*storage, package);
    if (!label)
      co_return AdminAnswer::refuse(
          503, fmt::format("storage error reading origin for replication: {}", store_failure_reason(label.error())));
    note_due = label->has_value();
  }
  if (note_due) {
    std::string file = file_name;
    auto noted = co_await note_replication_for_publish(state, storage, package, std::move(file), std::nullopt);
    if (auto gap = replication_gap_error(noted, op)) co_return admin_answer(std::move(*gap));
  }
  co_return AdminAnswer::ok();
}

}  // namespace

Yanked normalize_yanked(const Yanked& value) {
  const std::string* reason = value.reason_text();
  if (!reason) return value;
  std::string_view trimmed = platform::trim_unicode_white_space(*reason);
  if (trimmed.empty()) return Yanked::flag(true);
  return Yanked::reason(std::string(trimmed));
}

boost::asio::awaitable<AdminAnswer> update_file_metadata(PublishServices state, storage::StorageHandle storage,
                                                         ValidatedProjectName package, std::string file_name,
                                                         MetadataChange change) {
  const std::string artifact = artifact_key(package, file_name);
  const bool is_yank = std::holds_alternative<YankChange>(change);
  const std::string_view op_label = is_yank ? "yank" : "upload time repair";
  const auto op = is_yank ? PublishOp::Yank : PublishOp::UploadTimeRepair;
  const bool several = state.replication.buckets->buckets().size() >= 2;

  std::optional<MarkedChange> intent;
  if (several) {
    auto opened = co_await MarkedChange::open(storage, package, *state.worker_wake);
    if (!opened)
      co_return AdminAnswer::refuse(
          503, fmt::format("failed to reserve {}: {}", op_label, store_failure_reason(opened.error())));
    intent.emplace(std::move(*opened));
  }

  auto settled = co_await change_sidecar(storage, package, artifact, change, intent, *state.worker_wake);
  if (!settled) {
    if (intent) co_await intent->close_or_log("metadata update: failed to close intent marker");
    co_return std::move(settled.error());
  }

  if (!settled->changed) {
    if (intent) co_await intent->close_or_log("metadata update: failed to close intent marker");
    co_return AdminAnswer::ok();
  }

  Result<void> committed = Result<void>{};
  if (intent) committed = co_await intent->close();
  else committed = co_await finish_marked_change(storage, package, std::nullopt, *state.worker_wake);
  if (!committed)
    platform::log::warn(kTarget, "metadata update: failed to write commit marker", {{"error", committed.error()}});

  if (!several) co_return AdminAnswer::ok();
  co_return co_await note_change_for_replication(state.replication, storage, package, file_name, settled->origin, op);
}

}  // namespace marlith
