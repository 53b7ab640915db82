#include "pages/page_cache.hpp"

#include <gtest/gtest.h>

namespace marlith::pages {
namespace {

using namespace std::chrono_literals;

TEST(PageCache, EvictsAProjectsPagesAndKeepsTheBudget) {
  PageCache cache(60s, 3 * (100 + PageCache::kEntryOverhead));
  auto page = std::make_shared<const std::string>(100, 'x');
  cache.put("demo", "project", page);
  cache.put("demo", "release\n1.0", page);
  cache.put("demo-two", "project", page);
  EXPECT_EQ(cache.bytes(), 3 * (100 + PageCache::kEntryOverhead));
  cache.evict_package_pages("demo");
  EXPECT_EQ(cache.get("demo", "project"), nullptr);
  EXPECT_EQ(cache.get("demo", "release\n1.0"), nullptr);
  EXPECT_NE(cache.get("demo-two", "project"), nullptr);
  EXPECT_EQ(cache.bytes(), 100 + PageCache::kEntryOverhead);
  for (int i = 0; i < 5; ++i) cache.put(std::to_string(i), "project", page);
  EXPECT_LE(cache.bytes(), 3 * (100 + PageCache::kEntryOverhead));
  EXPECT_NE(cache.get("4", "project"), nullptr);
  PageCache stale(0s, 1 << 20);
  stale.put("demo", "project", page);
  EXPECT_EQ(stale.get("demo", "project"), nullptr);
}

}  // namespace
}  // namespace marlith::pages
