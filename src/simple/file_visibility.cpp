// file_visibility.cpp: the marker and claim probes.
#include "simple/file_visibility.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <string>

#include "model/layout.hpp"
#include "model/origin.hpp"
#include "records/origin_store.hpp"
#include "model/sidecar.hpp"
#include "records/sidecar_copies.hpp"

namespace marlith {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Both existence checks issued together; the first failure is the answer.
asio::awaitable<Result<std::pair<bool, bool>>> exists_both(storage::Storage& store, const std::string& a,
                                                           const std::string& b) {
  // exists() hands back a lazy awaitable, so neither request starts until the joined one is
  // awaited. A storage error arrives as a value and not as an exception, so a failed first check
  // does not cancel the second; when both fail, the error for `a` is returned.
  auto first = store.exists(a);
  auto second = store.exists(b);
  auto joined = std::move(first) && std::move(second);
  auto [ra, rb] = co_await std::move(joined);
  if (!ra) co_return fail(std::move(ra.error()));
  if (!rb) co_return fail(std::move(rb.error()));
  co_return std::pair{*ra, *rb};
}

}  // namespace

asio::awaitable<Result<bool>> probe_file_markers(std::size_t bucket_count, storage::Storage& store,
                                                 const ValidatedProjectName& project, std::string_view artifact_key,
                                                 std::span<const storage::StorageHandle> stores) {
  if (bucket_count < 2) co_return true;
  auto first = co_await read_origin_claim_checked(bucket_count, store, project);
  if (!first) co_return fail(std::move(first.error()));
  // Past this line the claim is present and in some claimed state, which is what lets (*first)->
  // and **first below go unguarded.
  if (!*first || (*first)->state == OriginState::Unclaimed) co_return false;

  std::string tomb = tombstone_key(artifact_key);
  std::string frozen = frozen_key(artifact_key);
  std::string quarantined = mirror_quarantined_key(artifact_key);
  // The three checks run together, on keys held in named locals that live until the join is done.
  auto fences = store.exists(tomb);
  auto freeze = store.exists(frozen);
  auto aside = store.exists(quarantined);
  auto joined = std::move(fences) && std::move(freeze) && std::move(aside);
  auto [rt, rf, rq] = co_await std::move(joined);
  if (!rt) co_return fail(std::move(rt.error()));
  if (!rf) co_return fail(std::move(rf.error()));
  if (!rq) co_return fail(std::move(rq.error()));
  // A tombstone or freeze settles the answer whatever the sidecar says, so neither the sidecar nor
  // the second claim reading is paid for.
  if (*rt || *rf) co_return false;

  bool claim_private = (*first)->state == OriginState::Private;
  std::optional<std::string> sidecar_origin;
  bool have_sidecar = false;
  // The sidecar is fetched just where the file's origin can change the answer: under a quarantine
  // marker or a private claim. An absent sidecar is no error; it leaves have_sidecar false and the
  // origin empty.
  if (*rq || claim_private) {
    std::string meta = meta_json_key(artifact_key);
    auto bytes = co_await store.get(meta);
    if (!bytes) {
      if (!bytes.error().is(ErrorKind::NotFound)) co_return fail(std::move(bytes.error()));
    } else {
      auto sidecar = parse_sidecar(*bytes);
      if (!sidecar) {
        // Only the origin is read here: another bucket's whole copy tells it as well.
        auto peer = co_await peer_sidecar_copy(stores, &store, meta);
        // With no whole copy elsewhere the first parse error is returned, so a damaged sidecar is
        // not mistaken for a missing one.
        if (!peer) co_return fail(std::move(sidecar.error()));
        sidecar = std::move(peer->sidecar);
      }
      have_sidecar = true;
      sidecar_origin = sidecar->origin;
    }
  }
  // The quarantine marker hides a file unless its sidecar says "private". A sidecar saying
  // "mirror", one without an origin, or no sidecar at all gives false. This answer skips the
  // second claim reading.
  if (*rq) co_return have_sidecar&& sidecar_origin == "private";
  // Under a private claim a mirrored file stays hidden. An empty origin does not equal "mirror",
  // so a file without a sidecar passes here.
  if (claim_private && sidecar_origin == "mirror") co_return false;

  auto second = co_await read_origin_claim_checked(bucket_count, store, project);
  if (!second) co_return fail(std::move(second.error()));
  // The whole claim is compared, not just its state. A change is an error and not false, so the
  // caller cannot take a race for a fence.
  if (!*second || **second != **first)
    co_return fail(ErrorKind::Other, "package '{}' changed while checking artifact visibility", project.view());
  co_return true;
}

asio::awaitable<Result<FileState>> probe_file_state(std::size_t bucket_count, const PinPair& pins,
                                                    const ValidatedProjectName& project, std::string_view artifact_key,
                                                    std::span<const storage::StorageHandle> stores) {
  auto on_read = co_await probe_file_markers(bucket_count, *pins.read.storage, project, artifact_key, stores);
  if (!on_read) co_return fail(std::move(on_read.error()));
  if (*on_read) co_return FileState::Servable;
  // One bucket on both pins: a second probe would ask the same store again.
  if (pins.same_bucket()) co_return FileState::Fenced;
  // A file fenced on the read pin is not looked for on the write pin.
  const std::string tomb = tombstone_key(artifact_key);
  const std::string frozen = frozen_key(artifact_key);
  // A false from the first probe does not say why. The tombstone and the freeze are read again to
  // tell a fence, which is final, from a bucket that merely lacks the claim. A mirror-quarantine
  // marker is not among the two, so such a file still gets its chance on the write pin.
  auto markers = co_await exists_both(*pins.read.storage, tomb, frozen);
  if (!markers) co_return fail(std::move(markers.error()));
  if (markers->first || markers->second) co_return FileState::Fenced;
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
  // A missing claim and an Unclaimed one both pass; any other state means the project is taken
  // here.
  if (*first && (*first)->state != OriginState::Unclaimed) co_return false;
  const std::string keys[] = {std::string(artifact_key), std::string(companion_key), tombstone_key(artifact_key),
                              frozen_key(artifact_key), mirror_quarantined_key(artifact_key)};
  // Asked one after the other, so the first key found ends the search; a truly absent file costs
  // five calls.
  for (const std::string& key : keys) {
    auto found = co_await store.exists(key);
    if (!found) co_return fail(std::move(found.error()));
    if (*found) co_return false;
  }
  auto second = co_await read_origin_claim_checked(bucket_count, store, project);
  if (!second) co_return fail(std::move(second.error()));
  // Unlike probe_file_markers, a changed claim is a plain false here. No claim before and an
  // Unclaimed record after also count as a change.
  co_return *second == *first;
}

}  // namespace marlith
