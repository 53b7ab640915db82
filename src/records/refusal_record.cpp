// refusal_record.cpp: one small text document per refused file.
#include "records/refusal_record.hpp"

#include <array>

#include <set>

#include "model/layout.hpp"
#include "records/change_markers.hpp"

namespace marlith {
namespace {

constexpr std::string_view kRefusedPrefix = "_refused/";

// Whether an upload intent of the project of `artifact_key` has no commit marker yet.
boost::asio::awaitable<Result<bool>> upload_open(storage::Storage& storage, std::string_view artifact_key) {
  std::string_view rest = artifact_key.substr(kPackagesPrefix.size());
  const std::string project(rest.substr(0, rest.find('/')));
  const std::string prefix = std::string(kDirtyPrefix) + project + "!";
  auto listed = co_await storage.list(prefix);
  if (!listed) co_return fail(std::move(listed.error()));
  std::set<std::string, std::less<>> committed;
  for (const auto& e : *listed) {
    auto m = parse_marker_key(e.key, std::nullopt);
    if (m && m->id && m->kind == MarkerKind::Commit) committed.insert(*m->id);
  }
  for (const auto& e : *listed) {
    auto m = parse_marker_key(e.key, std::nullopt);
    if (m && m->id && m->kind == MarkerKind::Intent && is_upload_intent_id(*m->id) && !committed.contains(*m->id))
      co_return true;
  }
  co_return false;
}

}  // namespace

std::string refusal_record_key(std::string_view artifact_key) {
  if (artifact_key.starts_with(kPackagesPrefix)) artifact_key.remove_prefix(kPackagesPrefix.size());
  std::string key(kRefusedPrefix);
  key.append(artifact_key);
  return key;
}

boost::asio::awaitable<Result<void>> write_refusal_record(storage::Storage& storage, std::string_view artifact_key,
                                                          std::string_view sha256) {
  const std::string key = refusal_record_key(artifact_key);
  co_return co_await storage.put_bytes(key, storage::Bytes(sha256), "text/plain");
}

boost::asio::awaitable<Result<std::optional<std::string>>> read_refusal_record(storage::Storage& storage,
                                                                               std::string_view artifact_key) {
  const std::string key = refusal_record_key(artifact_key);
  auto body = co_await storage.get(key);
  if (!body) {
    if (body.error().is(ErrorKind::NotFound)) co_return std::optional<std::string>{};
    co_return fail(std::move(body.error()));
  }
  std::string text = std::move(*body);
  if (!is_sha256_hex(text)) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::move(text));
}

boost::asio::awaitable<Result<void>> drop_refusal_record(storage::Storage& storage, std::string_view artifact_key) {
  const std::array<std::string, 1> keys{refusal_record_key(artifact_key)};
  co_return co_await storage.delete_keys(keys);
}

boost::asio::awaitable<Result<bool>> backfill_of_refused(storage::Storage& storage, std::string_view artifact_key,
                                                         const Sidecar& sidecar) {
  if (!is_untouched_backfill(sidecar) || !artifact_key.starts_with(kPackagesPrefix)) co_return false;
  auto record = co_await read_refusal_record(storage, artifact_key);
  if (!record) co_return fail(std::move(record.error()).contextf("reading the refusal record of {}", artifact_key));
  co_return *record&&** record == sidecar.sha256;
}

boost::asio::awaitable<Result<RefusedFile>> take_back_recorded_refusal(storage::Storage& storage,
                                                                       std::string_view artifact_key,
                                                                       std::string_view sha256) {
  if (!artifact_key.starts_with(kPackagesPrefix)) co_return RefusedFile::NotRefused;
  auto record = co_await read_refusal_record(storage, artifact_key);
  if (!record) co_return fail(std::move(record.error()).contextf("reading the refusal record of {}", artifact_key));
  if (!*record || **record != sha256) co_return RefusedFile::NotRefused;
  auto open = co_await upload_open(storage, artifact_key);
  if (!open) co_return fail(std::move(open.error()).contextf("listing the open uploads of {}", artifact_key));
  if (*open) co_return RefusedFile::Held;
  const std::array<std::string, 2> keys{std::string(artifact_key), metadata_key(artifact_key)};
  if (auto gone = co_await storage.delete_keys(keys); !gone)
    co_return fail(std::move(gone.error()).contextf("taking back the refused file {}", artifact_key));
  if (auto dropped = co_await drop_refusal_record(storage, artifact_key); !dropped)
    co_return fail(std::move(dropped.error()).contextf("dropping the refusal record of {}", artifact_key));
  co_return RefusedFile::TakenBack;
}

}  // namespace marlith
