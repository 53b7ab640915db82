/*
 * Runs a fixed script of storage calls through a counting wrapper around an in-memory store and
 * compares four running totals after each call. The script fixes which figure a call belongs to,
 * that failed and losing calls count like successful ones, and which calls do not count at all.
 * Steps depend on the objects and totals left by earlier ones, so their order matters.
 */
#include "storage/counted_storage.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::storage {
namespace {

using testing::run_to_end;

struct Figures {
  // The braces in the script rely on this order: read, write, list, delete.
  std::uint64_t read, write, list, del;
  bool operator==(const Figures&) const = default;
};

// The four loads are separate, so the copy is consistent only when no call is running. The test
// runs each call to its end first.
Figures figures(const StorageOpCounters& c) { return {c.read.load(), c.write.load(), c.list.load(), c.del.load()}; }

// Each call checks the answer it gets through the wrapper; the counters after
// each call are the running totals.
struct Scripted {
  std::string name;
  // Takes the Storage interface and yields true when the answer is the expected one, so a refused
  // or failed call can be the right outcome.
  std::function<asio::awaitable<bool>(Storage&)> call;
  Figures after;
};

TEST(CountedStorage, FiguresFollowAScriptedSequence) {
  auto inner = MemoryStorage::create();
  // Seeded on the inner store, past the wrapper, so it is not in the write figure.
  inner->set("k", "v");
  // Limited to list operations, so the reads and writes earlier in the script do not use up the
  // fault. It hits the first list, and the later ones succeed.
  inner->fail_nth({.ops = {StorageOp::List}}, 1, Error("listing broke"));
  const std::vector<std::string> hundred(100, "gone");
  // Later answers rest on earlier steps: put_bytes creates "a", so put_if_absent on it loses and
  // list_all finds two keys, "k" and "a". The failed file put must not leave "f" behind. The stale
  // tag is tried on "c", which put_if_none_match has just created.
  const Scripted script[] = {
      {"exists", [](Storage& s) -> asio::awaitable<bool> { co_return (co_await s.exists("k")).value(); }, {1, 0, 0, 0}},
      {"size of an absent key",
       [](Storage& s) -> asio::awaitable<bool> { co_return !(co_await s.size("nope")).value(); },
       {2, 0, 0, 0}},
      {"get that fails with NotFound",
       [](Storage& s) -> asio::awaitable<bool> {
         // The failure must come through the wrapper with its kind intact, and the attempt still
         // raises the read figure from 2 to 3.
         auto r = co_await s.get("nope");
         co_return !r && r.error().is(ErrorKind::NotFound);
       },
       {3, 0, 0, 0}},
      {"ranged get",
       [](Storage& s) -> asio::awaitable<bool> {
         // The range covers one byte, the first, and 206 is the HTTP status for partial content.
         co_return (co_await s.get_ranged("k", "bytes=0-0")).value().status == 206;
       },
       {4, 0, 0, 0}},
      {"presign is not counted",
       [](Storage& s) -> asio::awaitable<bool> {
         co_return (co_await s.presign("k", std::chrono::seconds(60))).has_value();
       },
       {4, 0, 0, 0}},
      {"put_bytes",
       [](Storage& s) -> asio::awaitable<bool> { co_return (co_await s.put_bytes("a", "1", {})).has_value(); },
       {4, 1, 0, 0}},
      {"put_if_absent that loses",
       [](Storage& s) -> asio::awaitable<bool> { co_return !(co_await s.put_if_absent("a", "2", {})).value(); },
       {4, 2, 0, 0}},
      {"put_file_if_absent that fails",
       [](Storage& s) -> asio::awaitable<bool> {
         // The source path does not exist, so nothing can be stored, yet the attempt counts as a
         // write.
         co_return !(co_await s.put_file_if_absent("f", "/nonexistent/spool", {})).has_value();
       },
       {4, 3, 0, 0}},
      {"list that fails",
       [](Storage& s) -> asio::awaitable<bool> { co_return !(co_await s.list("")).has_value(); },
       {4, 3, 1, 0}},
      {"list_all",
       [](Storage& s) -> asio::awaitable<bool> { co_return (co_await s.list_all("")).value().size() == 2; },
       {4, 3, 2, 0}},
      {"list_page",
       [](Storage& s) -> asio::awaitable<bool> { co_return (co_await s.list_page("", {}, 1)).value().size() == 1; },
       {4, 3, 3, 0}},
      {"get_with_etag",
       [](Storage& s) -> asio::awaitable<bool> { co_return (co_await s.get_with_etag("k")).value().has_value(); },
       {5, 3, 3, 0}},
      {"head_etag",
       [](Storage& s) -> asio::awaitable<bool> { co_return (co_await s.head_etag("k")).value().has_value(); },
       {6, 3, 3, 0}},
      {"put_if_none_match",
       [](Storage& s) -> asio::awaitable<bool> {
         co_return (co_await s.put_if_none_match("c", "x")).value().has_value();
       },
       {6, 4, 3, 0}},
      {"put_if_match with a stale tag",
       [](Storage& s) -> asio::awaitable<bool> { co_return !(co_await s.put_if_match("c", "stale", "y")).value(); },
       {6, 5, 3, 0}},
      {"copy_from is not counted",
       [](Storage& s) -> asio::awaitable<bool> {
         const CopyTarget source{"other", {}, {}, CopyProvider::S3};
         // Not being able to copy is an ordinary value here, not an error.
         co_return (co_await s.copy_from(source, "k", "k2", 1)).value() == CopyOutcome::not_copied();
       },
       {6, 5, 3, 0}},
      {"credential_identity and checksum confirmation are not counted",
       [](Storage& s) -> asio::awaitable<bool> {
         auto who = co_await s.credential_identity();
         auto md5 = co_await s.confirm_stored_md5("k", "00000000000000000000000000000000");
         co_return who.has_value() && md5.has_value();
       },
       {6, 5, 3, 0}},
  };
  // Shared with the wrapper, so the test reads the figures directly and needs no access through
  // the storage.
  auto metrics = std::make_shared<StorageOpCounters>();
  CountedStorage counted(inner, metrics);
  for (const auto& step : script) {
    EXPECT_TRUE(run_to_end(step.call(counted))) << step.name;
    EXPECT_EQ(figures(*metrics), step.after) << step.name;
  }
  // A batch delete counts once, whatever its size.
  EXPECT_TRUE(run_to_end(counted.delete_keys(hundred)).has_value());
  // One hundred keys raise the delete figure by 1, and the other three stay as the script left
  // them.
  EXPECT_EQ(figures(*metrics), (Figures{6, 5, 3, 1}));
  EXPECT_EQ(counted.supports_conditional_writes(), inner->supports_conditional_writes());
  EXPECT_EQ(counted.copy_target(), inner->copy_target());
}

}  // namespace
}  // namespace marlith::storage
