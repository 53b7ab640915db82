#include "storage/server_copy.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "fake_store.hpp"
#include "gcs_fake.hpp"
#include "platform/runtime.hpp"
#include "storage/azure_client.hpp"
#include "storage/gcs_client.hpp"
#include "storage/object_builders.hpp"
#include "storage/object_storage.hpp"
#include "storage/object_store_peers.hpp"
#include "storage/staging_sweep.hpp"
#include "support/on_runtime.hpp"

namespace marlith::storage {
namespace {

using fake::answer;
using fake::FakeStore;
using fake::Request;
using Headers = std::vector<std::pair<std::string, std::string>>;

const auto kMay2013 = std::chrono::system_clock::time_point(std::chrono::seconds(1369353600));
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string names_of(const Headers& h) {
  std::string out;
  for (const auto& [n, v] : h) out += (out.empty() ? "" : ",") + n;
  return out;
}

TEST(CopySigning, PercentEncodesUnreservedOnly) {
  EXPECT_EQ(percent_encode_unreserved("a~b c/d", true), "a~b%20c/d");
  EXPECT_EQ(percent_encode_unreserved("a~b c/d", false), "a~b%20c%2Fd");
  EXPECT_EQ(percent_encode_unreserved("\xC3\xA9", true), "%C3%A9");
  EXPECT_EQ(percent_encode_unreserved("", true), "");
}

TEST(CopySigning, SigV4MatchesThePublishedExampleAndOrdersItsHeaders) {
  // AWS's GET-object example: lower-case names, no inner runs of spaces.
  SigV4Request get{.method = "GET",
                   .canonical_path = "/test.txt",
                   .canonical_query = "",
                   .host = "examplebucket.s3.amazonaws.com",
                   .headers = {{"range", "bytes=0-9"}},
                   .payload_sha256 = kEmptyHash};
  const SigV4Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::nullopt};
  auto h = sign_aws_sigv4(get, creds, "us-east-1", "s3", kMay2013);
  EXPECT_EQ(names_of(h), "range,x-amz-content-sha256,x-amz-date,authorization");
  EXPECT_EQ(h.back().second,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

  // A copy with a session token: the token is signed after the date and sent.
  SigV4Request copy{.method = "PUT",
                    .canonical_path = "/b/k",
                    .canonical_query = "",
                    .host = "127.0.0.1:9000",
                    .headers = {{"x-amz-copy-source", "  /a/k  "}},
                    .payload_sha256 = kEmptyHash};
  SigV4Credentials temp = creds;
  temp.session_token = "tok";
  auto with = sign_aws_sigv4(copy, temp, "us-east-1", "s3", kMay2013);
  EXPECT_EQ(names_of(with), "x-amz-content-sha256,x-amz-copy-source,x-amz-date,x-amz-security-token,authorization");
  EXPECT_NE(with.back().second.find("SignedHeaders=host;x-amz-content-sha256;x-amz-copy-source;x-amz-date;"
                                    "x-amz-security-token,"),
            std::string::npos);
  auto without = sign_aws_sigv4(copy, creds, "us-east-1", "s3", kMay2013);
  EXPECT_EQ(names_of(without), "x-amz-content-sha256,x-amz-copy-source,x-amz-date,authorization");
  // The value is signed trimmed: padding it differently changes nothing.
  copy.headers = {{"x-amz-copy-source", "/a/k"}};
  EXPECT_EQ(sign_aws_sigv4(copy, creds, "us-east-1", "s3", kMay2013).back(), without.back());
}

TEST(CopySigning, AzureSharedKeyAgreesWithTheClientsSigner) {
  const Headers headers = {{"X-Ms-Copy-Source", "http://h/acct/c/a"},
                           {"x-ms-date", "Tue, 02 Jan 2024 03:04:05 GMT"},
                           {"x-ms-version", "2021-08-06"}};
  auto ours = sign_azure_shared_key("acct", kAzuriteKey, "PUT", "/acct/c/b", headers);
  ASSERT_TRUE(ours);
  // The client's signer is an independent implementation of the same scheme.
  EXPECT_EQ(*ours, "SharedKey acct:" + azure_shared_key("acct", kAzuriteKey, "PUT", "/acct/c/b", {}, headers));
  auto bad = sign_azure_shared_key("acct", "not*base64", "PUT", "/c/b", headers);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("azure account key is not valid base64"), std::string::npos);
}

TEST(CopySigning, Rfc1123DatePadsItsFields) {
  // 2024-01-02T03:04:05Z
  EXPECT_EQ(rfc1123_date(std::chrono::system_clock::time_point(std::chrono::seconds(1704164645))),
            "Tue, 02 Jan 2024 03:04:05 GMT");
}

TEST(CopyRequest, S3LocationPerAddressing) {
  struct Case {
    bool virtual_hosted;
    std::optional<std::string> endpoint;
    std::string url, host, path, error;
  };
  const Case cases[] = {
      {true, std::nullopt, "https://b.s3.eu-west-1.amazonaws.com/k%20x", "b.s3.eu-west-1.amazonaws.com", "/k%20x", ""},
      {false, "http://localhost:9000/", "http://localhost:9000/b/k%20x", "localhost:9000", "/b/k%20x", ""},
      {false, "http://127.0.0.1:80", "http://127.0.0.1:80/b/k%20x", "127.0.0.1", "/b/k%20x", ""},
      // An endpoint with a path is signed with the path it sends.
      {false, "https://gw.example/s3//", "https://gw.example/s3/b/k%20x", "gw.example", "/s3/b/k%20x", ""},
      {false, std::nullopt, "", "", "", "path-style S3 copy requires a configured endpoint"},
      {false, "localhost:9000", "", "", "", "parse endpoint localhost:9000"},
      {false, "http://:9000", "", "", "", "endpoint http://:9000 has no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint.value_or("(none)"));
    auto got = s3_copy_location(c.virtual_hosted, c.endpoint, "b", "eu-west-1", "k%20x");
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << got.error().to_string();
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->url, c.url);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->canonical_path, c.path);
  }
  EXPECT_EQ(azure_blob_base_url("acct", "http://127.0.0.1:10000/devstoreaccount1//"),
            "http://127.0.0.1:10000/devstoreaccount1");
  EXPECT_EQ(azure_blob_base_url("acct", std::nullopt), "https://acct.blob.core.windows.net");
}

TEST(CopyRequest, UnquotesTheCopiedEtag) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string body;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"<CopyObjectResult><ETag>&quot;0123456789ABCDEF0123456789ABCDEF&quot;</ETag></CopyObjectResult>", md5},
      {"<ETag>&#34;" + md5 + "&#34;</ETag>", md5},
      {"<ETag> \"" + md5 + "\" </ETag>", md5},
      {"<ETag>\"" + md5 + "-3\"</ETag>", std::nullopt},
      {"<ETag>\"" + md5 + "\"", std::nullopt},
      {"<CopyObjectResult/>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = unquote_etag(c.body);
    if (!c.value) {
      EXPECT_EQ(got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->algo, "md5");
    EXPECT_EQ(got->value, *c.value);
  }
}

TEST(CopyRequest, BodyExcerptIsValidUtf8AndShort) {
  EXPECT_EQ(body_excerpt("a\xFF"
                         "b\xC3\xA9"),
            "a\xEF\xBF\xBD"
            "b\xC3\xA9");
  EXPECT_EQ(body_excerpt(std::string(1000, 'x')).size(), 400u);
  EXPECT_EQ(body_excerpt(std::string(500, '\xFF')), [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "\xEF\xBF\xBD";
    return s;
  }());
}

// ---------------------------------------------------------------------------
// Against loopback fakes

class CopyOnFake : public ::testing::Test, protected testing::OnRuntime {
 protected:
  void SetUp() override {
    rt = std::move(platform::Runtime::create({.worker_threads = 2, .blocking_threads = 2}).value());
  }
  std::shared_ptr<ObjectStorage> s3_on(FakeStore& fake, std::optional<std::string> prefix = "idx") {
    auto creds = static_s3_credentials({"AKFAKE", "secret", std::nullopt});
    S3ClientConfig c{.bucket = "dest", .endpoint = fake.url(), .path_style = true, .credentials = creds};
    auto s = std::make_shared<ObjectStorage>(std::make_shared<S3Client>(std::move(c)), "s3", std::move(prefix));
    s->set_copy_config(S3CopyConfig{.region = "us-east-1",
                                    .bucket = "dest",
                                    .endpoint = fake.url(),
                                    .client = std::make_shared<CopyHttpClient>(),
                                    .credentials = creds,
                                    .virtual_hosted = false});
    return s;
  }
  std::shared_ptr<ObjectStorage> azure_on(FakeStore& fake, std::optional<std::string> key = std::string(kAzuriteKey),
                                          AzureCopyCredentials credentials = {}) {
    AzureClientConfig c{.account = "acct",
                        .container = "dest",
                        .access_key = std::string(kAzuriteKey),
                        .endpoint = fake.url() + "/acct"};
    auto s = std::make_shared<ObjectStorage>(std::make_shared<AzureClient>(std::move(c)), "azure", "idx");
    s->set_copy_config(AzureCopyConfig{.account = "acct",
                                       .container = "dest",
                                       .endpoint = fake.url() + "/acct",
                                       .access_key = std::move(key),
                                       .client = std::make_shared<CopyHttpClient>(),
                                       .credentials = std::move(credentials)});
    return s;
  }
};

const CopyTarget kS3Source{"src", std::nullopt, std::nullopt, CopyProvider::S3};
const CopyTarget kAzureSource{"src", std::nullopt, std::string("acct"), CopyProvider::Azure};

TEST_F(CopyOnFake, S3CopyObjectAnswers) {
  std::string reply;
  FakeStore fake(rt->executor(), [&](const Request&) { return reply; });
  auto s = s3_on(fake);
  EXPECT_EQ(s->copy_target(), (CopyTarget{"dest", fake.url(), std::nullopt, CopyProvider::S3}));

  reply = answer(200, "<CopyObjectResult><ETag>&quot;0123456789ABCDEF0123456789ABCDEF&quot;</ETag></CopyObjectResult>");
  auto copied = run(s->copy_from(kS3Source, "packages/p/a b\xC3\xA9.whl", "packages/p/a b\xC3\xA9.whl", 10));
  ASSERT_TRUE(copied) << copied.error().to_string();
  EXPECT_EQ(*copied, CopyOutcome::copied(StoreChecksum{"md5", "0123456789abcdef0123456789abcdef"}));
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  // The object path (non-ASCII already escaped in it) is encoded as every request names it.
  EXPECT_EQ(seen[0].target, "/dest/idx/packages/p/a%20b%25C3%25A9.whl");
  EXPECT_EQ(seen[0].headers["x-amz-copy-source"], "/src/idx/packages/p/a%20b%25C3%25A9.whl");
  EXPECT_NE(seen[0].headers["authorization"].find("x-amz-copy-source"), std::string::npos);

  reply = answer(200, "<CopyObjectResult><ETag>\"0123456789abcdef0123456789abcdef-2\"</ETag></CopyObjectResult>");
  EXPECT_EQ(run(s->copy_from(kS3Source, "k", "k", 10)).value(), CopyOutcome::copied(std::nullopt));

  struct Bad {
    std::string reply, text;
  };
  const Bad bad[] = {
      {answer(200, "<Error><Code>InternalError</Code></Error>"),
       "S3 CopyObject to idx/k returned a 200 error body: <Error><Code>InternalError</Code></Error>"},
      {answer(200, ""), "returned a 200 error body"},
      {answer(403, "<Error><Code>AccessDenied</Code></Error>"),
       "S3 CopyObject to idx/k failed: HTTP 403 Forbidden: <Error><Code>AccessDenied</Code></Error>"},
  };
  for (const auto& b : bad) {
    reply = b.reply;
    auto r = run(s->copy_from(kS3Source, "k", "k", 10));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(b.text), std::string::npos) << r.error().to_string();
  }

  // Refused without a request: another provider, or past CopyObject's 5 GiB.
  const auto before = fake.seen().size();
  EXPECT_EQ(run(s->copy_from(kAzureSource, "k", "k", 10)).value(), CopyOutcome::not_copied());
  EXPECT_EQ(run(s->copy_from(kS3Source, "k", "k", kS3CopyObjectLimit + 1)).value(), CopyOutcome::not_copied());
  EXPECT_EQ(fake.seen().size(), before);
  reply = answer(200, "<CopyObjectResult/>");
  EXPECT_TRUE(run(s->copy_from(kS3Source, "k", "k", kS3CopyObjectLimit)).value().kind == CopyOutcome::Kind::Copied);
}

// A fake dropped before its accept loop first ran on the runtime's threads must
// not leave the loop to start on a destroyed acceptor.
TEST_F(CopyOnFake, AFakeDroppedAtOnceLeavesNoLoopBehind) {
  for (int i = 0; i < 2000; ++i) FakeStore fake(rt->executor(), [](const Request&) { return answer(500); });
}

TEST_F(CopyOnFake, WithoutCopyConfigNothingIsSent) {
  FakeStore fake(rt->executor(), [](const Request&) { return answer(500); });
  S3ClientConfig c{.bucket = "dest",
                   .endpoint = fake.url(),
                   .path_style = true,
                   .credentials = static_s3_credentials({"k", "s", std::nullopt})};
  ObjectStorage single(std::make_shared<S3Client>(std::move(c)), "s3", std::nullopt);
  EXPECT_EQ(single.copy_target(), std::nullopt);
  EXPECT_EQ(run(single.copy_from(kS3Source, "k", "k", 1)).value(), CopyOutcome::not_copied());
  EXPECT_TRUE(fake.seen().empty());
}

TEST_F(CopyOnFake, AzureCopyBlobAnswers) {
  std::string reply;
  FakeStore fake(rt->executor(), [&](const Request&) { return reply; });
  auto s = azure_on(fake);
  EXPECT_EQ(s->copy_target(), (CopyTarget{"dest", fake.url() + "/acct", std::string("acct"), CopyProvider::Azure}));

  reply = answer(202, "", "x-ms-copy-status: success\r\n");
  EXPECT_EQ(run(s->copy_from(kAzureSource, "a b", "a b", 0)).value(), CopyOutcome::copied(std::nullopt));
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/acct/dest/idx/a%20b");
  EXPECT_EQ(seen[0].headers["x-ms-copy-source"], fake.url() + "/acct/src/idx/a%20b");
  // Signed over the path as sent, the account's endpoint path included.
  Headers signed_headers = {{"x-ms-copy-source", seen[0].headers["x-ms-copy-source"]},
                            {"x-ms-date", seen[0].headers["x-ms-date"]},
                            {"x-ms-version", seen[0].headers["x-ms-version"]}};
  EXPECT_EQ(seen[0].headers["authorization"],
            sign_azure_shared_key("acct", kAzuriteKey, "PUT", "/acct/dest/idx/a%20b", signed_headers).value());

  struct Bad {
    std::string reply, text;
  };
  const Bad bad[] = {
      {answer(202, "", "x-ms-copy-status: pending\r\n"),
       "Azure Copy Blob to idx/k did not complete synchronously (x-ms-copy-status: pending)"},
      {answer(202), "(x-ms-copy-status: <none>)"},
      {answer(409, "<Error><Code>PendingCopyOperation</Code></Error>"),
       "Azure Copy Blob to idx/k failed: HTTP 409 Conflict: <Error>"},
  };
  for (const auto& b : bad) {
    reply = b.reply;
    auto r = run(s->copy_from(kAzureSource, "k", "k", 0));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(b.text), std::string::npos) << r.error().to_string();
  }

  const auto before = fake.seen().size();
  CopyTarget other = kAzureSource;
  other.account = "elsewhere";
  EXPECT_EQ(run(s->copy_from(other, "k", "k", 0)).value(), CopyOutcome::not_copied());
  other.account.reset();
  EXPECT_EQ(run(s->copy_from(other, "k", "k", 0)).value(), CopyOutcome::not_copied());
  EXPECT_EQ(run(s->copy_from(kS3Source, "k", "k", 0)).value(), CopyOutcome::not_copied());
  EXPECT_EQ(fake.seen().size(), before);
}

TEST_F(CopyOnFake, AzureWithoutKeyUsesOnlyABearerCredential) {
  FakeStore fake(rt->executor(), [](const Request&) { return answer(202, "", "x-ms-copy-status: success\r\n"); });
  AzureCopyCredential credential{AzureCopyCredential::Kind::Sas, "sv=x&sig=y"};
  auto s =
      azure_on(fake, std::nullopt, [&]() -> asio::awaitable<Result<AzureCopyCredential>> { co_return credential; });
  EXPECT_EQ(run(s->copy_from(kAzureSource, "k", "k", 0)).value(), CopyOutcome::not_copied());
  EXPECT_TRUE(fake.seen().empty());
  credential = {AzureCopyCredential::Kind::Bearer, "tok"};
  EXPECT_EQ(run(s->copy_from(kAzureSource, "k", "k", 0)).value(), CopyOutcome::copied(std::nullopt));
  ASSERT_EQ(fake.seen().size(), 1u);
  EXPECT_EQ(fake.seen()[0].headers["authorization"], "Bearer tok");
}

TEST_F(CopyOnFake, StagingSweepTakesOnlyDayOldLeftovers) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1704164645));  // 2024-01-02T03:04:05Z
  std::vector<std::string> deleted_bodies, aborted;  // what a batch or single delete named
  FakeStore fake(rt->executor(), [&](const Request& r) -> std::string {
    if (r.method == "GET" && r.target.find("uploads") != std::string::npos &&
        r.target.find("packages") != std::string::npos)
      // A large file that went up in parts straight to its key.
      return answer(200,
                    "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>"
                    "<Upload><Key>idx/packages/p/p-1.tar.gz</Key><UploadId>u3</UploadId>"
                    "<Initiated>2023-12-31T00:00:00.000Z</Initiated></Upload></ListMultipartUploadsResult>");
    if (r.method == "GET" && r.target.find("uploads") != std::string::npos)
      return answer(200,
                    "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>"
                    "<Upload><Key>idx/_staging/old</Key><UploadId>u1</UploadId>"
                    "<Initiated>2023-12-31T00:00:00.000Z</Initiated></Upload>"
                    "<Upload><Key>idx/_staging/young</Key><UploadId>u2</UploadId>"
                    "<Initiated>2024-01-02T03:00:00.000Z</Initiated></Upload></ListMultipartUploadsResult>");
    if (r.method == "GET")
      return answer(200,
                    "<ListBucketResult><IsTruncated>false</IsTruncated>"
                    "<Contents><Key>idx/_staging/1-2-3-old.whl</Key><Size>1</Size>"
                    "<LastModified>2024-01-01T03:04:04.000Z</LastModified><ETag>\"e\"</ETag></Contents>"
                    "<Contents><Key>idx/_staging/copy-probe-x</Key><Size>1</Size>"
                    "<LastModified>2024-01-01T03:04:06.000Z</LastModified><ETag>\"e\"</ETag></Contents>"
                    "</ListBucketResult>");
    if (r.method == "POST") {
      deleted_bodies.push_back(r.body);
      return answer(200, "<DeleteResult><Deleted><Key>idx/_staging/1-2-3-old.whl</Key></Deleted></DeleteResult>");
    }
    if (r.method == "DELETE" && r.target.find("uploadId=") != std::string::npos) {
      aborted.push_back(r.target);
      return answer(204);
    }
    if (r.method == "DELETE") {
      deleted_bodies.push_back(r.target);
      return answer(204);
    }
    return answer(500);
  });
  auto s = s3_on(fake);
  auto swept = run(sweep_staging(*s, now));
  ASSERT_TRUE(swept) << swept.error().to_string();
  EXPECT_EQ(swept->objects_deleted, 1u);
  EXPECT_EQ(swept->uploads_aborted, 2u);
  ASSERT_EQ(deleted_bodies.size(), 1u);
  EXPECT_NE(deleted_bodies[0].find("_staging/1-2-3-old.whl"), std::string::npos) << deleted_bodies[0];
  EXPECT_EQ(deleted_bodies[0].find("copy-probe"), std::string::npos) << "a key one second short of a day went";
  ASSERT_EQ(aborted.size(), 2u);
  EXPECT_NE(aborted[0].find("uploadId=u1"), std::string::npos) << aborted[0];
  EXPECT_NE(aborted[1].find("uploadId=u3"), std::string::npos) << aborted[1];
}

// ---------------------------------------------------------------------------
// GCS rewrite, on the loopback GCS stand-in and on scripted answers

class StaticToken final : public BearerTokenProvider {
 public:
  explicit StaticToken(Result<std::string> t) : token_(std::move(t)) {}
  asio::awaitable<Result<std::string>> current() override { co_return token_; }

 private:
  Result<std::string> token_;
};

std::shared_ptr<ObjectStorage> gcs_on(std::string endpoint, std::string bucket,
                                      std::shared_ptr<BearerTokenProvider> credentials = nullptr) {
  GcsClientConfig c;
  c.bucket = bucket;
  c.endpoint = endpoint;
  auto s = std::make_shared<ObjectStorage>(std::make_shared<GcsClient>(std::move(c)), "gcs", "idx");
  s->set_copy_config(GcsCopyConfig{.bucket = std::move(bucket),
                                   .endpoint = std::move(endpoint),
                                   .client = std::make_shared<CopyHttpClient>(),
                                   .credentials = std::move(credentials)});
  return s;
}

// GCS uploads large files in parts too: a crashed node's day-old upload is aborted.
TEST_F(CopyOnFake, StagingSweepAbortsDayOldGcsUploads) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1704164645));  // 2024-01-02T03:04:05Z
  std::vector<std::string> aborted;
  FakeStore fake(rt->executor(), [&](const Request& r) -> std::string {
    if (r.method == "GET" && r.target.find("uploads") != std::string::npos) {
      if (r.target.find("packages") != std::string::npos)
        return answer(200, "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated></ListMultipartUploadsResult>");
      return answer(200,
                    "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>"
                    "<Upload><Key>idx/_staging/old</Key><UploadId>g1</UploadId>"
                    "<Initiated>2023-12-31T00:00:00.000Z</Initiated></Upload>"
                    "<Upload><Key>idx/_staging/young</Key><UploadId>g2</UploadId>"
                    "<Initiated>2024-01-02T03:00:00.000Z</Initiated></Upload></ListMultipartUploadsResult>");
    }
    if (r.method == "GET") return answer(200, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
    if (r.method == "DELETE" && r.target.find("uploadId=") != std::string::npos) {
      aborted.push_back(r.target);
      return answer(204);
    }
    return answer(500);
  });
  auto s = gcs_on(fake.url(), "dest");
  auto swept = run(sweep_staging(*s, now));
  ASSERT_TRUE(swept) << swept.error().to_string();
  EXPECT_EQ(swept->uploads_aborted, 1u);
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_NE(aborted[0].find("uploadId=g1"), std::string::npos) << aborted[0];
  EXPECT_TRUE(aborted[0].starts_with("/dest/idx/_staging/old?")) << aborted[0];
}

TEST_F(CopyOnFake, GcsRewriteFollowsTokensAcrossBuckets) {
  gcs_fake::FakeGcs fake;
  fake.add_bucket("src");
  fake.add_bucket("dest");
  fake.rewrite_continuations = 2;
  auto a = gcs_on(fake.url() + "/", "src");
  auto b = gcs_on(fake.url(), "dest", std::make_shared<StaticToken>(std::string("tok")));
  EXPECT_EQ(b->copy_target(), (CopyTarget{"dest", fake.url(), std::nullopt, CopyProvider::Gcs}));
  const std::string key = "packages/p/a b\xC3\xA9.whl";
  ASSERT_TRUE(run(a->put_bytes(key, "wheel bytes", "application/zip")));
  ASSERT_TRUE(run(b->put_bytes(key, "older bytes", "application/zip")));
  fake.server().forget();

  auto copied = run(b->copy_from(*a->copy_target(), key, key, 11));
  ASSERT_TRUE(copied) << copied.error().to_string();
  EXPECT_EQ(*copied, CopyOutcome::copied(StoreChecksum{"md5", md5_hex("wheel bytes")}));
  // The copy overwrites: no precondition rides on it.
  EXPECT_EQ(fake.object("dest", "idx/packages/p/a b%C3%A9.whl").value().data, "wheel bytes");
  auto seen = fake.server().seen();
  ASSERT_EQ(seen.size(), 3u);
  const std::string path =
      "/storage/v1/b/src/o/idx%2Fpackages%2Fp%2Fa%20b%25C3%25A9.whl/rewriteTo/b/dest/o/"
      "idx%2Fpackages%2Fp%2Fa%20b%25C3%25A9.whl";
  EXPECT_EQ(seen[0].target, path);
  EXPECT_EQ(seen[1].target, path + "?rewriteToken=tok-1");
  EXPECT_EQ(seen[2].target, path + "?rewriteToken=tok-2");
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("authorization"), "Bearer tok");
    EXPECT_EQ(r.header("content-length"), "0");
  }

  // Refused without a request: another provider's source.
  EXPECT_EQ(run(b->copy_from(kS3Source, key, key, 11)).value(), CopyOutcome::not_copied());
  EXPECT_EQ(fake.server().seen().size(), 3u);
  // Unsigned like the store's own requests when there is no token source.
  fake.rewrite_continuations = 0;
  auto unsigned_copy = gcs_on(fake.url(), "dest");
  ASSERT_TRUE(run(unsigned_copy->copy_from(*a->copy_target(), key, "k2", 11)));
  EXPECT_EQ(fake.server().seen().back().header("authorization"), "");

  auto absent = run(b->copy_from(*a->copy_target(), "absent", "absent", 0));
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().to_string().find("GCS rewrite to idx/absent failed: HTTP 404 Not Found"), std::string::npos)
      << absent.error().to_string();
  auto no_token = gcs_on(fake.url(), "dest", std::make_shared<StaticToken>(fail("metadata server unreachable")));
  auto refused = run(no_token->copy_from(*a->copy_target(), key, key, 11));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("resolve GCS credential for copy: metadata server unreachable"),
            std::string::npos)
      << refused.error().to_string();
}

TEST_F(CopyOnFake, GcsRewriteAnswers) {
  std::atomic<int> calls{0};
  // The fake answers on a thread of its own; a retry of the last case may still reach it.
  std::mutex reply_mutex;
  std::string reply_text;
  auto set_reply = [&](std::string r) {
    std::lock_guard lock(reply_mutex);
    reply_text = std::move(r);
  };
  gcs_fake::LoopbackServer fake([&](const gcs_fake::FakeRequest&) {
    ++calls;
    std::lock_guard lock(reply_mutex);
    return reply_text;
  });
  auto s = gcs_on(fake.url(), "dest");
  const CopyTarget source{"src", fake.url(), std::nullopt, CopyProvider::Gcs};
  const std::string md5_16 = platform::base64::encode(platform::crypto::md5("x"));
  const std::string md5_15 = platform::base64::encode(std::string(15, 'a'));
  struct Case {
    std::string reply;
    std::optional<CopyOutcome> outcome;
    std::string error;
  };
  const Case cases[] = {
      {answer(200, R"({"done":true})"), CopyOutcome::copied(std::nullopt), ""},
      {answer(200, R"({"done":true,"resource":null})"), CopyOutcome::copied(std::nullopt), ""},
      {answer(200, R"({"kind":"x","done":true,"resource":{"md5Hash":" )" + md5_16 + R"( ","size":"1"}})"),
       CopyOutcome::copied(StoreChecksum{"md5", md5_hex("x")}), ""},
      {answer(200, R"({"done":true,"resource":{"md5Hash":")" + md5_15 + R"("}})"), CopyOutcome::copied(std::nullopt),
       ""},
      {answer(200, R"({"done":true,"resource":{"md5Hash":"not base64"}})"), CopyOutcome::copied(std::nullopt), ""},
      {answer(200, R"({"done":false})"), std::nullopt,
       "GCS rewrite to idx/k is not done but returned no continuation token"},
      {answer(200, R"({})"), std::nullopt, "is not done but returned no continuation token"},
      {answer(403, R"({"error":{"code":403}})"), std::nullopt,
       R"(GCS rewrite to idx/k failed: HTTP 403 Forbidden: {"error":{"code":403}})"},
      {answer(200, R"({"done":true,"done":true})"), std::nullopt, "parse GCS rewrite response: "},
      {answer(200, R"({"done":"yes"})"), std::nullopt, "parse GCS rewrite response: "},
      {answer(200, R"({"done":true} x)"), std::nullopt, "parse GCS rewrite response: {\"done\":true} x"},
      {answer(200, "[]"), std::nullopt, "parse GCS rewrite response: []"},
      {std::string(), std::nullopt,
       "GCS rewrite POST " + fake.url() + "/storage/v1/b/src/o/idx%2Fk/rewriteTo/b/dest/o/idx%2Fk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    set_reply(c.reply);
    auto r = run(s->copy_from(source, "k", "k", 1));
    if (c.outcome) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.outcome);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }

  // A rewrite that never finishes stops at the bound, after exactly that many calls.
  set_reply(answer(200, R"({"done":false,"rewriteToken":"t/+="})"));
  calls = 0;
  auto endless = run(s->copy_from(source, "k", "k", 1));
  ASSERT_FALSE(endless);
  EXPECT_NE(endless.error().to_string().find("GCS rewrite to idx/k did not complete within the continuation bound"),
            std::string::npos)
      << endless.error().to_string();
  EXPECT_EQ(calls.load(), kGcsRewriteBound);
  EXPECT_EQ(fake.seen().back().target.substr(fake.seen().back().target.find('?')), "?rewriteToken=t%2F%2B%3D");
}

TEST(GcsCopyBuilder, OnlyWithSeveralBuckets) {
  StorageSettings settings;
  settings.gcs_endpoint_url = "http://127.0.0.1:1";
  auto no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(build_gcs_storage("b", nullptr, settings, std::nullopt, false, no_env).value()->copy_target(),
            std::nullopt);
  EXPECT_EQ(build_gcs_storage("b", nullptr, settings, std::nullopt, true, no_env).value()->copy_target(),
            (CopyTarget{"b", "http://127.0.0.1:1", std::nullopt, CopyProvider::Gcs}));
}

// ---------------------------------------------------------------------------
// On the peers: two buckets of one store, the destination's own credentials.

class CopyOnPeer : public ::testing::TestWithParam<S3Peer>, protected testing::OnRuntime {
 protected:
  void SetUp() override {
    rt = std::move(platform::Runtime::create({.worker_threads = 2, .blocking_threads = 2}).value());
  }
};

std::shared_ptr<ObjectStorage> with_s3_copy(std::shared_ptr<ObjectStorage> s, const S3PeerInfo& info) {
  auto& client = static_cast<S3Client&>(s->client());
  s->set_copy_config(S3CopyConfig{.region = "us-east-1",
                                  .bucket = client.config().bucket,
                                  .endpoint = info.url,
                                  .client = std::make_shared<CopyHttpClient>(),
                                  .credentials = client.config().credentials,
                                  .virtual_hosted = false});
  return s;
}

TEST_P(CopyOnPeer, CopiesBetweenBucketsWithTheStoredMd5) {
  auto a = open_peer_bucket(*rt, GetParam());
  if (!a) GTEST_SKIP() << "peer absent";
  auto b = open_peer_bucket(*rt, GetParam());
  auto info = *s3_peer(GetParam());
  with_s3_copy(a, info);
  with_s3_copy(b, info);
  const std::string key = "packages/p/p 1\xC3\xA9.whl";
  ASSERT_TRUE(rt->block_on(a->put_bytes(key, "wheel bytes", "application/zip")));
  auto copied = rt->block_on(b->copy_from(*a->copy_target(), key, key, 11));
  ASSERT_TRUE(copied) << copied.error().to_string();
  ASSERT_EQ(copied->kind, CopyOutcome::Kind::Copied);
  ASSERT_TRUE(copied->checksum);
  EXPECT_EQ(copied->checksum->value, md5_hex("wheel bytes"));
  EXPECT_EQ(rt->block_on(b->get(key)).value(), "wheel bytes");
  auto missing = rt->block_on(b->copy_from(*a->copy_target(), "absent", "absent", 1));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("HTTP 404 Not Found"), std::string::npos) << missing.error().to_string();
}

INSTANTIATE_TEST_SUITE_P(Peers, CopyOnPeer, ::testing::Values(S3Peer::Moto, S3Peer::Rgw),
                         [](const auto& i) { return std::string(i.param == S3Peer::Moto ? "Moto" : "Rgw"); });

TEST(CopyOnAzurite, CopiesBetweenContainersOfOneAccount) {
  auto rt = std::move(platform::Runtime::create({.worker_threads = 2, .blocking_threads = 2}).value());
  const char* url = std::getenv("MARLITH_TEST_AZURITE_URL");
  if (!url || !*url) {
    std::fprintf(stderr, "\n*** skipped: azurite not found (run under scripts/peers) ***\n\n");
    GTEST_SKIP() << "azurite absent";
  }
  auto open = [&](std::string container) {
    AzureClientConfig c{.account = std::string(kAzuriteAccount),
                        .container = container,
                        .access_key = std::string(kAzuriteKey),
                        .endpoint = std::string(url)};
    EXPECT_TRUE(rt->block_on(testing::create_azure_container(c)));
    auto client = std::make_shared<AzureClient>(std::move(c));
    auto s = std::make_shared<ObjectStorage>(client, "azure", "idx");
    s->set_copy_config(AzureCopyConfig{.account = std::string(kAzuriteAccount),
                                       .container = container,
                                       .endpoint = std::string(url),
                                       .access_key = std::string(kAzuriteKey),
                                       .client = std::make_shared<CopyHttpClient>(),
                                       .credentials = {}});
    return s;
  };
  auto a = open(unique_bucket_name("cp"));
  auto b = open(unique_bucket_name("cp"));
  const std::string key = "packages/p/p 1\xC3\xA9.whl";
  ASSERT_TRUE(rt->block_on(a->put_bytes(key, "wheel bytes", "application/zip")));
  auto copied = rt->block_on(b->copy_from(*a->copy_target(), key, key, 11));
  ASSERT_TRUE(copied) << copied.error().to_string();
  EXPECT_EQ(copied->kind, CopyOutcome::Kind::Copied);
  EXPECT_EQ(rt->block_on(b->get(key)).value(), "wheel bytes");
}

}  // namespace
}  // namespace marlith::storage
