#include "app/store_failure.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "app/read_path_fixture.hpp"
#include "platform/runtime.hpp"
#include "storage/fake_store.hpp"
#include "storage/object_storage.hpp"
#include "storage/s3_client.hpp"
#include "support/on_runtime.hpp"

namespace marlith {
namespace {

using storage::fake::answer;
using storage::fake::FakeStore;
using storage::fake::Request;

class StoreFailureReason : public ::testing::Test, protected testing::OnRuntime {
 protected:
  void SetUp() override {
    rt = std::move(platform::Runtime::create({.worker_threads = 2, .blocking_threads = 2}).value());
  }
  // The error a put through the real S3 client gives when the store answers `raw`.
  Error s3_put_failure(std::string raw) {
    FakeStore fake(rt->executor(), [raw](const Request&) { return raw; });
    storage::S3ClientConfig c;
    c.bucket = "b";
    c.endpoint = fake.url();
    c.path_style = true;
    c.credentials = storage::static_s3_credentials({"AKFAKE", "secret", std::nullopt});
    c.retry.max_retries = 0;
    storage::ObjectStorage s(std::make_shared<storage::S3Client>(std::move(c)), "s3", std::nullopt);
    auto r = run(s.put_bytes("_dirty/stat-a!1-upload.intent", "x", std::nullopt));
    EXPECT_FALSE(r);
    return r ? Error("the put succeeded") : r.error();
  }
};

// The client reads one short reason by what the store showed, never the store's own
// answer; the log keeps the key and the answer.
TEST_F(StoreFailureReason, ReadsByWhatTheStoreShowedAndLogsTheRest) {
  constexpr std::string_view unavailable = "the store is unavailable; try again";
  const std::string internal = "<?xml version=\"1.0\"?><Error><Code>InternalError</Code></Error>";
  struct Case {
    std::string what;
    Error error;
    std::string_view reason;
  };
  const Case cases[] = {
      {"500 InternalError", s3_put_failure(answer(500, internal)), unavailable},
      {"502 from a gateway", s3_put_failure(answer(502, "bad gateway")), unavailable},
      {"503 SlowDown", s3_put_failure(answer(503, "<Error><Code>SlowDown</Code></Error>")), unavailable},
      {"no answer at all", s3_put_failure(""), unavailable},
      {"403 AccessDenied", s3_put_failure(answer(403, "<Error><Code>AccessDenied</Code></Error>")),
       "the store refused access"},
      {"a bucket given up", Error("bucket 0 gave no answer within 2000 ms", ErrorKind::BucketUnavailable), unavailable},
      {"a disk that is full", Error("write packages/a/x").set_code({ErrorCode::Domain::Os, ENOSPC}),
       "the store is full"},
      {"a torn read", Error("read of packages/a/x gave 3 of its 9 bytes; no digest from a torn read"),
       "the store could not complete the request; try again"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    EXPECT_EQ(store_failure_reason(c.error), c.reason) << c.what << ": " << c.error.to_string();
    const auto events = log.events();
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].message, "storage failure answered to a client") << c.what;
    EXPECT_EQ(events[0].error, c.error.to_string()) << c.what;
  }
}

}  // namespace
}  // namespace marlith
