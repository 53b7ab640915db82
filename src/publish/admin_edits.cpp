// admin_edits.cpp: yank, upload-time repair, project status and file deletion.
#include "publish/admin_edits.hpp"
#include "app/store_failure.hpp"

#include "advisories/quarantine.hpp"
#include <fmt/format.h>
#include <optional>
#include <vector>

#include "model/layout.hpp"
#include "records/change_markers.hpp"
#include "model/names.hpp"
#include "records/origin_store.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "platform/unicode.hpp"
#include "publish/metadata_update.hpp"
#include "publish/rules.hpp"
#include "publish/replication.hpp"
#include "records/status_store.hpp"
#include "records/tombstone.hpp"
#include "worker/rebuild.hpp"

namespace marlith {

namespace json = platform::json;

namespace {

// Carries out the administrator's changes to stored files and projects, from HTTP request to
// stored result. Handlers pass the admin gate, check names and bodies, then work on one write
// selection taken for the request. Yank and time repair hand a change to the shared metadata
// update, while status changes and deletions run their own sequence inside a change marker that is
// opened before the first write and closed after the last one it covers. With two or more buckets
// the origin claim is also consulted, and stored changes are noted for replication.
constexpr std::string_view kTarget = "marlith::publish";

// Empty means the gate let the request through; a value is the finished refusal, which the caller
// must return before doing anything else.
std::optional<AdminAnswer> admin_refusal(const AdminEditServices& state, const http::Headers& headers) {
  auto refusal = state.gates->require_admin(headers);
  if (!refusal) return std::nullopt;
  return AdminAnswer::refuse(refusal->status, std::string(refusal->message));
}

// An absent parameter becomes an empty string, so callers have one path and leave its refusal to
// the name checks that follow.
std::string path_param(const http::Request& request, std::string_view name) {
  return std::string(request.param(name).value_or(std::string_view()));
}

// Compares against ASCII ranges, so the process locale has no influence. Both letter cases pass,
// and the text is not folded to one case here: 64 times 'A' is accepted and stays upper case.
bool hex_digits_64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Counts the configured buckets and says nothing of their health. Callers read it once per request
// and keep the answer, so a single change does not mix the one-bucket and replicated paths.
bool several_buckets(const AdminEditServices& state) {
  return state.publish.replication.buckets->buckets().size() >= 2;
}

}  // namespace

// ---------------------------------------------------------------------------
// Yank and upload-time repair

Result<Repair> parse_repair(std::string_view body) {
  // Checks shape only: a wrong digest or time text still yields a Repair, and the handler checks
  // both values afterwards.
  auto doc = json::parse(body);
  if (!doc) return fail(std::move(doc.error()));
  json::Value root = doc->root();
  // An array must hold exactly the two strings; the record reader alone would call a
  // third element trailing characters.
  if (root.is_array() && root.size() != 2) {
    // The reported position is where the array ends. For three elements the message begins
    // "invalid length 3", and an empty array gives "invalid length 0".
    const json::Position end = root.end_position();
    return fail(ErrorKind::InvalidInput,
                "invalid length {}, expected struct Repair with 2 elements at line {} column {}", root.size(), end.line,
                end.column);
  }
  Repair repair;
  // Both names are required, and an unknown or repeated one is an error, so a mistyped key cannot
  // pass silently beside a valid one.
  auto decoded = json::Record("Repair", json::UnknownFields::Refuse, json::DuplicateFields::Refuse)
                     .required("sha256", repair.sha256)
                     .required("upload-time", repair.upload_time)
                     .decode(root);
  if (!decoded) return fail(std::move(decoded.error()));
  return repair;
}

std::expected<std::string, AdminAnswer> repaired_upload_time(std::string_view text) {
  // Goes through an instant, so the offset is folded into UTC: "2024-01-02T03:04:05.500+02:00"
  // comes out as "2024-01-02T01:04:05.5Z".
  auto parsed = platform::parse_rfc3339(text);
  if (!parsed)
    return std::unexpected(
        AdminAnswer::refuse(400, fmt::format("upload-time must be RFC 3339: {}", parsed.error().to_string())));
  // A readable time can still have no storable form, because applying the offset may change the
  // year: 9999-12-31T23:30:00-01:00 is half past midnight in the year 10000 in UTC.
  auto formatted = platform::format_rfc3339(parsed->instant, platform::Fraction::Trimmed);
  if (!formatted)
    return std::unexpected(AdminAnswer::refuse(
        500, fmt::format("format upload time: the time {} falls outside the years 0000 to 9999 in UTC", text)));
  return std::move(*formatted);
}

// `headers` is a reference held across suspension, so it must outlive the awaited call. The
// handlers here satisfy that by awaiting at once while their request is alive.
boost::asio::awaitable<AdminAnswer> handle_yank_body(Yanked value, std::shared_ptr<const AdminEditServices> state,
                                                     const http::Headers& headers, std::string package,
                                                     std::string filename) {
  // For un-yank this is the only gate check. The yank handler has already made one before reading
  // its body, so there it runs twice.
  if (auto refusal = admin_refusal(*state, headers)) co_return std::move(*refusal);
  auto pkg = validated_project_name(package);
  if (!pkg || !is_valid_upload_filename(filename)) co_return AdminAnswer::refuse(404, "No such file");
  // The selection stays in this frame until the metadata update has finished, and is taken only
  // after the names have passed.
  auto selection = state->publish.replication.buckets->write_selection();
  MetadataChange change{YankChange{normalize_yanked(value)}};
  co_return co_await update_file_metadata(state->publish, selection->storage, std::move(*pkg), std::move(filename),
                                          std::move(change));
}

boost::asio::awaitable<http::Response> handle_yank(std::shared_ptr<const AdminEditServices> state,
                                                   http::Request& request) {
  // The gate comes before the body, so a refused caller does not make the node read up to 64 KiB
  // of reason text.
  if (auto refusal = admin_refusal(*state, request.headers())) co_return admin_response(std::move(*refusal));
  auto body = co_await request.body().read_all(kYankReasonMaxBytes);
  if (!body) co_return admin_response(AdminAnswer::refuse(413, "yank reason too large"));
  if (!platform::is_valid_utf8(*body)) co_return admin_response(AdminAnswer::refuse(400, "yank reason must be UTF-8"));
  // `reason` is a view into the body and is copied into the value before the body goes away. A
  // body of blanks or nothing yanks without a reason, while " broken \n" is stored as "broken".
  // The UTF-8 check stands first because the trimming works on Unicode white space.
  std::string_view reason = platform::trim_unicode_white_space(*body);
  Yanked value = reason.empty() ? Yanked::flag(true) : Yanked::reason(std::string(reason));
  auto answer = co_await handle_yank_body(std::move(value), state, request.headers(), path_param(request, "package"),
                                          path_param(request, "filename"));
  co_return admin_response(std::move(answer));
}

boost::asio::awaitable<http::Response> handle_unyank(std::shared_ptr<const AdminEditServices> state,
                                                     http::Request& request) {
  // A yank value of false goes through the same update as a yank. The request body is not read,
  // and the gate is applied inside the call.
  auto answer = co_await handle_yank_body(Yanked::flag(false), state, request.headers(), path_param(request, "package"),
                                          path_param(request, "filename"));
  co_return admin_response(std::move(answer));
}

boost::asio::awaitable<http::Response> handle_repair_upload_time(std::shared_ptr<const AdminEditServices> state,
                                                                 http::Request& request) {
  if (auto refusal = admin_refusal(*state, request.headers())) co_return admin_response(std::move(*refusal));
  // Names are settled before the body is read, so a bad path answers 404 whatever the body holds.
  auto pkg = validated_project_name(path_param(request, "package"));
  std::string filename = path_param(request, "filename");
  if (!pkg || !is_valid_upload_filename(filename)) co_return admin_response(AdminAnswer::refuse(404, "No such file"));
  auto body = co_await request.body().read_all(kRepairBodyMaxBytes);
  if (!body) co_return admin_response(AdminAnswer::refuse(413, "timestamp repair body too large"));
  auto repair = parse_repair(*body);
  if (!repair)
    co_return admin_response(
        AdminAnswer::refuse(400, fmt::format("invalid timestamp repair: {}", repair.error().to_string())));
  // The digest is checked before the time, so a repair with both wrong reports the digest. Nothing
  // has been written by this point, and no selection is taken until both have passed.
  if (!hex_digits_64(repair->sha256))
    co_return admin_response(AdminAnswer::refuse(400, "sha256 must be 64 hex digits"));
  auto time = repaired_upload_time(repair->upload_time);
  if (!time) co_return admin_response(std::move(time.error()));
  auto selection = state->publish.replication.buckets->write_selection();
  MetadataChange change{UploadTimeChange{std::move(repair->sha256), std::move(*time)}};
  auto answer = co_await update_file_metadata(state->publish, selection->storage, std::move(*pkg), std::move(filename),
                                              std::move(change));
  co_return admin_response(std::move(answer));
}

// ---------------------------------------------------------------------------
// Project status

boost::asio::awaitable<AdminAnswer> write_project_status(std::shared_ptr<const AdminEditServices> state,
                                                         std::string package, ProjectStatusDoc doc) {
  auto pkg = validated_project_name(package);
  if (!pkg) co_return AdminAnswer::refuse(404, "no such package");
  const auto selection = state->publish.replication.buckets->write_selection();
  const storage::StorageHandle storage = selection->storage;
  const bool several = several_buckets(*state);
  // Refused as an upload of the project would be, before anything is written: a status
  // whose change marker cannot be stored would never reach the views.
  if (auto refusal = unstorable_project_name(storage->key_limits(), pkg->view()))
    co_return AdminAnswer::refuse(400, std::move(*refusal));

  // With one bucket the change goes ahead without the marker; the commit below then marks
  // the project dirty on its own.
  std::optional<MarkedChange> intent;
  auto opened = co_await MarkedChange::open(storage, *pkg, *state->publish.worker_wake);
  if (opened) {
    intent.emplace(std::move(*opened));
  } else if (several) {
    co_return AdminAnswer::refuse(
        503, fmt::format("failed to reserve status write: {}", store_failure_reason(opened.error())));
  }
  // A refusal changed nothing, or not all it meant to: the views are rebuilt from what is stored.
  auto refuse = [&](unsigned status, std::string message) -> boost::asio::awaitable<AdminAnswer> {
    if (intent) co_await intent->close_or_log("status: failed to close refused intent marker");
    co_return AdminAnswer::refuse(status, std::move(message));
  };

  std::optional<StatusOrigin> origin;
  if (several) {
    auto claim = co_await read_origin_claim(*storage, *pkg);
    if (!claim)
      co_return co_await refuse(
          503, fmt::format("storage error reading origin for replication: {}", store_failure_reason(claim.error())));
    if (*claim) origin = status_origin_of((*claim)->state);
  }

  Result<void> written;
  if (several) {
    auto updated = co_await update_project_status(*storage, *pkg, doc, origin);
    if (!updated) written = fail(std::move(updated.error()));
  } else if (doc.status == ProjectStatus::Active) {
    // With one bucket "active" is the absence of the document, reason and all.
    std::vector<std::string> keys{project_status_key(*pkg)};
    written = co_await storage->delete_keys(keys);
  } else {
    written = co_await storage->put_bytes(project_status_key(*pkg), encode_project_status_doc(doc), "application/json");
  }
  if (!written)
    co_return co_await refuse(is_status_race_lost(written.error()) ? 503 : write_failure_status(written.error(), 500),
                              fmt::format("write: {}", store_failure_reason(written.error())));

  const bool quarantined = doc.status == ProjectStatus::Quarantined;
  // Armed on this node at once; the shared set follows (the publish logs its own failure).
  auto published = co_await advisories::change_quarantine(state->quarantine, *selection, *pkg, quarantined);

  Result<void> committed = Result<void>{};
  if (intent) committed = co_await intent->close();
  else committed = co_await finish_marked_change(storage, *pkg, std::nullopt, *state->publish.worker_wake);
  if (!committed) platform::log::warn(kTarget, "status: failed to write commit marker", {{"error", committed.error()}});

  // Every status reaches every bucket, a mirror project's too: a bucket that lacked it
  // would lift a quarantine when it became the one the nodes read.
  if (several) {
    std::string status_file = ".project-status.json";
    auto noted = co_await note_replication_for_publish(state->publish.replication, storage, *pkg,
                                                       std::move(status_file), std::nullopt);
    if (auto gap = replication_gap_error(noted, PublishOp::StatusChange)) co_return admin_answer(std::move(*gap));
  }
  // A stored status that the quarantine set does not follow would keep serving (or keep
  // blocking) the project: the caller must hear of it and send the request again.
  if (!published)
    co_return AdminAnswer::refuse(
        503, fmt::format("The status of '{}' is stored, but the quarantine set could not be updated ({}); sending "
                         "the same request again is safe.",
                         pkg->view(), store_failure_reason(published.error())));
  co_return AdminAnswer::ok();
}

boost::asio::awaitable<http::Response> handle_set_project_status(std::shared_ptr<const AdminEditServices> state,
                                                                 http::Request& request) {
  if (auto refusal = admin_refusal(*state, request.headers())) co_return admin_response(std::move(*refusal));
  auto body = co_await request.body().read_all(kStatusBodyMaxBytes);
  if (!body) co_return admin_response(AdminAnswer::refuse(413, "status body too large"));
  // The lambda joins two stages, JSON syntax and document shape, into one result, so both kinds of
  // error become the same 400. Repeated members are refused, which keeps a body naming two
  // statuses from being read as either one.
  Result<ProjectStatusDoc> doc = [&]() -> Result<ProjectStatusDoc> {
    auto parsed = json::parse(*body);
    if (!parsed) return fail(std::move(parsed.error()));
    return parse_project_status_doc(parsed->root(), DuplicateMembers::Refuse);
  }();
  if (!doc)
    co_return admin_response(AdminAnswer::refuse(400, fmt::format("invalid status doc: {}", doc.error().to_string())));
  auto answer = co_await write_project_status(state, path_param(request, "package"), std::move(*doc));
  co_return admin_response(std::move(answer));
}

boost::asio::awaitable<http::Response> handle_clear_project_status(std::shared_ptr<const AdminEditServices> state,
                                                                   http::Request& request) {
  if (auto refusal = admin_refusal(*state, request.headers())) co_return admin_response(std::move(*refusal));
  // Clearing is setting "active" with no reason. It takes the full path of a status change, so the
  // marker, the lifting of a quarantine and the replication note all apply. The request body is
  // not read.
  ProjectStatusDoc active{ProjectStatus::Active, std::nullopt};
  auto answer = co_await write_project_status(state, path_param(request, "package"), std::move(active));
  co_return admin_response(std::move(answer));
}

// ---------------------------------------------------------------------------
// File deletion
//
//   gate -> names -> exists -> OPEN INTENT -> claim
//     claim none/unclaimed | mirror with several buckets: 409
//     claim read error: 503
//   -> views without the file -> [several] claim re-check (changed: 409)
//   -> [private] tombstone -> memos -> artifact -> companions -> COMMIT
//   -> [private] replication note -> 204
// Every refusal pairs the intent first: the worker then rebuilds the views from what is
// stored, so a file that is still stored is listed again at its next pass.

boost::asio::awaitable<http::Response> handle_delete_file(std::shared_ptr<const AdminEditServices> state,
                                                          http::Request& request) {
  if (auto refusal = admin_refusal(*state, request.headers())) co_return admin_response(std::move(*refusal));
  auto pkg = validated_project_name(path_param(request, "package"));
  const std::string filename = path_param(request, "filename");
  if (!pkg || !is_valid_upload_filename(filename)) co_return admin_response(AdminAnswer::refuse(404, "No such file"));

  const auto selection = state->publish.replication.buckets->write_selection();
  const storage::StorageHandle storage = selection->storage;
  const bool several = several_buckets(*state);
  const std::string artifact = artifact_key(*pkg, filename);

  auto present = co_await storage->exists(artifact);
  if (!present)
    co_return admin_response(
        AdminAnswer::refuse(503, fmt::format("storage error: {}", store_failure_reason(present.error()))));
  if (!*present) co_return admin_response(AdminAnswer::refuse(404, "No such file"));

  auto opened = co_await MarkedChange::open(storage, *pkg, *state->publish.worker_wake);
  if (!opened)
    co_return admin_response(
        AdminAnswer::refuse(503, fmt::format("failed to reserve delete: {}", store_failure_reason(opened.error()))));
  MarkedChange intent = std::move(*opened);
  auto refuse = [&](unsigned status, std::string message) -> boost::asio::awaitable<http::Response> {
    co_await intent.close_or_log("delete: failed to close refused intent marker");
    co_return admin_response(AdminAnswer::refuse(status, std::move(message)));
  };

  auto claim = co_await read_origin_claim(*storage, *pkg);
  if (!claim)
    co_return co_await refuse(503,
                              fmt::format("storage error reading origin: {}", store_failure_reason(claim.error())));
  if (!*claim || (*claim)->state == OriginState::Unclaimed) {
    // Nobody owns the file, so nothing may remove it.
    co_return co_await refuse(409, fmt::format("artifact '{}' has no live origin claim; refusing delete", filename));
  }
  if ((*claim)->state == OriginState::Mirror && several)
    co_return co_await refuse(409, "Mirror cache eviction is disabled with multiple buckets");
  const bool is_private = (*claim)->state == OriginState::Private;

  std::optional<std::string_view> left_out = filename;
  auto rebuilt = co_await worker::rebuild_package_now(state->worker, storage, *pkg, left_out);
  if (!rebuilt)
    co_return co_await refuse(write_failure_status(rebuilt.error(), 500),
                              fmt::format("index rewrite failed: {}", store_failure_reason(rebuilt.error())));

  if (several) {
    auto again = co_await read_origin_claim(*storage, *pkg);
    if (!again)
      co_return co_await refuse(
          503, fmt::format("storage error re-checking origin: {}", store_failure_reason(again.error())));
    if (!*again || **again != **claim)
      co_return co_await refuse(409, fmt::format("Package '{}' changed origin during delete", pkg->view()));
  }

  if (is_private) {
    auto tombstoned = co_await write_tombstone(*storage, artifact, filename);
    if (!tombstoned)
      co_return co_await refuse(write_failure_status(tombstoned.error(), 500),
                                fmt::format("tombstone write failed: {}", store_failure_reason(tombstoned.error())));
  }

  if (state->download_memos) state->download_memos->evict(artifact);

  std::vector<std::string> artifact_only{artifact};
  auto deleted = co_await storage->delete_keys(artifact_only);
  if (!deleted)
    co_return co_await refuse(write_failure_status(deleted.error(), 500),
                              fmt::format("artifact delete failed: {}", store_failure_reason(deleted.error())));
  // Gone from storage: the proxy must not answer from its memory that it is present.
  if (state->proxy_presence) state->proxy_presence->remove(artifact);

  // Companions left behind are dropped by the audit; their failure changes nothing here.
  std::vector<std::string> companions{meta_json_key(artifact), metadata_key(artifact), provenance_key(artifact)};
  auto companions_deleted = co_await storage->delete_keys(companions);
  (void)companions_deleted;

  auto committed = co_await intent.close();
  if (!committed) platform::log::warn(kTarget, "delete: failed to write commit marker", {{"error", committed.error()}});

  if (is_private) {
    std::string file = filename;
    auto noted =
        co_await note_replication_for_publish(state->publish.replication, storage, *pkg, std::move(file), std::nullopt);
    if (auto gap = replication_gap_error(noted, PublishOp::Delete))
      co_return admin_response(admin_answer(std::move(*gap)));
  }
  co_return admin_response(AdminAnswer::ok(204));
}

// ---------------------------------------------------------------------------

void add_admin_handlers(RouteHandlers& handlers, std::shared_ptr<const AdminEditServices> state) {
  using Fn = boost::asio::awaitable<http::Response> (*)(std::shared_ptr<const AdminEditServices>, http::Request&);
  // The names after the colons must stay "package" and "filename": the handlers look them up by
  // those words, and a renamed one would read as empty.
  const std::pair<std::pair<const char*, const char*>, Fn> table[] = {
      {{"POST", "/files/:package/:filename/yank"}, &handle_yank},
      {{"DELETE", "/files/:package/:filename/yank"}, &handle_unyank},
      {{"POST", "/files/:package/:filename/upload-time"}, &handle_repair_upload_time},
      {{"POST", "/project/:package/status"}, &handle_set_project_status},
      {{"DELETE", "/project/:package/status"}, &handle_clear_project_status},
      {{"DELETE", "/files/:package/:filename"}, &handle_delete_file},
  };
  // Each stored handler holds its own share of `state`, keeping the services alive as long as it
  // is registered. The lambda is no coroutine itself: it passes `state` by value into the
  // handler's frame, so only the request must outlive the returned awaitable.
  for (const auto& [route, fn] : table) {
    handlers[{route.first, route.second}] = [state, fn](http::Request& request) { return fn(state, request); };
  }
}

}  // namespace marlith
