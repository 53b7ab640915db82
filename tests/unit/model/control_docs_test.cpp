#include "model/control_docs.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace marlith {
namespace {

std::string refusal(const auto& r) { return r ? std::string("<decoded>") : r.error().to_string(); }

TEST(ControlDocs, GoldenBytesAndRoundTrips) {
  const Lease lease{"4242-1700000000123456789", 3, 2, -5};
  EXPECT_EQ(encode_lease(lease),
            "{\"holder\":\"4242-1700000000123456789\",\"term\":3,\"generation\":2,\"expires-at\":-5}");
  EXPECT_EQ(parse_lease(encode_lease(lease)), lease);

  // The bytes the counters have always stored: a flush, a merged day, a summary.
  Segment seg{{{"zeta/zeta-1.tar.gz", 1}, {"_overflow", 7}, {"alpha/a-1.whl", 18446744073709551615ULL}},
              "2026-03-10",
              std::nullopt,
              "downloads"};
  const std::string seg_bytes =
      "{\"counts\":{\"_overflow\":7,\"alpha/a-1.whl\":18446744073709551615,\"zeta/zeta-1.tar.gz\":1},"
      "\"day\":\"2026-03-10\",\"metric\":\"downloads\"}";
  EXPECT_EQ(encode_segment(seg), seg_bytes);
  EXPECT_EQ(parse_segment(seg_bytes), seg);
  seg.folded = {"_counters/seg/downloads/2026-03-10/local/a", "_counters/seg/downloads/2026-03-10/local/b"};
  const std::string merged_bytes =
      "{\"counts\":{\"_overflow\":7,\"alpha/a-1.whl\":18446744073709551615,\"zeta/zeta-1.tar.gz\":1},"
      "\"day\":\"2026-03-10\",\"folded\":[\"_counters/seg/downloads/2026-03-10/local/a\","
      "\"_counters/seg/downloads/2026-03-10/local/b\"],\"metric\":\"downloads\"}";
  EXPECT_EQ(encode_segment(seg), merged_bytes);
  EXPECT_EQ(parse_segment(merged_bytes), seg);
  EXPECT_EQ(encode_segment({}), "{\"counts\":{},\"day\":\"\",\"metric\":\"\"}");

  const DaySummary day{{{"b/b-1.whl", 2}, {"a/a-1.whl", 10}}, "2026-03-10", {"k1"}, "downloads", 12};
  const std::string day_bytes =
      "{\"top\":{\"a/a-1.whl\":10,\"b/b-1.whl\":2},\"day\":\"2026-03-10\",\"folded\":[\"k1\"],"
      "\"metric\":\"downloads\",\"total\":12}";
  EXPECT_EQ(encode_day_summary(day), day_bytes);
  EXPECT_EQ(parse_day_summary(day_bytes), day);

  EXPECT_EQ(encode_quarantined_set({"bad", "worse"}, 9), "{\"quarantined\":[\"bad\",\"worse\"],\"marlith-epoch\":9}");
  EXPECT_EQ(parse_stored_quarantined(encode_quarantined_set({"bad"}, 9)), (StoredQuarantined{{"bad"}, 9}));

  Report report{1700000000, "ab", {{"demo", "1.0", "private", {"MAL-1", "GHSA-x"}, "critical", {"1.1"}, 30, true}}};
  const std::string report_bytes =
      "{\"generated_unix\":1700000000,\"feed_sha256\":\"ab\",\"rows\":[{\"package\":\"demo\",\"version\":\"1.0\","
      "\"origin\":\"private\",\"advisories\":[\"MAL-1\",\"GHSA-x\"],\"severity\":\"critical\",\"fixed_in\":[\"1.1\"],"
      "\"downloads_30d\":30,\"blocked\":true}]}";
  EXPECT_EQ(encode_advisory_report(report), report_bytes);
  EXPECT_EQ(parse_advisory_report(report_bytes), report);
  EXPECT_EQ(encode_advisory_report({}), "{\"generated_unix\":0,\"feed_sha256\":\"\",\"rows\":[]}");
}

TEST(ControlDocs, LenientReadings) {
  EXPECT_EQ(parse_lease("{\"holder\":\"h\",\"term\":1,\"expires-at\":9}"), (Lease{"h", 1, 0, 9}));
  EXPECT_EQ(parse_lease("[\"h\",1,2,3]"), (Lease{"h", 1, 2, 3}));
  EXPECT_EQ(parse_segment("{\"counts\":{}}"), Segment{});
  EXPECT_EQ(parse_segment("{\"counts\":{},\"folded\":null}"), Segment{});
  EXPECT_EQ(parse_segment("[{\"a\":1},\"d\"]"), (Segment{{{"a", 1}}, "d", std::nullopt, ""}));
  Segment later;
  later.counts["a"] = 2;
  EXPECT_EQ(parse_segment(" {\"counts\":{\"a\":1,\"a\":2},\"x\":null} "), later);
  EXPECT_EQ(parse_day_summary("{\"total\":3,\"top\":{\"z\":1,\"a\":2}}"),
            (DaySummary{{{"a", 2}, {"z", 1}}, "", {}, "", 3}));
  EXPECT_EQ(parse_stored_quarantined("{\"quarantined\":[],\"marlith-epoch\":0,\"extra\":true}"), StoredQuarantined{});
  auto empty_rows = parse_advisory_report("{\"generated_unix\":1,\"feed_sha256\":\"\",\"rows\":[]}");
  ASSERT_TRUE(empty_rows);
  EXPECT_TRUE(empty_rows->rows.empty());
}

TEST(ControlDocs, Refusals) {
  const std::string row_without_blocked =
      "{\"package\":\"p\",\"version\":\"1\",\"origin\":\"private\",\"advisories\":[],\"severity\":\"\","
      "\"fixed_in\":[],\"downloads_30d\":0}";
  struct Case {
    std::string got, expected;
  };
  const Case cases[] = {
      {refusal(parse_lease("")), "EOF while parsing a value at line 1 column 0"},
      {refusal(parse_lease("{\"holder\":\"h\",\"term\":1}")), "missing field `expires-at` at line 1 column 23"},
      {refusal(parse_lease("{\"holder\":\"h\",\"term\":1,\"expires-at\":1.5}")),
       "invalid type: floating point `1.5`, expected i64 at line 1 column 39"},
      {refusal(parse_lease("{\"holder\":\"h\",\"term\":-1,\"expires-at\":1}")),
       "invalid value: integer `-1`, expected u64 at line 1 column 23"},
      {refusal(parse_lease("[\"h\",1,2]")),
       "invalid length 3, expected struct Lease with 4 elements at line 1 column 9"},
      {refusal(parse_lease("{\"holder\":\"h\",\"holder\":\"i\"}")), "duplicate field `holder` at line 1 column 22"},
      {refusal(parse_lease("{\"holder\":\"h\",\"term\":1,\"expires-at\":1} 1")),
       "trailing characters at line 1 column 40"},
      {refusal(parse_segment("[{}]x")), "trailing characters at line 1 column 5"},
      {refusal(parse_segment("{}")), "missing field `counts` at line 1 column 2"},
      {refusal(parse_segment("{\"counts\":{\"a\":-1}}")),
       "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {refusal(parse_segment("{\"counts\":{},\"folded\":[1]}")),
       "invalid type: integer `1`, expected a string at line 1 column 24"},
      {refusal(parse_segment("\"s\"")), "invalid type: string \"s\", expected struct Segment at line 1 column 3"},
      {refusal(parse_day_summary("{\"top\":{}}")), "missing field `total` at line 1 column 10"},
      {refusal(parse_day_summary("{\"total\":1}")), "missing field `top` at line 1 column 11"},
      {refusal(parse_day_summary("[{}]")),
       "invalid length 4, expected struct DaySummary with 5 elements at line 1 column 4"},
      {refusal(parse_stored_quarantined("{\"quarantined\":[]}")),
       "parsing quarantined set: missing field `marlith-epoch` at line 1 column 18"},
      {refusal(parse_stored_quarantined("[[]]")),
       "parsing quarantined set: invalid length 1, expected struct StoredQuarantined with 2 elements at line 1 column 4"},
      {refusal(
           parse_advisory_report("{\"generated_unix\":1,\"feed_sha256\":\"\",\"rows\":[" + row_without_blocked + "]}")),
       "missing field `blocked` at line 1 column 155"},
      {refusal(parse_advisory_report("{\"generated_unix\":1,\"feed_sha256\":\"\",\"rows\":[[\"p\"]]}")),
       "invalid length 1, expected struct ReportRow with 8 elements at line 1 column 50"},
      {refusal(parse_advisory_report("{\"generated_unix\":1,\"feed_sha256\":\"\",\"rows\":[\"p\"]}")),
       "invalid type: string \"p\", expected struct ReportRow at line 1 column 48"},
      {refusal(parse_advisory_report("{\"generated_unix\":1,\"feed_sha256\":\"\",\"rows\":{}}")),
       "invalid type: map, expected a sequence at line 1 column 44"},
      {refusal(parse_advisory_report("[1,\"\"]")),
       "invalid length 2, expected struct Report with 3 elements at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);

  for (std::string_view blocked : {"1", "\"true\"", "null"}) {
    const std::string row = "[\"p\",\"1\",\"private\",[],\"\",[],0," + std::string(blocked) + "]";
    auto r = parse_advisory_report("[1,\"\",[" + row + "]]");
    ASSERT_FALSE(r) << blocked;
    EXPECT_TRUE(r.error().message().find("expected a boolean") != std::string::npos) << r.error().message();
  }
}

TEST(ControlDocs, DaySummaryKeepsTheTopFifty) {
  std::map<std::string, std::uint64_t> counts;
  for (int i = 0; i < 49; ++i) counts[fmt::format("p{:02}", i)] = 100 + static_cast<std::uint64_t>(i);
  counts["tie-b"] = 5;
  counts["tie-a"] = 5;
  counts["small"] = 1;
  const DaySummary s = summarize_day(counts);
  EXPECT_EQ(s.top.size(), 50u);
  EXPECT_TRUE(s.top.contains("tie-a"));
  EXPECT_FALSE(s.top.contains("tie-b"));
  EXPECT_FALSE(s.top.contains("small"));
  std::uint64_t total = 11;
  for (int i = 0; i < 49; ++i) total += 100 + static_cast<std::uint64_t>(i);
  EXPECT_EQ(s.total, total);
  EXPECT_EQ(summarize_day({{"a", UINT64_MAX}, {"b", 2}}).total, UINT64_MAX);
  EXPECT_EQ(summarize_day({}), DaySummary{});
}

}  // namespace
}  // namespace marlith
