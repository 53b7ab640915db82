// chain_link_test.cpp: link bytes, the link reader, the next link and link keys.
#include "model/chain_link.hpp"

#include <gtest/gtest.h>

namespace marlith {
namespace {

TEST(ChainKey, ParsesOnlyLinkKeys) {
  struct Case {
    std::string_view key;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"_transparency/chain/0000000000000005.json", 5},
      {"_transparency/chain/5.json", 5},
      {"_transparency/chain/+0005.json", 5},
      {"_transparency/chain/18446744073709551615.json", 18446744073709551615ull},
      {"_transparency/chain/.json", std::nullopt},
      {"_transparency/chain/+.json", std::nullopt},
      {"_transparency/chain/-1.json", std::nullopt},
      {"_transparency/chain/12a.json", std::nullopt},
      {"_transparency/chain/5.json.tmp", std::nullopt},
      {"_transparency/chain/18446744073709551616.json", std::nullopt},
      {"_transparency/chain/ 5.json", std::nullopt},
      {"_transparency/other/5.json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_chain_key_seq(c.key), c.want) << c.key;
  EXPECT_EQ(chain_link_key(5), "_transparency/chain/0000000000000005.json");
  EXPECT_EQ(chain_link_key(10000000000000000ull), "_transparency/chain/10000000000000000.json");
}

TEST(ChainLinkBytes, GoldenSerialization) {
  ChainLink link{.seq = 3, .prev_sha256 = "d", .created = "2025-03-01T12:00:07Z", .packages = {}};
  link.packages["p"]["f"] = "h";
  EXPECT_EQ(*serialize_chain_link(link),
            R"({"seq":3,"prev-sha256":"d","created":"2025-03-01T12:00:07Z","packages":{"p":{"f":"h"}}})");

  // Escapes, byte order of projects and files, empty maps, the slash and UTF-8 as they are.
  ChainLink odd{.seq = 0, .prev_sha256 = "", .created = "c", .packages = {}};
  odd.packages["b"]["z"] = "1";
  odd.packages["b"]["a\"\\\b\t\n\f\r\x01/é"] = "2";
  odd.packages["B"] = {};
  odd.packages["a"]["x"] = "3";
  EXPECT_EQ(*serialize_chain_link(odd),
            "{\"seq\":0,\"prev-sha256\":\"\",\"created\":\"c\",\"packages\":{\"B\":{},\"a\":{\"x\":\"3\"},"
            "\"b\":{\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001/é\":\"2\",\"z\":\"1\"}}}");
  EXPECT_EQ(*serialize_chain_link(ChainLink{}), R"({"seq":0,"prev-sha256":"","created":"","packages":{}})");

  EXPECT_EQ(format_link_created({1740830407, 0}), "2025-03-01T12:00:07Z");
  EXPECT_EQ(format_link_created({1740830407, 250000000}), "2025-03-01T12:00:07.25Z");
  EXPECT_EQ(format_link_created({1740830407, 1}), "2025-03-01T12:00:07.000000001Z");

  // Round trip, and the reader's refusals.
  EXPECT_EQ(*parse_chain_link(*serialize_chain_link(odd)), odd);
  EXPECT_TRUE(parse_chain_link(R"({"seq":1,"prev-sha256":"","created":"","packages":{},"extra":[1]})"));
  EXPECT_FALSE(parse_chain_link(R"({"seq":1,"prev-sha256":"","created":""})"));
  EXPECT_FALSE(parse_chain_link(R"({"seq":1,"seq":2,"prev-sha256":"","created":"","packages":{}})"));
  EXPECT_FALSE(parse_chain_link(R"({"seq":"1","prev-sha256":"","created":"","packages":{}})"));
  EXPECT_FALSE(parse_chain_link(R"({"seq":-1,"prev-sha256":"","created":"","packages":{}})"));
}

TEST(ChainLinkBytes, NextLinkChainsOnTheHeadBytes) {
  auto first = next_chain_link(std::nullopt, {0, 0}, {});
  EXPECT_EQ(first.seq, 0u);
  EXPECT_EQ(first.prev_sha256, "");
  auto second = next_chain_link(ChainHead{0, "abc"}, {0, 0}, {});
  EXPECT_EQ(second.seq, 1u);
  EXPECT_EQ(second.prev_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace marlith
