/*
 * Exercises writes that create an object, keep the one already there, or replace it when its bytes
 * do not match. Each test calls the storage function on a runtime against a MemoryStorage, then
 * reads back the result, the stored bytes and the number of storage calls. A result of true means
 * that this call put the bytes in place, false that the existing object was kept.
 */
#include "storage/artifact_write.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/runtime.hpp"
#include "support/on_runtime.hpp"
#include "support/digest.hpp"
#include "support/memory_storage.hpp"

namespace marlith::storage {
namespace {

using marlith::testing::sha256_hex;

class ArtifactWrite : public ::testing::Test, protected testing::OnRuntime {
 protected:
  void SetUp() override {
    rt = std::move(platform::Runtime::create({.worker_threads = 2, .blocking_threads = 2}).value());
  }
  // The size is taken before the body is moved into the call, since arguments have no fixed order
  // of evaluation.
  Result<bool> repair(std::string body, std::optional<std::string> expected) {
    const std::uint64_t n = body.size();
    return run(verify_or_repair_artifact(*store, "packages/p/p-1.whl", InMemoryBody{std::move(body)}, n, std::nullopt,
                                         std::move(expected)));
  }
  std::shared_ptr<MemoryStorage> store = MemoryStorage::create();
};

// The deadline is 60 plus one for each complete MiB: 1048575 bytes is one short and stays at 60,
// while 64 MiB gives 60 + 64 = 124.
TEST_F(ArtifactWrite, DeadlineGrowsByWholeMiB) {
  EXPECT_EQ(write_deadline(0).count(), 60);
  EXPECT_EQ(write_deadline(1048575).count(), 60);
  EXPECT_EQ(write_deadline(1048576).count(), 61);
  EXPECT_EQ(write_deadline(64ull << 20).count(), 124);
}

TEST_F(ArtifactWrite, OutcomesOfOneWrite) {
  const std::string key = "packages/p/p-1.whl";
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // present before the call
    std::string body;
    std::optional<std::string> expected_sha;
    Result<bool> want;
    std::string after;
    std::uint64_t puts;  // put_bytes calls (repairs)
  };
  const Case cases[] = {
      {"new object", std::nullopt, "good", std::nullopt, true, "good", 0},
      {"existing, no digest: not looked at", "old", "good", std::nullopt, false, "old", 0},
      {"existing and right", "good", "good", sha256_hex("good"), false, "good", 0},
      {"existing and wrong: repaired", "bad!", "good", sha256_hex("good"), true, "good", 1},
      {"source not the expected bytes: refused", "bad!", "also bad", sha256_hex("good"),
       fail("refusing to repair artifact packages/p/p-1.whl: the source's SHA-256 {} is not the expected {}",
            sha256_hex("also bad"), sha256_hex("good")),
       "bad!", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each row starts the call counts at zero; repair() uses this member.
    store = MemoryStorage::create();
    if (c.stored) store->set(key, *c.stored);
    auto r = repair(c.body, c.expected_sha);
    // Success must agree first, because the next lines read either the value or the error of both
    // results.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << (r ? "" : r.error().to_string());
    if (r) EXPECT_EQ(*r, *c.want);
    else EXPECT_EQ(r.error().message(), c.want.error().message());
    EXPECT_EQ(store->peek(key), c.after);
    EXPECT_EQ(store->call_count({StorageOp::PutBytes}), c.puts);
    // Without a digest there is nothing to compare with, so the existing object must not be read
    // at all.
    if (!c.expected_sha) {
      EXPECT_EQ(store->call_count({StorageOp::Get, StorageOp::GetRanged}), 0u);
    }
  }
}

// Replication's companions and records: bytes in memory, an existing object checked
// against their own digest.
TEST_F(ArtifactWrite, BytesCreateKeepOrRewrite) {
  auto write = [&](std::string bytes) { return run(write_bytes_verified(*store, "k", bytes, "text/plain")); };
  EXPECT_EQ(write(""), Result<bool>(true));
  EXPECT_EQ(write(""), Result<bool>(false));
  store->set("k", "other");
  EXPECT_EQ(write("mine"), Result<bool>(true));
  EXPECT_EQ(store->peek("k"), std::optional<Bytes>("mine"));
  // Of the four writes only the one over "other" used PutBytes; the first create of "k" went
  // another way.
  EXPECT_EQ(store->call_count({StorageOp::PutBytes}), 1u);
}

TEST_F(ArtifactWrite, StalledWriteEndsAtItsDeadline) {
  auto gate = std::make_shared<Gate>();
  store->pause_at({.ops = {StorageOp::PutIfAbsent}}, gate);
  // The gate holds the put, so only the 2000 ms deadline passed here can end the call.
  auto r = run(write_artifact_verified(*store, "packages/p/p-1.whl", InMemoryBody{"x"}, 1, std::nullopt,
                                       [](std::uint64_t) { return std::chrono::milliseconds(2000); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "artifact write to packages/p/p-1.whl exceeded 2s; treating the connection as wedged");
  gate->open();
}

}  // namespace
}  // namespace marlith::storage
