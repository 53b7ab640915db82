#include "storage/s3_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "platform/crypto.hpp"
#include "platform/runtime.hpp"
#include "storage/object_storage.hpp"
#include "fake_store.hpp"
#include "support/on_runtime.hpp"

namespace marlith::storage {
namespace {

namespace beast = boost::beast;
using fake::answer;
using fake::FakeStore;
using fake::Request;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

class S3ClientFake : public ::testing::Test, protected testing::OnRuntime {
 protected:
  void SetUp() override {
    rt = std::move(platform::Runtime::create({.worker_threads = 2, .blocking_threads = 2}).value());
  }
  std::shared_ptr<ObjectStorage> storage_on(FakeStore& fake,
                                            std::chrono::milliseconds failing_for = std::chrono::milliseconds(0)) {
    S3ClientConfig c;
    c.bucket = "b";
    c.endpoint = fake.url();
    c.path_style = true;
    c.credentials = static_s3_credentials({"AKFAKE", "secret", std::nullopt});
    c.retry.initial_backoff = std::chrono::milliseconds(1);
    c.retry.max_retries = 3;
    c.retry.failing_for = failing_for;
    return std::make_shared<ObjectStorage>(std::make_shared<S3Client>(std::move(c)), "s3", std::nullopt);
  }
};

TEST_F(S3ClientFake, ACreateWhoseAnswerWasLostIsRecognisedAsOurs) {
  // The first PUT lands but its answer is lost; the retry finds the key taken.
  std::optional<std::string> stored;
  FakeStore fake(rt->executor(), [&](const Request& r) -> std::string {
    const std::string etag = stored ? "\"" + platform::crypto::hex_lower(platform::crypto::md5(*stored)) + "\"" : "";
    if (r.method == "PUT" && !stored) {
      stored = r.body;
      return "";
    }
    if (r.method == "PUT") return answer(412, "<Error><Code>PreconditionFailed</Code></Error>");
    if (r.method == "HEAD") return answer(200, "", "ETag: " + etag + "\r\n");
    return answer(500);
  });
  auto s = storage_on(fake);
  auto tag = run(s->put_if_none_match("k", "mine")).value();
  ASSERT_TRUE(tag) << "a landed create read as lost";
  // A first try that finds someone else's object lost the race, even with our bytes.
  EXPECT_EQ(run(s->put_if_none_match("k", "mine")).value(), std::nullopt);
  stored = "theirs";
  EXPECT_EQ(run(s->put_if_none_match("k", "mine")).value(), std::nullopt);

  // A body sent from a file is told apart the same way, by the MD5 of the file's bytes.
  const auto spool = std::filesystem::path(::testing::TempDir()) / "s3-landed-create.bin";
  std::ofstream(spool, std::ios::binary) << "file bytes";
  auto put_file = [&] {
    PutOptions create_only{.mode = PutMode::CreateOnly};
    return run(s->client().put("f", platform::FileRange{spool, 0, 10}, std::move(create_only)));
  };
  stored.reset();
  EXPECT_TRUE(put_file()) << "a landed create from a file read as lost";
  EXPECT_FALSE(put_file());
  std::filesystem::remove(spool);
}

TEST_F(S3ClientFake, RetriesOnlyWhatMayBeRetried) {
  int puts = 0;
  FakeStore fake(rt->executor(), [&](const Request& r) -> std::string {
    if (r.method == "PUT") return ++puts < 3 ? answer(503, "slow down") : answer(200, "", "ETag: \"e\"\r\n");
    return answer(403, "<Error><Code>AccessDenied</Code></Error>");
  });
  auto s = storage_on(fake);
  EXPECT_TRUE(run(s->put_bytes("k", "x", std::nullopt)));
  EXPECT_EQ(puts, 3);
  const auto before = fake.seen().size();
  auto denied = run(s->get("k"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(fake.seen().size(), before + 1) << "a 403 was retried";
  // Every attempt is signed with the configured key.
  for (auto r : fake.seen()) EXPECT_TRUE(r.headers["authorization"].find("Credential=AKFAKE/") != std::string::npos);
}

TEST_F(S3ClientFake, AStoreThatStopsAnsweringIsGivenUpOnQuicklyAndRetriedOnceItAnswers) {
  std::atomic<bool> dead{true};
  FakeStore fake(rt->executor(), [&](const Request&) -> std::string {
    return dead ? std::string() : answer(200, "body", "ETag: \"e\"\r\n");
  });
  S3ClientConfig c;
  c.bucket = "b";
  c.endpoint = fake.url();
  c.path_style = true;
  c.credentials = static_s3_credentials({"AKFAKE", "secret", std::nullopt});
  c.retry.initial_backoff = std::chrono::milliseconds(1);
  c.retry.max_retries = 10;
  auto s = std::make_shared<ObjectStorage>(std::make_shared<S3Client>(std::move(c)), "s3", std::nullopt);
  const std::size_t down_after = StoreReachability::kDownAfter;

  // Attempts without an answer stop the retries well before the policy's count...
  EXPECT_FALSE(run(s->get("k")));
  EXPECT_EQ(fake.seen().size(), down_after);
  // ...and once the store is known unreachable, each call tries once.
  EXPECT_FALSE(run(s->get("k")));
  EXPECT_FALSE(run(s->exists("k")));
  EXPECT_EQ(fake.seen().size(), down_after + 2);

  // The first answer brings it back, with the whole policy again after.
  dead = false;
  EXPECT_EQ(run(s->get("k")).value(), "body");
  const std::size_t answered = fake.seen().size();
  dead = true;
  EXPECT_FALSE(run(s->get("k")));
  // Retried again (curl may resend once itself on the connection the answer left open).
  EXPECT_GE(fake.seen().size() - answered, down_after);
  EXPECT_LE(fake.seen().size() - answered, down_after + 1);
}

// A store that fails every put (500 InternalError) while it reads well: the first put
// gives up after a few attempts, the next ones after one, and a read's success does not
// make the puts wait out the back-off again. A busy store (503 SlowDown) keeps the
// whole back-off; the first put that lands ends it.
TEST_F(S3ClientFake, AStoreThatFailsEveryWriteFailsThemAtOnceUntilOneLands) {
  std::atomic<int> put_status{500};
  std::atomic<int> puts{0};
  FakeStore fake(rt->executor(), [&](const Request& r) -> std::string {
    if (r.method != "PUT") return answer(200, "body", "ETag: \"e\"\r\n");
    ++puts;
    const int s = put_status;
    if (s == 200) return answer(200, "", "ETag: \"e\"\r\n");
    return answer(s, s == 503 ? "<Error><Code>SlowDown</Code></Error>" : "<Error><Code>InternalError</Code></Error>");
  });
  auto s = storage_on(fake);  // three retries, and failures count at once (no span)
  const int down_after = static_cast<int>(StoreReachability::kDownAfter);
  struct Step {
    std::string what;
    int status;       // what the store answers every put
    bool read_first;  // a read that succeeds before the put
    int attempts;     // puts the store sees
    bool ok;
  };
  const Step steps[] = {
      {"a first put through a failing store", 500, false, down_after, false},
      {"the next put", 500, false, 1, false},
      {"a put after a read that succeeded", 500, true, 1, false},
      {"a busy store", 503, false, 4, false},
      {"a store failing again after a busy answer", 500, false, down_after, false},
      {"a put that lands", 200, false, 1, true},
      {"a failing store after that", 500, false, down_after, false},
  };
  for (const auto& step : steps) {
    put_status = step.status;
    if (step.read_first) {
      EXPECT_EQ(run(s->get("k")).value(), "body") << step.what;
    }
    puts = 0;
    auto r = run(s->put_bytes("k", "x", std::nullopt));
    EXPECT_EQ(r.has_value(), step.ok) << step.what;
    EXPECT_EQ(puts.load(), step.attempts) << step.what;
  }

  // Failures that have not yet lasted the span are retried whole, however many: racing
  // writers that meet an odd 500 keep their retries.
  auto patient = storage_on(fake, std::chrono::seconds(60));
  put_status = 500;
  for (int i = 0; i < 2; ++i) {
    puts = 0;
    EXPECT_FALSE(run(patient->put_bytes("k", "x", std::nullopt)));
    EXPECT_EQ(puts.load(), 4) << "put " << i;
  }
}

TEST_F(S3ClientFake, ACopyAnsweredWithAnErrorDocumentIsAFailure) {
  FakeStore fake(rt->executor(), [&](const Request& r) -> std::string {
    if (r.method == "POST" && r.target.find("uploads") != std::string::npos)
      return answer(200, "<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>");
    if (r.method == "PUT" && r.headers.contains("x-amz-copy-source"))
      return answer(200, "<Error><Code>InternalError</Code><Message>copy broke</Message></Error>");
    if (r.method == "DELETE") return answer(204);
    return answer(500);
  });
  S3ClientConfig c;
  c.bucket = "b";
  c.endpoint = fake.url();
  c.path_style = true;
  c.credentials = static_s3_credentials({"AKFAKE", "secret", std::nullopt});
  c.retry.max_retries = 0;
  S3Client client(std::move(c));
  auto r = run(client.copy_if_absent("from", "to", 10, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreClientFailure::Kind::Generic);
  auto seen = fake.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method, "DELETE") << "the upload was not aborted";
}

TEST_F(S3ClientFake, ContainerCredentialsSignTheRequests) {
  FakeStore creds(rt->executor(), [&](const Request& r) -> std::string {
    EXPECT_EQ(r.headers.at("authorization"), "token-1");
    return answer(
        200, R"({"AccessKeyId":"AKTEMP","SecretAccessKey":"s","Token":"tok","Expiration":"2099-01-01T00:00:00Z"})");
  });
  FakeStore store(rt->executor(), [&](const Request&) { return answer(200, "", "ETag: \"e\"\r\n"); });
  std::map<std::string, std::string> env{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", creds.url() + "/creds"},
                                         {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "token-1"}};
  S3ClientConfig c;
  c.bucket = "b";
  c.endpoint = store.url();
  c.path_style = true;
  c.credentials = default_s3_credentials([&](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(std::string(n));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  ObjectStorage s(std::make_shared<S3Client>(std::move(c)), "s3", std::nullopt);
  EXPECT_TRUE(run(s.put_bytes("k", "x", std::nullopt)));
  EXPECT_TRUE(run(s.put_bytes("k", "y", std::nullopt)));
  EXPECT_EQ(creds.seen().size(), 1u) << "credentials were not cached until they expire";
  for (auto r : store.seen()) {
    EXPECT_NE(r.headers["authorization"].find("Credential=AKTEMP/"), std::string::npos);
    EXPECT_EQ(r.headers["x-amz-security-token"], "tok");
  }
}

// The token file is read whole: a directory or a missing file fails with the system's
// error and asks no one, where a stream read sent an empty token to the service.
TEST_F(S3ClientFake, WebIdentityTokenFileIsReadWholeOrNamesTheSystemError) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / fmt::format("marlith-wit-{}", ::getpid());
  fs::create_directories(dir);
  { std::ofstream(dir / "token") << "jwt-text\n"; }
  std::vector<std::string> asked;
  std::mutex m;
  FakeStore sts(rt->executor(), [&](const Request& r) -> std::string {
    std::lock_guard lock(m);
    asked.push_back(r.target);
    return answer(403, "<ErrorResponse><Error><Code>AccessDenied</Code></Error></ErrorResponse>");
  });
  struct Row {
    fs::path file;
    std::string error;  // empty: the service is asked with the token
  };
  const Row rows[] = {
      {dir, "Is a directory (os error 21)"},
      {dir / "absent", "No such file or directory (os error 2)"},
      {dir / "token", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file.string());
    {
      std::lock_guard lock(m);
      asked.clear();
    }
    std::map<std::string, std::string> env{{"AWS_WEB_IDENTITY_TOKEN_FILE", row.file.string()},
                                           {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}};
    auto provider = default_s3_credentials(
        [&](std::string_view n) -> std::optional<std::string> {
          auto it = env.find(std::string(n));
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        CredentialUrls{.sts = sts.url() + "/", .container_host = sts.url(), .imds = sts.url()});
    auto r = run(provider->current());
    ASSERT_FALSE(r);
    std::lock_guard lock(m);
    if (row.error.empty()) {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_TRUE(asked[0].ends_with("WebIdentityToken=jwt-text")) << asked[0];
    } else {
      EXPECT_TRUE(asked.empty());
      EXPECT_EQ(r.error().to_string(),
                fmt::format("read web identity token file {}: {}", row.file.string(), row.error));
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace marlith::storage
