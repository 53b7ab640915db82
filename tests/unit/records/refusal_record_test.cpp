#include "records/refusal_record.hpp"

#include <gtest/gtest.h>

#include "model/layout.hpp"
#include "records/change_markers.hpp"
#include "storage/store_test_support.hpp"
#include "support/run.hpp"

namespace marlith {
namespace {

using storage::MemoryStorage;
using namespace test_support;
using testing::run_to_end;

constexpr std::string_view kArtifact = "packages/demo/demo-1.0-py3-none-any.whl";
const std::string kSha(64, 'a');
const std::string kOtherSha(64, 'b');

TEST(RefusalRecord, KeyIsBesideTheControlDocuments) {
  EXPECT_EQ(refusal_record_key(kArtifact), "_refused/demo/demo-1.0-py3-none-any.whl");
}

// A refused file without a sidecar: what the record, the stored bytes and the project's
// open uploads make of it, and what is left in storage afterwards.
TEST(RefusalRecord, TakesBackOnlyTheRefusedBytesWhileNoUploadIsOpen) {
  struct Case {
    std::string name;
    std::optional<std::string> record;  // body of the record, if any
    std::vector<std::string> markers;   // under _dirty/demo!
    RefusedFile want;
  };
  const Case cases[] = {
      {"no record", std::nullopt, {}, RefusedFile::NotRefused},
      {"record of other bytes", kOtherSha, {}, RefusedFile::NotRefused},
      {"record that is no digest", "refused", {}, RefusedFile::NotRefused},
      {"record of these bytes", kSha, {}, RefusedFile::TakenBack},
      {"closed upload", kSha, {"1-upload.intent", "1-upload.commit"}, RefusedFile::TakenBack},
      {"open edit that is no upload", kSha, {"2.intent"}, RefusedFile::TakenBack},
      {"open upload (a retry)", kSha, {"1-upload.intent", "3-upload.intent", "1-upload.commit"}, RefusedFile::Held},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = MemoryStorage::create();
    mem->set(std::string(kArtifact), "bytes");
    mem->set(metadata_key(kArtifact), "Metadata-Version: 2.1\n");
    if (c.record) mem->set(refusal_record_key(kArtifact), *c.record);
    for (const auto& m : c.markers) mem->set("_dirty/demo!" + m, "");
    auto got = run_to_end(take_back_recorded_refusal(*mem, kArtifact, kSha));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.want);
    const bool gone = c.want == RefusedFile::TakenBack;
    EXPECT_EQ(mem->peek(kArtifact).has_value(), !gone);
    EXPECT_EQ(mem->peek(metadata_key(kArtifact)).has_value(), !gone);
    EXPECT_EQ(mem->peek(refusal_record_key(kArtifact)).has_value(), c.record.has_value() && !gone);
  }
}

// A sidecar standing beside refused bytes: only a backfill of those very bytes (no
// upload's own mark) publishes nothing.
TEST(RefusalRecord, ABackfillOfTheRefusedBytesPublishesNothing) {
  Sidecar backfill;
  backfill.sha256 = kSha;
  backfill.size = 5;
  backfill.version = "1.0";
  Sidecar uploaded = backfill;
  uploaded.upload_epoch_ms = 1'767'000'000'000;
  Sidecar of_other = backfill;
  of_other.sha256 = kOtherSha;
  Sidecar mirrored = backfill;
  mirrored.snapshot = true;
  struct Case {
    std::string name;
    Sidecar sidecar;
    std::optional<std::string> record;
    bool refused;
  };
  const Case cases[] = {
      {"backfill of the refused bytes", backfill, kSha, true},
      {"backfill, no record", backfill, std::nullopt, false},
      {"backfill of other bytes", of_other, kSha, false},
      {"an upload's own sidecar", uploaded, kSha, false},
      {"a mirror copy", mirrored, kSha, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mem = MemoryStorage::create();
    mem->set(std::string(kArtifact), "bytes");
    mem->set(meta_json_key(kArtifact), encode_sidecar(c.sidecar));
    if (c.record) mem->set(refusal_record_key(kArtifact), *c.record);
    auto got = run_to_end(backfill_of_refused(*mem, kArtifact, c.sidecar));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.refused);
  }
  // A record that cannot be read decides nothing.
  auto mem = MemoryStorage::create();
  mem->fail_nth({.ops = {storage::StorageOp::Get}, .key = refusal_record_key(kArtifact)}, 1, injected_fault());
  EXPECT_FALSE(run_to_end(backfill_of_refused(*mem, kArtifact, backfill)));
}

TEST(RefusalRecord, WrittenRecordIsRead) {
  auto mem = MemoryStorage::create();
  ASSERT_TRUE(run_to_end(write_refusal_record(*mem, kArtifact, kSha)));
  auto read = run_to_end(read_refusal_record(*mem, kArtifact));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::optional<std::string>(kSha));
  ASSERT_TRUE(run_to_end(drop_refusal_record(*mem, kArtifact)));
  read = run_to_end(read_refusal_record(*mem, kArtifact));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
}

// Whatever call fails, the record never goes while the refused file stays: a later
// reader would adopt the file.
TEST(RefusalRecord, AFailedCallNeverLeavesTheFileWithoutItsRecord) {
  for_each_fault([](FaultKind kind, std::uint64_t n) {
    auto mem = MemoryStorage::create();
    mem->set(std::string(kArtifact), "bytes");
    mem->set(refusal_record_key(kArtifact), kSha);
    const storage::FaultId id = inject_fault(*mem, kind, n);
    auto got = run_to_end(take_back_recorded_refusal(*mem, kArtifact, kSha));
    const bool injected = mem->hits(id) > 0;
    if (!got) {
      // Under the context of the step that failed.
      EXPECT_TRUE(is_injected(got.error()) || got.error().to_string().find("injected fault") != std::string::npos)
          << got.error().to_string();
    }
    if (mem->peek(kArtifact)) {
      EXPECT_TRUE(mem->peek(refusal_record_key(kArtifact)).has_value());
    }
    if (got) {
      EXPECT_EQ(*got, RefusedFile::TakenBack);
    }
    return injected;
  });
}

}  // namespace
}  // namespace marlith
