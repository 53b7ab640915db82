/*
 * Tests the proxy's in-memory state and two helpers. The caches read a manual clock, so ages are
 * exact and nothing sleeps. The fill slot test polls an io_context by hand, which lets it look at
 * the map both while a waiter is blocked and after it has been given the permit.
 */
#include "proxy/state.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "proxy/loopback_upstream.hpp"

namespace marlith::proxy {
namespace {

using namespace std::chrono_literals;

TEST(PresenceCache, GenerationAgeAndCapacity) {
  platform::ManualClock clock;
  PresenceCache cache(clock);
  cache.insert("k", 1);
  EXPECT_TRUE(cache.contains("k", 1));
  EXPECT_FALSE(cache.contains("k", 2));  // another generation empties the cache
  EXPECT_FALSE(cache.contains("k", 1));
  cache.insert("k", 1);
  clock.advance(60s);
  EXPECT_FALSE(cache.contains("k", 1));  // exactly 60 s old is no hit

  // The clock stands still in this loop, so no entry has expired when the cache is full and one
  // more key arrives.
  for (std::size_t i = 0; i < kPresenceCapacity; ++i) cache.insert(fmt::format("f{}", i), 1);
  EXPECT_EQ(cache.size(), kPresenceCapacity);
  cache.insert("f7", 1);  // renewing a present key changes nothing else
  EXPECT_EQ(cache.size(), kPresenceCapacity);
  cache.insert("new", 1);  // every entry is fresh: the whole cache goes
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains("new", 1));
  cache.remove("new");
  EXPECT_FALSE(cache.contains("new", 1));
}

TEST(ListingMemo, AgeRefreshAndPruning) {
  platform::ManualClock clock;
  ListingMemo memo(clock);
  auto listing = std::make_shared<const UpstreamListing>();
  memo.store("a", listing);
  // A null listing is an answer in its own right: `get` returns an entry holding null, unlike the
  // empty result for an unknown project.
  memo.store("none", nullptr);
  ASSERT_TRUE(memo.get("none", false));
  EXPECT_EQ(memo.get("none", false)->listing, nullptr);
  clock.advance(60s);
  EXPECT_FALSE(memo.get("a", false));
  auto stale = memo.get("a", true);  // refresh serves any age and renews it
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->listing, listing);
  // The clock hasn't moved since the refresh, so this hit shows that the age was reset.
  EXPECT_TRUE(memo.get("a", false));
  EXPECT_FALSE(memo.get("unknown", true));

  ListingMemo full(clock);
  for (int i = 0; i < 8192; ++i) {
    full.store(fmt::format("p{:05}", i), nullptr);
    // Gives the entries distinct ages, so the pruning order is defined. The loop spans 8.192 s,
    // well under the 60 s limit.
    clock.advance(1ms);
  }
  full.store("p00001", nullptr);  // a held project stores without pruning
  EXPECT_EQ(full.size(), 8192u);
  full.store("new", nullptr);  // a new one prunes the 4096 oldest first
  // 8192 - 4096 + 1 = 4097. The pruned ones are p00000 and p00002 to p04096. The lookups below
  // pass `true` so that age can't be the cause of a miss.
  EXPECT_EQ(full.size(), 4097u);
  EXPECT_FALSE(full.get("p00000", true));
  EXPECT_FALSE(full.get("p04096", true));  // p00001 was renewed: p04096 was among the oldest
  EXPECT_TRUE(full.get("p04097", true));
  EXPECT_TRUE(full.get("p00001", true));
}

TEST(FillSlots, SingleFlightAndRelease) {
  asio::io_context io;
  auto map = std::make_shared<FillMap>();
  auto first = try_lock_fill(map, "k");
  ASSERT_TRUE(first);
  // A failed try leaves no second entry behind.
  EXPECT_FALSE(try_lock_fill(map, "k"));
  EXPECT_EQ(map->slots.size(), 1u);
  first.reset();
  EXPECT_TRUE(map->slots.empty());

  // A guard dropped while another waits leaves the entry; the waiter gets the permit.
  auto holder = try_lock_fill(map, "k");
  // Holds a reference to the slot without having its permit, which is what keeps the entry alive
  // once the holder goes.
  auto slot = claim_fill_slot(map, "k");
  std::optional<Result<FillGuard>> waiter;
  auto wait = [](std::shared_ptr<FillMap> m, std::shared_ptr<FillSlot> s,
                 std::optional<Result<FillGuard>>& out) -> asio::awaitable<void> {
    // Lives in the coroutine frame, so the key stays valid while the wait is suspended. `out` is a
    // reference, so `waiter` must outlive the coroutine.
    const std::string key = "k";
    out.emplace(co_await lock_fill(m, key, std::move(s)));
  };
  asio::co_spawn(io, wait(map, slot, waiter), asio::detached);
  // Leaves the coroutine's copy as the waiter's only claim on the slot.
  slot.reset();
  io.poll();
  EXPECT_FALSE(waiter);
  holder.reset();
  EXPECT_EQ(map->slots.size(), 1u);
  // A context that ran out of work in the first poll is stopped and would run no handler until
  // restarted.
  io.restart();
  io.poll();
  ASSERT_TRUE(waiter && *waiter);
  waiter.reset();
  EXPECT_TRUE(map->slots.empty());
}

TEST(ProxyHelpers, UrlsAndTags) {
  ProxyState simple_base;
  simple_base.upstream_base = "https://idx.example/simple";
  ProxyState bare_base;
  bare_base.upstream_base = "https://idx.example";
  EXPECT_EQ(*resolve_upstream_url(simple_base, "demo", "../../files/a.whl"), "https://idx.example/files/a.whl");
  EXPECT_EQ(*resolve_upstream_url(simple_base, "demo", "a.whl"), "https://idx.example/simple/demo/a.whl");
  EXPECT_EQ(*resolve_upstream_url(bare_base, "demo", "a.whl"), "https://idx.example/simple/demo/a.whl");
  EXPECT_EQ(*resolve_upstream_url(bare_base, "demo", "https://files.example/a.whl#sha256=x"),
            "https://files.example/a.whl#sha256=x");
  EXPECT_FALSE(resolve_upstream_url(bare_base, "demo", "http://[bad"));

  auto body = page_body_from_string("<html/>");
  // The tag is the quoted lower-case hex SHA-256 of the body, so equal pages get equal tags.
  EXPECT_EQ(body.etag, "\"" + platform::crypto::hex_lower(platform::crypto::sha256("<html/>")) + "\"");
  EXPECT_EQ(*body.bytes, "<html/>");
}

}  // namespace
}  // namespace marlith::proxy
