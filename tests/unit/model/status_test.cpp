/*
 * Pins the two JSON forms of a project's status and the rule that picks a winner between two
 * stored ones. The plain form holds a status and an optional reason; the stored form adds an epoch
 * and an origin. Encoded bytes feed the digest, and the digest settles ties in the comparison, so
 * a change to the encoding can also change which record wins. The stored form is read from text,
 * while the plain form is read from an already parsed JSON value.
 */
#include "model/status.hpp"

#include <gtest/gtest.h>

namespace marlith {
namespace {

using enum ProjectStatus;
namespace json = platform::json;

// Builds the nested record in one call, which keeps the tables below readable.
StoredProjectStatus stored(ProjectStatus s, std::optional<std::string> reason, std::uint64_t epoch,
                           std::optional<StatusOrigin> origin) {
  return StoredProjectStatus{ProjectStatusDoc{s, std::move(reason)}, epoch, origin};
}

// An epoch of 0 and an absent origin are left out, so a stored status with neither has the same
// bytes as the plain form. An empty reason is still written, because it differs from no reason.
TEST(ProjectStatusDocs, GoldenBytes) {
  EXPECT_EQ(encode_project_status_doc({Archived, std::nullopt}), "{\"status\":\"archived\"}");
  EXPECT_EQ(encode_project_status_doc({Quarantined, "mal\"ware\n"}),
            "{\"status\":\"quarantined\",\"reason\":\"mal\\\"ware\\n\"}");
  struct Case {
    StoredProjectStatus value;
    std::string_view bytes;
  };
  const Case cases[] = {
      {stored(Active, std::nullopt, 0, std::nullopt), "{\"status\":\"active\"}"},
      {stored(Archived, std::nullopt, 3, StatusOrigin::Mirror),
       "{\"status\":\"archived\",\"marlith-epoch\":3,\"marlith-origin\":\"mirror\"}"},
      {stored(Deprecated, "use b", 18446744073709551615ULL, StatusOrigin::Private),
       "{\"status\":\"deprecated\",\"reason\":\"use b\",\"marlith-epoch\":18446744073709551615,"
       "\"marlith-origin\":\"private\"}"},
      {stored(Quarantined, "", 0, StatusOrigin::Private),
       "{\"status\":\"quarantined\",\"reason\":\"\",\"marlith-origin\":\"private\"}"},
  };
  for (const auto& c : cases) {
    const std::string bytes = encode_stored_project_status(c.value.doc, c.value.epoch, c.value.origin);
    EXPECT_EQ(bytes, c.bytes);
    auto back = parse_stored_project_status(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.value);
    // The digest covers the exact encoded bytes, so equal records always have equal digests, and a
    // change in member order or escaping would alter them.
    EXPECT_EQ(stored_status_digest(c.value), platform::crypto::sha256(bytes));
  }
  EXPECT_EQ(status_origin_of(OriginState::Private), StatusOrigin::Private);
  EXPECT_EQ(status_origin_of(OriginState::Mirror), StatusOrigin::Mirror);
  // An unclaimed name has neither a private nor a mirror side, so it maps to no origin.
  EXPECT_EQ(status_origin_of(OriginState::Unclaimed), std::nullopt);
}

// A status may be a plain string or an object with one key and a null value, so
// {"quarantined":null} equals "quarantined". Null for the reason or the origin counts as absent,
// and unknown members are skipped.
TEST(ProjectStatusDocs, StoredAccepted) {
  struct Case {
    std::string_view body;
    StoredProjectStatus value;
  };
  const Case cases[] = {
      {"{\"status\":\"archived\",\"reason\":\"old\"}", stored(Archived, "old", 0, std::nullopt)},
      {" {\"x\":[1],\"reason\":null,\"marlith-origin\":null,\"status\":\"active\"} ",
       stored(Active, std::nullopt, 0, std::nullopt)},
      {"{\"marlith-epoch\":7,\"status\":{\"quarantined\":null},\"marlith-origin\":\"mirror\"}",
       stored(Quarantined, std::nullopt, 7, StatusOrigin::Mirror)},
  };
  for (const auto& c : cases) {
    auto r = parse_stored_project_status(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().message();
    EXPECT_EQ(*r, c.value) << c.body;
  }
}

// The stored form must be an object: the array form that the plain parser accepts is refused here,
// at column 0 because the bracket has not been consumed. The object form of a status needs exactly
// one key, so both {} and two keys fail. Unlike the origin, the epoch may be left out but not
// null.
TEST(ProjectStatusDocs, StoredRefusals) {
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  const Case cases[] = {
      {"[\"active\"]", "invalid type: sequence, expected struct StoredProjectStatus at line 1 column 0"},
      {"\"active\"", "invalid type: string \"active\", expected struct StoredProjectStatus at line 1 column 8"},
      {"{\"status\":\"active\"} {}", "trailing characters at line 1 column 21"},
      {"{\"marlith-epoch\":1,\"marlith-origin\":\"private\"}", "missing field `status` at line 1 column 46"},
      {"{\"status\":\"active\",\"marlith-origin\":\"unclaimed\"}",
       "unknown variant `unclaimed`, expected `private` or `mirror` at line 1 column 47"},
      {"{\"status\":\"active\",\"marlith-epoch\":null}", "invalid type: null, expected u64 at line 1 column 39"},
      {"{\"status\":\"active\",\"marlith-epoch\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 37"},
      {"{\"status\":\"active\",\"marlith-epoch\":1,\"marlith-epoch\":2}",
       "duplicate field `marlith-epoch` at line 1 column 52"},
      {"{\"status\":\"gone\"}",
       "unknown variant `gone`, expected one of `active`, `archived`, `quarantined`, `deprecated` at line 1 column 17"},
      {"{\"status\":\"active\",\"status\":\"archived\"}", "duplicate field `status` at line 1 column 39"},
      {"{\"status\":{\"quarantined\":true}}", "invalid type: boolean `true`, expected unit at line 1 column 31"},
      {"{\"status\":{\"active\":null,\"archived\":null}}",
       "invalid value: map, expected map with a single key at line 1 column 42"},
      {"{\"status\":{}}", "invalid value: map, expected map with a single key at line 1 column 13"},
      {"{\"status\":3}", "invalid type: integer `3`, expected string or map at line 1 column 12"},
      {"{\"status\":\"active\",\"reason\":5}", "invalid type: integer `5`, expected a string at line 1 column 30"},
  };
  for (const auto& c : cases) {
    auto r = parse_stored_project_status(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.message) << c.body;
  }
}

// The input is a parsed value with no text position, so these messages carry no line or column. An
// array may omit the reason, but an empty one or one with three elements is refused.
TEST(ProjectStatusDocs, PlainFromValue) {
  struct Case {
    std::string_view json;
    std::optional<ProjectStatusDoc> doc;
    std::string_view error;
  };
  const Case cases[] = {
      {"{\"status\":\"archived\"}", ProjectStatusDoc{Archived, std::nullopt}, ""},
      {"{\"reason\":\"r\",\"other\":1,\"status\":\"deprecated\"}", ProjectStatusDoc{Deprecated, "r"}, ""},
      {"[\"quarantined\",\"bad\"]", ProjectStatusDoc{Quarantined, "bad"}, ""},
      {"[\"active\"]", ProjectStatusDoc{Active, std::nullopt}, ""},
      {"[{\"archived\":null},null]", ProjectStatusDoc{Archived, std::nullopt}, ""},
      {"{\"reason\":\"r\"}", std::nullopt, "missing field `status`"},
      {"{\"status\":\"Active\"}", std::nullopt,
       "unknown variant `Active`, expected one of `active`, `archived`, `quarantined`, `deprecated`"},
      {"{\"status\":\"active\",\"reason\":true}", std::nullopt, "invalid type: boolean `true`, expected a string"},
      {"[]", std::nullopt, "invalid length 0, expected struct ProjectStatusDoc with 2 elements"},
      {"[\"active\",null,1]", std::nullopt, "invalid length 3, expected fewer elements in array"},
      {"\"active\"", std::nullopt, "invalid type: string \"active\", expected struct ProjectStatusDoc"},
      {"null", std::nullopt, "invalid type: null, expected struct ProjectStatusDoc"},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.json);
    // Syntax must be valid in each case, so that a refusal below comes from reading the status and
    // not from the JSON parser.
    ASSERT_TRUE(doc);
    auto r = parse_project_status_doc(doc->root());
    if (c.doc) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message();
      EXPECT_EQ(*r, *c.doc);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// A private record beats a mirrored one even with a lower epoch: epoch 1 wins over epoch 5.
// Between equal origins the higher epoch wins, even when that replaces Quarantined with Active. At
// equal epochs a mirror origin beats none, and with those equal too, Archived beats Deprecated,
// which beats Active.
TEST(ProjectStatusDocs, MergeOrder) {
  using S = std::optional<StoredProjectStatus>;
  const auto P = StatusOrigin::Private;
  const auto M = StatusOrigin::Mirror;
  const auto none = std::nullopt;
  constexpr int kByDigest = -1;  // same strength, different texts: the smaller digest wins
  // The result is 1 when the first record wins, 2 when the second does and 0 when they count as
  // the same. An absent record equals an Active one with epoch 0 and no reason, whatever its
  // private origin says, but a reason or a higher epoch makes the present record win.
  struct Case {
    S first, second;
    int result;
  };
  const Case cases[] = {
      {S(), S(), 0},
      {S(), stored(Active, none, 0, P), 0},
      {S(), stored(Active, "why", 0, P), 2},
      {S(), stored(Active, none, 1, none), 2},
      {stored(Archived, none, 0, none), S(), 1},
      {stored(Quarantined, none, 5, M), stored(Active, none, 1, P), 2},
      {stored(Quarantined, none, 2, P), stored(Active, none, 3, P), 2},
      {stored(Active, none, 4, none), stored(Archived, none, 3, none), 1},
      {stored(Archived, "x", 2, M), stored(Archived, "x", 2, none), 1},
      {stored(Archived, "x", 2, M), stored(Archived, "x", 2, M), 0},
      {stored(Archived, none, 2, none), stored(Archived, none, 2, none), 0},
      {stored(Deprecated, none, 1, M), stored(Archived, none, 1, M), 2},
      {stored(Deprecated, none, 1, none), stored(Active, none, 1, none), 1},
      {stored(Active, "r", 1, none), stored(Active, none, 1, none), kByDigest},
      {stored(Active, "one", 1, P), stored(Active, "two", 1, P), kByDigest},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    int expected = c.result;
    // The winner is worked out from the digests at run time, so the table does not depend on which
    // hash happens to be smaller.
    if (expected == kByDigest) expected = stored_status_digest(*c.first) < stored_status_digest(*c.second) ? 1 : 2;
    EXPECT_EQ(compare_stored_status(c.first, c.second), expected) << i;
    // Subtracting from 3 turns 1 into 2 and 2 into 1. Both argument orders must pick the same
    // record, or two sides merging the same pair could end with different results.
    const int swapped = expected == 0 ? 0 : 3 - expected;
    EXPECT_EQ(compare_stored_status(c.second, c.first), swapped) << i;
  }
}

}  // namespace
}  // namespace marlith
