// A large spool sent in parts straight to its key: the completion is create-only,
// a refused one leaves no open upload, and nothing goes through "_staging/".
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fake_store.hpp"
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
  std::string handle(const Request& r) {
    const bool upload = r.target.find("uploadId=") != std::string::npos;
    if (r.method == "POST" && r.target.find("uploads") != std::string::npos && !upload)
      return answer(200, "<InitiateMultipartUploadResult><UploadId>up1</UploadId></InitiateMultipartUploadResult>");
    if (r.method == "PUT" && upload) return answer(200, "", "ETag: \"part\"\r\n");
    if (r.method == "POST" && upload) {
      if (taken && r.headers.contains("if-none-match"))
        return answer(412, "<Error><Code>PreconditionFailed</Code><Message>exists</Message></Error>");
      return answer(200, "<CompleteMultipartUploadResult><ETag>\"whole-9\"</ETag></CompleteMultipartUploadResult>");
    }
    if (r.method == "DELETE") return answer(204);
    return answer(500);
  }
};

class DirectMultipart : public ::testing::Test {
 protected:
  void SetUp() override {
    rt = std::move(platform::Runtime::create({.worker_threads = 2, .blocking_threads = 2}).value());
    spool = std::filesystem::temp_directory_path() / fmt::format("marlith-direct-{}", ::getpid());
    std::ofstream out(spool, std::ios::binary);
    std::string block(1 << 20, 'd');
    for (int mib = 0; mib < 64; ++mib) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.put('!');  // one byte past the single-put limit
  }
  void TearDown() override { std::filesystem::remove(spool); }
  std::shared_ptr<ObjectStorage> s3_on(FakeStore& fake) {
    auto creds = static_s3_credentials({"AKFAKE", "secret", std::nullopt});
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
    MultipartStore store{.taken = taken};
    FakeStore fake(rt->executor(), [&](const Request& r) { return store.handle(r); });
    auto s = s3_on(fake);
    auto created = rt->block_on(s->put_file_if_absent("packages/p/p-1.tar.gz", spool.string(), "application/x-tar"));
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(*created, !taken);
    std::size_t parts = 0, completions = 0, aborts = 0;
    for (const Request& r : fake.seen()) {
      EXPECT_EQ(r.target.find("_staging"), std::string::npos) << r.method << " " << r.target;
      EXPECT_FALSE(r.headers.contains("x-amz-copy-source")) << r.target;
      EXPECT_TRUE(r.target.starts_with("/dest/idx/packages/p/p-1.tar.gz")) << r.target;
      if (r.method == "PUT") ++parts;
      if (r.method == "POST" && r.target.find("uploadId=up1") != std::string::npos) {
        ++completions;
        EXPECT_EQ(r.headers.at("if-none-match"), "*");
      }
      if (r.method == "DELETE") {
        ++aborts;
        EXPECT_NE(r.target.find("uploadId=up1"), std::string::npos) << r.target;
      }
    }
    EXPECT_EQ(parts, 9u);  // eight of 8 MiB and the last byte
    EXPECT_EQ(completions, 1u);
    EXPECT_EQ(aborts, taken ? 1u : 0u);
  }
}

}  // namespace
}  // namespace marlith::storage
