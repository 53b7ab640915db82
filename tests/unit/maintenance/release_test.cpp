/*
 * Runs release_origin for one package over in-memory buckets and checks that live claims become
 * unclaimed, or return to their owners when a later step fails. Fleet exposes the same storages
 * twice: tests prepare and inspect them through mem, while the release works on the named buckets.
 * Injected rules change or fail a chosen call on one bucket, which places a race or an error
 * between the steps of the release. The rollback tests depend on bucket 1 being released before
 * bucket 2.
 */
#include "maintenance/release.hpp"

#include <gtest/gtest.h>

#include "model/origin.hpp"
#include "storage/store_test_support.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::maintenance {
namespace {

using storage::CallMatch;
using storage::FaultRule;
using storage::MemoryStorage;
using storage::OpSet;
using storage::StorageOp;
using namespace test_support;
using testing::run_to_end;

const ValidatedProjectName kPkg = project("foo-bar");
const std::string kClaim = "packages/foo-bar/.origin";
// The fixed nonces let a test tell an untouched claim from one rewritten for the same owner by
// comparing the whole text.
const std::string kPrivateClaim = R"({"origin":"private","nonce":"0123456789abcdef0123456789abcdef"})";
const std::string kMirrorClaim = R"({"origin":"mirror","nonce":"00000000000000000000000000000001"})";

struct Fleet {
  std::vector<std::shared_ptr<MemoryStorage>> mem;
  std::vector<NamedBucket> buckets;
  explicit Fleet(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      mem.push_back(MemoryStorage::create());
      buckets.push_back(NamedBucket{fmt::format("s3://b{}", i + 1), mem.back()});
    }
  }
  // Gives no value both for a missing claim and for one that does not parse, so tests that must
  // tell these apart peek at the key itself.
  std::optional<OriginState> state(std::size_t i) const {
    auto body = mem[i]->peek(kClaim);
    if (!body) return std::nullopt;
    auto s = parse_origin_claim(*body);
    return s ? std::optional<OriginState>(*s) : std::nullopt;
  }
};

Result<void> release(const Fleet& f) { return run_to_end(release_origin(kPkg, f.buckets)); }

TEST(OriginRelease, ReleasesEveryLiveClaimWithAFreshNonce) {
  Fleet f(2);
  f.mem[0]->set(kClaim, kPrivateClaim);
  ::testing::internal::CaptureStderr();
  auto r = release(f);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().to_string();
  // The count covers buckets where a claim was replaced, so it is 1 although two buckets were
  // given.
  EXPECT_EQ(err, "released origin claim for 'foo-bar' on 1 bucket(s)\n");
  EXPECT_EQ(f.state(0), OriginState::Unclaimed);
  EXPECT_NE(*f.mem[0]->peek(kClaim), kPrivateClaim);
  EXPECT_FALSE(f.mem[1]->peek(kClaim));  // nothing written where no claim was
}

// The claim is on bucket 1 and the blocking key on bucket 2, so these rows show that the blocker
// check spans the buckets and comes before the first write.
TEST(OriginRelease, RefusalsLeaveTheClaimUntouched) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string message;
  };
  const std::string busy = "package 'foo-bar' still has package truth, pending write markers, or replication work";
  const Case cases[] = {
      {"artifact", {"packages/foo-bar/foo_bar-1.0-py3-none-any.whl"}, busy},
      {"sidecar", {"packages/foo-bar/foo_bar-1.0.tar.gz.meta.json"}, busy},
      {"intent marker", {"_dirty/foo-bar!1-2-3"}, busy},
      {"plain marker", {"_dirty/foo-bar"}, busy},
      {"repair note", {"_repl/s3-b2/foo-bar/foo_bar-1.0.tar.gz!1"}, busy},
  };
  for (const auto& c : cases) {
    Fleet f(2);
    f.mem[0]->set(kClaim, kPrivateClaim);
    // The bodies are empty because the presence of the key is enough to block a release.
    for (const auto& k : c.keys) f.mem[1]->set(k, "");
    auto r = release(f);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(*f.mem[0]->peek(kClaim), kPrivateClaim) << c.name;
    // A count of zero also rules out a release that was written and then rolled back. Filling the
    // bucket with set does not count as a write call.
    EXPECT_EQ(f.mem[0]->call_count(OpSet::writes()), 0u) << c.name;
  }

  // A claim that already says unclaimed is not live, so releasing a package a second time is an
  // error and not a silent success.
  Fleet none(1);
  none.mem[0]->set(kClaim, R"({"origin":"unclaimed","nonce":"0123456789abcdef0123456789abcdef"})");
  auto r = release(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "package 'foo-bar' has no live origin claim to release");
}

// The name foo-bar-x starts with foo-bar, so a bare prefix match would take its keys for this
// package's. A match must end at the key's end, at '!' or at '/', as the blocking keys in the
// refusal table do.
TEST(OriginRelease, OtherPackagesSharingThePrefixDoNotBlock) {
  Fleet f(1);
  f.mem[0]->set(kClaim, kPrivateClaim);
  f.mem[0]->set("_dirty/foo-bar-x!1", "");
  f.mem[0]->set("_repl/s3-b2/foo-bar-x/a-1.0.tar.gz!1", "");
  f.mem[0]->set("packages/foo-bar-x/a-1.0.tar.gz", "x");
  ::testing::internal::CaptureStderr();
  auto r = release(f);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(f.state(0), OriginState::Unclaimed);
}

// Bucket 1 is already released when bucket 2 is found changed, so the release has to undo its own
// write there and leave the other owner's write on bucket 2 alone.
TEST(OriginRelease, ClaimRewrittenOnSecondBucketRollsTheFirstBack) {
  Fleet f(2);
  f.mem[0]->set(kClaim, kPrivateClaim);
  f.mem[1]->set(kClaim, kMirrorClaim);
  // The second read of bucket 2's claim (the release step's look) finds another owner's write.
  f.mem[1]->inject(FaultRule{.match = {.ops = {StorageOp::GetWithEtag}, .key = kClaim, .exact = true},
                             .from_call = 2,
                             .action = storage::fault::Before{[](MemoryStorage& m) {
                               // The owner stays mirror and just the nonce differs, so the change
                               // must be noticed from more than the parsed origin.
                               m.set(kClaim, R"({"origin":"mirror","nonce":"ffffffffffffffffffffffffffffffff"})");
                             }}});
  auto r = release(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "package 'foo-bar' changed during origin release; no claims released");
  EXPECT_EQ(f.state(0), OriginState::Private);
  EXPECT_NE(*f.mem[0]->peek(kClaim), kPrivateClaim);  // restored with a fresh nonce
  EXPECT_EQ(f.state(1), OriginState::Mirror);
}

// The two buckets start with different owners, which shows that a rollback gives each bucket its
// own former owner back. The error chain runs from the outer message to the cause found on bucket
// 2.
TEST(OriginRelease, MarkerLandingAfterTheReleaseRestoresTheOwner) {
  Fleet f(2);
  f.mem[0]->set(kClaim, kMirrorClaim);
  f.mem[1]->set(kClaim, kPrivateClaim);
  // Bucket 2's third marker listing is the check made after its claim was replaced.
  f.mem[1]->inject(
      FaultRule{.match = {.ops = {StorageOp::ListAll}, .key = "_dirty/foo-bar"},
                .from_call = 3,
                .action = storage::fault::Before{[](MemoryStorage& m) { m.set("_dirty/foo-bar!9", ""); }}});
  auto r = release(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().chain(),
      (std::vector<std::string>{"release origin for 'foo-bar'; earlier bucket releases were rolled back",
                                "package 'foo-bar' changed while its origin was released; restored owner 'private'"}));
  EXPECT_EQ(f.state(0), OriginState::Mirror);
  EXPECT_EQ(f.state(1), OriginState::Private);
}

TEST(OriginRelease, FailedRestoreNamesItsBucketAndKeepsTheStepError) {
  Fleet f(2);
  f.mem[0]->set(kClaim, kPrivateClaim);
  f.mem[1]->set(kClaim, kPrivateClaim);
  // Bucket 2 fails on its own release write, so its claim is never replaced and the rollback
  // concerns bucket 1 alone.
  f.mem[1]->fail_nth(CallMatch{.ops = {StorageOp::PutIfMatch}}, 1, injected_fault());
  // Bucket 1's release is its first conditional put; every restore after it fails.
  f.mem[0]->inject(FaultRule{.match = {.ops = OpSet::conditional_writes()},
                             .from_call = 2,
                             .count = 0,
                             .action = storage::fault::Fail{injected_fault()}});
  auto r = release(f);
  ASSERT_FALSE(r);
  const auto& chain = r.error().chain();
  // The chain puts the failed rollback first, then the bucket whose step failed, and the root
  // cause last. The length check must stop the test here, since the lines below index into the
  // chain.
  ASSERT_GE(chain.size(), 3u);
  EXPECT_TRUE(chain[0].starts_with("origin release failed and rollback was incomplete: bucket 's3://b1': "))
      << chain[0];
  EXPECT_EQ(chain[1], "bucket 's3://b2'");
  EXPECT_EQ(chain.back(), "injected fault");
  EXPECT_EQ(f.state(0), OriginState::Unclaimed);  // the restore that failed
  EXPECT_EQ(f.state(1), OriginState::Private);
}

}  // namespace
}  // namespace marlith::maintenance
