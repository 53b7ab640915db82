/*
 * Checks how a publish behaves when other buckets must be told about it, using in-memory storage
 * that records calls and can inject faults. The first test covers the reply sent when the repair
 * note could not be written, the second a single-bucket setup, and the third the conditional
 * replacement of a mirror sidecar, first undisturbed and then losing its races.
 */
#include "publish/replication.hpp"

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "server/wiring.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith {
namespace {

using storage::MemoryStorage;
using storage::StorageOp;

TEST(ReplicationGap, RefusesOnlyWhenTheNoteFailed) {
  EXPECT_FALSE(replication_gap_error(Result<void>{}, PublishOp::Upload));
  const Result<void> failed = fail("could not write replication repair note; refusing to ack the publish");
  const std::string tail =
      " is durable on this bucket, but the fleet could not record that the other buckets still "
      "owe it (could not write replication repair note; refusing to ack the publish). Nothing "
      "was lost — ";
  const std::string safe = "sending the same request again is safe. Check the other buckets' availability.";
  // The upload gets its own advice because its bytes are already stored, so a retry is refused as
  // a duplicate. The other operations can be repeated, and their text says so.
  const std::pair<PublishOp, std::string> cases[] = {
      {PublishOp::Upload, "The upload" + tail +
                              "the bytes are already stored, so re-sending the file will be refused as a duplicate "
                              "filename. Check the other buckets' availability."},
      {PublishOp::Delete, "The delete" + tail + safe},
      {PublishOp::Yank, "The yank" + tail + safe},
      {PublishOp::StatusChange, "The status change" + tail + safe},
      {PublishOp::UploadTimeRepair, "The upload time repair" + tail + safe},
  };
  for (const auto& [op, text] : cases) EXPECT_EQ(replication_gap_error(failed, op), (PublishReply{503, text}));
}

TEST(ReplicationNote, OneBucketOwesNothing) {
  auto mem = MemoryStorage::create();
  auto state = default_app_state(single_bucket_set(mem));
  auto pkg = validated_project_name("demo");
  std::optional<std::string> no_spool;
  EXPECT_TRUE(testing::run_to_end(
      note_replication_for_publish(replicate::replication_services(*state), mem, *pkg, "demo-1.0.tar.gz", no_spool)));
  // Not even a read may reach the bucket when there is no second one to owe anything.
  EXPECT_TRUE(mem->calls().empty());
}

TEST(MirrorSidecar, ConvergesByConditionalWritesAndGivesUpAfterEightLostRaces) {
  const std::string key = "packages/demo/demo-1.0.tar.gz.meta.json";
  Sidecar wanted;
  wanted.sha256 = "new";
  wanted.size = 2;
  wanted.version = "1.0";
  wanted.upload_time = "t";
  wanted.origin = "mirror";
  wanted.snapshot = true;
  Sidecar old = wanted;
  old.sha256 = "old";

  auto mem = MemoryStorage::create();
  mem->set(key, encode_sidecar(old));
  EXPECT_TRUE(testing::run_to_end(replace_mirror_sidecar_conditionally(mem, key, wanted)));
  EXPECT_EQ(mem->peek(key), encode_sidecar(wanted));

  // Puts the old record back so that there is again something to replace, and clears the call log
  // so that the count below covers this run alone.
  mem->set(key, encode_sidecar(old));
  mem->clear_calls();
  // The fault starts at the first conditional write and has to last for the whole run: one write
  // that got through would end the retries with success.
  mem->inject(
      {.match = {.ops = {StorageOp::PutIfMatch}}, .from_call = 1, .count = 0, .action = storage::fault::LoseRace{}});
  Result<void> r = testing::run_to_end(replace_mirror_sidecar_conditionally(mem, key, wanted));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "conditional mirror sidecar replacement retries exhausted for " + key);
  EXPECT_EQ(mem->call_count({StorageOp::PutIfMatch}), kMirrorSidecarAttempts);
}

}  // namespace
}  // namespace marlith
