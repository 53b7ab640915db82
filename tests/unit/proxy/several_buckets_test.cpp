// The proxy on a node with two buckets: the claim is read again after the artifact
// lands, a freeze that arrives meanwhile ends the fill, and a proxied page leaves out the
// files whose names the write bucket has fenced.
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
    asio::co_spawn(io, proxy.serve_via_proxy(write, "demo", file, false),
                   [&](std::exception_ptr e, ProxyOutcome o) {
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
      {"a private upload claims the project", [](storage::MemoryStorage& m) { m.set("packages/demo/.origin", claim_body("private")); },
       false},
      {"the name is frozen", [](storage::MemoryStorage& m) { m.set(key_of(2) + ".frozen", R"({"filename":"x"})"); },
       false},
  };
  for (int n = 0; n < static_cast<int>(cases.size()); ++n)
    files_of["demo"][wheel(n)] = UpstreamFile{.bytes = fmt::format("bytes of wheel {}", n)};
  UpstreamProxy proxy(app);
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

std::string drain(http::Response& r) {
  if (auto* text = std::get_if<std::string>(&r.body)) return *text;
  auto* streamed = std::get_if<http::StreamedBody>(&r.body);
  if (!streamed) return {};
  std::string out;
  asio::io_context io;
  for (;;) {
    auto piece = testing::drive(io, streamed->stream->next());
    if (!piece || piece->empty()) return out;
    out.append(*piece);
  }
}

TEST_F(TwoBucketProxy, APageLeavesOutFencedNames) {
  for (int i = 0; i < 4; ++i) files_of["demo"][wheel(i)] = UpstreamFile{.bytes = fmt::format("w{}", i)};
  mem->set("packages/demo/.origin", claim_body("mirror"));
  mem->set(key_of(1) + ".tombstone", R"({"filename":"x"})");
  mem->set(key_of(2) + ".frozen", R"({"filename":"x"})");
  mem->set(key_of(3) + ".mirror-quarantined", R"({"filename":"x"})");
  auto ctx = std::make_shared<SimpleApiContext>();
  ctx->bucket_count = 2;
  for (bool json : {true, false}) {
    auto answer = proxy_page_answer(app, ctx);
    auto name = validated_project_name("demo");
    ASSERT_TRUE(name);
    http::Headers headers;
    SelectionRef write{mem, 0, 0};
    ProxyPageRequest req{*name, json, headers, write};
    std::optional<std::optional<http::Response>> out;
    asio::co_spawn(io, answer(req), [&](std::exception_ptr e, std::optional<http::Response> r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    ASSERT_TRUE(run_until([&] { return out.has_value(); }));
    ASSERT_TRUE(*out);
    ASSERT_EQ((*out)->status, 200u);
    const std::string body = drain(**out);
    EXPECT_NE(body.find(wheel(0)), std::string::npos) << body;
    for (int i = 1; i < 4; ++i) EXPECT_EQ(body.find(wheel(i)), std::string::npos) << wheel(i) << " in " << body;
  }
}

}  // namespace
}  // namespace marlith::proxy
