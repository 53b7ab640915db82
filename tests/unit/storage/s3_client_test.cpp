#include "storage/s3_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <mutex>

#include "platform/crypto.hpp"
#include "platform/runtime.hpp"
#include "storage/object_storage.hpp"

namespace marlith::storage {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

struct Request {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// A loopback S3 stand-in whose answers are raw text from a handler; an empty
// answer closes the connection without one (a lost answer).
class FakeStore {
 public:
  using Handler = std::function<std::string(const Request&)>;
  FakeStore(asio::any_io_executor ex, Handler h)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), handler_(std::move(h)) {
    asio::co_spawn(ex, accept_loop(), asio::detached);
  }
  ~FakeStore() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }
  std::vector<Request> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket s) {
    beast::flat_buffer buf;
    try {
      for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        boost::system::error_code ec;
        co_await bhttp::async_read(s, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        Request r{std::string(parser.get().method_string()), std::string(parser.get().target()), parser.get().body(), {}};
        for (const auto& f : parser.get()) {
          std::string n(f.name_string());
          for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          r.headers[n] = std::string(f.value());
        }
        std::string answer;
        {
          std::lock_guard lock(mutex_);
          seen_.push_back(r);
          answer = handler_(r);
        }
        if (answer.empty()) co_return;
        co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }
  tcp::acceptor acceptor_;
  Handler handler_;
  std::mutex mutex_;
  std::vector<Request> seen_;
};

std::string answer(int status, std::string body = "", std::string extra = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(), extra, body);
}

class S3ClientFake : public ::testing::Test {
 protected:
  void SetUp() override {
    rt = std::move(platform::Runtime::create({.worker_threads = 2, .blocking_threads = 2}).value());
  }
  std::shared_ptr<ObjectStorage> storage_on(FakeStore& fake) {
    S3ClientConfig c;
    c.bucket = "b";
    c.endpoint = fake.url();
    c.path_style = true;
    c.credentials = static_s3_credentials({"AKFAKE", "secret", std::nullopt});
    c.retry.initial_backoff = std::chrono::milliseconds(1);
    c.retry.max_retries = 3;
    return std::make_shared<ObjectStorage>(std::make_shared<S3Client>(std::move(c)), "s3", std::nullopt);
  }
  template <typename T>
  T run(asio::awaitable<T> a) {
    return rt->block_on(std::move(a));
  }
  std::unique_ptr<platform::Runtime> rt;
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
    return answer(200, R"({"AccessKeyId":"AKTEMP","SecretAccessKey":"s","Token":"tok","Expiration":"2099-01-01T00:00:00Z"})");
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

}  // namespace
}  // namespace marlith::storage
