// The embedded malware floor's decoder and loader.
#include "advisories/floor.hpp"

#include <gtest/gtest.h>

#include "advisories/advisory_lookups.hpp"
#include "platform/gzip.hpp"

namespace marlith::advisories {
namespace {

TEST(MalwareFloor, Decodes) {
  // The text also checks what the decoder tolerates: blanks around the document, an unknown field
  // "x", and a scope word other than "*". A rule with such a word is dropped on its own, so b
  // keeps one of its two rules and c, whose only rule is dropped, disappears.
  auto f = decode_floor_file(
      R"( {"x":1,"built_unix":5,"rules":{"a":[["MAL-1","*"]],"b":[["MAL-2",["1.0","1.1"]],["MAL-3","all"]],)"
      R"("c":[["MAL-4","all"]],"d":[["MAL-5","*"]],"d":[["MAL-6",["2"]]]}} )");
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->built_unix, 5u);
  EXPECT_EQ(f->rules.size(), 3u);  // c keeps no rule
  EXPECT_TRUE(std::holds_alternative<ScopeAll>(f->rules.at("a")[0].scope));
  EXPECT_EQ(f->rules.at("b").size(), 1u);
  EXPECT_EQ(f->rules.at("d")[0].id, "MAL-6");  // a repeated name keeps its last value
  // The document may also be an array that gives the same two fields by position, the build time
  // first and the rules second.
  auto array = decode_floor_file(R"([7,{"a":[["MAL-1","*"]]}])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->built_unix, 7u);
}

TEST(MalwareFloor, DecoderErrors) {
  struct Case {
    const char* text;
    const char* message;  // a part of the error text
  };
  // An unknown scope word costs only its rule, but a scope of the wrong JSON type, even one number
  // within a version list, fails the whole document. Both fields are required, and neither a
  // repeated field nor text after the document is accepted.
  const Case cases[] = {
      {R"({"built_unix":1,"rules":{"a":[["MAL-1",3]]}})", "data did not match any variant of untagged enum FloorScope"},
      {R"({"built_unix":1,"rules":{"a":[["MAL-1",{}]]}})",
       "data did not match any variant of untagged enum FloorScope"},
      {R"({"built_unix":1,"rules":{"a":[["MAL-1",["1",2]]]}})",
       "data did not match any variant of untagged enum FloorScope"},
      {R"({"rules":{}})", "missing field `built_unix`"},
      {R"({"built_unix":1})", "missing field `rules`"},
      {R"({"built_unix":1,"built_unix":2,"rules":{}})", "duplicate field `built_unix`"},
      {R"({"built_unix":-1,"rules":{}})", "invalid"},
      {R"({"built_unix":1,"rules":{}} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = decode_floor_file(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << c.text << ": " << r.error().to_string();
  }
}

TEST(MalwareFloor, LoadsOrStartsWithout) {
  // The loader gives nothing for bytes that do not unpack, for JSON that does not decode, and for
  // a well-formed floor with no rules.
  EXPECT_FALSE(load_floor("not gzip"));
  EXPECT_FALSE(load_floor(*platform::gzip::compress(R"({"built_unix":1,"rules":{"a":[["MAL-1",3]]}})", 6)));
  EXPECT_FALSE(load_floor(*platform::gzip::compress(R"({"built_unix":1,"rules":{}})", 6)));
  auto floor = load_embedded_floor();
  ASSERT_TRUE(floor);
  AdvisoryState state;
  // The floor serves as the overlay with no snapshot beside it, the way it protects a node that
  // has not loaded a feed.
  state.overlay = std::make_shared<const BlockMap>(floor->rules);
  EXPECT_FALSE(malware_advisories_for(state, "floor-sample-evil", "1.0").empty());
  EXPECT_FALSE(malware_advisories_for(state, "floor-sample-pinned", "6.6.6").empty());
  EXPECT_TRUE(malware_advisories_for(state, "floor-sample-pinned", "1.0").empty());
  // A build time later than now gives an age of zero rather than an unsigned wrap-around. Part of
  // a day is cut off: 259205 seconds divided by 86400 gives 3.
  EXPECT_EQ(floor_age_days(100, 50), 0u);
  EXPECT_EQ(floor_age_days(0, 86400 * 3 + 5), 3u);
}

}  // namespace
}  // namespace marlith::advisories
