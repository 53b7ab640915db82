/*
 * Pins how a vulnerability advisory in OSV JSON is decoded into OsvAdvisory, keeping a subset of
 * its fields. Each nested structure may arrive as an object or as an array read by position, and
 * absent fields take their defaults. The refusal table fixes both the wording and the column of
 * each error. Together the tests mark the line between an absent field, which is accepted, and a
 * null one, which is accepted for some fields only.
 */
#include "model/osv.hpp"

#include <gtest/gtest.h>

namespace marlith {
namespace {

// The body mixes known fields with ones the model does not hold, such as aliases, purl and repo,
// which must be skipped without an error. It also uses the array form inside an object, to show
// that the two can be nested.
TEST(Osv, Decodes) {
  auto a = parse_osv_advisory(
      "{\"schema_version\":\"1.6.0\",\"id\":\"MAL-2025-1\",\"aliases\":[\"X\"],\"summary\":\"Malicious code\","
      "\"modified\":\"2025-01-01T00:00:00Z\",\"withdrawn\":null,\"affected\":["
      "{\"package\":{\"ecosystem\":\"PyPI\",\"name\":\"Evil_Pkg\",\"purl\":\"pkg:pypi/evil\"},"
      "\"ranges\":[{\"type\":\"ECOSYSTEM\",\"events\":[{\"introduced\":\"0\"},{\"fixed\":\"1.2\"},"
      "{\"last_affected\":\"1.1\"},{\"introduced\":null,\"fixed\":\"2\"},[\"3\",\"4\"]]},{\"type\":\"GIT\",\"repo\":\"r\"}],"
      "\"versions\":[\"1.0\",\"1.0\"],\"database_specific\":{\"x\":1}},"
      "{\"versions\":[]},[[\"n\"]]],"
      "\"severity\":[{\"type\":\"CVSS_V3\",\"score\":\"CVSS:3.1/AV:N\"},{}],"
      "\"database_specific\":{\"severity\":\"HIGH\",\"other\":[1]}}");
  ASSERT_TRUE(a) << a.error().message();
  OsvAdvisory want;
  want.id = "MAL-2025-1";
  want.summary = "Malicious code";
  want.modified = "2025-01-01T00:00:00Z";
  // Events keep their number and order. The one holding just last_affected becomes an empty event,
  // and a null introduced is the same as an absent one. The GIT range has no events and stays as
  // an empty range, and the repeated "1.0" is not merged. The last entry comes from [["n"]]: the
  // outer array fills the package slot, and the inner one fills the name.
  want.affected = {
      {{"Evil_Pkg", "PyPI"},
       {{{{"0", std::nullopt}, {std::nullopt, "1.2"}, {}, {std::nullopt, "2"}, {"3", "4"}}}, {}},
       {"1.0", "1.0"}},
      {},
      {{"n", ""}, {}, {}},
  };
  // Just the score is kept from a severity entry, and an entry without one still counts, with an
  // empty score.
  want.severity = {{"CVSS:3.1/AV:N"}, {""}};
  want.database_specific.severity = "HIGH";
  EXPECT_EQ(*a, want);

  EXPECT_EQ(parse_osv_advisory("{}"), OsvAdvisory{});
  EXPECT_EQ(parse_osv_advisory(" [] "), OsvAdvisory{});
  auto only_ecosystem = parse_osv_advisory("{\"affected\":[{\"package\":{\"ecosystem\":\"PyPI\"}}]}");
  ASSERT_TRUE(only_ecosystem);
  EXPECT_EQ(only_ecosystem->affected.at(0).package, (OsvPackage{"", "PyPI"}));
  // Positions map to fields in a fixed order: the fourth value is withdrawn and the seventh is
  // database_specific, itself given by position. The null in third place is accepted.
  auto positional = parse_osv_advisory("[\"id\",\"s\",null,\"w\",[],[],[\"LOW\"]]");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->withdrawn, "w");
  EXPECT_EQ(positional->database_specific.severity, "LOW");
}

// Columns start at 1. A wrong scalar is reported at its last byte: in {"id":null} the null ends at
// column 10. An array where a string belongs is reported one column before its bracket. A repeated
// key is caught as soon as the key is read, before its value, and a surplus array element is
// reported at its first byte.
TEST(Osv, Refusals) {
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  const Case cases[] = {
      {"{\"affected\":null}", "invalid type: null, expected a sequence at line 1 column 16"},
      {"{\"affected\":[null]}", "invalid type: null, expected struct OsvAffected at line 1 column 17"},
      {"{\"affected\":[{\"package\":null}]}", "invalid type: null, expected struct OsvPackage at line 1 column 28"},
      {"{\"affected\":[{\"package\":{\"name\":\"a\",\"name\":\"b\"}}]}", "duplicate field `name` at line 1 column 42"},
      {"{\"affected\":[{\"package\":{\"name\":null}}]}", "invalid type: null, expected a string at line 1 column 36"},
      {"{\"affected\":[{\"package\":[\"a\",\"b\",\"c\"]}]}", "trailing characters at line 1 column 34"},
      {"{\"affected\":[{\"versions\":[\"1\",2]}]}", "invalid type: integer `2`, expected a string at line 1 column 31"},
      {"{\"affected\":[{\"ranges\":[{\"events\":[{\"fixed\":1}]}]}]}",
       "invalid type: integer `1`, expected a string at line 1 column 45"},
      {"{\"affected\":[{\"ranges\":[{\"events\":null}]}]}",
       "invalid type: null, expected a sequence at line 1 column 38"},
      {"{\"affected\":[{\"ranges\":[7]}]}", "invalid type: integer `7`, expected struct OsvRange at line 1 column 25"},
      {"{\"severity\":[{\"score\":null}]}", "invalid type: null, expected a string at line 1 column 26"},
      {"{\"severity\":[[\"a\",\"b\"]]}", "trailing characters at line 1 column 19"},
      {"{\"database_specific\":null}", "invalid type: null, expected struct OsvDatabaseSpecific at line 1 column 25"},
      {"{\"database_specific\":\"HIGH\"}",
       "invalid type: string \"HIGH\", expected struct OsvDatabaseSpecific at line 1 column 27"},
      {"{\"database_specific\":{\"severity\":1}}", "invalid type: integer `1`, expected a string at line 1 column 34"},
      {"{\"database_specific\":{\"severity\":\"a\",\"severity\":\"b\"}}",
       "duplicate field `severity` at line 1 column 47"},
      {"{\"id\":null}", "invalid type: null, expected a string at line 1 column 10"},
      {"{\"id\":\"a\",\"id\":\"b\"}", "duplicate field `id` at line 1 column 14"},
      {"{\"summary\":[]}", "invalid type: sequence, expected a string at line 1 column 11"},
      {"[1,2,3,4,5,6,7,8]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"[\"\",\"\",null,null,[],[],{},8]", "trailing characters at line 1 column 27"},
      {"\"MAL\"", "invalid type: string \"MAL\", expected struct OsvAdvisory at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto a = parse_osv_advisory(c.body);
    // This must stop the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(a) << c.body;
    EXPECT_EQ(a.error().message(), c.message) << c.body;
  }
}

}  // namespace
}  // namespace marlith
