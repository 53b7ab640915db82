// audit_chain_test.cpp: audits appending to the stored chain, and verify-chain
// replaying what they appended.
#include "provenance/audit_chain.hpp"

#include <gtest/gtest.h>

#include "audit/sweep.hpp"
#include "provenance/verify_chain.hpp"
#include "support/run.hpp"
#include "worker/worker_fixture.hpp"
#include "server/wiring.hpp"

namespace marlith::provenance {
namespace {

using marlith::testing::run_to_end;

// Sets up two buckets, so a test can compare what an audit leaves in each or damage one of them.
// sweep() appends to the chain and verify() replays it; neither calls the other, which lets a test
// change files between the two.
struct ChainWorld : worker::testing::WorkerFixture {
  // Every sweep of one world receives this same object, so anything it retains from one audit is
  // there for the next.
  std::shared_ptr<audit::CheckpointChain> chain = make_audit_chain();

  ChainWorld() : WorkerFixture(2) {}

  Result<void> sweep() {
    audit::SweepOptions options;
    options.services.chain = chain;
    return run_to_end(
        audit::audit_sweep(audit_services(*state, parts()), state->buckets->write_selection(), std::move(options)));
  }
  // Replays bucket 0 alone. The result holds an error if the check could not run, otherwise
  // whether the chain was clean, and the string carries the findings.
  std::pair<Result<bool>, std::string> verify() {
    std::string report;
    auto r = run_to_end(verify_buckets({{stores[0], "b0"}}, false, report));
    return {std::move(r), report};
  }
};

TEST(AuditChain, EachAuditWithChangesAppendsOneLinkToEveryBucket) {
  ChainWorld w;
  w.put_file("alpha", "alpha-1.0.tar.gz", "aaaa");
  w.put_file("beta", "beta-1.0.tar.gz", "bb");
  ASSERT_TRUE(w.sweep());
  auto first = w.stores[0]->peek(chain_link_key(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(w.stores[1]->peek(chain_link_key(0)), first);
  auto link = parse_chain_link(*first);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->prev_sha256, "");
  EXPECT_EQ(link->packages, (ChainPackages{{"alpha", {{"alpha-1.0.tar.gz", sha256_hex("aaaa")}}},
                                           {"beta", {{"beta-1.0.tar.gz", sha256_hex("bb")}}}}));
  // Parsing and writing again must give the same bytes, since the next link refers to this one by
  // digest.
  EXPECT_EQ(*serialize_chain_link(*link), *first);

  // Nothing changed: no link.
  ASSERT_TRUE(w.sweep());
  EXPECT_FALSE(w.stores[0]->peek(chain_link_key(1)));

  w.put_file("alpha", "alpha-1.1.tar.gz", "aaaa2");
  ASSERT_TRUE(w.sweep());
  auto second = w.stores[0]->peek(chain_link_key(1));
  ASSERT_TRUE(second);
  EXPECT_EQ(w.stores[1]->peek(chain_link_key(1)), second);
  link = parse_chain_link(*second);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->prev_sha256, link_digest(*first));
  // A link lists just the packages that changed, but each with all its files: beta is absent, and
  // alpha has both 1.0 and 1.1.
  EXPECT_EQ(link->packages.size(), 1u);
  EXPECT_EQ(link->packages.at("alpha").size(), 2u);

  auto [clean, report] = w.verify();
  ASSERT_TRUE(clean) << clean.error().to_string();
  EXPECT_TRUE(*clean) << report;
  // Rewritten out of band, its sidecar with it.
  w.put_file("beta", "beta-1.0.tar.gz", "BB");
  // No sweep runs after the rewrite, so the chain still holds the digest of "bb". "BB" has the
  // same length, so it takes the hash to tell them apart.
  auto [dirty, findings] = w.verify();
  ASSERT_TRUE(dirty) << dirty.error().to_string();
  EXPECT_FALSE(*dirty);
  EXPECT_NE(findings.find("hash-changed"), std::string::npos) << findings;
}

TEST(AuditChain, APassThatDefersCarriesTheChangesToTheNextAudit) {
  ChainWorld w;
  w.put_file("alpha", "alpha-1.0.tar.gz", "aaaa");
  // A peer link that does not parse is never caught up, and the pass defers.
  w.stores[1]->set(chain_link_key(0), "not a link");
  ASSERT_TRUE(w.sweep());
  EXPECT_FALSE(w.stores[0]->peek(chain_link_key(0)));

  w.stores[1]->erase(chain_link_key(0));
  // No file was put since the deferred pass, so alpha can reach this link only as a change carried
  // over from it.
  ASSERT_TRUE(w.sweep());
  auto link = parse_chain_link(w.stores[0]->peek(chain_link_key(0)).value_or(""));
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->packages.contains("alpha"));
  // The link from bucket 0 was parsed above, so this equality cannot be two missing links.
  EXPECT_EQ(w.stores[1]->peek(chain_link_key(0)), w.stores[0]->peek(chain_link_key(0)));
}

}  // namespace
}  // namespace marlith::provenance
