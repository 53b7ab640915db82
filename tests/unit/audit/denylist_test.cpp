/*
 * Follows the enforced denylist from its stored JSON stamp to an exclude map. Decoding checks only
 * the shape, parsing then turns each text into a specifier or a whole-project entry, and loading
 * puts both behind a storage read with the configured list as fallback. The last test goes the
 * other way, from configured specs to the stamp text.
 */
#include "audit/denylist.hpp"

#include <gtest/gtest.h>

#include "model/layout.hpp"
#include "support/memory_storage.hpp"
#include "support/run.hpp"

namespace marlith::audit {
namespace {

using marlith::testing::run_to_end;

TEST(DenylistStamp, DecodesOnlyObjectsOfStringArrays) {
  struct Case {
    std::string body;
    std::optional<StampMap> want;
  };
  // The specifier texts are not judged at this stage. A repeated key keeps its later array, so a
  // ends up with 2 and not with 1 and 2 together.
  const std::vector<Case> cases = {
      {"{}", StampMap{}},
      {"{\"a\":[\"*\"],\"b\":[\"<2.0\",\"==0.9\"]}\n", StampMap{{"a", {"*"}}, {"b", {"<2.0", "==0.9"}}}},
      {" \t\r\n{\"a\":[]} ", StampMap{{"a", {}}}},
      {"{\"a\":[\"1\"],\"a\":[\"2\"]}", StampMap{{"a", {"2"}}}},
      {"[]", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"{\"a\":\"*\"}", std::nullopt},
      {"{\"a\":[1]}", std::nullopt},
      {"{}x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_enforced_denylist_stamp(c.body), c.want) << c.body;
}

TEST(DenylistStamp, ParsesEntriesInOrderAndRefusesBadSpecifiers) {
  auto parsed = parse_enforced_denylist_stamp({{"a", {"*"}}, {"b", {"<2.0", "*"}}, {"c", {}}});
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  ASSERT_EQ(parsed->size(), 3u);
  ASSERT_EQ(parsed->at("a").size(), 1u);
  // An empty optional stands for the whole project, which is how the star is kept.
  EXPECT_FALSE(parsed->at("a")[0].has_value());
  ASSERT_EQ(parsed->at("b").size(), 2u);
  EXPECT_EQ(parsed->at("b")[0]->to_string(), "<2.0");
  EXPECT_FALSE(parsed->at("b")[1].has_value());
  EXPECT_TRUE(parsed->at("c").empty());

  // A star with blanks is no whole-project entry; it goes to the specifier parser.
  auto bad = parse_enforced_denylist_stamp({{"a", {"*"}}, {"z", {"==1", " * "}}});
  ASSERT_FALSE(bad);
  // The message names both the text and the project, since one stamp can hold many; the underlying
  // error must stay attached as a cause.
  EXPECT_EQ(bad.error().message(), "enforced-denylist stamp: unparsable specifier \" * \" for z");
  EXPECT_FALSE(bad.error().causes().empty());
}

TEST(DenylistStamp, LoadFallsBackToTheConfiguredList) {
  auto store = storage::MemoryStorage::create();
  ExcludeMap configured;
  configured["alpha"].push_back(std::nullopt);

  // Absent: the configured map.
  auto absent = run_to_end(load_enforced_denylist(*store, configured));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->size(), 1u);
  EXPECT_TRUE(absent->contains("alpha"));

  // {}: an empty map, not the configured one.
  store->set(std::string(kEnforcedExcludesKey), "{}");
  auto empty = run_to_end(load_enforced_denylist(*store, configured));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Corrupt: the configured map again, never an empty one.
  store->set(std::string(kEnforcedExcludesKey), "{\"alpha\":");
  auto corrupt = run_to_end(load_enforced_denylist(*store, configured));
  ASSERT_TRUE(corrupt);
  EXPECT_TRUE(corrupt->contains("alpha"));
  // The load above hides the corruption behind the fallback; reading the stamp directly reports it
  // as a state, with the map left empty, and not as an error.
  auto read = run_to_end(read_enforced_denylist_stamp(*store));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, EnforcedStamp::State::Corrupt);
  EXPECT_TRUE(read->map.empty());

  // A stored list wins over the configured one.
  store->set(std::string(kEnforcedExcludesKey), "{\"beta\":[\"==0.9\"]}");
  auto stored = run_to_end(load_enforced_denylist(*store, configured));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->contains("alpha"));
  ASSERT_TRUE(stored->contains("beta"));

  // A bad entry fails the load; a failed read names the stamp.
  store->set(std::string(kEnforcedExcludesKey), "{\"beta\":[\"=>\"]}");
  EXPECT_FALSE(run_to_end(load_enforced_denylist(*store, configured)));
  store->fail_nth({.ops = {storage::StorageOp::Get}}, 1, Error("boom"));
  auto failed = run_to_end(load_enforced_denylist(*store, configured));
  ASSERT_FALSE(failed);
  // The bad entry is still stored, so this message shows that the read failed and parsing was
  // never reached.
  EXPECT_EQ(failed.error().message(), "reading the enforced-denylist stamp");
}

TEST(DenylistStamp, ConfiguredSpecsBecomeTheStampForm) {
  // The beta specs come unsorted and with a duplicate; the stamp shows each text once and in
  // order. The gamma pair stays one entry because both bounds belong to one specifier set, and is
  // written with a space after the comma.
  std::vector<config::PackageSpec> specs = {
      {"alpha", std::nullopt},
      {"beta", *platform::pep440::SpecifierSet::parse("==0.9")},
      {"beta", *platform::pep440::SpecifierSet::parse("<2.0")},
      {"beta", *platform::pep440::SpecifierSet::parse("<2.0")},
      {"gamma", *platform::pep440::SpecifierSet::parse(">=1.4,<2")},
  };
  auto map = exclude_map_from_specs(specs);
  EXPECT_EQ(worker::encode_enforced_excludes(worker::enforced_exclude_map(map)),
            R"({"alpha":["*"],"beta":["<2.0","==0.9"],"gamma":[">=1.4, <2"]})");
  EXPECT_EQ(worker::encode_enforced_excludes(worker::enforced_exclude_map({})), "{}");
}

}  // namespace
}  // namespace marlith::audit
