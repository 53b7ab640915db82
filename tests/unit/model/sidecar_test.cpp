/*
 * Pins the JSON form of a Sidecar, the metadata record of one stored file. Encoding has one exact
 * byte form, with a fixed member order and most defaults left out, and decoding it must restore an
 * equal value. Decoding is more lenient about order, unknown members and an array form, but
 * re-encoding brings such input back to the one form. The last test covers the three-way
 * comparison of store checksums.
 */
#include "model/sidecar.hpp"

#include <gtest/gtest.h>

namespace marlith {
namespace {

// Must stay above kMinimal, which is built from it: objects at namespace scope in one source file
// are initialised in order of definition.
const std::string kSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Sets the four required members and leaves the rest at their defaults, so each case below shows
// just what it changes.
Sidecar minimal() {
  Sidecar s;
  s.sha256 = kSha;
  s.size = 3;
  s.version = "1.0";
  s.upload_time = "2025-01-31T23:59:59Z";
  return s;
}

// "yanked" is written even when false, unlike the other members, which disappear at their
// defaults.
const std::string kMinimal =
    "{\"sha256\":\"" + kSha +
    "\",\"size\":3,\"version\":\"1.0\",\"upload-time\":\"2025-01-31T23:59:59Z\",\"yanked\":false}";

TEST(Sidecar, GoldenBytes) {
  Sidecar priv = minimal();
  priv.upload_epoch_ms = 1738367999000;
  priv.requires_python = ">=3.9";
  priv.origin = "private";

  // An optional member that is set gets written even when its value is 0 or empty, as with the
  // upload epoch and requires-python here. The plain counters behave differently: a yank epoch of
  // 0 is left out.
  Sidecar full = minimal();
  full.upload_epoch_ms = 0;
  full.requires_python = "";
  full.yanked = Yanked::reason("q\"b\\n\nl\xc3\xa9\x01");
  full.origin = "mirror";
  full.yank_epoch = 2;
  // The largest 64-bit value must survive the round trip; going through a double would round it.
  full.upload_time_revision = 18446744073709551615ULL;
  full.snapshot = true;
  full.store_checksum = StoreChecksum{"md5", "ABCD"};

  Sidecar yanked = minimal();
  yanked.yanked = Yanked::flag(true);
  Sidecar empty_reason = minimal();
  // An empty reason still means yanked. It is written as "" and must not collapse into true or
  // false.
  empty_reason.yanked = Yanked::reason("");

  struct Case {
    Sidecar value;
    std::string bytes;
  };
  const std::string head =
      "{\"sha256\":\"" + kSha + "\",\"size\":3,\"version\":\"1.0\",\"upload-time\":\"2025-01-31T23:59:59Z\"";
  const Case cases[] = {
      {minimal(), kMinimal},
      {priv,
       head +
           ",\"upload-epoch-ms\":1738367999000,\"requires-python\":\">=3.9\",\"yanked\":false,\"origin\":\"private\"}"},
      {full, head + ",\"upload-epoch-ms\":0,\"requires-python\":\"\",\"yanked\":\"q\\\"b\\\\n\\nl\xc3\xa9\\u0001\","
                    "\"origin\":\"mirror\",\"yank-epoch\":2,\"upload-time-revision\":18446744073709551615,"
                    "\"snapshot\":true,\"store-checksum\":{\"algo\":\"md5\",\"value\":\"ABCD\"}}"},
      {yanked, head + ",\"yanked\":true}"},
      {empty_reason, head + ",\"yanked\":\"\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_sidecar(c.value), c.bytes);
    // Both writers must produce the same bytes for the same value.
    EXPECT_EQ(serialize_sidecar(c.value), c.bytes);
    auto back = parse_sidecar(c.bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.value) << c.bytes;
    EXPECT_EQ(encode_sidecar(*back), c.bytes);
  }
}

// The sha256 is empty and the upload time is just "t", yet both are accepted: decoding checks the
// types of these members, not the shape of their text.
TEST(Sidecar, AcceptedForms) {
  struct Case {
    std::string body;
    std::string reencoded;
  };
  const std::string tail = ",\"size\":3,\"version\":\"1.0\",\"upload-time\":\"t\"";
  // Left without a closing brace so that each case can append more members and then close the
  // object.
  const std::string base = "{\"sha256\":\"\"" + tail;
  const Case cases[] = {
      // Member order, white space and unknown members do not matter; defaults are dropped.
      {" {\"upload-time\":\"t\",\"version\":\"1.0\",\"x\":{\"deep\":[null]},\"size\":3,\"sha256\":\"\"}\n",
       base + ",\"yanked\":false}"},
      {base + ",\"yank-epoch\":0,\"upload-time-revision\":0,\"snapshot\":false,\"origin\":null,"
              "\"requires-python\":null,\"upload-epoch-ms\":null,\"store-checksum\":null}",
       base + ",\"yanked\":false}"},
      {base + ",\"store-checksum\":{\"value\":\"v\",\"extra\":1,\"algo\":\"a\"}}",
       base + ",\"yanked\":false,\"store-checksum\":{\"algo\":\"a\",\"value\":\"v\"}}"},
      {base + ",\"store-checksum\":[\"a\",\"v\"]}",
       base + ",\"yanked\":false,\"store-checksum\":{\"algo\":\"a\",\"value\":\"v\"}}"},
      // The positional form: four required values, the rest defaulted.
      {"[\"\",3,\"1.0\",\"t\"]", base + ",\"yanked\":false}"},
      {"[\"\",3,\"1.0\",\"t\",5,\">=3\",\"why\",\"mirror\",1,2,true,null]",
       base + ",\"upload-epoch-ms\":5,\"requires-python\":\">=3\",\"yanked\":\"why\",\"origin\":\"mirror\","
              "\"yank-epoch\":1,\"upload-time-revision\":2,\"snapshot\":true}"},
  };
  for (const auto& c : cases) {
    auto s = parse_sidecar(c.body);
    ASSERT_TRUE(s) << c.body << ": " << s.error().message();
    EXPECT_EQ(encode_sidecar(*s), c.reencoded) << c.body;
  }
}

// Null is accepted for the optional members but refused for yank-epoch, snapshot and yanked, which
// have a plain default instead. With several required members absent, the first in declaration
// order is named, so {} reports sha256. An array needs its first four values and may hold at most
// twelve.
TEST(Sidecar, Refusals) {
  const std::string h = "{\"sha256\":\"\",\"size\":3,\"version\":\"1.0\",\"upload-time\":\"t\"";  // 57 bytes
  struct Case {
    std::string body;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {kMinimal + " x", "trailing characters at line 1 column 156"},
      {"\"sidecar\"", "invalid type: string \"sidecar\", expected struct Sidecar at line 1 column 9"},
      {"null", "invalid type: null, expected struct Sidecar at line 1 column 4"},
      {"{\"sha256\":\"\",\"version\":\"1.0\"}", "missing field `size` at line 1 column 29"},
      {"{\"sha256\":\"\",\"size\":1,\"version\":\"1.0\"}", "missing field `upload-time` at line 1 column 38"},
      {"{}", "missing field `sha256` at line 1 column 2"},
      {h + ",\"size\":4}", "duplicate field `size` at line 1 column 62"},
      {"{\"sha256\":\"\",\"size\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {"{\"sha256\":\"\",\"size\":1.5}", "invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
      {"{\"sha256\":\"\",\"size\":\"3\"}", "invalid type: string \"3\", expected u64 at line 1 column 23"},
      {"{\"sha256\":7}", "invalid type: integer `7`, expected a string at line 1 column 11"},
      {h + ",\"yank-epoch\":null}", "invalid type: null, expected u64 at line 1 column 73"},
      {h + ",\"snapshot\":null}", "invalid type: null, expected a boolean at line 1 column 71"},
      {h + ",\"snapshot\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 68"},
      {h + ",\"yanked\":null}", "data did not match any variant of untagged enum Yanked at line 1 column 70"},
      {h + ",\"yanked\":0,\"origin\":\"x\"}",
       "data did not match any variant of untagged enum Yanked at line 1 column 66"},
      {h + ",\"yanked\":{}}", "data did not match any variant of untagged enum Yanked at line 1 column 68"},
      {h + ",\"origin\":3}", "invalid type: integer `3`, expected a string at line 1 column 66"},
      {h + ",\"store-checksum\":{\"algo\":\"md5\"}}", "missing field `value` at line 1 column 87"},
      {h + ",\"store-checksum\":\"md5\"}",
       "invalid type: string \"md5\", expected struct StoreChecksum at line 1 column 78"},
      {"[\"\",3,\"1.0\"]", "invalid length 3, expected struct Sidecar with 12 elements at line 1 column 12"},
      {"[\"\",3,\"1.0\",\"t\",null,null,false,null,0,0,false,null,1]", "trailing characters at line 1 column 53"},
  };
  // For yanked, the column depends on what follows. The null ends at column 69 but is reported at
  // 70, because the closing brace right after it is counted. The 0 is followed by a comma and is
  // reported at 66, where it ends.
  for (const auto& c : cases) {
    auto s = parse_sidecar(c.body);
    ASSERT_FALSE(s) << c.body;
    EXPECT_EQ(s.error().message(), c.message) << c.body;
  }
}

// The result is 0 for equal, 2 for different and 1 when the two cannot be compared. Values are
// compared without regard to letter case, but different algorithms give no answer even when the
// values match. Two absent checksums also give 1, so a missing checksum never counts as agreement.
TEST(Sidecar, ChecksumComparison) {
  using C = std::optional<StoreChecksum>;
  struct Case {
    C a, b;
    int result;
  };
  const Case cases[] = {
      {StoreChecksum{"md5", "abcd"}, StoreChecksum{"md5", "ABCD"}, 0},
      {StoreChecksum{"md5", "abcd"}, StoreChecksum{"md5", "abce"}, 2},
      {StoreChecksum{"md5", "abcd"}, StoreChecksum{"md5", "abc"}, 2},
      {StoreChecksum{"md5", "abcd"}, StoreChecksum{"crc32c", "abcd"}, 1},
      {StoreChecksum{"md5", "abcd"}, std::nullopt, 1},
      {std::nullopt, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_store_checksums(c.a, c.b), c.result);
    // Swapping the arguments must not change the result, as it describes the pair and not a
    // winner.
    EXPECT_EQ(compare_store_checksums(c.b, c.a), c.result);
  }
}

}  // namespace
}  // namespace marlith
