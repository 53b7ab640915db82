// stored_digest_test.cpp: the stored-object hash and every path that hashes a stored
// object, over a bucket whose read of the object comes back short.
#include "storage/stored_digest.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>

#include "maintenance/verify.hpp"
#include "model/digests.hpp"
#include "replicate/object_write.hpp"
#include "replicate/torn_storage.hpp"
#include "storage/artifact_write.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"
#include "worker/artifact_hash.hpp"
#include "worker/file_rows.hpp"
#include "worker/view_state.hpp"

namespace marlith::storage {
namespace {

using marlith::testing::run_to_end;

const std::string kArtifact = "packages/demo/demo-1.0-py3-none-any.whl";
const std::string kCompanion = kArtifact + ".metadata";
const std::string kBytes = "the whole of the stored object";

TEST(StoredDigest, WholeReadsHashAndShortOnesFail) {
  auto mem = MemoryStorage::create();
  mem->set(kArtifact, kBytes);
  EXPECT_EQ(run_to_end(stored_object_sha256(*mem, kArtifact)).value(), sha256_hex(kBytes));
  EXPECT_EQ(run_to_end(stored_object_sha256(*mem, kArtifact, kBytes.size())).value(), sha256_hex(kBytes));
  EXPECT_TRUE(run_to_end(stored_object_sha256(*mem, "packages/demo/absent")).error().is(ErrorKind::NotFound));
  auto longer = run_to_end(stored_object_sha256(*mem, kArtifact, kBytes.size() + 1));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(),
            fmt::format("read of {} gave 30 of its 31 bytes; no digest from a torn read", kArtifact));
}

// Every caller, handed a read cut short with a length to match (the store's size query
// still reports the whole object): an error that names the torn read, never a digest
// or a decision made on one.
TEST(StoredDigest, EveryCallerRefusesATornRead) {
  struct Caller {
    const char* what;
    std::string key;  // the object whose read is torn
    std::function<Result<void>(std::shared_ptr<replicate::test::TornReads>)> call;
  };
  auto as_void = [](auto r) -> Result<void> {
    if (!r) return fail(std::move(r.error()));
    return {};
  };
  const Caller callers[] = {
      {"the worker's artifact hash", kArtifact,
       [&](auto torn) {
         worker::ViewState views;
         return as_void(run_to_end(worker::hash_stored_object(views, *torn, kArtifact)));
       }},
      {"the worker's metadata companion", kCompanion,
       [&](auto torn) { return as_void(run_to_end(worker::check_metadata_companion(*torn, kArtifact, true))); }},
      {"verify-index's rehash", kArtifact,
       [&](auto torn) {
         return as_void(run_to_end(maintenance::rehash_stored_body(*torn, kArtifact, kBytes.size())));
       }},
      {"replication's stored hash", kArtifact,
       [&](auto torn) { return as_void(run_to_end(replicate::stored_sha256(torn, kArtifact))); }},
      {"the artifact writer's read-back of a present artifact", kArtifact,
       [&](auto torn) {
         return as_void(run_to_end(verify_or_repair_artifact(*torn, kArtifact, InMemoryBody{kBytes}, kBytes.size(),
                                                             std::nullopt, sha256_hex(kBytes))));
       }},
  };
  for (const Caller& c : callers) {
    SCOPED_TRACE(c.what);
    auto mem = MemoryStorage::create();
    mem->set(kArtifact, kBytes);
    mem->set(kCompanion, kBytes);
    auto torn = std::make_shared<replicate::test::TornReads>(mem);
    torn->key = c.key;
    torn->tear_at = 1;
    auto r = c.call(torn);
    EXPECT_EQ(torn->torn, 1u);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("no digest from a torn read"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(mem->peek(kArtifact), kBytes) << "nothing is repaired over a torn read";
    // Whole again: the same call goes through.
    EXPECT_TRUE(c.call(torn)) << "second call";
  }
}

}  // namespace
}  // namespace marlith::storage
