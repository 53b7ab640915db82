// The proxy on a node with two buckets: the claim is read again after the artifact
// lands, and a freeze that arrives meanwhile ends the fill.
#include <gtest/gtest.h>

#include "model/layout.hpp"
#include "proxy/proxy.hpp"
#include "proxy/proxy_fixture.hpp"
#include "storage/buckets.hpp"

namespace marlith::proxy {
namespace {

using storage::StorageOp;
using testing::UpstreamFile;

std::string wheel(int i) { return fmt::format("demo-1.{}-py3-none-any.whl", i); }
std::string key_of(int i) { return "packages/demo/" + wheel(i); }

class TwoBucketProxy : public testing::ProxyNode {
 protected:
  void SetUp() override {
    ProxyNode::SetUp();
    auto set = storage::new_bucket_set({{"s3://b0", mem}, {"s3://b1", peer}});
    ASSERT_TRUE(set);
    app->buckets = *set;
  }

  // One download miss, run to its end.
  ProxyOutcome miss(UpstreamProxy& proxy, const std::string& file) {
    std::optional<ProxyOutcome> out;
    // The miss holds the pin by reference while it runs.
    const Pin write{mem, 0, 0};
    asio::co_spawn(io, proxy.serve_via_proxy(write, "demo", file, false), [&](std::exception_ptr e, ProxyOutcome o) {
      if (e) std::rethrow_exception(e);
      out = std::move(o);
    });
    EXPECT_TRUE(run_until([&] { return out.has_value(); }));
    if (!out) return ProxyOutcome{};
    return std::move(*out);
  }

  // Runs `change` on the write bucket just before the fill publishes the artifact.
  void before_publish(int i, std::function<void(storage::MemoryStorage&)> change) {
    mem->inject({.match = {.ops = {StorageOp::PutFileIfAbsent}, .key = key_of(i), .exact = true},
                 .action = storage::fault::Before{std::move(change)}});
  }

  std::shared_ptr<storage::MemoryStorage> peer = storage::MemoryStorage::create({.name = "peer"});
};

std::string claim_body(std::string_view origin) {
  return fmt::format(R"({{"origin":"{}","nonce":"{}"}})", origin, std::string(32, '1'));
}

TEST_F(TwoBucketProxy, AFillEndsWhenTheClaimOrAFreezeArrivesAsItPublishes) {
  struct Case {
    const char* name;
    std::function<void(storage::MemoryStorage&)> change;  // none: nothing happens meanwhile
    bool stored;
  };
  const std::vector<Case> cases{
      {"undisturbed", nullptr, true},
      {"a private upload claims the project",
       [](storage::MemoryStorage& m) { m.set("packages/demo/.origin", claim_body("private")); }, false},
      {"the name is frozen", [](storage::MemoryStorage& m) { m.set(key_of(2) + ".frozen", R"({"filename":"x"})"); },
       false},
  };
  for (int n = 0; n < static_cast<int>(cases.size()); ++n)
    files_of["demo"][wheel(n)] = UpstreamFile{.bytes = fmt::format("bytes of wheel {}", n)};
  UpstreamProxy proxy(services());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const int n = static_cast<int>(i);
    if (cases[i].change) before_publish(n, cases[i].change);
    auto r = miss(proxy, wheel(n));
    ASSERT_EQ(r.kind, ProxyOutcome::Kind::Proceed) << cases[i].name;
    EXPECT_EQ(r.stored_by_fill, cases[i].stored) << cases[i].name;
    // The bytes were published before the change was seen: they stay as a mirror copy
    // for replication to settle, but this fill does not report them served.
    EXPECT_TRUE(mem->peek(key_of(n)).has_value()) << cases[i].name;
    mem->set("packages/demo/.origin", claim_body("mirror"));
  }
}

}  // namespace
}  // namespace marlith::proxy
