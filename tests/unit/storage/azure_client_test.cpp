#include "storage/azure_client.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/runtime.hpp"
#include "storage/object_storage.hpp"
#include "fake_store.hpp"
#include "support/on_runtime.hpp"

namespace marlith::storage {
namespace {

using fake::answer;
using fake::FakeStore;
using fake::Request;

class AzureClientFake : public ::testing::Test, protected testing::OnRuntime {
 protected:
  void SetUp() override {
    rt = std::move(platform::Runtime::create({.worker_threads = 2, .blocking_threads = 2}).value());
  }
  std::shared_ptr<ObjectStorage> storage_on(FakeStore& fake) {
    AzureClientConfig c{
        .account = "acct", .container = "c", .access_key = std::string(kAzuriteKey), .endpoint = fake.url() + "/acct"};
    c.retry.initial_backoff = std::chrono::milliseconds(1);
    c.retry.max_retries = 3;
    return std::make_shared<ObjectStorage>(std::make_shared<AzureClient>(std::move(c)), "azure", std::nullopt);
  }
};

TEST_F(AzureClientFake, ACreateWhoseAnswerWasLostIsRecognisedAsOurs) {
  // Blobs by path; `lose` answers to PUTs are dropped after the PUT took effect.
  std::map<std::string, std::string> blobs;
  int lose = 0;
  FakeStore fake(rt->executor(), [&](const Request& r) -> std::string {
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (r.method == "PUT") {
      std::string a = answer(201, "", "ETag: \"0x1\"\r\n");
      if (blobs.contains(path))
        a = answer(409, "<Error><Code>BlobAlreadyExists</Code></Error>", "x-ms-error-code: BlobAlreadyExists\r\n");
      else blobs[path] = r.body;
      if (lose > 0) {
        --lose;
        return "";
      }
      return a;
    }
    if (r.method == "HEAD" && blobs.contains(path))
      return answer(
          200, "",
          "ETag: \"0x1\"\r\nContent-MD5: " + platform::base64::encode(platform::crypto::md5(blobs[path])) + "\r\n");
    return answer(404, "", "x-ms-error-code: BlobNotFound\r\n");
  });
  auto s = storage_on(fake);
  // The first PUT lands but its answer is lost; the retry finds the blob taken.
  lose = 1;
  EXPECT_TRUE(run(s->put_if_none_match("k", "mine")).value()) << "a landed create read as lost";
  lose = 1;
  EXPECT_TRUE(run(s->put_if_absent("f.whl", "wheel", std::nullopt)).value()) << "a landed create read as lost";
  // A first try that finds an object, even one with our bytes, lost the race.
  EXPECT_EQ(run(s->put_if_none_match("k", "mine")).value(), std::nullopt);
  EXPECT_FALSE(run(s->put_if_absent("f.whl", "wheel", std::nullopt)).value());
  // A retry that finds other bytes lost it too.
  lose = 1;
  EXPECT_EQ(run(s->put_if_none_match("k", "other")).value(), std::nullopt);
}

TEST_F(AzureClientFake, APendingCopyIsDoneOnlyWhenTheBlobSaysSo) {
  struct Row {
    std::string head;  // the answer to each HEAD while the copy is pending
    bool copied;
  };
  const Row rows[] = {
      {answer(200, "", "x-ms-copy-status: success\r\n"), true},
      {answer(200, "", "x-ms-copy-status: failed\r\n"), false},
      {answer(404, "", "x-ms-error-code: BlobNotFound\r\n"), false},
      {answer(403, "", "x-ms-error-code: AuthorizationFailure\r\n"), false},
  };
  for (const auto& row : rows) {
    FakeStore fake(rt->executor(), [&](const Request& r) -> std::string {
      if (r.method == "PUT") return answer(202, "", "x-ms-copy-status: pending\r\n");
      return row.head;
    });
    auto s = storage_on(fake);
    auto copied = run(s->client().copy_if_absent("from", "to", 10, std::nullopt));
    EXPECT_EQ(copied.has_value(), row.copied) << row.head;
  }
}

}  // namespace
}  // namespace marlith::storage
