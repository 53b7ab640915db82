/*
 * Checks that storage wrappers are transparent: what a backend offers or answers stays reachable
 * through each wrapper alone and through a stack of three. The backends here are ForwardingStorage
 * subclasses over a MemoryStorage that records its calls, so a test can compare what the caller
 * got with what arrived at the bottom. Another table runs the operations through a recording
 * wrapper and checks how the hook describes them. A new wrapper or operation is covered only once
 * it has a row in the matching table.
 */
#include "storage/forwarding_storage.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "storage/batch_reads.hpp"
#include "storage/counted_storage.hpp"
#include "storage/fault_storage.hpp"
#include "storage/growing_file.hpp"
#include "storage/observed_storage.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace marlith::storage {
namespace {

using testing::run_to_end;

// A memory bucket with or without each optional feature (as a backend that has one
// answers it), counting the calls that reach the features; they answer what the
// single calls answer.
class FeaturedStorage final : public ForwardingStorage {
 public:
  // The base is initialised before the members, so it takes its copy of the pointer before the
  // move empties the parameter.
  FeaturedStorage(std::shared_ptr<MemoryStorage> memory, bool batch, bool growing)
      : ForwardingStorage(memory), memory_(std::move(memory)), batch_(batch), growing_(growing) {}

  // Both counters go up on entry, so a call that then fails still counts. The two batch calls
  // share one counter: one of each makes 2.
  int batches = 0;
  int growing_puts = 0;

  // A null pointer is how a backend says it lacks the feature. The overrides below exist either
  // way, so a caller has to ask here first.
  BatchReads* batch_reads() override { return batch_ ? this : nullptr; }
  GrowingWrites* growing_writes() override { return growing_ ? this : nullptr; }

  // Each key becomes a single get on the memory store, so its call count is the same with and
  // without the batch feature. The keys are taken by value and stay in the coroutine frame while
  // the reads are suspended.
  asio::awaitable<std::vector<Result<Bytes>>> get_batch(std::vector<std::string> keys) override {
    ++batches;
    co_return co_await get_each(*memory_, keys);
  }
  asio::awaitable<std::vector<Result<bool>>> exists_batch(std::vector<std::string> keys) override {
    ++batches;
    co_return co_await exists_each(*memory_, keys);
  }
  // Waits until the spool is complete and then uploads it as an ordinary file. If the spool
  // failed, its error becomes the answer and the memory store is never called.
  asio::awaitable<Result<bool>> put_growing_file_if_absent(std::string_view key, std::shared_ptr<GrowingFile> file,
                                                           std::optional<std::string_view> content_type) override {
    ++growing_puts;
    auto whole = co_await file->finished();
    if (!whole) co_return fail(std::move(whole.error()));
    co_return co_await memory_->put_file_if_absent(key, file->path(), content_type);
  }

 private:
  std::shared_ptr<MemoryStorage> memory_;
  bool batch_;
  bool growing_;
};

// One wrapper is applied to many backends in turn, and the name shows up in the failure trace.
struct Wrapper {
  std::string name;
  std::function<StorageHandle(StorageHandle)> wrap;
};

// Every product wrapper alone, and the stack `serve` builds around a bucket.
std::vector<Wrapper> wrappers() {
  // The counters and the health object are held by the lambdas through shared pointers, so they
  // outlive this function. They also accumulate over all backends wrapped from one list, so exact
  // totals need objects of their own, as in the last test.
  auto metrics = std::make_shared<StorageOpCounters>();
  auto health = new_bucket_health(1, std::chrono::seconds(300), 1).value();
  auto observed = [health](StorageHandle h) { return new_observed_storage(std::move(h), 0, health).value(); };
  auto counted = [metrics](StorageHandle h) { return wrap_counted_storage({std::move(h)}, metrics).front(); };
  // The budget is far above the few writes a test makes, and each wrapped store gets its own, so
  // the fault wrapper does not abort here.
  auto faulted = [](StorageHandle h) -> StorageHandle { return std::make_shared<FaultStorage>(std::move(h), 1000); };
  // In the last row the fault wrapper sits next to the backend and the observing one is outermost,
  // so a call passes observed, counted and fault in that order. That lambda copies its three
  // helpers because they are locals of this function.
  return {
      {"forwarding", [](StorageHandle h) -> StorageHandle { return std::make_shared<ForwardingStorage>(h); }},
      {"fault", faulted},
      {"counted", counted},
      {"observed", observed},
      {"observed, counted, fault", [=](StorageHandle h) { return observed(counted(faulted(std::move(h)))); }},
  };
}

// The temporary stream closes at the end of its statement, so the content is on disk before the
// GrowingFile is made. The file is reported as fully grown and finished without an error, so a
// reader has nothing to wait for. Every call rewrites the same path in the directory.
std::shared_ptr<GrowingFile> finished_spool(const testing::TempDir& dir, const std::string& content) {
  const std::string path = dir.path() + "/spool";
  std::ofstream(path, std::ios::binary) << content;
  auto file = std::make_shared<GrowingFile>(path, content.size());
  file->grew(content.size());
  file->finish({});
  return file;
}

// A wrapped backend shows each feature it has, its calls reach it, and a feature it
// lacks is not made up on the way: the single calls go instead.
TEST(ForwardingStorage, EveryWrapperShowsEveryFeatureOfItsBackend) {
  testing::TempDir dir;
  // Five wrappers times four feature combinations make twenty runs, each with a new memory store
  // and backend so that the counts start at zero.
  for (const auto& w : wrappers()) {
    for (const bool batch : {false, true}) {
      for (const bool growing : {false, true}) {
        SCOPED_TRACE(w.name + (batch ? ", batch reads" : "") + (growing ? ", growing writes" : ""));
        auto memory = MemoryStorage::create();
        memory->set("a", "1");
        auto backend = std::make_shared<FeaturedStorage>(memory, batch, growing);
        StorageHandle wrapped = w.wrap(backend);
        // The lookup has to pass through the wrappers and through FeaturedStorage as well, and end
        // at the very same memory object.
        EXPECT_EQ(innermost_storage(wrapped), memory);

        EXPECT_EQ(batch_reads_of(*wrapped) != nullptr, batch);
        // Answers come back in the order of the keys, and a missing key fails only its own slot.
        auto got = run_to_end(get_many(wrapped, {"a", "absent"}));
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].value(), "1");
        EXPECT_TRUE(!got[1] && got[1].error().is(ErrorKind::NotFound));
        auto found = run_to_end(exists_many(wrapped, {"a", "absent"}));
        ASSERT_EQ(found.size(), 2u);
        EXPECT_TRUE(found[0].value());
        EXPECT_FALSE(found[1].value());
        // One get_batch and one exists_batch make 2. Without the feature the helpers must not call
        // either of them.
        EXPECT_EQ(backend->batches, batch ? 2 : 0);
        // Two gets and two exists reach the memory store on both paths: FeaturedStorage splits a
        // batch into single calls, and the fallback makes single calls itself.
        EXPECT_EQ(memory->call_count({StorageOp::Get, StorageOp::Exists}), 4u);

        EXPECT_EQ(growing_writes_of(*wrapped) != nullptr, growing);
        // The spool is already finished, so the growing upload and the fallback to a whole-file
        // upload must leave the same object.
        auto created = run_to_end(put_growing_file_if_absent(*wrapped, "g", finished_spool(dir, "grown"), {}));
        EXPECT_TRUE(created.value());
        EXPECT_EQ(backend->growing_puts, growing ? 1 : 0);
        EXPECT_EQ(memory->peek("g"), "grown");
      }
    }
  }
}

// A backend that answers the calls with defaults in Storage its own way.
class OwnAnswers final : public ForwardingStorage {
 public:
  explicit OwnAnswers(std::shared_ptr<MemoryStorage> memory) : ForwardingStorage(std::move(memory)) {}
  // A new object is answered with a fixed MD5 that is not the hash of the spooled bytes, so seeing
  // it at the caller proves that this override ran. A lost race gives an empty optional and a
  // failure is passed on.
  asio::awaitable<Result<std::optional<std::string>>> put_file(std::string_view key, std::string_view spool_path,
                                                               FilePutOptions) override {
    auto created = co_await inner_->put_file_if_absent(key, spool_path, {});
    if (!created) co_return fail(std::move(created.error()));
    if (!*created) co_return std::optional<std::string>();
    co_return std::optional<std::string>("0123456789abcdef0123456789abcdef");
  }
  // This answer, the limits of 7 and 9 and the bucket name below are the marks the test looks for
  // on the far side of each wrapper.
  bool supports_shared_lease() const override { return false; }
  KeyLimits key_limits() const override { return {.component_bytes = 7, .key_bytes = 9}; }
  std::optional<CopyTarget> copy_target() const override { return CopyTarget{.bucket = "own"}; }
};

// Calls with a default of their own in Storage reach the backend through every
// wrapper, so a wrapper never answers a default in its place.
TEST(ForwardingStorage, CallsWithDefaultsReachTheBackend) {
  testing::TempDir dir;
  const std::string spool = dir.path() + "/spool";
  std::ofstream(spool, std::ios::binary) << "bytes";
  for (const auto& w : wrappers()) {
    SCOPED_TRACE(w.name);
    auto memory = MemoryStorage::create();
    memory->set("k", "v");
    StorageHandle wrapped = w.wrap(std::make_shared<OwnAnswers>(memory));
    // The MD5 spelling is expected to arrive at the backend's put_file, the only place that
    // produces this value.
    auto md5 = run_to_end(wrapped->put_file_if_absent_md5("f", spool, {}));
    EXPECT_EQ(md5.value(), std::optional<std::string>("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(memory->peek("f"), "bytes");
    EXPECT_TRUE(wrapped->supports_conditional_writes());
    EXPECT_FALSE(wrapped->supports_shared_lease());
    EXPECT_EQ(wrapped->key_limits(), (KeyLimits{.component_bytes = 7, .key_bytes = 9}));
    EXPECT_EQ(wrapped->copy_target(), CopyTarget{.bucket = "own"});

    // The upload above was recorded too, so the list is cleared before the order of the next four
    // calls is checked.
    memory->clear_calls();
    // The two keys are "k", set directly, and "f", uploaded above; the limit of 5 is not reached.
    EXPECT_EQ(run_to_end(wrapped->list_page("", std::nullopt, 5)).value().size(), 2u);
    EXPECT_TRUE(run_to_end(wrapped->head_etag("k")).value());
    (void)run_to_end(wrapped->credential_identity());
    (void)run_to_end(wrapped->confirm_stored_md5("k", "00"));
    // For the last two calls only the arrival matters, so their results are dropped above.
    const std::vector<StorageOp> ops{StorageOp::ListPage, StorageOp::HeadEtag, StorageOp::CredentialIdentity,
                                     StorageOp::ConfirmStoredMd5};
    std::vector<StorageOp> seen;
    for (const auto& call : memory->calls()) seen.push_back(call.op);
    EXPECT_EQ(seen, ops);
  }
}

// Keeps what the hook is told of each call.
struct SeenOp {
  std::string name;
  // The defaults describe a small read of one key without a body, so a row spells out only what
  // differs. The fields are filled by position, both in the table and in the recorder, so their
  // order must not change alone.
  OpClass klass = OpClass::Read;
  std::string key;
  OpBody body = OpBody::Small;
  std::size_t body_bytes = 0;
  std::size_t keys = 1;
  bool operator==(const SeenOp&) const = default;
};

class Recorder final : public ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  std::vector<SeenOp> seen;

 protected:
  // Records before running, so a call that fails is still seen. Without awaiting run(), the
  // operation would never reach the backend.
  asio::awaitable<void> around(const StorageOpInfo& op, PendingOp& call) override {
    // The name and the key are copied into strings, so the record does not depend on the caller's
    // text after the call.
    seen.push_back({std::string(op.name), op.klass, std::string(op.key), op.body, op.body_bytes, op.keys});
    co_await call.run();
  }
};

// Every operation, the features' included, passes a wrapper's one hook, named and
// sorted as the counting, observing and fault wrappers rely on, and reaches the backend.
TEST(ForwardingStorage, EveryOperationPassesTheHook) {
  testing::TempDir dir;
  const std::string spool = dir.path() + "/spool";
  std::ofstream(spool, std::ios::binary) << "bytes";
  using Call = std::function<asio::awaitable<void>(Storage&)>;
  struct Case {
    SeenOp want;
    std::vector<StorageOp> reached;
    Call call;
  };
  // Two keys are deleted, yet the hook is expected to report the first key and the default count
  // of 1. Only the batch reads report how many keys they carry.
  const std::vector<std::string> deleted{"d1", "d2"};
  // Small bodies report their length, such as 3 for "abc", while file bodies report 0. The results
  // of the calls are dropped, so a row checks the route and not the outcome. The growing upload is
  // expected under put_file_if_absent because the backend used below has no growing writes.
  const std::vector<Case> cases{
      {{"exists", OpClass::Read, "k"},
       {StorageOp::Exists},
       [](Storage& s) -> asio::awaitable<void> { (void)co_await s.exists("k"); }},
      {{"size", OpClass::Read, "k"},
       {StorageOp::Size},
       [](Storage& s) -> asio::awaitable<void> { (void)co_await s.size("k"); }},
      {{"get_ranged", OpClass::Read, "k"},
       {StorageOp::GetRanged},
       [](Storage& s) -> asio::awaitable<void> { (void)co_await s.get_ranged("k", "bytes=0-0"); }},
      {{"presign", OpClass::Other, "k"},
       {StorageOp::Presign},
       [](Storage& s) -> asio::awaitable<void> { (void)co_await s.presign("k", std::chrono::seconds(60)); }},
      {{"put_bytes", OpClass::Write, "p", OpBody::Small, 3},
       {StorageOp::PutBytes},
       [](Storage& s) -> asio::awaitable<void> { (void)co_await s.put_bytes("p", "abc", {}); }},
      {{"put_if_absent", OpClass::Write, "p", OpBody::Small, 2},
       {StorageOp::PutIfAbsent},
       [](Storage& s) -> asio::awaitable<void> { (void)co_await s.put_if_absent("p", "ab", {}); }},
      {{"put_file_if_absent", OpClass::Write, "f", OpBody::File},
       {StorageOp::PutFileIfAbsent},
       [&](Storage& s) -> asio::awaitable<void> { (void)co_await s.put_file_if_absent("f", spool, {}); }},
      {{"put_file_if_absent", OpClass::Write, "f", OpBody::File},
       {StorageOp::PutFileIfAbsent},
       [&](Storage& s) -> asio::awaitable<void> { (void)co_await s.put_file_if_absent_md5("f", spool, {}); }},
      {{"put_file_if_absent", OpClass::Write, "g", OpBody::File},
       {StorageOp::PutFileIfAbsent},
       [&](Storage& s) -> asio::awaitable<void> {
         (void)co_await put_growing_file_if_absent(s, "g", finished_spool(dir, "grown"), {});
       }},
      {{"get", OpClass::Read, "k"},
       {StorageOp::Get},
       [](Storage& s) -> asio::awaitable<void> { (void)co_await s.get("k"); }},
      {{"list", OpClass::List, "a/"},
       {StorageOp::List},
       [](Storage& s) -> asio::awaitable<void> { (void)co_await s.list("a/"); }},
      {{"list_all", OpClass::List, "a/", OpBody::Listing},
       {StorageOp::ListAll},
       [](Storage& s) -> asio::awaitable<void> { (void)co_await s.list_all("a/"); }},
      {{"list_page", OpClass::List, "a/"},
       {StorageOp::ListPage},
       [](Storage& s) -> asio::awaitable<void> { (void)co_await s.list_page("a/", "a/b", 3); }},
      {{"delete_keys", OpClass::Delete, "d1"},
       {StorageOp::DeleteKeys},
       [&](Storage& s) -> asio::awaitable<void> { (void)co_await s.delete_keys(deleted); }},
      {{"get_with_etag", OpClass::Read, "k"},
       {StorageOp::GetWithEtag},
       [](Storage& s) -> asio::awaitable<void> { (void)co_await s.get_with_etag("k"); }},
      {{"head_etag", OpClass::Read, "k"},
       {StorageOp::HeadEtag},
       [](Storage& s) -> asio::awaitable<void> { (void)co_await s.head_etag("k"); }},
      {{"put_if_none_match", OpClass::Write, "n", OpBody::Small, 4},
       {StorageOp::PutIfNoneMatch},
       [](Storage& s) -> asio::awaitable<void> { (void)co_await s.put_if_none_match("n", "abcd"); }},
      {{"put_if_match", OpClass::Write, "k", OpBody::Small, 1},
       {StorageOp::PutIfMatch},
       [](Storage& s) -> asio::awaitable<void> { (void)co_await s.put_if_match("k", "tag", "x"); }},
      {{"credential_identity", OpClass::Other, ""},
       {StorageOp::CredentialIdentity},
       [](Storage& s) -> asio::awaitable<void> { (void)co_await s.credential_identity(); }},
      {{"copy_from", OpClass::Copy, "to", OpBody::File},
       {StorageOp::CopyFrom},
       [](Storage& s) -> asio::awaitable<void> {
         // The hook is told the destination key "to" and not the source key.
         const CopyTarget source{.bucket = "b"};
         (void)co_await s.copy_from(source, "from", "to", 1);
       }},
      {{"confirm_stored_md5", OpClass::Other, "k"},
       {StorageOp::ConfirmStoredMd5},
       [](Storage& s) -> asio::awaitable<void> { (void)co_await s.confirm_stored_md5("k", "00"); }},
      // The one calls behind the spellings are named by the spelling their options ask.
      {{"head_etag", OpClass::Read, "k"},
       {StorageOp::HeadEtag},
       [](Storage& s) -> asio::awaitable<void> { (void)co_await s.head("k", {.want = HeadWant::Etag}); }},
      {{"get_with_etag", OpClass::Read, "k"},
       {StorageOp::GetWithEtag},
       [](Storage& s) -> asio::awaitable<void> { (void)co_await s.read("k", {.form = ReadForm::WithEtag}); }},
      {{"list_all", OpClass::List, "a/", OpBody::Listing},
       {StorageOp::ListAll},
       [](Storage& s) -> asio::awaitable<void> { (void)co_await s.list_keys("a/", {.form = ListForm::All}); }},
      {{"put_file_if_absent", OpClass::Write, "f", OpBody::File},
       {StorageOp::PutFileIfAbsent},
       [&](Storage& s) -> asio::awaitable<void> { (void)co_await s.put_file("f", spool, {}); }},
      {{"get_batch", OpClass::Read, "", OpBody::Small, 0, 2},
       {StorageOp::Get, StorageOp::Get},
       [](Storage& s) -> asio::awaitable<void> {
         // The batch passes the hook once, with an empty key and a count of 2, and then shows up
         // as two gets in the memory store. The key "a" is not set, which does not change the
         // route.
         std::vector<std::string> keys{"k", "a"};
         (void)co_await batch_reads_of(s)->get_batch(std::move(keys));
       }},
      {{"exists_batch", OpClass::Read, "", OpBody::Small, 0, 2},
       {StorageOp::Exists, StorageOp::Exists},
       [](Storage& s) -> asio::awaitable<void> {
         std::vector<std::string> keys{"k", "a"};
         (void)co_await batch_reads_of(s)->exists_batch(std::move(keys));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.name);
    auto memory = MemoryStorage::create();
    memory->set("k", "v");
    // The batch rows need a backend with batch reads to be offered them at all.
    auto recorder = std::make_shared<Recorder>(std::make_shared<FeaturedStorage>(memory, true, false));
    // The lambda is a temporary that lives until the end of this statement. The coroutine finishes
    // within it, so the captured references stay valid.
    run_to_end([&]() -> asio::awaitable<int> {
      co_await c.call(*recorder);
      co_return 0;
    }());
    // Exactly one record is expected. A wrapper that built one operation out of another of its own
    // would pass the hook twice and be counted twice. The assertion also guards front() below.
    ASSERT_EQ(recorder->seen.size(), 1u);
    EXPECT_EQ(recorder->seen.front(), c.want);
    std::vector<StorageOp> reached;
    for (const auto& call : memory->calls()) reached.push_back(call.op);
    EXPECT_EQ(reached, c.reached);
  }
}

// Batch reads keep the counts and the health reports their single reads made.
TEST(ForwardingStorage, BatchReadsAreCountedAndObservedAsSingleReads) {
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single reads");
    auto memory = MemoryStorage::create();
    memory->set("a", "1");
    // Only the first get of exactly "b" fails, with a connection error, so one key of the pair
    // succeeds and the other fails.
    memory->fail_nth({.ops = {StorageOp::Get}, .key = "b", .exact = true}, 1,
                     Error("connection refused").set_code({ErrorCode::Domain::Connect, 0}));
    auto metrics = std::make_shared<StorageOpCounters>();
    auto health = new_bucket_health(2, std::chrono::seconds(300), 1).value();
    auto backend = std::make_shared<FeaturedStorage>(memory, batch, false);
    // The store reports its health under index 1, which is the slot read from the states at the
    // end.
    auto served = new_observed_storage(wrap_counted_storage({backend}, metrics).front(), 1, health).value();
    auto got = run_to_end(get_many(served, {"a", "b"}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0]);
    EXPECT_FALSE(got[1]);
    EXPECT_EQ(backend->batches, batch ? 1 : 0);
    // The counter has to reach 2 whether the keys went as one batch or as two single reads.
    EXPECT_EQ(metrics->read.load(), 2u);
    // The connection failure of "b" has to be reported even from inside a batch whose other key
    // succeeded.
    EXPECT_EQ(health->reevaluate_buckets().states[1], BucketHealthState::Unhealthy);
  }
}

}  // namespace
}  // namespace marlith::storage
