// The conditional sidecar replacement, the claim writes and the freeze records, with
// their golden bodies.
#include <gtest/gtest.h>

#include "model/layout.hpp"
#include "records/origin_store.hpp"
#include "replicate/claims.hpp"
#include "replicate/freeze.hpp"
#include "replicate/sidecar_replace.hpp"
#include "fleet.hpp"
#include "support/run.hpp"
#include "torn_storage.hpp"

namespace marlith::replicate {
namespace {

using test::make_sidecar;
using test_support::project;
using testing::run_to_end;

// Runs the writes that replication makes on a destination and checks the answer, the objects left
// behind and, where it matters, the number of write calls. Sidecar replacement weighs the offered
// record against the stored one and the artifact beside it. Claims move only towards private, and
// a freeze sets the bytes aside before it removes the artifact. The freeze and claim tests repeat
// their calls, since replication may meet the same file again.
const std::string kKey = "packages/demo/demo-1.0.tar.gz";
const std::string kMeta = kKey + ".meta.json";

// An absent stored sidecar or artifact means that the key does not exist. In the expected result
// true means written, false means left alone, and an error means refused; the last two both
// require the stored sidecar to be unchanged.
struct ReplaceCase {
  const char* name;
  bool mirror_variant;
  std::optional<Sidecar> stored;
  std::optional<std::string> artifact;
  Sidecar offered;
  Result<bool> want;
};

TEST(SidecarReplacement, Table) {
  // The hash is computed from the text given here, so a sidecar made from "new bytes" matches an
  // artifact only if that artifact holds exactly "new bytes".
  const Sidecar priv = make_sidecar("new bytes", "private");
  const Sidecar mirror_new = make_sidecar("new bytes", "mirror");
  const Sidecar old_priv = make_sidecar("old bytes", "private");
  const Sidecar old_mirror = make_sidecar("old bytes", "mirror");
  Sidecar yanked = priv;
  yanked.yanked = Yanked::flag(true);
  yanked.yank_epoch = 1;
  Sidecar unclaimed = old_priv;
  unclaimed.origin = "unclaimed";
  // When a stored private sidecar names another hash, the artifact settles it. If it holds "new
  // bytes" or is gone, nothing backs the old record and it is replaced; if it holds "old bytes",
  // two private files compete and the call refuses. A mirror offered over a private record is no
  // error, just no write.
  const ReplaceCase cases[] = {
      {"absent: created", false, std::nullopt, std::nullopt, priv, true},
      {"identical: nothing", false, priv, "new bytes", priv, false},
      {"stored mirror, other bytes: private takes over", false, old_mirror, "old bytes", priv, true},
      {"stored private, artifact holds the new bytes", false, old_priv, "new bytes", priv, true},
      {"stored private, artifact gone", false, old_priv, std::nullopt, priv, true},
      {"stored private, other bytes stored", false, old_priv, "old bytes", priv,
       fail("destination sidecar at {} names sha {} backed by different private bytes; expected {}", kMeta,
            old_priv.sha256, priv.sha256)},
      {"same bytes, stored yank wins", false, yanked, "new bytes", priv, false},
      {"same bytes, offered yank wins", false, priv, "new bytes", yanked, true},
      {"stored origin unclaimed", false, unclaimed, "old bytes", priv,
       fail("sidecar at {} holds an unexpected origin 'unclaimed'", kMeta)},
      {"offered not private", false, std::nullopt, std::nullopt, mirror_new,
       fail("replication source sidecar at {} is not private truth", kMeta)},
      {"mirror never over private", true, old_priv, "old bytes", mirror_new, false},
      {"mirror over mirror of the stored bytes", true, old_mirror, "new bytes", mirror_new, true},
      {"mirror over mirror of other bytes", true, old_mirror, "old bytes", mirror_new,
       fail("destination mirror sidecar at {} names sha {} backed by different bytes; expected {}", kMeta,
            old_mirror.sha256, mirror_new.sha256)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = storage::MemoryStorage::create();
    if (c.stored) mem->set(kMeta, encode_sidecar(*c.stored));
    if (c.artifact) mem->set(kKey, *c.artifact);
    // Taken before the call so that both a refusal and a no-op can be compared with the exact
    // earlier bytes, or with absence.
    const auto before = mem->peek(kMeta);
    // Qualified: publish/ has a function of the same name, which the Sidecar argument finds.
    auto got = run_to_end(c.mirror_variant ? replicate::replace_mirror_sidecar_conditionally(mem, kMeta, c.offered)
                                           : replicate::replace_sidecar_conditionally(mem, kMeta, c.offered));
    // This has to stop the test, because the lines below read either the error or the value and a
    // mismatch would read the wrong one. The rows after a mismatch are therefore not run.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().to_string());
    if (!got) {
      EXPECT_EQ(got.error().to_string(), c.want.error().to_string());
      EXPECT_EQ(mem->peek(kMeta), before) << "a refusal writes nothing";
      continue;
    }
    EXPECT_EQ(*got, *c.want);
    if (*got) EXPECT_EQ(mem->peek(kMeta), std::optional<storage::Bytes>(encode_sidecar(c.offered)));
    else EXPECT_EQ(mem->peek(kMeta), before);
  }
}

TEST(SidecarReplacement, GivesUpAfterEightLostRaces) {
  auto mem = storage::MemoryStorage::create();
  // A private sidecar may take over a stored mirror one, so the lost races are the only reason
  // this replacement can fail.
  mem->set(kMeta, encode_sidecar(make_sidecar("old bytes", "mirror")));
  mem->inject({.match = {.ops = {storage::StorageOp::PutIfMatch}},
               .from_call = 1,
               .count = 0,
               .action = storage::fault::LoseRace{}});
  auto got = run_to_end(replace_sidecar_conditionally(mem, kMeta, make_sidecar("new bytes", "private")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "conditional sidecar replacement retries exhausted for " + kMeta);
  // Shows that the loop is bounded and that each attempt reached the conditional write.
  EXPECT_EQ(mem->call_count({storage::StorageOp::PutIfMatch}), kSidecarAttempts);
}

TEST(ClaimWrites, OnlyMoveForward) {
  const auto pkg = project("demo");
  auto mem = storage::MemoryStorage::create();
  EXPECT_EQ(run_to_end(carry_mirror_claim(mem, pkg)), Result<FileOrigin>(FileOrigin::Mirror));
  ASSERT_TRUE(run_to_end(ensure_private_claim(mem, pkg)));
  EXPECT_EQ(run_to_end(load_origin_claim(*mem, pkg)), Result<std::optional<OriginState>>(OriginState::Private));
  // Forgets the writes that set up the claim, so the count below covers just the two calls that
  // should find it private already.
  mem->clear_calls();
  EXPECT_EQ(run_to_end(carry_mirror_claim(mem, pkg)), Result<FileOrigin>(FileOrigin::Private));
  ASSERT_TRUE(run_to_end(ensure_private_claim(mem, pkg)));
  EXPECT_EQ(mem->call_count(storage::OpSet::writes()), 0u) << "a private claim is left alone";

  // A rival creates an unclaimed claim first: the private one goes over it by its tag.
  auto raced = storage::MemoryStorage::create();
  raced->rival_write(origin_key(pkg), encode_origin_claim(OriginState::Unclaimed));
  ASSERT_TRUE(run_to_end(ensure_private_claim(raced, pkg)));
  EXPECT_EQ(run_to_end(load_origin_claim(*raced, pkg)), Result<std::optional<OriginState>>(OriginState::Private));
}

TEST(FreezeRecords, GoldenBodiesAndRepeatability) {
  test::Fleet fleet;
  const auto pkg = project("demo");
  auto& b = *fleet.buckets[0];
  test::publish(b, "demo", "demo-1.0.tar.gz", "bytes");
  // A publish does not leave these two markers, so they are planted to show that a freeze clears
  // them along with the artifact and its companions.
  b.set(kKey + ".mirror-quarantined", "{}");
  b.set(kKey + ".superseding", "{}");
  const std::string spool = fleet.spool.string();
  EXPECT_EQ(run_to_end(write_freeze_record(fleet.handle(0), pkg, "demo-1.0.tar.gz", spool)), Result<bool>(true));
  EXPECT_EQ(b.peek(kKey + ".frozen"), std::optional<storage::Bytes>(R"({"filename":"demo-1.0.tar.gz"})"));
  EXPECT_EQ(b.peek(kKey + ".tombstone"), std::optional<storage::Bytes>(R"({"filename":"demo-1.0.tar.gz"})"));
  // The quarantine key ends in the first 12 hex digits of the content's SHA-256, so different
  // contents of one filename normally get different keys.
  const std::string q = "_quarantine/demo/demo-1.0.tar.gz@" + test::sha256_hex("bytes").substr(0, 12);
  EXPECT_EQ(b.peek(q), std::optional<storage::Bytes>("bytes"));
  // The empty suffix stands for the artifact itself.
  for (const char* gone : {"", ".meta.json", ".metadata", ".mirror-quarantined", ".superseding"})
    EXPECT_FALSE(b.peek(kKey + gone)) << gone;
  b.clear_calls();
  // The repeat answers false because the record was there already. Its two create-only writes are
  // counted although they change nothing.
  EXPECT_EQ(run_to_end(write_freeze_record(fleet.handle(0), pkg, "demo-1.0.tar.gz", spool)), Result<bool>(false));
  EXPECT_EQ(b.call_count(storage::OpSet::writes()), 2u) << "only the create-only probes of .frozen and .tombstone";
  // A quote in a filename has to be escaped, or the body would no longer be valid JSON.
  EXPECT_EQ(filename_body("a\"b"), R"({"filename":"a\"b"})");

  // Other bytes under the quarantine key are never overwritten.
  b.set(q, "someone else's");
  auto clash = run_to_end(write_quarantine_copy(fleet.handle(0), pkg, "demo-1.0.tar.gz", "bytes"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().to_string(), "quarantine key collision at " + q);
  EXPECT_EQ(b.peek(q), std::optional<storage::Bytes>("someone else's"));
  EXPECT_EQ(fleet.spool_files(), 0u);
}

// Bytes are set aside whole before the artifact goes: a freeze whose read of the artifact
// comes back torn removes nothing, and a repeat sets the whole bytes aside.
TEST(FreezeRecords, TornReadSetsNothingAsideAndRemovesNothing) {
  test::Fleet fleet;
  const auto pkg = project("demo");
  auto torn = std::make_shared<test::TornReads>(fleet.buckets[0]);
  test::publish(*torn->inner, "demo", "demo-1.0.tar.gz", "bytes");
  torn->key = kKey;
  // With the default of one tear only the first ranged read is cut: "bytes" has 5 bytes, 5 / 2 is
  // 2, and the reader gets "by". The repeated freeze then reads the whole object.
  torn->tear_at = 1;
  const std::string spool = fleet.spool.string();
  auto first = run_to_end(write_freeze_record(torn, pkg, "demo-1.0.tar.gz", spool));
  ASSERT_FALSE(first);
  // Proves that the failure came after a torn read; without it, an unrelated early error would
  // also satisfy the checks below.
  EXPECT_EQ(torn->torn, 1u);
  EXPECT_EQ(torn->inner->peek(kKey), std::optional<storage::Bytes>("bytes"));
  EXPECT_TRUE(test::keys_under(*torn->inner, "_quarantine/").empty());
  // False although this call finishes the work: the result tells whether the freeze record is new,
  // and the failed attempt had already written it. An existing record must not make the call skip
  // the bytes still waiting to be set aside.
  EXPECT_EQ(run_to_end(write_freeze_record(torn, pkg, "demo-1.0.tar.gz", spool)), Result<bool>(false));
  const std::string q = "_quarantine/demo/demo-1.0.tar.gz@" + test::sha256_hex("bytes").substr(0, 12);
  EXPECT_EQ(torn->inner->peek(q), std::optional<storage::Bytes>("bytes"));
  EXPECT_FALSE(torn->inner->peek(kKey));
  // Neither the failed attempt nor the successful one may leave a temporary file in the spool
  // directory.
  EXPECT_EQ(fleet.spool_files(), 0u);
}

}  // namespace
}  // namespace marlith::replicate
