// Version scopes and the malware gate's lookups.
#include "advisories/advisory_lookups.hpp"

#include <gtest/gtest.h>

namespace marlith::advisories {
namespace {

namespace pep440 = platform::pep440;

// The lower bound is dereferenced unchecked, so lo has to be a version that parses. A null hi
// leaves the range without an upper end.
VersionRange range(const char* lo, const char* hi) {
  return VersionRange{*pep440::Version::try_parse(lo),
                      hi ? pep440::Version::try_parse(hi) : std::optional<pep440::Version>()};
}

TEST(AdvisoryLookups, ScopeMatching) {
  struct Case {
    VersionScope scope;
    const char* version;
    bool matches;
  };
  // The one-element list is compared as a version, not as text: "1.0.0" equals "1.0" under PEP
  // 440, while a post-release or a local build of 1.0 is a different version and stays outside.
  const VersionScope one_zero = ScopeVersions{{"1.0"}};
  const VersionScope latest = ScopeVersions{{"latest"}};
  // The lower end belongs to the range and the upper does not. "2.0rc1" still matches because a
  // pre-release sorts before 2.0, while "2.0.post1" sorts after it. A requested version that does
  // not parse matches any range, so "nightly" is blocked rather than let through.
  const VersionScope r = ScopeRanges{{range("1.0", "2.0")}};
  const VersionScope open = ScopeRanges{{range("1.0", nullptr)}};
  const VersionScope two = ScopeRanges{{range("1.0", "1.2"), range("2.0", nullptr)}};
  const Case cases[] = {
      {ScopeAll{}, "anything at all", true},
      {one_zero, "1.0.0", true},
      {one_zero, "1.0.post1", false},
      {one_zero, "1.0+local", false},
      {latest, "1.0", false},
      {latest, "latest", true},
      {latest, "nightly", true},
      {r, "1.0", true},
      {r, "1.5", true},
      {r, "2.0rc1", true},
      {r, "0.9", false},
      {r, "2.0", false},
      {r, "2.0.post1", false},
      {r, "nightly", true},
      {open, "99", true},
      {open, "0.1", false},
      {two, "1.1", true},
      {two, "1.5", false},
      {two, "3.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(specifier_filter_matches(c.scope, c.version), c.matches) << c.version;
}

TEST(AdvisoryLookups, EntryIdsAndGate) {
  auto snapshot = std::make_shared<AdvisorySnapshot>();
  // MAL-1 is listed twice with different scopes, which shows that lookups return one id per
  // matching entry, in list order, without merging repeats.
  snapshot->block["evil"] = {BlockEntry{"MAL-1", ScopeVersions{{"1.0"}}}, BlockEntry{"MAL-2", ScopeVersions{{"2.0"}}},
                             BlockEntry{"MAL-1", ScopeAll{}}};
  snapshot->audit["evil"] = {AuditRecord{"PYSEC-1", "", "", {"1.1"}, ScopeRanges{{range("1.0", "1.1")}}}};
  BlockMap overlay;
  overlay["evil"] = {BlockEntry{"MAL-1", ScopeAll{}}, BlockEntry{"MAL-3", ScopeAll{}}};
  overlay["floor-only"] = {BlockEntry{"MAL-4", ScopeVersions{{"6.6.6"}}}};

  // Without a version the scopes are not consulted, so all three entries count. With "2.0" the
  // first entry falls away and the order of the other two stays.
  EXPECT_EQ(matching_entry_ids(snapshot->block, "evil", std::nullopt).size(), 3u);
  EXPECT_EQ(matching_entry_ids(snapshot->block, "evil", "2.0"), (std::vector<std::string_view>{"MAL-2", "MAL-1"}));
  EXPECT_TRUE(matching_entry_ids(snapshot->block, "absent", std::nullopt).empty());

  AdvisoryState state;
  state.snapshot = snapshot;
  state.overlay = std::make_shared<const BlockMap>(overlay);
  // The snapshot gives MAL-1 twice, once for its 1.0 entry and once for the unscoped one. The
  // overlay's MAL-1 is left out because the snapshot already reported that id, and MAL-3 is added
  // after them.
  EXPECT_EQ(malware_advisories_for(state, "evil", "1.0"), (std::vector<std::string>{"MAL-1", "MAL-1", "MAL-3"}));
  EXPECT_EQ(malware_advisories_for(state, "floor-only", "6.6.6"), std::vector<std::string>{"MAL-4"});
  EXPECT_TRUE(malware_advisories_for(state, "floor-only", "1.0").empty());
  // A default state has neither snapshot nor overlay, and the lookup has to answer with an empty
  // list.
  EXPECT_TRUE(malware_advisories_for(AdvisoryState{}, "evil", std::nullopt).empty());

  EXPECT_EQ(advisories_affecting(*snapshot, "evil", "1.0").size(), 1u);
  EXPECT_TRUE(advisories_affecting(*snapshot, "evil", "1.1").empty());
  // The audit range runs from 1.0 up to but not including 1.1. A version that cannot be parsed
  // cannot be placed in it and is reported as affected.
  EXPECT_EQ(advisories_affecting(*snapshot, "evil", "not-a-version!").size(), 1u);

  state.members = {"frozen"};
  EXPECT_TRUE(is_quarantined(state, "frozen"));
  EXPECT_FALSE(is_quarantined(state, "evil"));
}

}  // namespace
}  // namespace marlith::advisories
