// file_visibility.cpp: the marker and claim probes.
#include "simple/file_visibility.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "model/layout.hpp"
#include "model/origin.hpp"
#include "records/origin_store.hpp"
#include "model/sidecar.hpp"
#include "records/file_fence.hpp"
#include "records/sidecar_copies.hpp"

namespace marlith {
namespace {

// The file name part of an artifact key of `project`.
std::string_view file_name_of(const ValidatedProjectName& project, std::string_view artifact_key) {
  const std::size_t dir = project_dir(project).size();
  return artifact_key.size() > dir ? artifact_key.substr(dir) : std::string_view{};
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> sidecar_origin_for_markers(
    storage::Storage& store, std::string_view artifact_key, std::span<const storage::StorageHandle> stores) {
  const std::string meta = meta_json_key(artifact_key);
  auto bytes = co_await store.get(meta);
  if (!bytes) {
    if (bytes.error().is(ErrorKind::NotFound)) co_return std::optional<std::string>{};
    co_return fail(std::move(bytes.error()));
  }
  auto sidecar = parse_sidecar(*bytes);
  if (!sidecar) {
    // Only the origin is read here: another bucket's whole copy tells it as well.
    bool unanswered = false;
    auto peer = co_await peer_sidecar_copy(stores, &store, meta, std::nullopt, &unanswered);
    // A bucket that may hold the whole copy did not answer: the store is away, to be
    // asked again, not a file that cannot be.
    if (!peer && unanswered)
      co_return fail(Error::of_kind(ErrorKind::BucketUnavailable,
                                    "damaged sidecar {}; the bucket that may hold its whole copy did not answer",
                                    meta));
    if (!peer) co_return fail(std::move(sidecar.error()));
    sidecar = std::move(peer->sidecar);
  }
  // A sidecar without an origin is held, but says neither "private" nor "mirror".
  co_return std::optional<std::string>{sidecar->origin.value_or(std::string())};
}

namespace {

// What one bucket's probe found: visible; hidden with its fences read (fenced or not);
// or hidden by the claim before any marker was read.
enum class Seen : std::uint8_t { Visible, Fenced, HiddenUnfenced, HiddenByClaim };

asio::awaitable<Result<Seen>> probe_bucket(std::size_t bucket_count, storage::Storage& store,
                                           const ValidatedProjectName& project, std::string_view artifact_key,
                                           std::span<const storage::StorageHandle> stores) {
  if (bucket_count < 2) co_return Seen::Visible;
  auto first = co_await read_origin_claim_checked(bucket_count, store, project);
  if (!first) co_return fail(std::move(first.error()));
  if (!*first || (*first)->state == OriginState::Unclaimed) co_return Seen::HiddenByClaim;

  auto markers = co_await probe_file_fence(store, project, file_name_of(project, artifact_key));
  if (!markers) co_return fail(std::move(markers.error()));
  if (markers->fenced()) co_return Seen::Fenced;

  bool claim_private = (*first)->state == OriginState::Private;
  std::optional<std::string> sidecar_origin;
  if (markers->mirror_quarantined || claim_private) {
    auto origin = co_await sidecar_origin_for_markers(store, artifact_key, stores);
    if (!origin) co_return fail(std::move(origin.error()));
    sidecar_origin = std::move(*origin);
  }
  if (markers->mirror_quarantined) co_return sidecar_origin == "private" ? Seen::Visible : Seen::HiddenUnfenced;
  if (claim_private && sidecar_origin == "mirror") co_return Seen::HiddenUnfenced;

  auto second = co_await read_origin_claim_checked(bucket_count, store, project);
  if (!second) co_return fail(std::move(second.error()));
  if (!*second || **second != **first)
    co_return fail(ErrorKind::Other, "package '{}' changed while checking artifact visibility", project.view());
  co_return Seen::Visible;
}

}  // namespace

asio::awaitable<Result<bool>> probe_file_markers(std::size_t bucket_count, storage::Storage& store,
                                                 const ValidatedProjectName& project, std::string_view artifact_key,
                                                 std::span<const storage::StorageHandle> stores) {
  auto seen = co_await probe_bucket(bucket_count, store, project, artifact_key, stores);
  if (!seen) co_return fail(std::move(seen.error()));
  co_return *seen == Seen::Visible;
}

asio::awaitable<Result<FileState>> probe_file_state(std::size_t bucket_count, const PinPair& pins,
                                                    const ValidatedProjectName& project, std::string_view artifact_key,
                                                    std::span<const storage::StorageHandle> stores) {
  auto on_read = co_await probe_bucket(bucket_count, *pins.read.storage, project, artifact_key, stores);
  if (!on_read) co_return fail(std::move(on_read.error()));
  if (*on_read == Seen::Visible) co_return FileState::Servable;
  if (pins.same_bucket() || *on_read == Seen::Fenced) co_return FileState::Fenced;
  // A file fenced on the read pin is not looked for on the write pin; its markers are
  // read here only when the claim hid it before they were.
  if (*on_read == Seen::HiddenByClaim) {
    auto markers = co_await probe_file_fence(*pins.read.storage, project, file_name_of(project, artifact_key));
    if (!markers) co_return fail(std::move(markers.error()));
    if (markers->fenced()) co_return FileState::Fenced;
  }
  auto on_write = co_await probe_file_markers(bucket_count, *pins.write.storage, project, artifact_key, stores);
  if (!on_write) co_return fail(std::move(on_write.error()));
  co_return *on_write ? FileState::Servable : FileState::Fenced;
}

asio::awaitable<Result<bool>> probe_file_absence(std::size_t bucket_count, storage::Storage& store,
                                                 const ValidatedProjectName& project, std::string_view artifact_key,
                                                 std::string_view companion_key) {
  if (bucket_count < 2) co_return true;
  auto first = co_await read_origin_claim_checked(bucket_count, store, project);
  if (!first) co_return fail(std::move(first.error()));
  if (*first && (*first)->state != OriginState::Unclaimed) co_return false;
  const std::string keys[] = {std::string(artifact_key), std::string(companion_key)};
  for (const std::string& key : keys) {
    auto found = co_await store.exists(key);
    if (!found) co_return fail(std::move(found.error()));
    if (*found) co_return false;
  }
  // A marker of any kind, in any spelling of the name, is no absence.
  auto markers = co_await probe_file_fence(store, project, file_name_of(project, artifact_key));
  if (!markers) co_return fail(std::move(markers.error()));
  if (markers->any()) co_return false;
  auto second = co_await read_origin_claim_checked(bucket_count, store, project);
  if (!second) co_return fail(std::move(second.error()));
  co_return *second == *first;
}

}  // namespace marlith
