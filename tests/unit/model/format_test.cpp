/*
 * Checks two small JSON stamps, one tying a bucket to an ordered set of buckets and one holding a
 * format number. The topology tests follow that stamp's path: identities are hashed into a
 * fingerprint, written out with a generation, parsed back, then held against the bucket list a
 * node is configured with. Refusals are compared word for word, including line and column. A
 * topology parse error names the bucket and keeps the cause beneath it, while a format stamp error
 * stands alone.
 */
#include "model/format.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/crypto.hpp"

namespace marlith {
namespace {

// The order is part of the value: the checks below refuse the same two identities when they are
// swapped.
const std::vector<std::string> kIds = {"s3://a", "gs://b"};

// The length 13 counts 6 + 1 + 6 bytes. Without it the string would end at the embedded zero and
// the second identity would drop out of the hash.
TEST(TopologyStamp, Fingerprint) {
  // The identities' bytes with one zero byte between them.
  EXPECT_EQ(topology_fingerprint(kIds),
            platform::crypto::hex_lower(platform::crypto::sha256(std::string("s3://a\0gs://b", 13))));
  // An empty list feeds no bytes to the hash, not even a separator, so this is the SHA-256 of
  // empty input.
  EXPECT_EQ(topology_fingerprint({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // This single identity has the same letters as kIds run together. The zero byte between
  // identities is what keeps the two fingerprints apart.
  const std::vector<std::string> joined = {"s3://ags://b"};
  EXPECT_NE(topology_fingerprint(joined), topology_fingerprint(kIds));
}

TEST(TopologyStamp, GoldenBytesAndRoundTrip) {
  struct Case {
    std::vector<std::string> ids;
    std::string hash;
    std::uint64_t generation;
    std::string_view bytes;
  };
  // The generation covers both ends of the unsigned 64-bit range; a detour through a double would
  // lose the largest value. The last row needs an escape for a quote, a backslash and a newline.
  const Case cases[] = {
      {kIds, "ab", 0, "{\"buckets\":[\"s3://a\",\"gs://b\"],\"hash\":\"ab\",\"generation\":0}"},
      {{}, "", 18446744073709551615ULL, "{\"buckets\":[],\"hash\":\"\",\"generation\":18446744073709551615}"},
      {{"az://q\"\\\n"}, "h", 3, "{\"buckets\":[\"az://q\\\"\\\\\\n\"],\"hash\":\"h\",\"generation\":3}"},
  };
  for (const auto& c : cases) {
    const std::string bytes = encode_topology_stamp(c.ids, c.hash, c.generation);
    EXPECT_EQ(bytes, c.bytes);
    // The bucket name passed here does not have to occur in the stamp: the third row parses under
    // it as well.
    auto back = parse_topology_stamp(bytes, "s3://a");
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, (TopologyStamp{c.ids, c.hash, c.generation}));
  }
  // Both bodies must read as this stamp. The first has outer whitespace, another key order and an
  // unknown member; the second is the array form, whose elements go by position: buckets, hash,
  // generation.
  const TopologyStamp expected{kIds, "ab", 2};
  for (std::string_view body : {
           "\n{\"generation\":2,\"hash\":\"ab\",\"x\":{\"y\":null},\"buckets\":[\"s3://a\",\"gs://b\"]} ",
           "[[\"s3://a\",\"gs://b\"],\"ab\",2]",
       }) {
    auto s = parse_topology_stamp(body, "b");
    ASSERT_TRUE(s) << body << ": " << s.error().to_string();
    EXPECT_EQ(*s, expected);
  }
}

TEST(TopologyStamp, Refusals) {
  struct Case {
    std::string_view body;
    std::string_view cause;
  };
  // Columns are counted from 1, and a problem is reported where the reader notices it. A missing
  // generation shows at the closing brace, the 24th character of that body. In [[],"h",1,2] the
  // three expected elements end before column 10, so the fourth, at column 11, is trailing.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"{\"buckets\":[],\"hash\":\"\"}", "missing field `generation` at line 1 column 24"},
      {"{\"buckets\":[],\"hash\":\"\",\"generation\":-1}",
       "invalid value: integer `-1`, expected u64 at line 1 column 39"},
      {"{\"buckets\":[],\"hash\":\"\",\"generation\":1.5}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 40"},
      {"{\"buckets\":[1],\"hash\":\"\",\"generation\":1}",
       "invalid type: integer `1`, expected a string at line 1 column 13"},
      {"{\"buckets\":[],\"buckets\":[],\"hash\":\"\",\"generation\":1}",
       "duplicate field `buckets` at line 1 column 23"},
      {"[[],\"h\"]", "invalid length 2, expected struct TopologyStamp with 3 elements at line 1 column 8"},
      {"[[],\"h\",1,2]", "trailing characters at line 1 column 11"},
      {"{\"buckets\":[],\"hash\":\"\",\"generation\":1}x", "trailing characters at line 1 column 40"},
      {"7", "invalid type: integer `7`, expected struct TopologyStamp at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto s = parse_topology_stamp(c.body, "s3://a");
    ASSERT_FALSE(s) << c.body;
    // The size is asserted first because chain()[1] below is read without a bounds check.
    ASSERT_EQ(s.error().chain().size(), 2u);
    EXPECT_EQ(s.error().message(), "parse topology stamp on bucket 's3://a'");
    EXPECT_EQ(s.error().chain()[1], c.cause) << c.body;
  }
}

TEST(TopologyStamp, Checks) {
  const std::string fp = topology_fingerprint(kIds);
  // The same digest in capitals. Unlike digests read from upstream, fingerprints are compared
  // exactly, so this one has to fail.
  std::string upper = fp;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string mismatch =
      "bucket 's3://a' was stamped for a different bucket topology ({}) than this node is configured with "
      "([\"s3://a\", \"gs://b\"]); refusing to start. If you intend to change the bucket set, re-stamp it deliberately.";
  // The pattern is put together as a run-time string, which fmt accepts only through fmt::runtime.
  // Its single placeholder takes the stamped list; the configured list is fixed in the text.
  auto topo = [&](std::string_view shown) { return fmt::format(fmt::runtime(mismatch), shown); };
  struct Case {
    TopologyStamp stamp;
    std::string stamp_error, generation_error;  // empty: passes
  };
  // Identities, their order and the fingerprint must agree before the generation counts.
  // Generation 5 passes the first check and fails the second, while the row with capitals and
  // generation 9 reports the topology from both checks. The last row shows that identities are
  // escaped in the message.
  const Case cases[] = {
      {{kIds, fp, 4}, "", ""},
      {{kIds, fp, 5}, "", "bucket 's3://a' has topology generation 5, expected 4"},
      {{{"gs://b", "s3://a"}, fp, 4}, topo("[\"gs://b\", \"s3://a\"]"), topo("[\"gs://b\", \"s3://a\"]")},
      {{kIds, upper, 9}, topo("[\"s3://a\", \"gs://b\"]"), topo("[\"s3://a\", \"gs://b\"]")},
      {{{"s3://a"}, fp, 4}, topo("[\"s3://a\"]"), topo("[\"s3://a\"]")},
      {{{}, fp, 4}, topo("[]"), topo("[]")},
      {{{"s3://q\"\n"}, fp, 4}, topo("[\"s3://q\\\"\\n\"]"), topo("[\"s3://q\\\"\\n\"]")},
  };
  for (const auto& c : cases) {
    auto a = check_topology_stamp("s3://a", c.stamp, fp, kIds);
    auto b = check_topology_generation("s3://a", c.stamp, fp, kIds, 4);
    EXPECT_EQ(a ? std::string() : a.error().message(), c.stamp_error);
    EXPECT_EQ(b ? std::string() : b.error().message(), c.generation_error);
  }
}

TEST(FormatStamp, Decodes) {
  struct Case {
    std::string_view body;
    std::optional<FormatStamp> stamp;
    std::string_view error;
  };
  // The writer may be missing or null, also in the array form, so [2] is enough although the error
  // for [] speaks of 2 elements. The format must fit 32 bits: 4294967295 is read and 4294967296
  // refused. In {"format":1}} the object ends at column 12, so the extra brace is reported at 13.
  const Case cases[] = {
      {"{\"format\":1}", FormatStamp{1, std::nullopt}, ""},
      {" {\"writer\":\"marlith 0.1\",\"format\":4294967295,\"x\":[]}\n", FormatStamp{4294967295u, "marlith 0.1"}, ""},
      {"{\"format\":0,\"writer\":null}", FormatStamp{0, std::nullopt}, ""},
      {"[2]", FormatStamp{2, std::nullopt}, ""},
      {"[2,\"w\"]", FormatStamp{2, "w"}, ""},
      {"{\"writer\":\"w\"}", std::nullopt, "missing field `format` at line 1 column 14"},
      {"{\"format\":4294967296}", std::nullopt,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {"{\"format\":1,\"writer\":3}", std::nullopt, "invalid type: integer `3`, expected a string at line 1 column 22"},
      {"[]", std::nullopt, "invalid length 0, expected struct FormatStamp with 2 elements at line 1 column 2"},
      {"[1,null,3]", std::nullopt, "trailing characters at line 1 column 9"},
      {"{\"format\":1}}", std::nullopt, "trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto s = parse_format_stamp(c.body);
    if (c.stamp) {
      ASSERT_TRUE(s) << c.body << ": " << s.error().message();
      EXPECT_EQ(*s, *c.stamp);
    } else {
      ASSERT_FALSE(s) << c.body;
      EXPECT_EQ(s.error().message(), c.error);
      // One link means that the reader adds no context of its own, unlike the topology reader.
      EXPECT_EQ(s.error().chain().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace marlith
