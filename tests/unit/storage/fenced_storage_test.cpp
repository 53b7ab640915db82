#include "storage/fenced_storage.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "storage/growing_file.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace marlith::storage {
namespace {

using testing::run_to_end;

// Each spelling of a write, and the answer it gives the caller.
struct Call {
  std::string name;
  bool writes;
  std::function<asio::awaitable<Result<void>>(Storage&)> call;
};

template <typename T>
Result<void> as_void(Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  return {};
}

std::vector<Call> calls(const std::string& spool) {
  const std::vector<std::string> keys{"k"};
  return {
      {"put_bytes", true,
       [](Storage& s) -> asio::awaitable<Result<void>> { co_return co_await s.put_bytes("n1", "v", {}); }},
      {"put_if_absent", true,
       [](Storage& s) -> asio::awaitable<Result<void>> { co_return as_void(co_await s.put_if_absent("n2", "v", {})); }},
      {"put_file_if_absent", true,
       [spool](Storage& s) -> asio::awaitable<Result<void>> {
         co_return as_void(co_await s.put_file_if_absent("n3", spool, {}));
       }},
      {"put_if_none_match", true,
       [](Storage& s) -> asio::awaitable<Result<void>> { co_return as_void(co_await s.put_if_none_match("n4", "v")); }},
      {"put_if_match", true,
       [](Storage& s) -> asio::awaitable<Result<void>> {
         auto tag = (co_await s.head_etag("k")).value().value_or("");
         co_return as_void(co_await s.put_if_match("k", tag, "w"));
       }},
      {"delete_keys", true,
       [keys](Storage& s) -> asio::awaitable<Result<void>> { co_return co_await s.delete_keys(keys); }},
      {"copy_from", true,
       [](Storage& s) -> asio::awaitable<Result<void>> {
         const CopyTarget other{.bucket = "other"};
         co_return as_void(co_await s.copy_from(other, "k", "n5", 1));
       }},
      {"get", false, [](Storage& s) -> asio::awaitable<Result<void>> { co_return as_void(co_await s.get("k")); }},
      {"get_with_etag", false,
       [](Storage& s) -> asio::awaitable<Result<void>> { co_return as_void(co_await s.get_with_etag("k")); }},
      {"exists", false, [](Storage& s) -> asio::awaitable<Result<void>> { co_return as_void(co_await s.exists("k")); }},
      {"list_all", false,
       [](Storage& s) -> asio::awaitable<Result<void>> { co_return as_void(co_await s.list_all("")); }},
      {"presign", false,
       [](Storage& s) -> asio::awaitable<Result<void>> {
         co_return as_void(co_await s.presign("k", std::chrono::seconds(60)));
       }},
  };
}

// Raised, every spelling of a write is refused before the wrapped storage sees it;
// reads, listings and presigning pass. Lowered, everything passes.
TEST(FencedStorage, RefusesEveryWriteWhileRaisedAndNothingElse) {
  testing::TempDir dir;
  const std::string spool = dir.path() + "/spool";
  std::FILE* f = std::fopen(spool.c_str(), "w");
  ASSERT_NE(f, nullptr) << spool;
  std::fclose(f);
  for (bool raised : {true, false}) {
    for (const auto& c : calls(spool)) {
      SCOPED_TRACE(c.name + (raised ? " raised" : " lowered"));
      auto inner = MemoryStorage::create();
      inner->set("k", "v");
      auto fence = std::make_shared<std::atomic<bool>>(raised);
      FencedStorage fenced(inner, fence);
      auto r = run_to_end(c.call(fenced));
      if (raised && c.writes) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(is_fence_refusal(r.error())) << r.error().to_string();
        EXPECT_TRUE(r.error().is(ErrorKind::Refused));
        EXPECT_NE(r.error().to_string().find(c.name), std::string::npos) << r.error().to_string();
        EXPECT_EQ(inner->call_count(OpSet::writes() | OpSet{StorageOp::DeleteKeys, StorageOp::CopyFrom}), 0u);
        EXPECT_EQ(inner->peek("k"), std::optional<Bytes>("v"));
        EXPECT_EQ(inner->keys(), std::vector<std::string>{"k"});
      } else {
        EXPECT_TRUE(r) << r.error().to_string();
      }
    }
  }
}

// A growing spool's put is a write like any other; a failure of the store's own is not
// taken for the fence.
TEST(FencedStorage, GrowingWritesAreRefusedAndOtherFailuresAreNotFenceRefusals) {
  auto inner = MemoryStorage::create();
  auto fence = std::make_shared<std::atomic<bool>>(true);
  auto fenced = std::make_shared<FencedStorage>(inner, fence);
  if (GrowingWrites* growing = growing_writes_of(*fenced)) {
    auto r = run_to_end(growing->put_growing_file_if_absent("g", nullptr, {}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_fence_refusal(r.error()));
  }
  EXPECT_FALSE(is_fence_refusal(Error("put_bytes k: connection refused")));
  EXPECT_FALSE(is_fence_refusal(Error::of_kind(ErrorKind::Refused, "refusing to fetch 'x'")));
  fence->store(false);
  inner->fail_nth({.ops = {StorageOp::PutBytes}}, 1, Error("store broke"));
  auto r = run_to_end(fenced->put_bytes("k", "v", {}));
  ASSERT_FALSE(r);
  EXPECT_FALSE(is_fence_refusal(r.error()));
}

// A background writer's refusal by the fence is logged quietly, wherever it was refused
// (at the store, or by a writer that stops before one, with context added on the way);
// every other failure keeps its usual level.
TEST(FencedStorage, OnlyFenceRefusalsAreLoggedQuietly) {
  using platform::log::Level;
  auto inner = MemoryStorage::create();
  auto fence = std::make_shared<std::atomic<bool>>(true);
  auto fenced = std::make_shared<FencedStorage>(inner, fence);
  auto refused = run_to_end(fenced->put_bytes("_counters/seg/x", "v", {}));
  ASSERT_FALSE(refused);
  fence->store(false);
  inner->fail_nth({.ops = {StorageOp::PutBytes}}, 1, Error("store broke"));
  auto broke = run_to_end(fenced->put_bytes("_counters/seg/x", "v", {}));
  ASSERT_FALSE(broke);
  struct Case {
    std::string_view name;
    Error error;
    Level want;
  };
  const Case cases[] = {
      {"refused at the store", refused.error(), Level::Debug},
      {"refused before a store", fenced_writes_error("bucket topology mismatch; replication writes are fenced"),
       Level::Debug},
      {"refused, with context",
       fenced_writes_error("bucket topology mismatch; audit mutations are fenced").context("12 of 36 shards failed"),
       Level::Debug},
      {"the store's own failure", broke.error(), Level::Warn},
      {"another refusal", Error::of_kind(ErrorKind::Refused, "refusing to fetch 'x'"), Level::Warn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_level(c.error, Level::Warn), c.want);
    EXPECT_EQ(failure_level(c.error, Level::Error), c.want == Level::Debug ? Level::Debug : Level::Error);
  }
}

}  // namespace
}  // namespace marlith::storage
