/*
 * Checks how Azure managed identity tokens are fetched, cached and put on storage requests, using
 * loopback HTTP servers as the token service and the blob store. The servers record what they saw,
 * so a test can tell a cached token from a new request. Time for the expiry test comes from a
 * clock the test moves by hand.
 */
#include "storage/azure_credentials.hpp"

#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "storage/azure_client.hpp"
#include "storage/gcs_fake.hpp"
#include "storage/object_builders.hpp"
#include "storage/object_storage.hpp"

namespace marlith::storage {
namespace {

using gcs_fake::FakeRequest;
using gcs_fake::LoopbackServer;
using gcs_fake::raw_answer;

std::unique_ptr<platform::Runtime> runtime() {
  return std::move(platform::Runtime::create({.worker_threads = 1, .blocking_threads = 1}).value());
}

TEST(AzureManagedIdentity, AsksTheServiceTheHostProvides) {
  // The two services are told apart by path and header; a request that fits neither gets 400, so a
  // wrong query shows up as a failed token.
  LoopbackServer service([](const FakeRequest& r) {
    if (r.target.starts_with("/metadata/identity/oauth2/token?api-version=2018-02-01&resource=https%3A%2F%2Fstorage."
                             "azure.com%2F") &&
        r.header("metadata") == "true")
      return raw_answer(200, R"({"access_token":"imds-token","expires_in":"86399","token_type":"Bearer"})");
    if (r.target.starts_with("/identity?api-version=2019-08-01&resource=") && r.header("x-identity-header") == "h1")
      return raw_answer(200, R"({"access_token":"app-token","expires_on":"1700003600","token_type":"Bearer"})");
    return raw_answer(400, "unexpected request");
  });
  auto rt = runtime();
  auto imds = azure_managed_identity({.imds = service.url()});
  EXPECT_EQ(rt->block_on(imds->current()).value(), "imds-token");

  // The clock's lambda shares this counter, so adding to it moves time for credentials already
  // built; it is atomic because the clock may be read on a runtime thread.
  auto secs = std::make_shared<std::atomic<std::int64_t>>(1700000000);
  WallClock clock = [secs] { return std::chrono::system_clock::time_point(std::chrono::seconds(secs->load())); };
  // With an identity endpoint given, the token must come from there, not from the `imds` address.
  auto app = azure_managed_identity(
      {.imds = "http://127.0.0.1:1", .identity_endpoint = service.url() + "/identity", .identity_header = "h1"}, clock);
  EXPECT_EQ(rt->block_on(app->current()).value(), "app-token");
  *secs += 3600 - 5 * 60 - 1;
  // The clock reads 1700003299, 301 seconds before expiry, so the token is reused and the count
  // stays at two: one request for each credential object.
  EXPECT_EQ(rt->block_on(app->current()).value(), "app-token");
  EXPECT_EQ(service.seen().size(), 2u);
  *secs += 1;  // five minutes before expires_on
  EXPECT_EQ(rt->block_on(app->current()).value(), "app-token");
  // At 1700003300 exactly 300 seconds remain, which already counts as due, so a third request goes
  // out.
  EXPECT_EQ(service.seen().size(), 3u);
}

TEST(AzureManagedIdentity, NoIdentityIsAClearError) {
  LoopbackServer service([](const FakeRequest&) { return raw_answer(400, R"({"error":"invalid_request"})"); });
  auto rt = runtime();
  auto r = rt->block_on(azure_managed_identity({.imds = service.url(), .client_id = "c1"})->current());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("no Azure credentials found: set --azure-access-key, or run where a managed "
                                       "identity is assigned"),
            std::string::npos)
      << r.error().to_string();
  // One request only: the 400 is not retried. The assertion also guards the index below.
  ASSERT_EQ(service.seen().size(), 1u);
  EXPECT_NE(service.seen()[0].target.find("&client_id=c1"), std::string::npos);
}

TEST(AzureManagedIdentity, RequestsCarryTheTokenAndDownloadsStream) {
  LoopbackServer tokens(
      [](const FakeRequest&) { return raw_answer(200, R"({"access_token":"mi-1","expires_in":"3600"})"); });
  LoopbackServer blobs([](const FakeRequest& r) {
    if (r.header("authorization") != "Bearer mi-1") return raw_answer(403);
    // The answer announces 3 bytes and sends none; size() takes its 3 from the header.
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nETag: \"0x1\"\r\n\r\n");
  });
  auto rt = runtime();  // outlives the client whose connections it runs
  AzureClientConfig c;
  c.account = "acct";
  c.container = "c";
  c.endpoint = blobs.url() + "/acct";
  c.credentials = azure_managed_identity({.imds = tokens.url()});
  auto s = std::make_shared<ObjectStorage>(std::make_shared<AzureClient>(std::move(c)), "azure", std::nullopt);
  EXPECT_EQ(rt->block_on(s->size("k")).value(), 3u);
  // A bearer token gives no key to sign a URL with, so presign succeeds with no value and sends
  // nothing to the blob server.
  EXPECT_EQ(rt->block_on(s->presign("k", std::chrono::seconds(60))).value(), std::nullopt);
  ASSERT_EQ(blobs.seen().size(), 1u);
  EXPECT_EQ(blobs.seen()[0].header("x-ms-version"), "2021-08-06");
}

TEST(AzureManagedIdentity, TheBuilderFallsBackToIt) {
  auto rt = runtime();
  StorageSettings settings;
  settings.azure_account = "acct";
  // An empty environment keeps the result independent of the machine running the test.
  auto no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto built = build_azure_storage("c", nullptr, settings, std::nullopt, false, no_env);
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(rt->block_on((*built)->presign("k", std::chrono::seconds(60))).value(), std::nullopt);
  // A key that is set but malformed must fail the build, not fall back to managed identity.
  settings.azure_access_key = "not base64!";
  EXPECT_FALSE(build_azure_storage("c", nullptr, settings, std::nullopt, false, no_env));
}

}  // namespace
}  // namespace marlith::storage
