#include "records/sidecar_copies.hpp"

#include <gtest/gtest.h>

#include "storage/store_test_support.hpp"
#include "support/run.hpp"

namespace marlith {
namespace {

using storage::MemoryStorage;
using namespace test_support;
using testing::run_to_end;

constexpr std::string_view kKey = "packages/demo/demo-1.0.tar.gz.meta.json";

Sidecar sidecar(std::uint64_t size) {
  Sidecar s;
  s.sha256 = std::string(64, 'a');
  s.size = size;
  s.version = "1.0";
  s.upload_time = "2024-01-01T00:00:00Z";
  s.origin = "private";
  return s;
}

// A file is published only by a sidecar that reads: this bucket's, else another's whole copy.
TEST(PublishingSidecar, OnlyACopyThatReadsPublishes) {
  const std::string whole = encode_sidecar(sidecar(10));
  const std::string peer_whole = encode_sidecar(sidecar(11));
  struct Case {
    std::string name;
    std::optional<std::string> own, peer;
    std::optional<std::uint64_t> want_size;
  };
  const Case cases[] = {
      {"none anywhere", std::nullopt, std::nullopt, std::nullopt},
      {"own reads", whole, peer_whole, 10},
      {"own missing, peer not asked", std::nullopt, peer_whole, std::nullopt},
      {"appended byte", whole + "x", std::nullopt, std::nullopt},
      {"cut short", whole.substr(0, whole.size() / 2), std::nullopt, std::nullopt},
      {"foreign document", R"(["not","a","sidecar"])", std::nullopt, std::nullopt},
      {"wrong-typed field", R"({"sha256":1})", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"torn, peer whole", whole + "x", peer_whole, 11},
      {"torn, peer torn too", whole + "x", "{", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto own = MemoryStorage::create();
    auto peer = MemoryStorage::create();
    if (c.own) own->set(std::string(kKey), *c.own);
    if (c.peer) peer->set(std::string(kKey), *c.peer);
    const std::vector<storage::StorageHandle> stores{storage::StorageHandle(own), storage::StorageHandle(peer)};
    auto got = run_to_end(read_publishing_sidecar(*own, stores, kKey));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->has_value(), c.want_size.has_value());
    if (*got && c.want_size) {
      EXPECT_EQ((*got)->size, *c.want_size);
    }
  }
}

TEST(PublishingSidecar, AStoreThatFailsIsAnErrorNotAnAbsence) {
  auto own = MemoryStorage::create();
  own->set(std::string(kKey), encode_sidecar(sidecar(10)));
  own->bucket_gone_from(1);
  auto got = run_to_end(read_publishing_sidecar(*own, {}, kKey));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::BucketUnavailable));
}

}  // namespace
}  // namespace marlith
