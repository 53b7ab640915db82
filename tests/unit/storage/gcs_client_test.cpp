/*
 * Drives the Google Cloud Storage client, its credentials and its builder against HTTP servers on
 * the loopback interface. Most tests call an ObjectStorage on top of a GcsClient whose endpoint is
 * a FakeGcs, and then check both the answer and the requests the fake recorded. The token tests
 * put a small server in place of the token endpoint, and where expiry matters they move the time
 * by hand. Signatures are compared with fixture data or verified with OpenSSL.
 */
#include "storage/gcs_client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"
#include "storage/gcs_credentials.hpp"
#include "storage/gcs_fake.hpp"
#include "storage/object_builders.hpp"
#include "storage/object_storage.hpp"
#include "support/on_runtime.hpp"

namespace marlith::storage {
namespace {

using gcs_fake::FakeGcs;
using gcs_fake::FakeRequest;
using gcs_fake::LoopbackServer;
using gcs_fake::raw_answer;

// A file that cannot be opened gives an empty string and no error, so a wrong fixture path shows
// up later as a parse failure in the caller.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string fixture_dir() { return std::string(MARLITH_FIXTURES) + "/gcs-v4-signing/"; }

GcsServiceAccount test_account() {
  return parse_gcs_service_account(slurp(fixture_dir() + "test_service_account.json")).value();
}

class GcsClientFake : public ::testing::Test, protected testing::OnRuntime {
 protected:
  // The runtime has to exist before the first run(), and the bucket has to be there because a
  // missing one is an error of its own, as a test below checks.
  void SetUp() override {
    rt = std::move(platform::Runtime::create({.worker_threads = 2, .blocking_threads = 2}).value());
    fake.add_bucket("b");
  }
  // The backoff of one millisecond keeps retrying tests fast, and three retries leave room for the
  // two failures that one test injects. No credentials are set, so requests carry no authorization
  // unless a test adds some.
  GcsClientConfig config() {
    GcsClientConfig c;
    c.bucket = "b";
    c.endpoint = fake.url();
    c.retry.initial_backoff = std::chrono::milliseconds(1);
    c.retry.max_retries = 3;
    return c;
  }
  // The client is also kept in the fixture, for tests that call it directly below the
  // ObjectStorage layer. A later call replaces it.
  std::shared_ptr<ObjectStorage> storage(GcsClientConfig c) {
    client = std::make_shared<GcsClient>(std::move(c));
    return std::make_shared<ObjectStorage>(client, "gcs", std::nullopt);
  }
  std::shared_ptr<ObjectStorage> storage() { return storage(config()); }
  // Counts the requests recorded since the last forget(), retries included. The target is matched
  // as a substring, so "/b/k" would also count a request for "/b/key".
  int count(std::string_view method, std::string_view target_part) {
    int n = 0;
    for (const auto& r : fake.server().seen())
      n += r.method == method && r.target.find(target_part) != std::string::npos;
    return n;
  }

  // Members are destroyed in reverse order, so the fixture lets go of its client before the server
  // stops. The runtime belongs to a base class and outlives both.
  FakeGcs fake;
  std::shared_ptr<GcsClient> client;
};

TEST_F(GcsClientFake, TokensCarryTheGenerationAndConditionsUseIt) {
  auto s = storage();
  auto t1 = run(s->put_if_none_match("doc", "v1")).value();
  ASSERT_TRUE(t1);
  const auto stored = fake.object("b", "doc").value();
  // A token is the quoted MD5 ETag, the separator byte 0x1f and the generation. The test cuts at
  // that separator further down to get a token with the ETag alone.
  EXPECT_EQ(*t1, fmt::format("\"{}\"\x1f{}", md5_hex("v1"), stored.generation));
  EXPECT_EQ(run(s->head_etag("doc")).value(), t1);
  // The same bytes written again are a new generation: the old token no longer matches.
  auto t2 = run(s->put_if_match("doc", *t1, "v1")).value();
  ASSERT_TRUE(t2);
  EXPECT_NE(*t2, *t1);
  // A condition that no longer holds gives an empty answer and not an error, even though the
  // stored bytes are the same as those the token was made for.
  EXPECT_EQ(run(s->put_if_match("doc", *t1, "lost")).value(), std::nullopt);
  // A token that names only the ETag is pinned to the generation holding it now.
  const std::string etag_only = t2->substr(0, t2->find('\x1f'));
  EXPECT_TRUE(run(s->put_if_match("doc", etag_only, "v3")).value());
  EXPECT_EQ(run(s->get("doc")).value(), "v3");
  const auto writes = fake.server().seen();
  // Four conditional writes were made but only three PUTs are expected: the create, the
  // replacement under the first token and the one under the bare ETag.
  std::vector<std::string> conditions;
  for (const auto& r : writes)
    if (r.method == "PUT") conditions.push_back(r.header("x-goog-if-generation-match"));
  // The stale token (same bytes, older generation) was refused before any write.
  ASSERT_EQ(conditions.size(), 3u);
  // Generation 0 means that no live object may exist, which makes the PUT create-only. The second
  // condition is the generation the fake held before the replacement.
  EXPECT_EQ(conditions[0], "0");
  EXPECT_EQ(conditions[1], std::to_string(stored.generation));
}

TEST_F(GcsClientFake, StoredChecksumIsWhatTheStoreReports) {
  auto s = storage();
  ASSERT_TRUE(run(s->put_if_absent("f.whl", "wheel bytes", "application/zip")).value());
  const auto puts = fake.server().seen();
  ASSERT_FALSE(puts.empty());
  // The header carries the digest in base64, while confirm_stored_md5 takes the same hash in hex.
  EXPECT_EQ(puts.back().header("content-md5"), platform::base64::encode(platform::crypto::md5("wheel bytes")));
  EXPECT_EQ(puts.back().header("content-type"), "application/zip");
  auto same = run(s->confirm_stored_md5("f.whl", md5_hex("wheel bytes"))).value();
  EXPECT_EQ(same, (StoreChecksum{"md5", md5_hex("wheel bytes")}));
  // An upload MD5 that the store's hash and a re-read both contradict: the home write is corrupt.
  auto corrupt = run(s->confirm_stored_md5("f.whl", md5_hex("other bytes")));
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().is(ErrorKind::HomeWriteCorrupt)) << corrupt.error().to_string();
  // A missing object gives an empty answer, which keeps it apart from the corrupt case above.
  EXPECT_EQ(run(s->confirm_stored_md5("absent", md5_hex("x"))).value(), std::nullopt);
}

TEST_F(GcsClientFake, ACreateWhoseAnswerWasLostIsRecognisedAsOurs) {
  auto s = storage();
  // The fake carries out one request but loses its answer, so the retry runs into the object that
  // the first try created.
  fake.drop_answers = 1;
  EXPECT_TRUE(run(s->put_if_none_match("k", "mine")).value()) << "a landed create read as lost";
  // One PUT landed without an answer and the other is the retry.
  EXPECT_EQ(count("PUT", "/b/k"), 2);
  // A first try that finds an object, even one with our bytes, lost the race.
  EXPECT_EQ(run(s->put_if_none_match("k", "mine")).value(), std::nullopt);
}

TEST_F(GcsClientFake, ListingsPastAPageKeepKeysThatNeedEncoding) {
  auto s = storage();
  // Six keys lie under "p/", so a full listing needs at least three pages.
  fake.page_size = 2;
  // The names hold a plus, a space, a literal %20, UTF-8 bytes and a tilde. Decoding once too
  // often would turn "p/a%20b.whl" into "p/a b.whl". The key outside "p/" must stay last, because
  // the expected list below is made by dropping the final element.
  const std::vector<std::string> keys = {"p/a+b.whl", "p/a b.whl",      "p/a%20b.whl", "p/\xc3\xa9t\xc3\xa9.whl",
                                         "p/x~y.whl", "p/deep/one.whl", "q/other.whl"};
  for (const auto& k : keys) ASSERT_TRUE(run(s->put_if_absent(k, "bytes of " + k, std::nullopt)).value()) << k;
  // Each key holds its own name as content, so two keys that collapsed into one object would show
  // up here.
  for (const auto& k : keys) EXPECT_EQ(run(s->get(k)).value(), "bytes of " + k) << k;

  std::vector<std::string> every;
  auto all = run(s->list_all("p/"));
  for (const auto& e : all.value()) every.push_back(e.key);
  std::vector<std::string> want(keys.begin(), keys.end() - 1);
  // Strings compare by unsigned bytes: space, then %, then +, and the names starting with 0xc3
  // after all the ASCII ones.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(every, want);

  std::vector<std::string> level;
  auto one_level = run(s->list("p/"));
  for (const auto& e : one_level.value()) level.push_back(e.key);
  // The one-level listing leaves out the deeper key and does not show its folder as an entry.
  std::vector<std::string> want_level;
  for (const auto& k : want)
    if (k != "p/deep/one.whl") want_level.push_back(k);
  EXPECT_EQ(level, want_level);

  // A page follows the store's order of object names, after the one of `start_after`.
  std::vector<std::string> paged;
  auto page = run(s->list_page("p/", std::string("p/a b.whl"), 3));
  for (const auto& e : page.value()) paged.push_back(e.key);
  // The start key itself is excluded. Three keys come back although the fake's page size is 2, and
  // unlike the one-level listing this one includes the deeper key.
  EXPECT_EQ(paged, (std::vector<std::string>{"p/a%20b.whl", "p/a+b.whl", "p/deep/one.whl"}));
}

TEST_F(GcsClientFake, RetriesOnlyWhatMayBeRetried) {
  int failures = 2;
  // An empty result lets the fake answer as usual. The lambda holds the failure counter by
  // reference, so the fake gives 503 to the first two GETs and serves the third.
  fake.intercept = [&](const FakeRequest& r) -> std::optional<std::string> {
    if (r.method == "GET" && failures > 0) {
      --failures;
      return raw_answer(503, "busy");
    }
    if (r.method == "DELETE") return raw_answer(403, "<Error><Code>AccessDenied</Code></Error>");
    return std::nullopt;
  };
  auto s = storage();
  ASSERT_TRUE(run(s->put_bytes("k", "v", std::nullopt)));
  EXPECT_EQ(run(s->get("k")).value(), "v");
  // Two busy answers and one success make three requests.
  EXPECT_EQ(count("GET", "/b/k"), 3);
  // A single key is deleted with a plain DELETE and not through the batch endpoint, so the count
  // below can be taken on that method.
  std::vector<std::string> one{"k"};
  auto denied = run(s->delete_keys(one));
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().to_string().find("gcs: delete k"), std::string::npos) << denied.error().to_string();
  // The refusal is final: a 403 must not be sent again.
  EXPECT_EQ(count("DELETE", "/b/k"), 1);
}

TEST_F(GcsClientFake, AMissingBucketIsUnavailableNotEmpty) {
  auto s = storage();
  // The store answers 404 both for a missing object and for a missing bucket. If the two were
  // mixed up, exists would say false, get would say NotFound, and the delete would succeed, since
  // missing keys count as deleted.
  fake.drop_bucket("b");
  auto e = run(s->exists("k"));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(ErrorKind::BucketUnavailable)) << e.error().to_string();
  auto g = run(s->get("k"));
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().is(ErrorKind::BucketUnavailable)) << g.error().to_string();
  std::vector<std::string> keys{"a", "b"};
  auto d = run(s->delete_keys(keys));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(ErrorKind::BucketUnavailable)) << d.error().to_string();
}

TEST_F(GcsClientFake, BatchDeletesGoInGroupsOfAHundred) {
  auto s = storage();
  std::vector<std::string> keys;
  for (int i = 0; i < 230; ++i) {
    keys.push_back(fmt::format("d/k{:03}", i));
    // Only the even numbers are created, so 115 of the 230 keys are missing when the delete runs.
    if (i % 2 == 0) {
      ASSERT_TRUE(run(s->put_bytes(keys.back(), "x", std::nullopt)));
    }
  }
  // This key makes 231 in all and needs encoding inside the batch body.
  keys.push_back("d/name with space+plus");
  ASSERT_TRUE(run(s->put_bytes(keys.back(), "x", std::nullopt)));
  fake.server().forget();
  ASSERT_TRUE(run(s->delete_keys(keys))) << "missing keys count as deleted";
  // 231 keys split into groups of 100, 100 and 31.
  EXPECT_EQ(count("POST", "/batch/storage/v1"), 3);
  EXPECT_TRUE(run(s->list_all("d/")).value().empty());
}

TEST_F(GcsClientFake, CreateOnlyCopyFollowsRewriteTokens) {
  auto s = storage();
  // The fake answers three rewrite calls as unfinished and completes the fourth, which gives the
  // four POSTs counted below. A client that did not follow the tokens would stop after one.
  fake.rewrite_continuations = 3;
  ASSERT_TRUE(run(s->put_bytes("_staging/x", "staged", std::nullopt)));
  // The number 6 is the length of "staged".
  auto copied = run(client->copy_if_absent("_staging/x", "pkg/x", 6, std::nullopt));
  ASSERT_TRUE(copied) << copied.error().display;
  EXPECT_EQ(count("POST", "/rewriteTo/"), 4);
  EXPECT_EQ(run(s->get("pkg/x")).value(), "staged");
  // The destination now exists, so the copy must be refused even though its bytes are the same.
  auto again = run(client->copy_if_absent("_staging/x", "pkg/x", 6, std::nullopt));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, StoreClientFailure::Kind::AlreadyExists);
}

TEST_F(GcsClientFake, LargeSpoolsPublishThroughStagingAndLeaveNothing) {
  auto s = storage();
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("gcs-spool-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto spool = (dir / "big").string();
  {
    // The inner block closes the stream, so all bytes are written out before the upload opens the
    // file.
    std::ofstream out(spool, std::ios::binary);
    std::string block(1 << 20, 'z');
    for (int i = 0; i < 64; ++i) out << block;
    out << "tail";
  }
  EXPECT_TRUE(run(s->put_file_if_absent("packages/demo/big.whl", spool, "application/zip")).value());
  // The second publish loses to the existing object and gives false. It must clean up after itself
  // too, because the staging checks below run after both uploads.
  EXPECT_FALSE(run(s->put_file_if_absent("packages/demo/big.whl", spool, "application/zip")).value());
  std::filesystem::remove_all(dir);
  auto stored = fake.object("b", "packages/demo/big.whl");
  ASSERT_TRUE(stored);
  // 64 blocks of 1 MiB are 67108864 bytes, and the four bytes of "tail" make it 67108868.
  EXPECT_EQ(stored->data.size(), (64u << 20) + 4);
  // The type was given for the final object, so it has to survive the way through staging.
  EXPECT_EQ(stored->content_type, "application/zip");
  EXPECT_EQ(run(s->list_all("_staging/")).value().size(), 0u);
  EXPECT_EQ(fake.open_uploads(), 0u);
}

TEST_F(GcsClientFake, SignsWithBearerTokensUnlessUnsigned) {
  // This server hands out the same token to any request, so the number of requests it saw is the
  // number of token fetches.
  LoopbackServer tokens([](const FakeRequest&) {
    return raw_answer(200, R"({"access_token":"tok-1","expires_in":3600,"token_type":"Bearer"})");
  });
  auto c = config();
  c.credentials = gcs_metadata_credentials({.metadata = tokens.url()});
  auto s = storage(std::move(c));
  ASSERT_TRUE(run(s->put_bytes("k", "v", std::nullopt)));
  EXPECT_TRUE(run(s->exists("k")).value());
  EXPECT_EQ(tokens.seen().size(), 1u) << "the token is kept between calls";
  for (const auto& r : fake.server().seen()) EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
  // The signed requests are dropped from the record, since the loop below expects no authorization
  // on any request it finds.
  fake.server().forget();
  auto unsigned_storage = storage();
  EXPECT_TRUE(run(unsigned_storage->exists("k")).value());
  for (const auto& r : fake.server().seen()) EXPECT_EQ(r.header("authorization"), "");
}

// The client's download URL for a published path-style case, at that case's time.
TEST(GcsClientPresign, MatchesThePublishedSimpleGet) {
  auto cases = platform::json::parse(slurp(fixture_dir() + "v4_signatures.json")).value();
  std::optional<platform::json::Value> simple;
  for (auto c : cases.root().find("signingV4Tests")->elements())
    if (c.find("description")->as_string() == "Simple GET") simple = c;
  ASSERT_TRUE(simple);
  auto text = [&](std::string_view k) { return std::string(simple->find(k)->as_string()); };
  int y, mo, d, hh, mi, ss;
  // All six fields must be read, or the time below would be computed from unset variables.
  ASSERT_EQ(std::sscanf(text("timestamp").c_str(), "%d-%d-%dT%d:%d:%dZ", &y, &mo, &d, &hh, &mi, &ss), 6);
  // The civil date becomes days since 1970 and the time of day is added in seconds, for example
  // 01:02:03 as 3723. Working in UTC keeps the machine's time zone out of the result.
  const auto when = std::chrono::system_clock::time_point(
      std::chrono::seconds(platform::days_from_civil({y, static_cast<unsigned>(mo), static_cast<unsigned>(d)}) * 86400 +
                           hh * 3600 + mi * 60 + ss));
  GcsClientConfig c;
  c.bucket = text("bucket");
  c.url_signer = test_account();
  // The signing time is part of the URL, so the clock stands still at the moment of the published
  // case.
  c.clock = [when] { return when; };
  GcsClient client(std::move(c));
  auto url =
      platform::Runtime::create({.worker_threads = 1, .blocking_threads = 1})
          .value()
          ->block_on(client.presign_get(text("object"), std::chrono::seconds(simple->find("expiration")->as_uint64())));
  // The outer value says that the call succeeded and the inner one that there is a URL.
  ASSERT_TRUE(url && *url);
  EXPECT_EQ(**url, text("expectedUrl"));

  // Without a signing key the call still succeeds but has no URL to offer.
  GcsClient no_key(GcsClientConfig{.bucket = "b"});
  auto none = platform::Runtime::create({.worker_threads = 1, .blocking_threads = 1})
                  .value()
                  ->block_on(no_key.presign_get("k", std::chrono::seconds(60)));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

// ---------------------------------------------------------------------------
// Credentials

TEST(GcsServiceAccountFile, RefusesWhatCannotSign) {
  struct Case {
    std::string text, message;
  };
  // The checks run in a fixed order that the rows rely on: the second document has neither an
  // email nor a key, yet the message is about its type.
  const Case cases[] = {
      {"not json", "the GCS service-account key file is not a JSON object"},
      {R"({"type":"authorized_user"})", "the GCS key file is of type 'authorized_user', not 'service_account'"},
      {R"({"type":"service_account","private_key":"k"})", "the GCS service-account key file has no client_email"},
      {R"({"type":"service_account","client_email":"a@b"})", "the GCS service-account key file has no private_key"},
      {R"({"type":"service_account","client_email":"a@b","private_key":"k","token_uri":"file:///etc/passwd"})",
       "the GCS service-account key file's token_uri is not an http(s) URL"},
  };
  for (const auto& c : cases) {
    auto r = parse_gcs_service_account(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // token_uri may be left out, and then the public Google endpoint is used.
  auto ok = parse_gcs_service_account(R"({"type":"service_account","client_email":"a@b","private_key":"k"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->token_uri, "https://oauth2.googleapis.com/token");
}

// A key file that cannot be read names the system's error; a directory is not a file
// holding no JSON object.
TEST(GcsServiceAccountFile, UnreadableFileNamesTheSystemError) {
  // On Linux a directory can be opened for reading and fails only at the read, so the second case
  // checks that the error of that later step is reported as well.
  const std::string dir = ::testing::TempDir();
  struct Case {
    std::string path, cause;
  } cases[] = {
      {dir + "/marlith-no-such-key.json", "No such file or directory (os error 2)"},
      {dir, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto r = read_gcs_service_account(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), "read GCS service-account key file " + c.path);
    EXPECT_EQ(r.error().causes(), std::vector<std::string_view>{c.cause}) << c.path;
  }
}

TEST(GcsJwt, IsSignedByTheKeyAndNamesTheAudience) {
  const auto account = test_account();
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto jwt = gcs_jwt_assertion(account, "https://token.example/token", now).value();
  // The three parts are joined by dots, and the base64url alphabet has none, so the first and the
  // last dot bound the claims. The assertion below makes sure that they are two different dots.
  const auto dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
  ASSERT_NE(dot1, dot2);
  // The header is compared as text, so the order of its fields matters, unlike that of the claims.
  EXPECT_EQ(platform::base64::decode_url(jwt.substr(0, dot1)).value(), R"({"alg":"RS256","typ":"JWT"})");
  auto claims =
      platform::json::parse(platform::base64::decode_url(jwt.substr(dot1 + 1, dot2 - dot1 - 1)).value()).value();
  EXPECT_EQ(claims.root().find("iss")->as_string(), account.client_email);
  EXPECT_EQ(claims.root().find("aud")->as_string(), "https://token.example/token");
  EXPECT_EQ(claims.root().find("scope")->as_string(), kGcsScope);
  EXPECT_EQ(claims.root().find("iat")->as_uint64(), 1700000000u);
  // The assertion is valid for 3600 seconds after it was issued.
  EXPECT_EQ(claims.root().find("exp")->as_uint64(), 1700003600u);

  // The signature verifies under the key's public half, over the first two parts.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(account.private_key.data(), static_cast<int>(account.private_key.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  ASSERT_TRUE(key);
  const std::string sig = platform::base64::decode_url(jwt.substr(dot2 + 1)).value();
  // The signed bytes are the encoded header and claims with the dot between them, not the decoded
  // JSON.
  const std::string input = jwt.substr(0, dot2);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  // A result of 1 is the only success; a wrong signature gives 0 and other errors may be negative,
  // so the result must not be tested as a plain truth value.
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
}

// The function from clock() shares the counter, so a test can move the time after handing the
// clock over, and the counter lives as long as either side needs it. It is atomic because runtime
// threads may read it while the test holds it.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> secs = std::make_shared<std::atomic<std::int64_t>>(1700000000);
  WallClock clock() const {
    return [s = secs] { return std::chrono::system_clock::time_point(std::chrono::seconds(s->load())); };
  }
};

TEST(GcsTokens, KeyFileGrantIsCachedAndRefreshedBeforeExpiry) {
  std::atomic<int> issued{0};
  LoopbackServer tokens([&](const FakeRequest& r) {
    // Only a form POST with the JWT bearer grant gets a token, so a malformed request fails the
    // test with a 400. Each grant gets a new number, which tells a cached token from a fresh one.
    if (r.method != "POST" || r.header("content-type") != "application/x-www-form-urlencoded" ||
        !r.body.starts_with("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="))
      return raw_answer(400, R"({"error":"invalid_grant"})");
    return raw_answer(200,
                      fmt::format(R"({{"access_token":"tok-{}","expires_in":3600,"token_type":"Bearer"}})", ++issued));
  });
  auto rt = platform::Runtime::create({.worker_threads = 1, .blocking_threads = 1}).value();
  ManualClock clock;
  auto account = test_account();
  auto creds = gcs_key_file_credentials(account, {.token = tokens.url() + "/token"}, clock.clock());
  EXPECT_EQ(rt->block_on(creds->current()).value(), "tok-1");
  *clock.secs += 54 * 60;
  // After 54 of 60 minutes there are six minutes left, so the cached token is still used. Two
  // minutes later only four are left and a new one is fetched.
  EXPECT_EQ(rt->block_on(creds->current()).value(), "tok-1");
  *clock.secs += 2 * 60;  // within five minutes of the end
  EXPECT_EQ(rt->block_on(creds->current()).value(), "tok-2");
  // Three calls made two grants.
  EXPECT_EQ(tokens.seen().size(), 2u);
}

TEST(GcsTokens, MetadataServerAnswersAndRefusals) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::string> token;  // none: an error containing `error`
    std::string error;
  };
  // The first row gives expires_in as a string, which has to be accepted like a number. A 404 is
  // reported as having no credentials at all, while a 200 with a bad body is reported as a faulty
  // token answer.
  const Case cases[] = {
      {"token", raw_answer(200, R"({"access_token":"m-1","expires_in":"120"})"), "m-1", ""},
      {"no metadata server", raw_answer(404, "not here"), std::nullopt, "no GCS credentials found"},
      {"no token in the answer", raw_answer(200, R"({"expires_in":120})"), std::nullopt,
       "GCS metadata server token: the token answer has no access_token"},
      {"not json", raw_answer(200, "<html>"), std::nullopt, "the token answer is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer md([&](const FakeRequest& r) {
      // A request without the required header or with another path gets a 403, which matches none
      // of the expected results.
      if (r.header("metadata-flavor") != "Google" ||
          r.target != "/computeMetadata/v1/instance/service-accounts/default/token")
        return raw_answer(403);
      return c.answer;
    });
    auto rt = platform::Runtime::create({.worker_threads = 1, .blocking_threads = 1}).value();
    auto t = rt->block_on(gcs_metadata_credentials({.metadata = md.url()})->current());
    if (c.token) {
      ASSERT_TRUE(t) << t.error().to_string();
      EXPECT_EQ(*t, *c.token);
    } else {
      ASSERT_FALSE(t);
      EXPECT_NE(t.error().to_string().find(c.error), std::string::npos) << t.error().to_string();
    }
  }
}

TEST(GcsTokens, ShortLivedTokensRefreshAtHalfTheirLife) {
  std::atomic<int> issued{0};
  LoopbackServer md([&](const FakeRequest&) {
    // A token lives for 120 seconds. A margin of five minutes would be longer than its whole life
    // and would force a fetch at every call.
    return raw_answer(200, fmt::format(R"({{"access_token":"m-{}","expires_in":120}})", ++issued));
  });
  auto rt = platform::Runtime::create({.worker_threads = 1, .blocking_threads = 1}).value();
  ManualClock clock;
  auto creds = gcs_metadata_credentials({.metadata = md.url()}, clock.clock());
  EXPECT_EQ(rt->block_on(creds->current()).value(), "m-1");
  *clock.secs += 59;
  // At 59 seconds the token is kept; at 60, half its life, the next call fetches a new one.
  EXPECT_EQ(rt->block_on(creds->current()).value(), "m-1");
  *clock.secs += 1;
  EXPECT_EQ(rt->block_on(creds->current()).value(), "m-2");
}

// ---------------------------------------------------------------------------
// Construction

TEST(GcsBuilder, SettingsAndRefusals) {
  auto rt = platform::Runtime::create({.worker_threads = 1, .blocking_threads = 1}).value();
  StorageSettings settings;
  // Every variable is reported as unset, so the settings of the machine that runs the test have no
  // influence.
  auto no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto empty = build_gcs_storage("", nullptr, settings, std::nullopt, false, no_env);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "empty GCS bucket name");

  settings.gcs_service_account_path = "/nonexistent/key.json";
  auto missing = build_gcs_storage("b", nullptr, settings, std::nullopt, false, no_env);
  ASSERT_FALSE(missing);
  // The failure to read the key file has to come with the name of the bucket being set up.
  EXPECT_NE(missing.error().to_string().find("configure GCS backend for bucket 'b'"), std::string::npos)
      << missing.error().to_string();

  // A key file and no endpoint: downloads are presigned; with an endpoint (an emulator) they stream.
  settings.gcs_service_account_path = fixture_dir() + "test_service_account.json";
  auto signed_store = build_gcs_storage("b", nullptr, settings, "idx", false, no_env).value();
  auto url = rt->block_on(signed_store->presign("packages/x", std::chrono::seconds(60))).value();
  ASSERT_TRUE(url);
  // The index prefix stands between the bucket and the key. Only the start is compared, because
  // the rest depends on the current time.
  EXPECT_TRUE(url->starts_with("https://storage.googleapis.com/b/idx/packages/x?X-Goog-Algorithm=GOOG4-RSA-SHA256"))
      << *url;
  BucketOverride emulator{.endpoint_url = "http://127.0.0.1:4443"};
  auto streamed = build_gcs_storage("b", &emulator, settings, "idx", false, no_env).value();
  EXPECT_EQ(rt->block_on(streamed->presign("packages/x", std::chrono::seconds(60))).value(), std::nullopt);

  // The general builder has to choose the GCS backend from the scheme. The test starts no server
  // at the emulator address, so only construction is checked.
  BucketSpec spec{.name = "b", .region = std::nullopt, .scheme = BucketScheme::Gcs};
  EXPECT_TRUE(build_object_storage(spec, &emulator, settings, std::nullopt, false));
}

}  // namespace
}  // namespace marlith::storage
