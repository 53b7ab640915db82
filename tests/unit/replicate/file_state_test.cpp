// File states, their classification, the sidecar order and the verdict table, each
// case also with its arguments swapped.
#include "replicate/file_state.hpp"

#include <gtest/gtest.h>

#include "model/layout.hpp"
#include "model/origin.hpp"
#include "support/memory_storage.hpp"
#include "../storage/store_test_support.hpp"
#include "support/run.hpp"

namespace marlith::replicate {
namespace {

using Code = FileVerdict::Code;
using test_support::project;
using testing::run_to_end;

// Builds file states by hand or reads them from an in-memory bucket, and checks what the
// comparison code makes of them. The small builders each return a state that is default apart from
// a few fields, so a table row shows little beyond the facts that decide it. The table test passes
// each pair to compare_file_states in both orders, and the sidecar tests ask compare_sidecars
// which of two records wins. The last test goes the other way: it stores objects, loads them with
// load_file_state and classifies the result with file_state.
const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');

// Hash, origin and upload moment are the parameters because the verdict table turns on them; the
// other fields are fixed so that two calls with equal arguments give sidecars that compare as the
// same. A null origin leaves the classification to the claim.
Sidecar sidecar(std::string sha, std::optional<std::string> origin, std::optional<std::uint64_t> epoch_ms = 1000) {
  Sidecar s;
  s.sha256 = std::move(sha);
  s.size = 3;
  s.version = "1.0";
  s.upload_time = "2026-01-01T00:00:00Z";
  s.upload_epoch_ms = epoch_ms;
  s.origin = std::move(origin);
  return s;
}

// Leaves claim_origin and metadata at their defaults, so the origin of such a state can come from
// its sidecar alone.
FileState present(std::string sha, std::optional<std::string> origin, std::optional<std::uint64_t> epoch_ms = 1000) {
  FileState s;
  s.artifact = true;
  s.sidecar = sidecar(std::move(sha), std::move(origin), epoch_ms);
  return s;
}

FileState tombstoned() {
  FileState s;
  s.tombstone = true;
  return s;
}
FileState frozen() {
  FileState s;
  s.frozen = true;
  return s;
}
FileState mirror_quarantined() {
  FileState s;
  s.mirror_quarantined = true;
  return s;
}

Side flip(Side s) { return s == Side::A ? Side::B : Side::A; }

// Lists the codes whose side carries meaning, such as which argument to copy from. A new code with
// a side has to be added here, or the swapped half of the table test would reset its side to A and
// stop checking it.
bool has_side(Code c) {
  return c == Code::Copy || c == Code::SyncSidecar || c == Code::Supersede || c == Code::KeepFirstUpload ||
         c == Code::SpreadFreeze;
}

struct VerdictCase {
  const char* name;
  FileState left;
  FileState right;
  FileVerdict want;
};

TEST(FileVerdicts, TableHoldsForBothArgumentOrders) {
  // Two tombstones are in step only when nothing is left beside either of them; one leftover
  // metadata object is enough to ask for the tombstone work again.
  FileState leftover_tomb = tombstoned();
  leftover_tomb.metadata = true;
  FileState tomb_frozen = tombstoned();
  tomb_frozen.frozen = true;
  FileState frozen_with_artifact = frozen();
  frozen_with_artifact.artifact = true;
  // An artifact with neither sidecar nor claim has no known origin, so the table expects no
  // decision even against a private file.
  FileState unknown;
  unknown.artifact = true;
  // The sidecar names no origin here, which lets the claim supply Mirror and makes the file fit to
  // copy.
  FileState claim_mirror = unknown;
  claim_mirror.sidecar = sidecar(kShaA, std::nullopt);
  claim_mirror.claim_origin = FileOrigin::Mirror;
  FileState mq_beside_private = present(kShaA, "private");
  mq_beside_private.mirror_quarantined = true;
  // Both sides of this row have the same yank epoch, so the yank itself must decide. An empty
  // reason is still a yank and must not be mistaken for none.
  FileState yanked_empty = present(kShaA, "private");
  yanked_empty.sidecar->yanked = Yanked::reason("");
  FileState epoch5 = present(kShaA, "private");
  epoch5.sidecar->yank_epoch = 5;

  // For two private files with different bytes the gap between uploads decides. Moments 1000 and
  // 3000 are 2000 ms apart, too close to call, so both freeze; 1000 and 3001 are 2001 ms apart, so
  // the earlier upload on side A is kept. With one moment absent there is no gap to measure and
  // the pair freezes too.
  const VerdictCase cases[] = {
      {"both absent", FileState{}, FileState{}, {Code::InStep}},
      {"clean tombstones", tombstoned(), tombstoned(), {Code::InStep}},
      {"tombstone with leftover metadata", tombstoned(), leftover_tomb, {Code::Tombstone}},
      {"tombstones, one frozen", tombstoned(), tomb_frozen, {Code::Tombstone}},
      {"tombstone beats present", tombstoned(), present(kShaA, "private"), {Code::Tombstone}},
      {"tombstone beats freeze", tombstoned(), frozen(), {Code::Tombstone}},
      {"both frozen, clean", frozen(), frozen(), {Code::InStep}},
      {"both frozen, artifact left", frozen(), frozen_with_artifact, {Code::FrozenLeftover}},
      {"freeze spreads", frozen(), present(kShaA, "private"), {Code::SpreadFreeze, Side::A}},
      {"copy to empty", present(kShaA, "private"), FileState{}, {Code::Copy, Side::A}},
      {"unknown origin", unknown, present(kShaA, "private"), {Code::Undecided}},
      {"claim gives mirror", claim_mirror, FileState{}, {Code::Copy, Side::A}},
      {"same bytes, private over mirror",
       present(kShaA, "private"),
       present(kShaA, "mirror"),
       {Code::SyncSidecar, Side::A}},
      {"same bytes, higher yank epoch", present(kShaA, "private"), epoch5, {Code::SyncSidecar, Side::B}},
      {"same bytes, empty reason counts as yanked",
       yanked_empty,
       present(kShaA, "private"),
       {Code::SyncSidecar, Side::A}},
      {"same bytes, same sidecar", present(kShaA, "private"), present(kShaA, "private"), {Code::InStep}},
      {"private supersedes mirror", present(kShaA, "private"), present(kShaB, "mirror"), {Code::Supersede, Side::A}},
      {"two mirrors conflict", present(kShaA, "mirror"), present(kShaB, "mirror"), {Code::Freeze}},
      {"private 2000 ms apart", present(kShaA, "private", 1000), present(kShaB, "private", 3000), {Code::Freeze}},
      {"private 2001 ms apart",
       present(kShaA, "private", 1000),
       present(kShaB, "private", 3001),
       {Code::KeepFirstUpload, Side::A}},
      {"private without upload time",
       present(kShaA, "private", std::nullopt),
       present(kShaB, "private", 9000),
       {Code::Freeze}},
      {"case differs: different bytes",
       present(kShaA, "mirror"),
       present(std::string(64, 'A'), "mirror"),
       {Code::Freeze}},
      {"mirror quarantine meets private", mirror_quarantined(), present(kShaA, "private"), {Code::Supersede, Side::B}},
      {"mirror quarantine meets mirror", mirror_quarantined(), present(kShaA, "mirror"), {Code::MirrorQuarantine}},
      {"mirror quarantine meets nothing", mirror_quarantined(), FileState{}, {Code::MirrorQuarantine}},
      {"mirror quarantines, clean", mirror_quarantined(), mirror_quarantined(), {Code::InStep}},
      {"marker beside private sidecar is ignored", mq_beside_private, FileState{}, {Code::Copy, Side::A}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_file_states(c.left, c.right), c.want) << c.name;
    // Swapping the arguments must keep the code and turn the side round: {Copy, A} for a full left
    // and an empty right becomes {Copy, B}. Where the side means nothing, it is set to A in both
    // the expected and the returned verdict so that it cannot fail the comparison.
    FileVerdict swapped = c.want;
    if (has_side(swapped.code)) swapped.side = flip(swapped.side);
    else swapped.side = Side::A;
    FileVerdict got = compare_file_states(c.right, c.left);
    if (!has_side(got.code)) got.side = Side::A;
    EXPECT_EQ(got, swapped) << c.name << " (swapped)";
  }
}

// If both orders named their first argument the winner, two buckets could each push their own
// sidecar at the other and never settle. The last check shows that a higher upload time revision
// wins even from second place.
TEST(FileVerdicts, SidecarOrderIsTheSameFromEitherSide) {
  Sidecar a = sidecar(kShaA, "private");
  Sidecar b = a;
  b.upload_time = "2026-01-02T00:00:00Z";  // outside the first three steps
  const SidecarOrder ab = compare_sidecars(a, b);
  const SidecarOrder ba = compare_sidecars(b, a);
  ASSERT_NE(ab, SidecarOrder::Same);
  EXPECT_NE(ab, ba);
  EXPECT_EQ(compare_sidecars(a, a), SidecarOrder::Same);
  Sidecar revised = a;
  revised.upload_time_revision = 2;
  EXPECT_EQ(compare_sidecars(a, revised), SidecarOrder::SecondWins);
}

// A worker that meets a copy's bytes before their sidecar backfills one without the
// upload's moment; whichever landed first, the upload's own sidecar wins on every bucket.
TEST(FileVerdicts, UploadSidecarBeatsABackfilledOne) {
  Sidecar upload = sidecar(kShaA, "private");
  upload.upload_epoch_ms = 1700000000000;
  upload.requires_python = ">=3.9";
  Sidecar backfill = sidecar(kShaA, "private");
  // The builder fills in a moment of 1000, so it has to be cleared to look like a backfilled
  // sidecar.
  backfill.upload_epoch_ms.reset();
  EXPECT_EQ(compare_sidecars(upload, backfill), SidecarOrder::FirstWins);
  EXPECT_EQ(compare_sidecars(backfill, upload), SidecarOrder::SecondWins);
  // Yank epoch is weighed before the upload moment: epoch 1 lets the backfilled sidecar win
  // although it still lacks the moment.
  Sidecar yanked_backfill = backfill;
  yanked_backfill.yank_epoch = 1;  // a later yank still outranks it
  EXPECT_EQ(compare_sidecars(upload, yanked_backfill), SidecarOrder::SecondWins);
}

TEST(FileStateRead, NamesAndSidecarChecks) {
  auto mem = storage::MemoryStorage::create();
  const auto pkg = project("demo");
  const std::string k = artifact_key(pkg, "demo-1.0.tar.gz");
  mem->set(k, "abc");
  mem->set(metadata_key("packages/demo/other-1.0.tar.gz"), "x");
  mem->set(origin_key(pkg), encode_origin_claim(OriginState::Private));

  // The claim is read, yet the file stays Unknown: without a sidecar there is no hash to compare,
  // and a claim cannot stand in for one.
  auto bare = run_to_end(load_file_state(mem, pkg, "demo-1.0.tar.gz"));
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_TRUE(bare->artifact);
  EXPECT_EQ(bare->claim_origin, FileOrigin::Private);
  EXPECT_EQ(file_state(*bare).kind, FileClass::Kind::Unknown);

  // The project has a private claim, but the state reports None because this file has no artifact
  // for it to apply to.
  auto companion_only = run_to_end(load_file_state(mem, pkg, "other-1.0.tar.gz"));
  ASSERT_TRUE(companion_only);
  EXPECT_FALSE(companion_only->artifact);
  EXPECT_TRUE(companion_only->metadata);
  EXPECT_EQ(companion_only->claim_origin, FileOrigin::None);

  // Once the sidecar names an origin the claim is no longer reported, and the sidecar's Mirror
  // stands although the project is claimed private. The hash is also taken from the sidecar as
  // written, since kShaA is not the digest of the stored "abc".
  mem->set(meta_json_key(k), encode_sidecar(sidecar(kShaA, "mirror")));
  auto mirrored = run_to_end(load_file_state(mem, pkg, "demo-1.0.tar.gz"));
  ASSERT_TRUE(mirrored);
  EXPECT_EQ(mirrored->claim_origin, FileOrigin::None);
  EXPECT_EQ(file_state(*mirrored), (FileClass{FileClass::Kind::Present, kShaA, FileOrigin::Mirror}));

  mem->set(meta_json_key(k), encode_sidecar(sidecar(kShaA, "unclaimed")));
  auto odd = run_to_end(load_file_state(mem, pkg, "demo-1.0.tar.gz"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().to_string(), "sidecar for demo/demo-1.0.tar.gz holds an unexpected origin 'unclaimed'");

  // The length is right and each character is a hex digit, so letter case alone causes the
  // refusal. Hashes are compared as text, and an upper-case one would otherwise count as different
  // bytes.
  const std::string upper(64, 'A');
  mem->set(meta_json_key(k), encode_sidecar(sidecar(upper, "private")));
  auto malformed = run_to_end(load_file_state(mem, pkg, "demo-1.0.tar.gz"));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().to_string(),
            fmt::format("sidecar for demo/demo-1.0.tar.gz holds a malformed sha256 '{}'", upper));
}

}  // namespace
}  // namespace marlith::replicate
