/*
 * Pins the JSON text of the stored control documents and how their parsers read it back. The
 * golden test compares encoders with literal bytes and feeds the same bytes to the parsers; the
 * next two tests list which deviations are accepted and which are refused, with the exact error
 * text. A document may be an object with named keys or an array holding the fields in order. The
 * last test covers summarize_day, which builds a day summary from raw counts.
 */
#include "model/control_docs.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace marlith {
namespace {

// Works on the result of any of the parsers. Input that is wrongly accepted turns into "<decoded>"
// and shows up as a plain mismatch, where calling error() on a success would not be valid.
std::string refusal(const auto& r) { return r ? std::string("<decoded>") : r.error().to_string(); }

TEST(ControlDocs, GoldenBytesAndRoundTrips) {
  // The initialisers follow the order of the JSON keys: holder, term, generation, expires-at. The
  // negative expiry shows that this field is signed, while a negative term is refused further
  // down.
  const Lease lease{"4242-1700000000123456789", 3, 2, -5};
  EXPECT_EQ(encode_lease(lease),
            "{\"holder\":\"4242-1700000000123456789\",\"term\":3,\"generation\":2,\"expires-at\":-5}");
  EXPECT_EQ(parse_lease(encode_lease(lease)), lease);

  // A flush counted in half-hour buckets, keys inserted out of order: both levels come
  // out in ascending byte order.
  Segment seg;
  seg.resolution_secs = 1800;
  seg.buckets["23:30"]["zeta/zeta-1.tar.gz"] = 1;
  // The largest 64-bit unsigned value has to come out digit for digit, which a detour through a
  // double would not give.
  seg.buckets["00:00"]["alpha/a-1.whl"] = 18446744073709551615ULL;
  // '_' is 0x5F and 'a' is 0x61, so "_overflow" comes before "alpha" in byte order.
  seg.buckets["00:00"]["_overflow"] = 7;
  const std::string seg_bytes =
      "{\"resolution_secs\":1800,\"buckets\":{\"00:00\":{\"_overflow\":7,\"alpha/a-1.whl\":18446744073709551615},"
      "\"23:30\":{\"zeta/zeta-1.tar.gz\":1}}}";
  EXPECT_EQ(encode_segment(seg), seg_bytes);
  EXPECT_EQ(parse_segment(seg_bytes), seg);
  // An empty document still writes both of its keys.
  EXPECT_EQ(encode_segment({}), "{\"resolution_secs\":0,\"buckets\":{}}");

  DaySummary day;
  day.top["zz"] = 2;
  day.top["a"] = 10;
  // The top entries add up to 12, so the 15 shows that the total is written as stored and not
  // summed up again. The entries come out by name, not by count.
  day.total = 15;
  const std::string day_bytes = "{\"total\":15,\"top\":{\"a\":10,\"zz\":2}}";
  EXPECT_EQ(encode_day_summary(day), day_bytes);
  EXPECT_EQ(parse_day_summary(day_bytes), day);
  EXPECT_EQ(encode_day_summary({}), "{\"total\":0,\"top\":{}}");

  // The epoch is a separate argument and is stored beside the names, so reading the document back
  // gives both.
  EXPECT_EQ(encode_quarantined_set({"bad", "worse"}, 9), "{\"quarantined\":[\"bad\",\"worse\"],\"marlith-epoch\":9}");
  EXPECT_EQ(parse_stored_quarantined(encode_quarantined_set({"bad"}, 9)), (StoredQuarantined{{"bad"}, 9}));

  // The row is filled by position, from package to blocked, in the order of the JSON keys. Lists
  // keep the order they were given: "MAL-1" stays before "GHSA-x", unlike the sorted maps above.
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
  // A missing generation reads as 0. The other lease fields have no such default: leaving out
  // expires-at is refused below.
  EXPECT_EQ(parse_lease("{\"holder\":\"h\",\"term\":1,\"expires-at\":9}"), (Lease{"h", 1, 0, 9}));
  // The array form takes the fields in their declared order, so generation comes third here. It
  // needs all four; three are refused below.
  EXPECT_EQ(parse_lease("[\"h\",1,2,3]"), (Lease{"h", 1, 2, 3}));
  // Several texts below must decode to the same value, so the expected documents are built once.
  const Segment one_minute{60, {{"00:01", {{"a", 1}}}}};
  const Segment half_hour{1800, {}};
  const DaySummary three{3, {{"a", 2}, {"z", 1}}};
  struct SegmentCase {
    std::string_view text;
    Segment want;
  };
  // A repeated bucket replaces the earlier one whole: after "00:01" is given with b and then with
  // a, b is gone, not merged. Unknown keys are skipped along with whatever is nested in them. A
  // repeated key at the top level is an error instead, as the refusals show.
  const SegmentCase segments[] = {
      {"{}", Segment{}},  // every key defaults
      {"  {\"resolution_secs\":1800}\n", half_hour},
      {"{\"buckets\":{\"00:01\":{\"a\":1}},\"resolution_secs\":60}", one_minute},
      {"{\"resolution_secs\":60,\"x\":[1,{\"y\":null}],\"buckets\":{\"00:01\":{\"a\":1}}}", one_minute},
      // Inside the maps a key given twice keeps the later value.
      {"{\"resolution_secs\":60,\"buckets\":{\"00:01\":{\"a\":5,\"a\":1}}}", one_minute},
      {"{\"resolution_secs\":60,\"buckets\":{\"00:01\":{\"b\":5},\"00:01\":{\"a\":1}}}", one_minute},
      // The positional form may stop short.
      {"[]", Segment{}},
      {"[1800]", half_hour},
      {"[60,{\"00:01\":{\"a\":1}}]", one_minute},
  };
  for (const auto& c : segments) EXPECT_EQ(parse_segment(c.text), c.want) << c.text;
  // These texts cover keys out of order, a repeated name where 2 replaces 9, an unknown field, and
  // the array form.
  for (std::string_view text :
       {"{\"top\":{\"z\":1,\"a\":2},\"total\":3}", "{\"total\":3,\"top\":{\"a\":9,\"z\":1,\"a\":2}}",
        "{\"total\":3,\"day\":\"x\",\"top\":{\"a\":2,\"z\":1}}", "[3,{\"z\":1,\"a\":2}]"})
    EXPECT_EQ(parse_day_summary(text), three) << text;
  EXPECT_EQ(parse_stored_quarantined("{\"quarantined\":[],\"marlith-epoch\":0,\"extra\":true}"), StoredQuarantined{});
  auto empty_rows = parse_advisory_report("{\"generated_unix\":1,\"feed_sha256\":\"\",\"rows\":[]}");
  ASSERT_TRUE(empty_rows);
  EXPECT_TRUE(empty_rows->rows.empty());
}

TEST(ControlDocs, Refusals) {
  // Complete but for "blocked". Placed in the report below, its closing brace is character 155,
  // the column the error names.
  const std::string row_without_blocked =
      "{\"package\":\"p\",\"version\":\"1\",\"origin\":\"private\",\"advisories\":[],\"severity\":\"\","
      "\"fixed_in\":[],\"downloads_30d\":0}";
  // The parsers return different result types. Turned into text at once, they fit in one table.
  struct Case {
    std::string got, expected;
  };
  // The column is the character where the parser gives up, counted from 1: the x in "{}x" is
  // column 3, a missing field is reported at the closing brace, a repeated one at the end of its
  // second key. An array that is too short gives "invalid length", but one element too many in a
  // segment counts as trailing characters. 4294967296 is one more than a 32-bit unsigned field can
  // hold. Errors for the quarantined set carry a prefix of their own.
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
      {refusal(parse_segment("{}x")), "trailing characters at line 1 column 3"},
      {refusal(parse_segment("")), "EOF while parsing a value at line 1 column 0"},
      {refusal(parse_segment("[1,{},3]")), "trailing characters at line 1 column 7"},
      {refusal(parse_segment("{\"resolution_secs\":60,\"resolution_secs\":60}")),
       "duplicate field `resolution_secs` at line 1 column 39"},
      {refusal(parse_segment("{\"resolution_secs\":4294967296}")),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {refusal(parse_segment("{\"buckets\":{\"00:00\":{\"a\":-1}}}")),
       "invalid value: integer `-1`, expected u64 at line 1 column 27"},
      {refusal(parse_segment("{\"buckets\":{\"00:00\":{\"a\":1.0}}}")),
       "invalid type: floating point `1.0`, expected u64 at line 1 column 28"},
      {refusal(parse_segment("{\"buckets\":[]}")), "invalid type: sequence, expected a map at line 1 column 11"},
      {refusal(parse_segment("\"s\"")), "invalid type: string \"s\", expected struct Segment at line 1 column 3"},
      {refusal(parse_day_summary("{\"top\":{}}")), "missing field `total` at line 1 column 10"},
      {refusal(parse_day_summary("{\"total\":1}")), "missing field `top` at line 1 column 11"},
      {refusal(parse_day_summary("{\"total\":1,\"top\":{},\"total\":1}")),
       "duplicate field `total` at line 1 column 27"},
      {refusal(parse_day_summary("{}")), "missing field `total` at line 1 column 2"},
      {refusal(parse_day_summary("[1]")),
       "invalid length 1, expected struct DaySummary with 2 elements at line 1 column 3"},
      {refusal(parse_day_summary("1")), "invalid type: integer `1`, expected struct DaySummary at line 1 column 1"},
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

  // Nothing is converted to a boolean, neither 1, nor "true", nor null. Only part of the message
  // is compared, because the type that was found differs from case to case.
  for (std::string_view blocked : {"1", "\"true\"", "null"}) {
    const std::string row = "[\"p\",\"1\",\"private\",[],\"\",[],0," + std::string(blocked) + "]";
    auto r = parse_advisory_report("[1,\"\",[" + row + "]]");
    ASSERT_FALSE(r) << blocked;
    EXPECT_TRUE(r.error().message().find("expected a boolean") != std::string::npos) << r.error().message();
  }
}

// The 49 names with counts from 100 to 148 leave one place among fifty. Both ties have 5, and the
// name that sorts first, "tie-a", gets it.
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
  // Starts at 5 + 5 + 1 for the two ties and "small", because names dropped from the top still
  // count towards the total.
  std::uint64_t total = 11;
  for (int i = 0; i < 49; ++i) total += 100 + static_cast<std::uint64_t>(i);
  EXPECT_EQ(s.total, total);
  // The sum stops at the largest value; wrapping round would give 1.
  EXPECT_EQ(summarize_day({{"a", UINT64_MAX}, {"b", 2}}).total, UINT64_MAX);
  EXPECT_EQ(summarize_day({}), DaySummary{});
}

}  // namespace
}  // namespace marlith
