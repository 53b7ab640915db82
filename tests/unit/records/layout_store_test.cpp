/*
 * Checks write_through_control_singleton, which stores one object in the selected bucket and
 * copies it to the peer buckets. The selected bucket decides the result: if its write fails, the
 * call fails and no peer is touched. Peer failures leave the call successful and show up as
 * warnings, so the fixture captures log output and the test matches each line to a failed peer. A
 * second test checks that the content type is kept on every copy.
 */
#include "records/layout_store.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/log.hpp"
#include "storage/store_test_support.hpp"
#include "support/run.hpp"

namespace marlith {
namespace {

namespace log = platform::log;
using storage::MemoryStorage;
using storage::StorageOp;
using namespace test_support;
using testing::run_to_end;

const std::string kKey = "_advisories/osv-pypi.zip";

// Collects each write of the log sink as one entry of lines. With the warn filter, the number of
// entries can be compared with the number of failed peers.
class WriteThrough : public ::testing::Test {
 protected:
  void SetUp() override {
    log::reset_for_tests();
    ASSERT_TRUE(log::install_with({.format = log::Format::Json, .filter = "warn"},
                                  {[this](std::string_view bytes) { lines.emplace_back(bytes); },
                                   [] { return std::chrono::system_clock::time_point{}; }}));
  }
  void TearDown() override { log::reset_for_tests(); }
  std::vector<std::string> lines;
};

TEST_F(WriteThrough, PeersAreBestEffort) {
  struct Case {
    const char* name;
    std::size_t peers;
    bool selected_fails;
    std::set<std::size_t> failing;  // peer positions, from 0
  };
  const Case cases[] = {
      {"no peers", 0, false, {}},
      {"all peers written", 2, false, {}},
      {"second of three fails", 3, false, {1}},
      {"every peer fails", 2, false, {0, 1}},
      {"selected bucket fails", 2, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture object, so lines of the previous case must go first.
    lines.clear();
    auto selected = MemoryStorage::create();
    if (c.selected_fails) selected->fail_nth({}, 1, injected_fault());
    std::vector<std::shared_ptr<MemoryStorage>> mems;
    std::vector<SingletonPeer> peers;
    for (std::size_t i = 0; i < c.peers; ++i) {
      mems.push_back(MemoryStorage::create());
      if (c.failing.contains(i)) mems.back()->bucket_gone_from(1);
      peers.push_back({mems.back(), "memory://b" + std::to_string(i + 2)});
    }

    auto r = run_to_end(write_through_control_singleton("snapshot", *selected, peers, kKey, "application/zip"));

    if (c.selected_fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "writing control singleton _advisories/osv-pypi.zip");
      EXPECT_EQ(r.error().causes(), std::vector<std::string_view>{"injected fault"});
      // Counting calls of every kind, not just writes, shows that the peers come strictly after
      // the selected bucket.
      for (const auto& m : mems) EXPECT_EQ(m->call_count(storage::OpSet::all()), 0u) << "no peer is written";
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(selected->peek(kKey), "snapshot");
    for (std::size_t i = 0; i < c.peers; ++i) {
      SCOPED_TRACE(i);
      // A failing peer is tried once, without a retry, and does not stop the ones after it: when
      // position 1 of three fails, position 2 still holds the body.
      EXPECT_EQ(mems[i]->call_count({StorageOp::PutBytes}), 1u);
      EXPECT_EQ(mems[i]->peek(kKey).has_value(), !c.failing.contains(i));
    }
    ASSERT_EQ(lines.size(), c.failing.size()) << "one warning per failed peer";
    std::size_t at = 0;
    // The set iterates in ascending order, which is the order the warnings are expected in, so at
    // moves through lines in step.
    for (std::size_t i : c.failing) {
      const auto& line = lines[at++];
      EXPECT_NE(line.find(R"("level":"WARN")"), std::string::npos) << line;
      EXPECT_NE(line.find(R"("target":"marlith::layout")"), std::string::npos) << line;
      EXPECT_NE(line.find(R"("message":"control singleton write-through failed; reseed will heal")"), std::string::npos)
          << line;
      EXPECT_NE(line.find(R"("bucket":"memory://b)" + std::to_string(i + 2) + "\""), std::string::npos) << line;
      EXPECT_NE(line.find(R"("key":"_advisories/osv-pypi.zip")"), std::string::npos) << line;
      EXPECT_NE(line.find("bucket unavailable"), std::string::npos) << line;
    }
  }
}

TEST_F(WriteThrough, ContentTypeReachesEveryCopy) {
  auto selected = MemoryStorage::create();
  auto peer = MemoryStorage::create();
  std::vector<SingletonPeer> peers{{peer, "memory://b2"}};
  ASSERT_TRUE(run_to_end(write_through_control_singleton("snapshot", *selected, peers, kKey, "application/zip")));
  for (auto* m : {selected.get(), peer.get()}) {
    auto head = run_to_end(m->get_ranged(kKey, std::nullopt));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Type"), "application/zip");
  }
}

}  // namespace
}  // namespace marlith
