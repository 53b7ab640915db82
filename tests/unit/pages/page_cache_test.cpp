/*
 * Exercises the page cache in two roles: a store bounded by bytes and age, and a gate that lets
 * one request render a missing page while others wait for it. Stored pages are keyed by project
 * and page, and copies filled in for one base address hang on the page they came from. The
 * concurrent tests drive a shared coroutine on an io_context and count how each request ended.
 */
#include "pages/page_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

namespace marlith::pages {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(PageCache, EvictsAProjectsPagesAndKeepsTheBudget) {
  // Room for exactly three entries, each charged its page size plus a fixed overhead, whatever the
  // length of its key.
  PageCache cache(60s, 3 * (100 + PageCache::kEntryOverhead));
  auto page = std::make_shared<const std::string>(100, 'x');
  cache.put("demo", "project", page);
  cache.put("demo", "release\n1.0", page);
  // Shares the prefix "demo" with the evicted project, so eviction must match the whole project
  // name.
  cache.put("demo-two", "project", page);
  EXPECT_EQ(cache.bytes(), 3 * (100 + PageCache::kEntryOverhead));
  cache.evict_package_pages("demo");
  EXPECT_EQ(cache.get("demo", "project"), nullptr);
  EXPECT_EQ(cache.get("demo", "release\n1.0"), nullptr);
  EXPECT_NE(cache.get("demo-two", "project"), nullptr);
  EXPECT_EQ(cache.bytes(), 100 + PageCache::kEntryOverhead);
  // One entry is left, so five more would make six; older ones must go to stay within three, and
  // the newest must survive.
  for (int i = 0; i < 5; ++i) cache.put(std::to_string(i), "project", page);
  EXPECT_LE(cache.bytes(), 3 * (100 + PageCache::kEntryOverhead));
  EXPECT_NE(cache.get("4", "project"), nullptr);
  // With a lifetime of zero an entry has already expired when it is read back.
  PageCache stale(0s, 1 << 20);
  stale.put("demo", "project", page);
  EXPECT_EQ(stale.get("demo", "project"), nullptr);
}

// A base-filled copy belongs to the page it was made from: a fill that
// finishes after the page was replaced (a rebuild, a new render) is not kept.
TEST(PageCache, KeepsAFilledCopyOnlyBesideThePageItWasMadeFrom) {
  PageCache cache(60s, 1 << 20);
  auto old_page = std::make_shared<const std::string>("old {base}");
  auto new_page = std::make_shared<const std::string>("new {base}");
  cache.put("demo", "project", old_page);
  cache.put_filled("demo", "project", old_page, "http://a", std::make_shared<const std::string>("old http://a"));
  ASSERT_NE(cache.get_filled("demo", "project", "http://a"), nullptr);
  EXPECT_EQ(cache.get_filled("demo", "project", "http://b"), nullptr);
  cache.evict_package_pages("demo");
  cache.put("demo", "project", new_page);
  // The old page is passed as the source but is no longer the stored one, so the copy is dropped
  // and adds nothing to the byte count checked below.
  cache.put_filled("demo", "project", old_page, "http://a", std::make_shared<const std::string>("old http://a"));
  EXPECT_EQ(cache.get_filled("demo", "project", "http://a"), nullptr);
  EXPECT_EQ(cache.bytes(), new_page->size() + PageCache::kEntryOverhead);
  cache.put_filled("demo", "project", new_page, "http://a", std::make_shared<const std::string>("new http://a"));
  auto filled = cache.get_filled("demo", "project", "http://a");
  ASSERT_NE(filled, nullptr);
  EXPECT_EQ(*filled, "new http://a");
}

// Atomic because the coroutines that update these counts may run on several threads at once.
struct Outcomes {
  std::atomic<int> renders{0}, served{0}, on_own{0}, cancelled{0};
};

// One request for the demo page: the one given the turn renders slowly, and
// publishes or gives up; the others count what they were handed.
asio::awaitable<void> ask(PageCache& cache, Outcomes& out, bool publish) {
  auto lookup = co_await cache.get_or_render("demo", "project");
  if (lookup.render) {
    out.renders++;
    // Holds the turn for a while so that other requests arrive during the render and have to wait.
    asio::steady_timer render_time(co_await asio::this_coro::executor, 20ms);
    co_await render_time.async_wait(asio::use_awaitable);
    // Without a publish, the turn ends when lookup is destroyed as the coroutine finishes; waiters
    // then get neither a turn nor a page.
    if (publish) lookup.render->publish(std::make_shared<const std::string>("page"));
  } else if (lookup.page) {
    if (*lookup.page == "page") out.served++;
  } else {
    out.on_own++;
  }
}

TEST(PageCache, ConcurrentMissesRenderOnce) {
  constexpr int n = 32;
  PageCache cache(60s, 1 << 20);
  Outcomes out;
  asio::io_context io;
  for (int i = 0; i < n; ++i) asio::co_spawn(io, ask(cache, out, true), asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(out.renders, 1);
  // Of 32 requests one renders and 31 are handed its page, whether they waited or came after it
  // was published.
  EXPECT_EQ(out.served, n - 1);
  ASSERT_NE(cache.get("demo", "project"), nullptr);
  EXPECT_EQ(*cache.get("demo", "project"), "page");
}

TEST(PageCache, AFailedRenderLetsTheWaitersRenderAndACancelledWaiterLeaves) {
  PageCache cache(60s, 1 << 20);
  Outcomes out;
  asio::io_context io;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, ask(cache, out, false), asio::detached);
  asio::co_spawn(io, ask(cache, out, false), asio::detached);
  asio::co_spawn(io, ask(cache, out, false), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   if (e) out.cancelled++;
                 }));
  asio::co_spawn(io, ask(cache, out, false), asio::detached);
  // poll runs what is ready without waiting for the 20ms timer, so the cancellation below reaches
  // a request that is still waiting.
  io.poll();  // all four have asked: one renders, three wait
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(out.renders, 1);
  EXPECT_EQ(out.cancelled, 1);
  // Four requests less one renderer and one cancelled waiter leave two, which are released without
  // a page and do not take the turn in the cache.
  EXPECT_EQ(out.on_own, 2);
  EXPECT_EQ(cache.get("demo", "project"), nullptr);
  // Nothing is left in flight: the next request gets the turn.
  Outcomes again;
  asio::co_spawn(io, ask(cache, again, true), asio::detached);
  // The context stopped when it ran out of work; without a restart, run would return at once.
  io.restart();
  io.run();
  EXPECT_EQ(again.renders, 1);
}

}  // namespace
}  // namespace marlith::pages
