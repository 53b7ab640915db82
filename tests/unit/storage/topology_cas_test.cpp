/*
 * Exercises how a node claims a bucket's topology stamp with a conditional create and what it
 * concludes after losing that race. A helper plays the start-up sequence: a create under a time
 * limit, then a call to the settling code only when the create reports that an object was already
 * there. One test scripts the loser's re-read through faults and rival writes on an in-memory
 * store, another lets two real coroutines collide at the create. The last test pins down the time
 * limit wrapper on its own, since the settling outcomes depend on how a timed-out call is
 * classified.
 */
#include "storage/topology_cas.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>

#include "model/format.hpp"
#include "platform/log.hpp"
#include "storage/error_class.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::storage {
namespace {

using namespace std::chrono_literals;
using testing::run_to_end;
namespace log = platform::log;

// Order is part of the topology: the same two ids reversed are expected to be refused as a
// different one.
const std::vector<std::string> kIds{"s3://a", "s3://b"};

// Captures warnings for the length of a test.
class LogCapture {
 public:
  // The sink appends through the captured this pointer, so the object must outlive its
  // installation; the destructor resets logging for that reason. Resetting first drops whatever an
  // earlier test had installed.
  LogCapture() {
    log::reset_for_tests();
    auto ok = log::install_with({}, log::Sink{[this](std::string_view b) { text += b; },
                                              [] { return std::chrono::system_clock::time_point(); }});
    EXPECT_TRUE(ok);
  }
  ~LogCapture() { log::reset_for_tests(); }
  std::string text;
};

// Builds the stamp with a fingerprint derived from the same ids, so a stamp made here is
// consistent in itself and differs from another only by its ids or generation.
std::string stamp(const std::vector<std::string>& ids, std::uint64_t generation) {
  return encode_topology_stamp(ids, marlith::topology_fingerprint(ids), generation);
}

// What a node does at start-up: create the stamp, and on a lost race settle it.
asio::awaitable<Result<bool>> stamp_or_settle(const Bucket& bucket, std::uint64_t generation,
                                              std::chrono::steady_clock::duration limit) {
  // Three results are kept apart: an error ends the attempt, true means this node wrote the stamp,
  // and false means the key was taken and the stamp has to be settled.
  auto put_call = bucket.storage->put_if_none_match(topology_stamp_key, stamp(kIds, generation));
  auto put = co_await bucket_op_timeout(std::move(put_call), limit);
  if (!put) co_return fail(std::move(put.error()));
  if (*put) co_return true;
  co_return co_await stamp_topology_cas(bucket, marlith::topology_fingerprint(kIds), kIds, generation, limit);
}

TEST(StampTopologyCas, SettlesALostRace) {
  const std::string other_topology =
      "bucket 's3://a' was stamped for a different bucket topology ([\"s3://b\", \"s3://a\"]) than this node is "
      "configured with ([\"s3://a\", \"s3://b\"]); refusing to start. If you intend to change the bucket set, "
      "re-stamp it deliberately.";
  struct Case {
    std::string name;
    std::function<void(MemoryStorage&)> race;
    std::optional<bool> answer;      // none: an error
    std::vector<std::string> error;  // its chain, outermost first (the first entries are checked)
    // Set for the cases that answer false: the node neither confirmed nor rejected the stamp, and
    // must say so in the log.
    bool deferred_warning = false;
  };
  // Makes the create report a lost race without any rival stamp being stored, so the re-read finds
  // nothing unless a case adds its own fault to it.
  auto lose = [](MemoryStorage& m) { m.lose_race({.ops = {StorageOp::PutIfNoneMatch}}); };
  const Case cases[] = {
      {"first writer wins", [](MemoryStorage&) {}, true, {}},
      {"lost to the same topology",
       [](MemoryStorage& m) { m.rival_write(std::string(topology_stamp_key), stamp(kIds, 5)); },
       true,
       {}},
      {"lost to another topology",
       [](MemoryStorage& m) {
         m.rival_write(std::string(topology_stamp_key), stamp({"s3://b", "s3://a"}, 5));
       },
       std::nullopt,
       {other_topology}},
      {"lost to another generation",
       [](MemoryStorage& m) { m.rival_write(std::string(topology_stamp_key), stamp(kIds, 4)); },
       std::nullopt,
       {"bucket 's3://a' has topology generation 4, expected 5"}},
      {"lost to something that is no stamp",
       [](MemoryStorage& m) { m.rival_write(std::string(topology_stamp_key), "{\"buckets\":"); },
       std::nullopt,
       {"parse topology stamp on bucket 's3://a'"}},
      {"the winner's stamp vanished",
       lose,
       std::nullopt,
       {"topology stamp on bucket 's3://a' vanished after a conditional-write race"}},
      {"the re-read hangs",
       [lose](MemoryStorage& m) {
         lose(m);
         // Nothing ever opens this gate, so only the 50ms limit can end the re-read.
         m.pause_at({.ops = {StorageOp::GetWithEtag}}, std::make_shared<Gate>());
       },
       false,
       {},
       true},
      {"the re-read answers 503",
       [lose](MemoryStorage& m) {
         lose(m);
         // A 503 counts as the bucket being unavailable, which defers the decision; the 403 case
         // below is a definite refusal and has to surface as an error.
         m.fail_nth({.ops = {StorageOp::GetWithEtag}}, 1,
                    Error("service unavailable").set_code({ErrorCode::Domain::HttpStatus, 503}));
       },
       false,
       {},
       true},
      {"the bucket is gone on the re-read",
       [lose](MemoryStorage& m) {
         lose(m);
         m.inject({.match = {.ops = {StorageOp::GetWithEtag}}, .action = fault::BucketGone{}});
       },
       false,
       {},
       true},
      {"the re-read is refused with 403",
       [lose](MemoryStorage& m) {
         lose(m);
         m.fail_nth({.ops = {StorageOp::GetWithEtag}}, 1,
                    Error("forbidden").set_code({ErrorCode::Domain::HttpStatus, 403}));
       },
       std::nullopt,
       {"re-read topology stamp on bucket 's3://a'", "forbidden"}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto memory = MemoryStorage::create();
    c.race(*memory);
    const Bucket bucket{"s3://a", memory};
    // Generation 5 is what this node expects, so the rival stamp with 4 is rejected while the one
    // with 5 is accepted.
    auto r = run_to_end(stamp_or_settle(bucket, 5, 50ms));
    if (c.answer) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.answer) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      const auto& chain = r.error().chain();
      // Guards the iterator arithmetic below, which compares only as many leading entries as the
      // case lists; deeper causes may follow.
      ASSERT_GE(chain.size(), c.error.size()) << c.name;
      EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + c.error.size()), c.error) << c.name;
    }
    // Compared as an equality, so a case that should not defer also fails if the warning appears.
    EXPECT_EQ(logs.text.find("bucket unavailable while resolving topology CAS race; deferring") != std::string::npos,
              c.deferred_warning)
        << c.name << ": " << logs.text;
    if (c.deferred_warning) {
      EXPECT_NE(logs.text.find("s3://a"), std::string::npos) << logs.text;
    }
  }
}

TEST(StampTopologyCas, TwoNodesRacingAgree) {
  auto memory = MemoryStorage::create();
  const Bucket bucket{"s3://a", memory};
  // Both nodes wait at the create until both are there, then race.
  auto gate = std::make_shared<Gate>();
  // The two pauses match the first and second create separately but share one gate, so a single
  // open releases both nodes.
  memory->pause_at({.ops = {StorageOp::PutIfNoneMatch}}, gate, 1);
  memory->pause_at({.ops = {StorageOp::PutIfNoneMatch}}, gate, 2);
  boost::asio::io_context io;
  std::vector<Result<bool>> answers;
  for (int node = 0; node < 2; ++node) {
    boost::asio::co_spawn(io, stamp_or_settle(bucket, 0, 1s),
                          [&](std::exception_ptr, Result<bool> r) { answers.push_back(std::move(r)); });
  }
  while (gate->waiting() < 2) io.run_one();
  // Both coroutines are suspended at their create by now, so neither could have finished before
  // the other started.
  gate->open();
  io.run();
  ASSERT_EQ(answers.size(), 2u);
  // Completion order does not matter: the winner answers true from its create, the loser true
  // because the stamp it re-reads matches its own.
  for (const auto& a : answers) EXPECT_EQ(a, Result<bool>(true));
  EXPECT_EQ(memory->call_count({StorageOp::PutIfNoneMatch}), 2u);
  EXPECT_EQ(memory->call_count({StorageOp::GetWithEtag}), 1u);  // only the loser re-reads
  EXPECT_EQ(memory->peek(topology_stamp_key), stamp(kIds, 0));
}

TEST(BucketOpTimeout, DeadlineError) {
  auto memory = MemoryStorage::create();
  memory->pause_at({.ops = {StorageOp::GetWithEtag}}, std::make_shared<Gate>());
  auto call = memory->get_with_etag("k");
  auto r = run_to_end(bucket_op_timeout(std::move(call), 20ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "deadline has elapsed");
  EXPECT_TRUE(r.error().is(ErrorKind::TimedOut));

  // A time-out the call reports itself passes unchanged.
  memory->clear_faults();
  memory->fail_nth({.ops = {StorageOp::Get}}, 1, Error("operation timed out", ErrorKind::TimedOut));
  auto own_call = memory->get("k");
  auto own = run_to_end(bucket_op_timeout(std::move(own_call), 1s));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "operation timed out");

  // A call that answers its cancellation with what it had met keeps that as the cause.
  auto retrying = []() -> asio::awaitable<Result<bool>> {
    // The 10s wait far outlasts the 20ms limit, so cancellation is what ends it. With as_tuple the
    // cancelled wait yields an error code instead of throwing, which lets the coroutine return its
    // own error.
    asio::steady_timer backoff(co_await asio::this_coro::executor, 10s);
    auto [ec] = co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Error("connect: refused").set_code({ErrorCode::Domain::Connect, 0}));
    co_return true;
  };
  auto cut = run_to_end(bucket_op_timeout(retrying(), 20ms));
  ASSERT_FALSE(cut);
  // The deadline is the outer message and the connect failure its cause; the kind still reads as a
  // time-out, and the whole counts as bucket unavailability.
  EXPECT_EQ(cut.error().to_string(), "deadline has elapsed: connect: refused");
  EXPECT_TRUE(cut.error().is(ErrorKind::TimedOut));
  EXPECT_TRUE(is_bucket_unavailable(cut.error()));
}

}  // namespace
}  // namespace marlith::storage
