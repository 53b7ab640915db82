// The provider-side copy: used for a pair the start-up probe proved, only onto a free
// key; a taken key streams, so bytes another writer stored are never overwritten.
#include <gtest/gtest.h>

#include "replicate/copy.hpp"
#include "app/app_state.hpp"
#include "replicate/project.hpp"
#include "server/wiring.hpp"
#include "copying_storage.hpp"
#include "fleet.hpp"
#include "support/run.hpp"

namespace marlith::replicate {
namespace {

using testing::run_to_end;

struct CopyPair {
  std::shared_ptr<test::CopyingStorage::Registry> registry = std::make_shared<test::CopyingStorage::Registry>();
  std::shared_ptr<test::CopyingStorage> a = std::make_shared<test::CopyingStorage>("bucket-a", registry);
  std::shared_ptr<test::CopyingStorage> b = std::make_shared<test::CopyingStorage>("bucket-b", registry);
  std::shared_ptr<AppState> state;
  std::filesystem::path spool = std::filesystem::temp_directory_path() / fmt::format("marlith-ssc-{}", ::getpid());

  explicit CopyPair(bool proven = true) {
    auto set = *storage::new_bucket_set({{"s3://bucket-a", a}, {"s3://bucket-b", b}});
    auto matrix = std::make_shared<storage::CopyMatrix>();
    matrix->server_side = {{false, proven}, {proven, false}};
    set->set_copy_matrix(matrix);
    state = default_app_state(set);
    std::filesystem::create_directories(spool);
    state->spool_dir = spool;
  }
  ~CopyPair() {
    std::error_code ignored;
    std::filesystem::remove_all(spool, ignored);
  }
  Result<ReplicationOutcome> replicate() {
    return run_to_end(
        replicate_marked_package(std::nullopt, a, b, "demo", "demo-1.0.tar.gz", replication_services(*state)));
  }
};

const std::string kKey = "packages/demo/demo-1.0.tar.gz";

TEST(ServerSideCopy, ProvenPairCopiesProviderSide) {
  CopyPair pair;
  test::publish(*pair.a->inner, "demo", "demo-1.0.tar.gz", "the bytes");
  auto r = pair.replicate();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(pair.b->provider_copies, 1);
  EXPECT_EQ(test::replicated_keys(*pair.b->inner), test::replicated_keys(*pair.a->inner));
  EXPECT_EQ(pair.state->metrics->replication_server_side_copies_total.load(), 1u);
  for (const auto& call : pair.a->inner->calls())
    EXPECT_FALSE(call.op == storage::StorageOp::GetRanged && call.key == kKey) << "the bytes never crossed the node";
}

TEST(ServerSideCopy, UnprovenPairStreams) {
  CopyPair pair(/*proven=*/false);
  test::publish(*pair.a->inner, "demo", "demo-1.0.tar.gz", "the bytes");
  ASSERT_TRUE(pair.replicate());
  EXPECT_EQ(pair.b->provider_copies, 0);
  EXPECT_EQ(test::replicated_keys(*pair.b->inner), test::replicated_keys(*pair.a->inner));
}

TEST(ServerSideCopy, TakenKeyIsNeverOverwrittenProviderSideOnlySetAsideAndRepaired) {
  CopyPair pair;
  test::publish(*pair.a->inner, "demo", "demo-1.0.tar.gz", "the bytes");
  // Another writer's bytes land on the destination after the states were read, just
  // before the copy looks at the key.
  pair.b->inner->inject(
      {.match = {.ops = {storage::StorageOp::Exists}, .key = kKey, .exact = true},
       .action = storage::fault::Before{[](storage::MemoryStorage& m) { m.set(kKey, "a rival's bytes"); }}});
  auto r = pair.replicate();
  (void)r;
  EXPECT_EQ(pair.b->provider_copies, 0);
  // The streamed fallback finds the destination's sidecar (published first) naming the
  // source's bytes: the rival's bytes are set aside, then repaired under their tag.
  EXPECT_EQ(pair.b->inner->peek(kKey), std::optional<storage::Bytes>("the bytes"));
  const std::string rival = "_quarantine/demo/demo-1.0.tar.gz@" + test::sha256_hex("a rival's bytes").substr(0, 12);
  EXPECT_EQ(pair.b->inner->peek(rival), std::optional<storage::Bytes>("a rival's bytes"));
}

}  // namespace
}  // namespace marlith::replicate
