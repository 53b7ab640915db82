// A large spool sent in parts straight to its key: the completion is create-only,
// a refused one leaves no open upload, and nothing goes through "_staging/".
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fake_store.hpp"
#include "storage/growing_file.hpp"
#include "platform/runtime.hpp"
#include "storage/object_storage.hpp"
#include "storage/s3_client.hpp"
#include "storage/s3_credentials.hpp"

namespace marlith::storage {
namespace {

using fake::answer;
using fake::FakeStore;
using fake::Request;

// An S3 stand-in for one multipart upload; `taken` makes the key exist already.
struct MultipartStore {
  bool taken = false;
  // Chooses the answer from the method and the query alone and keeps no state between requests, so
  // the order and number of requests are left to the test to check.
  std::string handle(const Request& r) {
    // Starting an upload has no id yet; sending a part, completing and aborting all name one.
    const bool upload = r.target.find("uploadId=") != std::string::npos;
    if (r.method == "POST" && r.target.find("uploads") != std::string::npos && !upload)
      return answer(200, "<InitiateMultipartUploadResult><UploadId>up1</UploadId></InitiateMultipartUploadResult>");
    if (r.method == "PUT" && upload) return answer(200, "", "ETag: \"part\"\r\n");
    if (r.method == "POST" && upload) {
      // Refuses only a completion that carries the header. One sent without it would succeed on a
      // taken key, and the test would then see a creation where it expects a lost race.
      if (taken && r.headers.contains("if-none-match"))
        return answer(412, "<Error><Code>PreconditionFailed</Code><Message>exists</Message></Error>");
      return answer(200, "<CompleteMultipartUploadResult><ETag>\"whole-9\"</ETag></CompleteMultipartUploadResult>");
    }
    if (r.method == "DELETE") return answer(204);
    // Anything else, such as a plain PUT of the whole object, is answered as a server error so
    // that it cannot pass unnoticed.
    return answer(500);
  }
};

// Gives each test a runtime and a spool file of 64 MiB plus one byte, and builds stores that talk
// to a local fake instead of S3.
class DirectMultipart : public ::testing::Test {
 protected:
  void SetUp() override {
    rt = std::move(platform::Runtime::create({.worker_threads = 2, .blocking_threads = 2}).value());
    // The process id keeps test processes that run at the same time from sharing one file.
    spool = std::filesystem::temp_directory_path() / fmt::format("marlith-direct-{}", ::getpid());
    // Closed when SetUp returns, which flushes the last bytes before the test body opens the file.
    std::ofstream out(spool, std::ios::binary);
    std::string block(1 << 20, 'd');
    for (int mib = 0; mib < 64; ++mib) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.put('!');  // one byte past the single-put limit
  }
  void TearDown() override { std::filesystem::remove(spool); }
  std::shared_ptr<ObjectStorage> s3_on(FakeStore& fake) {
    auto creds = static_s3_credentials({"AKFAKE", "secret", std::nullopt});
    // Path style puts the bucket into the request path. With the "idx" prefix below, targets begin
    // with "/dest/idx/", which the tests compare.
    S3ClientConfig c{.bucket = "dest", .endpoint = fake.url(), .path_style = true, .credentials = creds};
    auto s = std::make_shared<ObjectStorage>(std::make_shared<S3Client>(std::move(c)), "s3", "idx");
    s->set_direct_multipart(true);
    return s;
  }
  std::unique_ptr<platform::Runtime> rt;
  std::filesystem::path spool;
};

TEST_F(DirectMultipart, CompletesCreateOnlyAtTheKeyOrAbortsWhenTaken) {
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "key taken" : "key free");
    // Declared before the fake, whose handler refers to it, so that it is destroyed later.
    MultipartStore store{.taken = taken};
    FakeStore fake(rt->executor(), [&](const Request& r) { return store.handle(r); });
    auto s = s3_on(fake);
    auto created = rt->block_on(s->put_file_if_absent("packages/p/p-1.tar.gz", spool.string(), "application/x-tar"));
    ASSERT_TRUE(created) << created.error().to_string();
    // A key that already exists is a successful call with the value false, not an error.
    EXPECT_EQ(*created, !taken);
    std::size_t parts = 0, completions = 0, aborts = 0;
    for (const Request& r : fake.seen()) {
      EXPECT_EQ(r.target.find("_staging"), std::string::npos) << r.method << " " << r.target;
      // A copy source would mean that the object was first put elsewhere and then copied to its
      // key.
      EXPECT_FALSE(r.headers.contains("x-amz-copy-source")) << r.target;
      EXPECT_TRUE(r.target.starts_with("/dest/idx/packages/p/p-1.tar.gz")) << r.target;
      if (r.method == "PUT") ++parts;
      if (r.method == "POST" && r.target.find("uploadId=up1") != std::string::npos) {
        ++completions;
        // The star makes the completion succeed only if no object exists at the key.
        EXPECT_EQ(r.headers.at("if-none-match"), "*");
      }
      if (r.method == "DELETE") {
        ++aborts;
        EXPECT_NE(r.target.find("uploadId=up1"), std::string::npos) << r.target;
      }
    }
    EXPECT_EQ(parts, 9u);  // eight of 8 MiB and the last byte
    // Exactly one also when the key is taken, so a refused completion is not tried again.
    EXPECT_EQ(completions, 1u);
    // A refused completion leaves the upload open and its parts stored, so it must be aborted.
    // After a successful one there is nothing left to abort.
    EXPECT_EQ(aborts, taken ? 1u : 0u);
  }
}

// Fills `file` from `spool` in 8 MiB steps, a moment apart, then finishes it.
asio::awaitable<void> fill_slowly(std::shared_ptr<GrowingFile> file, std::filesystem::path spool, bool fails) {
  std::ifstream in(spool, std::ios::binary);
  std::ofstream out(file->path(), std::ios::binary);
  std::string chunk(8u << 20, '\0');
  std::uint64_t size = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The last read comes up short and fails the stream, but gcount() is 1, so the loop still
  // handles that byte. The next read yields 0 and ends it, after nine rounds in all.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    out.write(chunk.data(), in.gcount());
    // Must come before grew(), so that the announced bytes are already in the file when a reader
    // looks for them.
    out.flush();
    size += static_cast<std::uint64_t>(in.gcount());
    // Takes the total size so far, not the size of this step.
    file->grew(size);
    // The pause lets the upload catch up with the file and wait for more, which is the situation
    // under test.
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Reported after the last byte, so in the failing case the file has its full length and only
  // this result tells the sender not to complete the object.
  file->finish(fails ? Result<void>(fail("source bytes do not match their sidecar")) : Result<void>{});
}

// A spool still being filled goes up as one create-only PUT that follows it: no parts to
// assemble; a taken key is a lost race; a source that fails its check stores nothing.
TEST_F(DirectMultipart, GrowingSpoolGoesUpAsOneCreateOnlyPut) {
  using namespace asio::experimental::awaitable_operators;
  const auto size = std::filesystem::file_size(spool);
  struct Case {
    const char* name;
    bool taken, fails;
  };
  for (const Case c : {Case{"free", false, false}, Case{"taken", true, false}, Case{"source fails", false, true}}) {
    SCOPED_TRACE(c.name);
    // Set only when the handler runs, which needs a complete request; it stays 0 if the body is
    // cut short.
    std::uint64_t received = 0;
    FakeStore fake(rt->executor(), [&](const Request& r) {
      if (r.method != "PUT") return answer(500);
      received = r.body.size();
      if (c.taken) return answer(412, "<Error><Code>PreconditionFailed</Code><Message>exists</Message></Error>");
      return answer(200, "", "ETag: \"whole\"\r\n");
    });
    auto s = s3_on(fake);
    const auto copy = spool.string() + ".growing";
    // Gets the final size at the start, before any byte has been written to the file.
    auto file = std::make_shared<GrowingFile>(copy, size);
    // Captures by reference, so the lambda is kept in a named variable that lives until block_on
    // returns.
    auto both = [&]() -> asio::awaitable<Result<bool>> {
      auto fill = fill_slowly(file, spool, c.fails);
      auto put = s->put_growing_file_if_absent("packages/p/p-1.tar.gz", file, "application/x-tar");
      // Neither coroutine runs until awaited here. The operator runs both at the same time, and as
      // the filler returns nothing, the result is that of the put alone.
      Result<bool> created = co_await (std::move(fill) && std::move(put));
      co_return created;
    };
    auto created = rt->block_on(both());
    // Removed before the checks, since a failed ASSERT would leave the test and the file behind.
    std::filesystem::remove(copy);
    if (c.fails) {
      ASSERT_FALSE(created);
      // The reason given to finish() must reach the caller instead of being hidden behind a
      // general transfer error.
      EXPECT_NE(created.error().to_string().find("do not match"), std::string::npos) << created.error().to_string();
      EXPECT_EQ(received, 0u) << "no whole body ever reached the store";
      continue;
    }
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(*created, !c.taken);
    EXPECT_EQ(received, size);
    const auto seen = fake.seen();
    // A single request although the body is over the single-put limit: no upload is started, and
    // the refused put is not repeated.
    ASSERT_EQ(seen.size(), 1u);
    const Request& put = seen.front();
    EXPECT_EQ(put.target, "/dest/idx/packages/p/p-1.tar.gz");
    EXPECT_EQ(put.headers.at("if-none-match"), "*");
  }
}

}  // namespace
}  // namespace marlith::storage
