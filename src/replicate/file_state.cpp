// file_state.cpp: file states, their classification and comparison, and their reads.
#include "replicate/file_state.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "model/layout.hpp"
#include "platform/crypto.hpp"
#include "records/origin_store.hpp"

namespace marlith::replicate {

namespace asio = boost::asio;
using Code = FileVerdict::Code;
using Kind = FileClass::Kind;

// The match is exact and case-sensitive, so "Private" gives None. A None here makes
// effective_origin fall back to the claim and makes state_from_names refuse a sidecar that names
// such an origin.
FileOrigin parse_sidecar_origin(std::string_view text) {
  if (text == "private") return FileOrigin::Private;
  if (text == "mirror") return FileOrigin::Mirror;
  return FileOrigin::None;
}

// The sidecar's own origin outranks the project's claim: a sidecar saying "mirror" stays Mirror
// under a private claim. The claim decides only when the sidecar is missing or names no usable
// origin, and the result is None when neither says anything.
FileOrigin effective_origin(const FileState& state) {
  if (state.sidecar && state.sidecar->origin) {
    FileOrigin own = parse_sidecar_origin(*state.sidecar->origin);
    if (own != FileOrigin::None) return own;
  }
  return state.claim_origin;
}

// The order of the checks is the precedence: a marker outranks the bytes, so a tombstoned name
// whose artifact is still listed is Tombstoned, not Present.
FileClass file_state(const FileState& state) {
  if (state.tombstone) return {Kind::Tombstoned};
  if (state.frozen) return {Kind::Frozen};
  // Only the sidecar's own origin is consulted, not the claim. A sidecar saying "private" makes
  // the quarantine marker ineffective and the copy goes on to be classified by its bytes; an
  // artifact with no sidecar stays quarantined even under a private claim.
  if (state.mirror_quarantined && (!state.sidecar || !state.sidecar->origin || *state.sidecar->origin == "mirror"))
    return {Kind::MirrorQuarantined};
  if (state.artifact) {
    // Without a sidecar there is no hash to compare, so the copy is Unknown and leads to Undecided
    // rather than to a guess.
    if (!state.sidecar) return {Kind::Unknown};
    FileOrigin origin = effective_origin(state);
    if (origin == FileOrigin::None) return {Kind::Unknown};
    return {Kind::Present, state.sidecar->sha256, origin};
  }
  // A sidecar, metadata or provenance without its artifact still counts as Absent.
  return {Kind::Absent};
}

namespace {

bool is_private_backfill(const Sidecar& s) {
  return s.origin == std::optional<std::string>("private") && !s.upload_epoch_ms;
}

}  // namespace

SidecarOrder compare_sidecars(const Sidecar& first, const Sidecar& second) {
  // The higher epoch wins whatever the yank state: epoch 3 not yanked beats epoch 2 yanked. Only
  // at equal epochs does being yanked win.
  if (first.yank_epoch != second.yank_epoch)
    return first.yank_epoch > second.yank_epoch ? SidecarOrder::FirstWins : SidecarOrder::SecondWins;
  const bool ya = first.yanked.is_yanked(), yb = second.yanked.is_yanked();
  if (ya != yb) return ya ? SidecarOrder::FirstWins : SidecarOrder::SecondWins;
  if (first.upload_time_revision != second.upload_time_revision)
    return first.upload_time_revision > second.upload_time_revision ? SidecarOrder::FirstWins
                                                                    : SidecarOrder::SecondWins;
  // Every private upload records its moment; a private sidecar without one is the worker's
  // backfill, written when it met the bytes before their sidecar (a copy still landing).
  // The upload's own sidecar, with its upload time and requires-python, must not lose to it.
  const bool fa = is_private_backfill(first), fb = is_private_backfill(second);
  if (fa != fb) return fa ? SidecarOrder::SecondWins : SidecarOrder::FirstWins;
  // Same means equal canonical encodings. Otherwise the digests are compared rather than the
  // argument positions, so swapping the arguments still picks the same sidecar.
  const std::string ea = serialize_sidecar(first), eb = serialize_sidecar(second);
  if (ea == eb) return SidecarOrder::Same;
  const auto da = platform::crypto::sha256(ea), db = platform::crypto::sha256(eb);
  return da <= db ? SidecarOrder::FirstWins : SidecarOrder::SecondWins;
}

// The side in the verdict is the one whose sidecar prevails. Origin is settled before
// compare_sidecars runs, so a mirror copy at yank epoch 5 still loses to a private copy at epoch
// 0.
FileVerdict compare_same_bytes(const FileState& left, const FileState& right, FileOrigin left_origin,
                               FileOrigin right_origin) {
  if (left_origin == FileOrigin::Mirror && right_origin == FileOrigin::Private) return {Code::SyncSidecar, Side::B};
  if (left_origin == FileOrigin::Private && right_origin == FileOrigin::Mirror) return {Code::SyncSidecar, Side::A};
  // compare_file_states calls this only for two Present copies, which both have sidecars; the
  // check protects the dereferences below for other callers.
  if (!left.sidecar || !right.sidecar) return {Code::InStep};
  switch (compare_sidecars(*left.sidecar, *right.sidecar)) {
    case SidecarOrder::FirstWins: return {Code::SyncSidecar, Side::A};
    case SidecarOrder::SecondWins: return {Code::SyncSidecar, Side::B};
    case SidecarOrder::Same: break;
  }
  return {Code::InStep};
}

namespace {

bool holds_leftovers(const FileState& s) { return s.artifact || s.sidecar || s.metadata || s.provenance; }

// Both states must hold a sidecar, because the upload moments are read without a check; Present
// guarantees that. Private beats mirror, and two differing mirror copies freeze since neither has
// precedence.
FileVerdict byte_conflict(const FileState& left, const FileState& right, FileOrigin lo, FileOrigin ro) {
  if (lo == FileOrigin::Mirror && ro == FileOrigin::Private) return {Code::Supersede, Side::B};
  if (lo == FileOrigin::Private && ro == FileOrigin::Mirror) return {Code::Supersede, Side::A};
  if (lo == FileOrigin::Mirror && ro == FileOrigin::Mirror) return {Code::Freeze};
  const auto& a = left.sidecar->upload_epoch_ms;
  const auto& b = right.sidecar->upload_epoch_ms;
  // A missing moment on either side, or equal moments, gives no first upload to keep, so the file
  // freezes.
  if (a && b && *a != *b) {
    // The smaller value is subtracted from the larger so that the unsigned difference cannot wrap.
    const std::uint64_t gap = *a > *b ? *a - *b : *b - *a;
    // The bound is exclusive: moments 10000 and 12000 differ by 2000 and freeze, while 10000 and
    // 12001 keep side A.
    if (gap > 2000) return {Code::KeepFirstUpload, *a < *b ? Side::A : Side::B};
  }
  return {Code::Freeze};
}

}  // namespace

FileVerdict compare_file_states(const FileState& left, const FileState& right) {
  if (left.tombstone || right.tombstone) {
    // Tombstones are in step only when both sides have one, their frozen markers agree, and no
    // quarantine marker or leftover object remains. A tombstone on one side alone yields Tombstone
    // even if the other side holds nothing.
    const bool clean = left.tombstone && right.tombstone && left.frozen == right.frozen && !left.mirror_quarantined &&
                       !right.mirror_quarantined && !holds_leftovers(left) && !holds_leftovers(right);
    return {clean ? Code::InStep : Code::Tombstone};
  }
  // Only a remaining artifact counts as a leftover here; a sidecar or metadata beside two frozen
  // markers is still InStep.
  if (left.frozen && right.frozen) return {left.artifact || right.artifact ? Code::FrozenLeftover : Code::InStep};
  if (left.frozen) return {Code::SpreadFreeze, Side::A};
  if (right.frozen) return {Code::SpreadFreeze, Side::B};

  // Neither side is tombstoned or frozen from here on, so those two cases in the switch exist only
  // to cover the enum.
  const FileClass lc = file_state(left), rc = file_state(right);
  // An Unknown left side is settled before the switch and an Unknown right side within it, so
  // either one gives Undecided, even opposite a quarantined copy.
  if (lc.kind == Kind::Unknown) return {Code::Undecided};
  switch (rc.kind) {
    case Kind::MirrorQuarantined:
      if (lc.kind == Kind::MirrorQuarantined)
        return {!holds_leftovers(left) && !holds_leftovers(right) ? Code::InStep : Code::MirrorQuarantine};
      // A private copy outranks the other side's mirror quarantine; a mirror copy or an absent
      // file takes the quarantine instead.
      if (lc.kind == Kind::Present && lc.origin == FileOrigin::Private) return {Code::Supersede, Side::A};
      return {Code::MirrorQuarantine};
    case Kind::Present:
      if (lc.kind == Kind::MirrorQuarantined)
        return rc.origin == FileOrigin::Private ? FileVerdict{Code::Supersede, Side::B}
                                                : FileVerdict{Code::MirrorQuarantine};
      if (lc.kind == Kind::Present) {
        if (lc.sha256 == rc.sha256) return compare_same_bytes(left, right, lc.origin, rc.origin);
        return byte_conflict(left, right, lc.origin, rc.origin);
      }
      // The side in Copy is the one that holds the file, not the one that lacks it.
      return {Code::Copy, Side::B};  // left absent
    case Kind::Unknown: return {Code::Undecided};
    case Kind::Absent:
      if (lc.kind == Kind::MirrorQuarantined) return {Code::MirrorQuarantine};
      if (lc.kind == Kind::Present) return {Code::Copy, Side::A};
      return {Code::InStep};
    case Kind::Tombstoned:
    case Kind::Frozen: break;
  }
  return {Code::InStep};
}

asio::awaitable<Result<FileOrigin>> bucket_claim_origin(storage::StorageHandle storage, ValidatedProjectName package) {
  auto claim = co_await read_origin_claim(*storage, package);
  // A failed read is passed on as an error, not reported as None, which would look like an
  // unclaimed project.
  if (!claim) co_return fail(std::move(claim.error()));
  if (!*claim) co_return FileOrigin::None;
  switch ((*claim)->state) {
    case OriginState::Private: co_return FileOrigin::Private;
    case OriginState::Mirror: co_return FileOrigin::Mirror;
    case OriginState::Unclaimed: break;
  }
  co_return FileOrigin::None;
}

asio::awaitable<Result<NameSet>> list_package_names(storage::StorageHandle storage, ValidatedProjectName package) {
  const std::string prefix = project_dir(package);
  auto listed = co_await storage->list(prefix);
  if (!listed) co_return fail(std::move(listed.error()));
  NameSet names;
  for (const storage::ListEntry& entry : *listed)
    if (entry.key.starts_with(prefix)) names.insert(entry.key.substr(prefix.size()));
  co_return names;
}

Result<FileState> state_from_names(const ValidatedProjectName& package, const std::string& filename,
                                   const NameSet& names, const std::optional<storage::Bytes>& sidecar_bytes,
                                   FileOrigin claim_origin) {
  auto has = [&](std::string (*key)(std::string_view)) { return names.contains(key(filename)); };
  FileState state;
  state.artifact = names.contains(filename);
  state.metadata = has(metadata_key);
  state.provenance = has(provenance_key);
  state.tombstone = has(tombstone_key);
  state.frozen = has(frozen_key);
  state.mirror_quarantined = has(mirror_quarantined_key);
  if (has(meta_json_key)) {
    const std::string key = meta_json_key(artifact_key(package, filename));
    if (!sidecar_bytes) return fail("sidecar {} is listed but was not read", key);
    auto sidecar = parse_sidecar(*sidecar_bytes);
    if (!sidecar) return fail(std::move(sidecar.error()).context(fmt::format("parse sidecar for {}", key)));
    if (sidecar->origin && parse_sidecar_origin(*sidecar->origin) == FileOrigin::None)
      return fail("sidecar for {}/{} holds an unexpected origin '{}'", package.view(), filename, *sidecar->origin);
    if (!is_sha256_hex(sidecar->sha256))
      return fail("sidecar for {}/{} holds a malformed sha256 '{}'", package.view(), filename, sidecar->sha256);
    state.sidecar = std::move(*sidecar);
  }
  with_claim_origin(state, claim_origin);
  return state;
}

// The name set is held by reference across the read, so the caller must keep it alive until the
// coroutine finishes.
asio::awaitable<Result<FileState>> file_state_from_names(storage::StorageHandle storage, ValidatedProjectName package,
                                                         std::string filename, const NameSet& names,
                                                         FileOrigin claim_origin) {
  std::optional<storage::Bytes> sidecar_bytes;
  if (names.contains(meta_json_key(filename))) {
    auto bytes = co_await storage->get(meta_json_key(artifact_key(package, filename)));
    if (!bytes) co_return fail(std::move(bytes.error()));
    sidecar_bytes = std::move(*bytes);
  }
  co_return state_from_names(package, filename, names, sidecar_bytes, claim_origin);
}

void with_claim_origin(FileState& state, FileOrigin claim_origin) {
  // Where the claim has no bearing the field is left untouched, so two otherwise equal states do
  // not differ merely because their claims do.
  if (state.artifact && (!state.sidecar || !state.sidecar->origin)) state.claim_origin = claim_origin;
}

asio::awaitable<Result<FileState>> load_file_state(storage::StorageHandle storage, ValidatedProjectName package,
                                                   std::string filename) {
  auto names = co_await list_package_names(storage, package);
  if (!names) co_return fail(std::move(names.error()));
  auto claim = co_await bucket_claim_origin(storage, package);
  if (!claim) co_return fail(std::move(claim.error()));
  co_return co_await file_state_from_names(storage, package, std::move(filename), *names, *claim);
}

// A sidecar without an origin takes the private claim in file_state, so with that same claim
// stored in the state only a sidecar that says "mirror" answers true. Tombstoned, frozen and
// quarantined copies answer false.
bool mirror_copy_under_private_claim(const FileState& state, FileOrigin claim_origin) {
  if (claim_origin != FileOrigin::Private) return false;
  const FileClass c = file_state(state);
  return c.kind == Kind::Present && c.origin == FileOrigin::Mirror;
}

}  // namespace marlith::replicate
