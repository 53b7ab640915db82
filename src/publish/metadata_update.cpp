// metadata_update.cpp: the sidecar compare-and-swap behind yank, un-yank and
// upload-time repair.
#include "publish/metadata_update.hpp"

#include <fmt/format.h>
#include <limits>
#include <optional>

#include "model/layout.hpp"
#include "records/markers.hpp"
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
  if (!claim) co_return AdminAnswer::refuse(500, fmt::format("read origin: {}", claim.error().to_string()));
  const bool private_claim = *claim && **claim == OriginState::Private;
  if (!private_claim || (sidecar.origin && *sidecar.origin != "private"))
    co_return AdminAnswer::refuse(409, "timestamp repair requires a private artifact");
  const std::string fences[] = {tombstone_key(artifact), frozen_key(artifact), mirror_quarantined_key(artifact)};
  for (const std::string& fence : fences) {
    auto found = co_await storage->exists(fence);
    if (!found) co_return AdminAnswer::refuse(500, fmt::format("read fence: {}", found.error().to_string()));
    if (*found) co_return AdminAnswer::refuse(409, "cannot repair a deleted or quarantined artifact");
  }
  auto present = co_await storage->exists(artifact);
  if (!present) co_return AdminAnswer::refuse(500, fmt::format("read artifact: {}", present.error().to_string()));
  if (!*present) co_return AdminAnswer::refuse(404, "No such file");
  if (!platform::ascii::iequals(sha256, sidecar.sha256))
    co_return AdminAnswer::refuse(409, "SHA-256 mismatch; refusing timestamp repair");
  co_return std::nullopt;
}

}  // namespace

Yanked normalize_yanked(const Yanked& value) {
  const std::string* reason = value.reason_text();
  if (!reason) return value;
  std::string_view trimmed = platform::trim_unicode_white_space(*reason);
  if (trimmed.empty()) return Yanked::flag(true);
  return Yanked::reason(std::string(trimmed));
}

boost::asio::awaitable<AdminAnswer> update_file_metadata(std::shared_ptr<const AppState> state,
                                                         storage::StorageHandle storage, ValidatedProjectName package,
                                                         std::string file_name, MetadataChange change) {
  const std::string artifact = artifact_key(package, file_name);
  const std::string sidecar_key = meta_json_key(artifact);
  const bool is_yank = std::holds_alternative<YankChange>(change);
  const std::string_view op_label = is_yank ? "yank" : "upload time repair";
  const auto op = is_yank ? PublishOp::Yank : PublishOp::UploadTimeRepair;
  const bool several = state->buckets->buckets().size() >= 2;

  std::optional<std::string> intent;
  if (several) {
    auto opened = co_await open_intent_marker(storage, package);
    if (!opened)
      co_return AdminAnswer::refuse(503, fmt::format("failed to reserve {}: {}", op_label, opened.error().to_string()));
    intent = std::move(*opened);
  }

  std::optional<AdminAnswer> refusal;
  std::optional<std::string> origin;  // the sidecar's, remembered for the replication step
  bool changed = false;
  bool settled = false;
  for (unsigned attempt = 1; attempt <= kMetadataAttempts && !settled && !refusal; ++attempt) {
    auto read = co_await storage->get_with_etag(sidecar_key);
    if (!read) {
      refusal = AdminAnswer::refuse(503, fmt::format("sidecar read failed: {}", read.error().to_string()));
      break;
    }
    if (!*read) {
      refusal = AdminAnswer::refuse(404, "No such file");
      break;
    }
    auto [body, etag] = std::move(**read);
    auto parsed = parse_sidecar(body);
    if (!parsed) {
      refusal = AdminAnswer::refuse(500, fmt::format("bad sidecar: {}", parsed.error().to_string()));
      break;
    }
    Sidecar sidecar = std::move(*parsed);

    if (const auto* yank = std::get_if<YankChange>(&change)) {
      if (same_yank(normalize_yanked(sidecar.yanked), yank->value)) {
        settled = true;  // a no-op: nothing written, the counter kept
        break;
      }
      sidecar.yanked = yank->value;
    } else {
      const auto& repair = std::get<UploadTimeChange>(change);
      auto checked = co_await check_repair(storage, package, artifact, sidecar, repair.sha256);
      if (checked) {
        refusal = std::move(*checked);
        break;
      }
      const bool same = same_instant(sidecar.upload_time, repair.upload_time);
      sidecar.upload_time = repair.upload_time;
      if (same) {
        // Nothing to write, but the views and the other buckets still hear of it.
        origin = sidecar.origin;
        changed = true;
        settled = true;
        break;
      }
    }

    std::uint64_t& counter = is_yank ? sidecar.yank_epoch : sidecar.upload_time_revision;
    if (counter == kCounterMax) {
      refusal = AdminAnswer::refuse(409, "sidecar revision exhausted");
      break;
    }
    ++counter;
    origin = sidecar.origin;

    if (!intent) {
      // Without the marker the change still lands; the commit below then marks the
      // project dirty on its own.
      auto opened = co_await open_intent_marker(storage, package);
      if (opened) intent = std::move(*opened);
    }

    auto written = co_await storage->put_if_match(sidecar_key, etag, encode_sidecar(sidecar));
    if (!written) {
      refusal = AdminAnswer::refuse(write_failure_status(written.error(), 500),
                                    fmt::format("write: {}", written.error().to_string()));
      break;
    }
    if (*written) {
      changed = true;
      settled = true;
    }
    // Lost race: the next attempt starts from a fresh read.
  }
  if (!settled && !refusal) refusal = AdminAnswer::refuse(409, "sidecar changed repeatedly; retry the metadata update");

  if (refusal) {
    if (intent) {
      auto closed = co_await finish_marked_change(storage, package, intent, *state->worker_wake);
      if (!closed)
        platform::log::warn(kTarget, "metadata update: failed to close intent marker", {{"error", closed.error()}});
    }
    co_return std::move(*refusal);
  }

  if (!changed) {
    if (intent) {
      auto paired = co_await write_commit_marker(storage, package, *intent);
      (void)paired;  // the worker's stale-intent healing covers a lost commit
    }
    co_return AdminAnswer::ok();
  }

  auto committed = co_await finish_marked_change(storage, package, intent, *state->worker_wake);
  if (!committed)
    platform::log::warn(kTarget, "metadata update: failed to write commit marker", {{"error", committed.error()}});

  if (!several) co_return AdminAnswer::ok();
  bool note_due = origin && (*origin == "private" || *origin == "mirror");
  if (!note_due) {
    auto label = co_await origin_state_label(*storage, package);
    if (!label)
      co_return AdminAnswer::refuse(
          503, fmt::format("storage error reading origin for replication: {}", label.error().to_string()));
    note_due = label->has_value();
  }
  if (note_due) {
    std::string file = file_name;
    auto noted = co_await note_replication_for_publish(*state, storage, package, std::move(file), std::nullopt);
    if (auto gap = replication_gap_error(noted, op)) co_return admin_answer(std::move(*gap));
  }
  co_return AdminAnswer::ok();
}

}  // namespace marlith
