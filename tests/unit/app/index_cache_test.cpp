/*
 * Sends lookups through the index cache over an in-memory store and tells by the number of store
 * reads whether an answer came from memory. Time is a fixture field that the cache reads through a
 * callback, so tests age entries by moving it instead of waiting. Races are staged in one order: a
 * gate holds a store read, a request is spawned and polled until it waits there, the store or
 * cache is changed, then the gate opens and the request finishes. The rest covers generations,
 * buckets, the byte budget and the bound on remembered misses.
 */
#include "app/index_cache.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "app/read_path_fixture.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith {
namespace {

using namespace std::chrono_literals;
using storage::CallMatch;
using storage::MemoryStorage;
using storage::OpSet;
using storage::StorageOp;
using testing::body_text;
using testing::headers;
using testing::LogCapture;
using testing::run_to_end;

constexpr std::string_view kKey = "simple/demo/index.html";

class IndexCacheTest : public ::testing::Test {
 protected:
  // The callback reads the fixture's clock at each call, so a change to that field reaches caches
  // that already exist. It also ties the cache to the fixture, which must outlive it.
  std::shared_ptr<IndexCache> make_cache(std::chrono::seconds ttl, std::uint64_t budget = kIndexCacheBudgetBytes) {
    return std::make_shared<IndexCache>(ttl, budget, [this] { return now; });
  }
  SelectionRef sel(std::uint64_t generation = 1, std::size_t bucket = 0) { return {store, generation, bucket}; }
  // Counts reads that reached the store, failed ones included. A lookup that leaves the number
  // unchanged was answered from memory.
  std::uint64_t gets() const { return store->call_count(OpSet{StorageOp::Get}); }

  // One lookup to its end; the answer's status and body.
  std::pair<unsigned, std::string> fetch(IndexCache& cache, const SelectionRef& s, std::string_view key = kKey,
                                         const http::Headers& h = {}) {
    auto r = run_to_end(index_cache_fetch(cache, key, s, kHtmlContentType, "no-cache", h));
    return {r.status, body_text(r)};
  }

  std::shared_ptr<MemoryStorage> store = MemoryStorage::create();
  const http::Headers no_headers;  // outlives the requests spawned by hand
  std::chrono::steady_clock::time_point now{1000s};
};

using Answer = std::pair<unsigned, std::string>;

TEST_F(IndexCacheTest, FreshEntriesAreServedFromMemoryUntilTheyAge) {
  auto cache = make_cache(5s);
  store->set(std::string(kKey), "v1");
  EXPECT_EQ(fetch(*cache, sel()), (Answer{200, "v1"}));
  store->set(std::string(kKey), "v2");
  // An entry is fresh while its age is below the time-to-live: at 4 of 5 seconds the old "v1" is
  // still served, and at exactly 5 the store is read again.
  now += 4s;
  EXPECT_EQ(fetch(*cache, sel()), (Answer{200, "v1"}));
  EXPECT_EQ(gets(), 1u);
  now += 1s;
  EXPECT_EQ(fetch(*cache, sel()), (Answer{200, "v2"}));
  EXPECT_EQ(gets(), 2u);
  EXPECT_EQ(cache->hits(), 1u);
  EXPECT_EQ(cache->misses(), 2u);
}

TEST_F(IndexCacheTest, ReloadOfUnchangedBytesKeepsTheBuiltEntry) {
  std::string body(4096, 'a');
  auto first = build_cached_index(body);
  ASSERT_TRUE(first.gzip_body);
  auto same = rebuild_cached_index(first, body);
  // The pointers are compared, not the bytes: unchanged content must keep the very buffers of the
  // earlier entry, including the compressed copy, instead of building them again.
  EXPECT_EQ(same.body.get(), first.body.get());
  EXPECT_EQ(same.gzip_body.get(), first.gzip_body.get());
  EXPECT_EQ(*same.gzip_etag, *first.gzip_etag);
  auto changed = rebuild_cached_index(first, body + "b");
  EXPECT_NE(*changed.etag, *first.etag);
  EXPECT_NE(*changed.gzip_etag, *first.gzip_etag);
  // A negative previous entry never stands in for bytes.
  auto from_negative = rebuild_cached_index(CachedIndex{}, body);
  ASSERT_TRUE(from_negative.body);
  EXPECT_EQ(*from_negative.body, body);
}

TEST_F(IndexCacheTest, AbsentKeyIsRememberedUntilEvicted) {
  auto cache = make_cache(60s);
  LogCapture log;
  EXPECT_EQ(fetch(*cache, sel()), (Answer{404, ""}));
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0], (LogCapture::Event{"DEBUG", "marlith::app", "read miss", "\"no such index\""}));
  store->set(std::string(kKey), "now written");
  EXPECT_EQ(fetch(*cache, sel()).first, 404u);
  EXPECT_EQ(gets(), 1u);
  // The miss would stay fresh for 60 seconds, so a writer has to evict the key to make the new
  // document visible at once.
  evict_index_cache_key(*cache, kKey);
  EXPECT_EQ(fetch(*cache, sel()), (Answer{200, "now written"}));
  // An entry counts 256 bytes plus its body, here the 11 bytes of "now written". The charge for
  // the evicted miss is gone.
  EXPECT_EQ(cache->total_bytes(), 256u + 11u);
}

TEST_F(IndexCacheTest, ReadErrorsAreNotRemembered) {
  auto cache = make_cache(60s);
  store->set(std::string(kKey), "v1");
  // The first read alone fails. The second lookup gets "v1" with a second read, although a
  // remembered answer would have stayed fresh for 60 seconds.
  store->fail_nth(CallMatch{.ops = {StorageOp::Get}}, 1, Error("timed out", ErrorKind::TimedOut));
  LogCapture log;
  EXPECT_EQ(fetch(*cache, sel()), (Answer{503, ""}));
  EXPECT_EQ(log.events().at(0).message, "storage error on read path");
  EXPECT_EQ(fetch(*cache, sel()), (Answer{200, "v1"}));
  EXPECT_EQ(gets(), 2u);
}

// With a time-to-live of 0 every lookup reads, except those that arrive while another
// request reloads the key: they get the stale copy.
TEST_F(IndexCacheTest, OneRequestReloadsAStaleKeyWhileOthersServeTheStaleCopy) {
  auto cache = make_cache(0s);
  store->set(std::string(kKey), "old");
  EXPECT_EQ(fetch(*cache, sel()), (Answer{200, "old"}));

  auto gate = std::make_shared<storage::Gate>();
  store->pause_at(CallMatch{.ops = {StorageOp::Get}}, gate, 1);
  asio::io_context io;
  std::optional<Answer> reloaded;
  // A named variable keeps the selection alive for as long as the spawned request needs it.
  const SelectionRef s = sel();
  asio::co_spawn(io, index_cache_fetch(*cache, kKey, s, kHtmlContentType, "no-cache", no_headers),
                 [&](std::exception_ptr, http::Response r) {
                   reloaded = Answer{r.status, body_text(r)};
                 });
  // poll runs what is ready and returns with the request held at the gate, whereas run would not
  // come back while that read is outstanding. The next line confirms that the request got that
  // far.
  io.poll();
  ASSERT_EQ(gate->waiting(), 1u);

  // The held read has not fetched its bytes yet, so it will deliver "new". Until then the second
  // lookup must get "old" without waiting.
  store->set(std::string(kKey), "new");
  EXPECT_EQ(fetch(*cache, sel()), (Answer{200, "old"}));
  EXPECT_EQ(cache->hits(), 1u);

  gate->open();
  io.run();
  EXPECT_EQ(reloaded, (Answer{200, "new"}));
  EXPECT_EQ(fetch(*cache, sel()), (Answer{200, "new"}));
  // The three reads are the first load, the held reload and the last lookup, which finds its entry
  // stale at once. The lookup made during the reload added none.
  EXPECT_EQ(gets(), 3u);
}

// A stale "absent" is never handed out while one request reloads it: on a slow store a
// burst of requests would be told a project written meanwhile does not exist.
TEST_F(IndexCacheTest, AStaleMissIsReadByEveryRequestWhileOneReloadsIt) {
  auto cache = make_cache(1s);
  EXPECT_EQ(fetch(*cache, sel()).first, 404u);
  now += 2s;
  auto gate = std::make_shared<storage::Gate>();
  store->pause_at(CallMatch{.ops = {StorageOp::Get}}, gate, 1);
  asio::io_context io;
  std::optional<Answer> slow;
  const SelectionRef s = sel();
  asio::co_spawn(io, index_cache_fetch(*cache, kKey, s, kHtmlContentType, "no-cache", no_headers),
                 [&](std::exception_ptr, http::Response r) {
                   slow = Answer{r.status, body_text(r)};
                 });
  io.poll();
  ASSERT_EQ(gate->waiting(), 1u);

  store->set(std::string(kKey), "written meanwhile");
  // This lookup passes the held one with a read of its own: the gate stops a single read, and the
  // stale miss is not an answer to fall back on.
  EXPECT_EQ(fetch(*cache, sel()), (Answer{200, "written meanwhile"}));
  gate->open();
  io.run();
  EXPECT_EQ(slow, (Answer{200, "written meanwhile"}));
  EXPECT_EQ(gets(), 3u);
}

// The probe finds a document as a lookup does, remembering an absent one, but answers
// nothing and logs nothing; a failed read is its error and is not remembered.
TEST_F(IndexCacheTest, ProbeFindsAsALookupDoesWithoutALogLine) {
  auto cache = make_cache(60s);
  const std::string other = "simple/demo/index.json";
  store->set(std::string(kKey), "v1");
  // The failure is tied to the other key, so it cannot hit the read of the document that exists.
  store->fail_nth(CallMatch{.ops = {StorageOp::Get}, .key = other}, 1, Error("timed out", ErrorKind::TimedOut));
  LogCapture log;
  auto failed = run_to_end(index_cache_probe(*cache, other, sel()));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(ErrorKind::TimedOut));
  // The first round reads each key once and the second must find both in memory. With the failed
  // probe before it that makes three reads.
  for (int i = 0; i < 2; ++i) {
    auto present = run_to_end(index_cache_probe(*cache, kKey, sel()));
    auto absent = run_to_end(index_cache_probe(*cache, other, sel()));
    ASSERT_TRUE(present && absent);
    EXPECT_TRUE(*present);
    EXPECT_FALSE(*absent);
  }
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(gets(), 3u);
  // What the probe read serves the next request.
  EXPECT_EQ(fetch(*cache, sel()), (Answer{200, "v1"}));
  EXPECT_EQ(gets(), 3u);
}

TEST_F(IndexCacheTest, AbandonedReloadLeavesNoMark) {
  auto cache = make_cache(1s);
  store->set(std::string(kKey), "old");
  EXPECT_EQ(fetch(*cache, sel()).first, 200u);
  now += 2s;
  auto gate = std::make_shared<storage::Gate>();
  store->pause_at(CallMatch{.ops = {StorageOp::Get}}, gate, 1);
  {
    // The context lives in an inner scope so that it is destroyed while the request still waits.
    // That destroys the suspended coroutine and its locals without resuming it, so the mark of a
    // running reload has to go by cleanup and not by a later step of the request.
    asio::io_context io;
    const SelectionRef s = sel();
    asio::co_spawn(io, index_cache_fetch(*cache, kKey, s, kHtmlContentType, "no-cache", no_headers), asio::detached);
    io.poll();
    ASSERT_EQ(gate->waiting(), 1u);
  }  // the request's coroutine is destroyed mid-read with its io_context
  store->set(std::string(kKey), "new");
  EXPECT_EQ(fetch(*cache, sel()), (Answer{200, "new"})) << "a left-over mark would serve the stale copy";
}

TEST_F(IndexCacheTest, NewerGenerationEmptiesItsBucketAndOlderOnesNeverRollBack) {
  auto cache = make_cache(60s);
  store->set(std::string(kKey), "v1");
  EXPECT_EQ(fetch(*cache, sel(1)), (Answer{200, "v1"}));
  store->set(std::string(kKey), "v2");
  EXPECT_EQ(fetch(*cache, sel(2)), (Answer{200, "v2"})) << "read again under the new generation";
  // Generation 1 is behind the bucket by now. The request neither empties the bucket nor reads the
  // store, so "v2" comes back and the count stays at two reads.
  EXPECT_EQ(fetch(*cache, sel(1)), (Answer{200, "v2"})) << "an older request reads the current entries";
  EXPECT_EQ(fetch(*cache, sel(2)), (Answer{200, "v2"}));
  EXPECT_EQ(gets(), 2u);
}

TEST_F(IndexCacheTest, ReadAndWriteBucketsDoNotEmptyEachOther) {
  auto cache = make_cache(60s);
  auto other = MemoryStorage::create();
  store->set(std::string(kKey), "read bucket");
  other->set(std::string(kKey), "write bucket");
  // The generations differ on purpose: they are compared within one bucket number. If the two
  // selections shared a slot, generation 7 would make 3 look outdated and one bucket's text would
  // be served for the other.
  const SelectionRef read{store, 7, 1};
  const SelectionRef write{other, 3, 0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fetch(*cache, read), (Answer{200, "read bucket"}));
    EXPECT_EQ(fetch(*cache, write), (Answer{200, "write bucket"}));
  }
  // Of six lookups the first of each bucket reads the store and the other four are hits.
  EXPECT_EQ(cache->misses(), 2u);
  EXPECT_EQ(cache->hits(), 4u);
}

// A request that began under an older generation and finishes its read after the bucket
// moved on answers what it read but does not store it over the newer entries.
TEST_F(IndexCacheTest, ReadFinishingUnderAnOldGenerationIsNotKept) {
  auto cache = make_cache(60s);
  store->set(std::string(kKey), "v1");
  auto gate = std::make_shared<storage::Gate>();
  store->pause_at(CallMatch{.ops = {StorageOp::Get}}, gate, 1);
  asio::io_context io;
  std::optional<Answer> late;
  const SelectionRef old_sel = sel(1);
  asio::co_spawn(io, index_cache_fetch(*cache, kKey, old_sel, kHtmlContentType, "no-cache", no_headers),
                 [&](std::exception_ptr, http::Response r) {
                   late = Answer{r.status, body_text(r)};
                 });
  io.poll();
  ASSERT_EQ(gate->waiting(), 1u);

  store->set(std::string(kKey), "v2");
  EXPECT_EQ(fetch(*cache, sel(2)), (Answer{200, "v2"}));
  // A third value makes the two results distinct: the held read returns "v3" to its own caller,
  // while the cache must go on serving the "v2" stored under generation 2.
  store->set(std::string(kKey), "v3");
  gate->open();
  io.run();
  EXPECT_EQ(late, (Answer{200, "v3"}));
  EXPECT_EQ(fetch(*cache, sel(2)), (Answer{200, "v2"}));
  EXPECT_EQ(gets(), 2u);
}

// A slow read that saw the view absent, delivered after a rebuild wrote the view and
// evicted it: answered as read, but not remembered, so the project is not hidden.
TEST_F(IndexCacheTest, ReadThatRacedAnEvictionIsNotKept) {
  auto cache = make_cache(60s);
  auto gate = std::make_shared<storage::Gate>();
  store->pause_at(CallMatch{.ops = {StorageOp::Get}}, gate, 1);
  // The held read is made to report the key as absent even though the key is written before the
  // gate opens, as on a store that looked before the write.
  store->inject({.match = {.ops = {StorageOp::Get}},
                 .action = storage::fault::Fail{Error::of_kind(ErrorKind::NotFound, "not found: {}", kKey)}});
  asio::io_context io;
  std::optional<Answer> late;
  const SelectionRef s = sel();
  asio::co_spawn(io, index_cache_fetch(*cache, kKey, s, kHtmlContentType, "no-cache", no_headers),
                 [&](std::exception_ptr, http::Response r) {
                   late = Answer{r.status, body_text(r)};
                 });
  io.poll();
  ASSERT_EQ(gate->waiting(), 1u);

  store->set(std::string(kKey), "rebuilt");
  // No generation changes here, so the eviction by itself must keep the read already under way
  // from storing its result. Otherwise the miss would hide the rebuilt page for up to 60 seconds.
  evict_index_cache_key(*cache, kKey);
  gate->open();
  io.run();
  EXPECT_EQ(late, (Answer{404, ""}));
  EXPECT_EQ(fetch(*cache, sel()), (Answer{200, "rebuilt"}));
}

TEST_F(IndexCacheTest, OverBudgetDropsExpiredEntriesThenEverything) {
  // Each entry of a 100-byte body counts 356 bytes.
  auto cache = make_cache(10s, 1000);
  for (auto key : {"a", "b"}) store->set(key, std::string(100, 'x'));
  for (auto key : {"c", "d", "e"}) store->set(key, std::string(100, 'y'));
  EXPECT_EQ(fetch(*cache, sel(), "a").first, 200u);
  EXPECT_EQ(fetch(*cache, sel(), "b").first, 200u);
  EXPECT_EQ(cache->total_bytes(), 712u);
  // Both entries reach the time-to-live exactly. Adding "c" would bring the total to 1068, over
  // the budget of 1000, and dropping the two expired ones leaves 356.
  now += 10s;
  EXPECT_EQ(fetch(*cache, sel(), "c").first, 200u);
  EXPECT_EQ(cache->entry_count(), 1u) << "the two expired entries went";
  EXPECT_EQ(cache->total_bytes(), 356u);
  // With "d" the total is 712. "e" brings it to 1068 again, but nothing has expired this time, so
  // all entries go, the new one included; its caller still gets the body.
  EXPECT_EQ(fetch(*cache, sel(), "d").first, 200u);
  EXPECT_EQ(fetch(*cache, sel(), "e"), (Answer{200, std::string(100, 'y')})) << "answered although dropped";
  EXPECT_EQ(cache->entry_count(), 0u);
  EXPECT_EQ(cache->total_bytes(), 0u);
}

TEST_F(IndexCacheTest, NegativeEntriesStayWithinTheirCountExpiredOnesFirst) {
  auto cache = make_cache(10s);
  const std::size_t cap = kIndexCacheNegativeEntries;
  // Each stem and index gives a key not used before, so each lookup adds one remembered miss.
  auto misses = [&](std::string_view stem, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(fetch(*cache, sel(), fmt::format("{}{}", stem, i)).first, 404u);
  };
  store->set("known", "v");
  // Half of the bound is filled with misses that expire at the next step, so that the first
  // overflow has something old to remove.
  misses("old", cap / 2);
  now += 10s;
  EXPECT_EQ(fetch(*cache, sel(), "known").first, 200u);
  misses("new", cap - cap / 2);
  EXPECT_EQ(cache->negative_count(), cap) << "at the bound nothing goes";

  // One miss beyond the bound removes the expired half: cap - cap / 2 remain, plus this one.
  misses("over", 1);
  EXPECT_EQ(cache->negative_count(), cap - cap / 2 + 1) << "the expired half went";
  // These bring the count back to exactly the bound, all of them fresh. The single miss after them
  // goes over it with nothing expired to remove, so the misses are cleared together, the newest
  // included.
  misses("more", cap / 2 - 1);
  misses("last", 1);
  EXPECT_EQ(cache->negative_count(), 0u) << "all fresh: every negative entry went";
  EXPECT_EQ(cache->entry_count(), 1u) << "entries with a body stay";

  // A dropped miss only costs a read; the kept body is still served from memory.
  const auto before = gets();
  EXPECT_EQ(fetch(*cache, sel(), "known"), (Answer{200, "v"}));
  EXPECT_EQ(gets(), before);
  EXPECT_EQ(fetch(*cache, sel(), "new0").first, 404u);
  EXPECT_EQ(gets(), before + 1);
  // The kept body counts 256 + 1 bytes and the miss just read again counts 256, so a remembered
  // miss is charged although it has no body.
  EXPECT_EQ(cache->total_bytes(), 256u + 1 + 256u);
}

TEST_F(IndexCacheTest, LargeBodiesAreBuiltOnTheBlockingPool) {
  auto cache = make_cache(60s);
  std::string big;
  while (big.size() < kIndexCacheBlockingBytes + 1000) big += "<a href=\"/simple/p/\">p</a><br/>";
  store->set(std::string(kKey), big);
  // The request accepts gzip, so the answer carries the compressed copy and its length can be read
  // from the body.
  auto r = run_to_end(
      index_cache_fetch(*cache, kKey, sel(), kHtmlContentType, "no-cache", headers({{"Accept-Encoding", "gzip"}})));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("content-encoding"), "gzip");
  EXPECT_LT(*http::body_length(r.body), big.size());
  // Both copies are held and charged: 256 bytes for the entry, the plain body and the compressed
  // one.
  EXPECT_EQ(cache->total_bytes(), 256 + big.size() + *http::body_length(r.body));
}

}  // namespace
}  // namespace marlith
