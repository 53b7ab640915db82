/*
 * Checks how version text is parsed, normalised and ordered, and how specifiers and
 * comma-separated sets of them select versions. Most tests walk a table of rows: text goes through
 * a parse function, the result is tested for a value, and then its text, parts, ordering or
 * matching is compared with the row. Tests that need a version merely as an operand get it from
 * one helper, so the parsing tests carry the weight for the others. The tests share only constant
 * data and can run in any order.
 */
#include "platform/pep440.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace marlith::platform::pep440 {
namespace {

// Turns a literal into a Version for tests where parsing is not the subject. The check is EXPECT
// rather than ASSERT because a fatal assertion needs a void function. A bad literal therefore
// records a failure and the test runs on with version 0, which means later mismatches in the same
// test may just be fallout. The fallback is dereferenced unchecked and relies on "0" being
// parseable.
Version v(std::string_view text) {
  auto r = Version::try_parse(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : *Version::try_parse("0");
}

// Two properties are tested per row: the lenient spelling gives the canonical text, and that text
// is a fixed point, so parsing and printing it again changes nothing.
TEST(Pep440Version, NormalisesLenientSpellings) {
  struct Case {
    std::string_view input;
    std::string_view canonical;
  };
  // Canonical text keeps the number of release segments, so "1.0.0" does not shrink to "1.0",
  // although the two compare equal. A suffix without a number gets 0: "1.0-beta-1-dev" reads as
  // release 1.0, beta 1, dev 0 and prints "1.0b1.dev0". In local labels just the wholly numeric
  // parts lose leading zeros, so "01" becomes "1" while "foo0100" stays.
  const Case cases[] = {
      {"1.0", "1.0"},
      {"1.0.0", "1.0.0"},
      {"00", "0"},
      {"09000.01", "9000.1"},
      {"1.1RC1", "1.1rc1"},
      {"v1.0", "1.0"},
      {"V1.0", "1.0"},
      {" \t1.0\n", "1.0"},
      {"0!1.0", "1.0"},
      {"1!2.0", "1!2.0"},
      // pre-release separators and spellings
      {"1.1.a1", "1.1a1"},
      {"1.1-a1", "1.1a1"},
      {"1.1_a1", "1.1a1"},
      {"1.0a.1", "1.0a1"},
      {"1.0a-1", "1.0a1"},
      {"1.1a", "1.1a0"},
      {"1.1a.", "1.1a0"},
      {"1.1alpha1", "1.1a1"},
      {"1.1beta2", "1.1b2"},
      {"1.1B2", "1.1b2"},
      {"1.1c3", "1.1rc3"},
      {"1.1pre3", "1.1rc3"},
      {"1.1preview4", "1.1rc4"},
      {"1.1rc", "1.1rc0"},
      // post releases, the implicit form included
      {"1.2-post2", "1.2.post2"},
      {"1.2post2", "1.2.post2"},
      {"1.2_post.2", "1.2.post2"},
      {"1.2.post", "1.2.post0"},
      {"1.0-r4", "1.0.post4"},
      {"1.0-rev4", "1.0.post4"},
      {"1.0r", "1.0.post0"},
      {"1.0-1", "1.0.post1"},
      {"1.0a1-1", "1.0a1.post1"},
      // development releases
      {"1.2-dev2", "1.2.dev2"},
      {"1.2dev2", "1.2.dev2"},
      {"1.2.dev", "1.2.dev0"},
      {"1.0-beta-1-dev", "1.0b1.dev0"},
      {"1.0.post.dev1", "1.0.post0.dev1"},
      // local labels: lower case, '.' separators, numeric parts as integers
      {"1.0+ubuntu-1", "1.0+ubuntu.1"},
      {"1.0+ubuntu_1", "1.0+ubuntu.1"},
      {"1.0+AbC.01", "1.0+abc.1"},
      {"1.0+foo0100", "1.0+foo0100"},
      {"1!2.3.4rc5.post6.dev7+Ab.008", "1!2.3.4rc5.post6.dev7+ab.8"},
      {"1.2.3.4.5.6.7.8", "1.2.3.4.5.6.7.8"},
      {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto r = Version::parse(c.input);
    // ASSERT stops the test here because the next line dereferences the result.
    ASSERT_TRUE(r.has_value()) << c.input;
    EXPECT_EQ(r->to_string(), c.canonical) << c.input;
    // The canonical text reads back as the same version and text.
    auto again = Version::try_parse(r->to_string());
    ASSERT_TRUE(again.has_value()) << c.input;
    EXPECT_EQ(again->to_string(), c.canonical);
  }
}

TEST(Pep440Version, RefusesInvalidText) {
  // Several rows sit right beside an accepted spelling. "1.0-1" is an implicit post release, but
  // "1.0_1" is not, and "1.0-1-1" would need two of them. White space is trimmed at the ends but
  // refused inside, as in "1.0 a1". A separator may trail a pre-release letter, as in "1.1a.", but
  // not a bare release, as in "1.0-".
  const std::string_view cases[] = {
      "",
      " ",
      "v",
      "1.",
      ".1",
      "1..0",
      "1.0-",
      "1.0+",
      "1.0+.abc",
      "1.0+abc.",
      "1.0+abc..def",
      "1.0++abc",
      "1!",
      "!1.0",
      "1.0 a1",
      "1.0a1a1",
      "1.0.post1.post2",
      "1.0-1-1",
      "1.0_1",
      "1.0.x",
      "french toast",
      "1.0-foo",
      "1.0+\xc3\xbc",
      "1.0 + abc",
      "1.0.dev1.dev2",
      "1.0.*",
      "1.0a1b1",
      "vv1.0",
      "1,0",
      // numbers beyond 64 bits are not held
      "18446744073709551616",
      "1.0a99999999999999999999",
  };
  for (auto text : cases) {
    EXPECT_FALSE(Version::try_parse(text).has_value()) << text;
  }
  // try_parse is only asked whether it has a value; parse also carries an error, whose message
  // quotes the input and whose kind is checked.
  auto r = Version::parse("french toast");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid version 'french toast'");
  EXPECT_TRUE(r.error().is(ErrorKind::InvalidInput));
}

TEST(Pep440Version, Parts) {
  auto x = v("1!2.3.4RC5.post6.dev7+Ab.008");
  EXPECT_EQ(x.epoch(), 1u);
  // Copies the segments into a vector so that they can be compared as a whole, length included.
  EXPECT_EQ(std::vector<std::uint64_t>(x.release().begin(), x.release().end()), (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(x.pre(), (PreRelease{PreKind::Rc, 5}));
  EXPECT_EQ(x.post(), 6u);
  EXPECT_EQ(x.dev(), 7u);
  EXPECT_EQ(x.local(), "ab.8");

  struct Case {
    std::string_view text;
    bool pre, post, dev, local;
  };
  // A dev release counts as a pre-release even without an a, b or rc part, so "1.0.dev1" sets both
  // flags. "1.0.post1.dev1" is pre, post and dev at once. A local label alone affects none of the
  // other three.
  const Case cases[] = {
      {"1.0", false, false, false, false},         {"1.0a1", true, false, false, false},
      {"1.0.dev1", true, false, true, false},      {"1.0.post1", false, true, false, false},
      {"1.0.post1.dev1", true, true, true, false}, {"1.0+abc", false, false, false, true},
  };
  for (const auto& c : cases) {
    auto y = v(c.text);
    EXPECT_EQ(y.is_prerelease(), c.pre) << c.text;
    EXPECT_EQ(y.is_postrelease(), c.post) << c.text;
    EXPECT_EQ(y.is_devrelease(), c.dev) << c.text;
    EXPECT_EQ(y.has_local(), c.local) << c.text;
  }
}

TEST(Pep440Version, OrderOfSuffixes) {
  // Ascending; every pair is checked, so the order is also transitive here.
  const std::string_view order[] = {
      "1.dev0",
      "1.0.dev456",
      "1.0a1",
      "1.0a2.dev456",
      "1.0a12.dev456",
      "1.0a12",
      "1.0b1.dev456",
      "1.0b2",
      "1.0b2.post345.dev456",
      "1.0b2.post345",
      "1.0rc1.dev456",
      "1.0rc1",
      "1.0",
      "1.0+abc.5",
      "1.0+abc.7",
      "1.0+5",
      "1.0.post456.dev34",
      "1.0.post456",
      "1.0.15",
      "1.1.dev1",
      "1.1",
      "1.2.3.4.5.6.7.8",
      "1.2.3.4.5.6.7.9",
      "1.10",
      "2.0",
      "1!0.1",
  };
  // Runs over the full square, not just i < j, so each version is also compared with itself and
  // each pair in both directions. An asymmetric comparison would fail here.
  for (std::size_t i = 0; i < std::size(order); ++i) {
    for (std::size_t j = 0; j < std::size(order); ++j) {
      auto c = v(order[i]) <=> v(order[j]);
      // The position in the table is the expected rank. Comparing indexes yields a
      // strong_ordering, which converts to the weaker category for the check below. For example,
      // "1.0rc1" at 11 against "1.0" at 12 must give less.
      auto want = i <=> j;
      EXPECT_EQ(c, want) << order[i] << " vs " << order[j];
    }
  }
  std::vector<Version> shuffled;
  for (auto t : order) shuffled.push_back(v(t));
  // The fixed seed makes the shuffle repeatable with a given standard library, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::sort(shuffled.begin(), shuffled.end());
  // No two table entries are equivalent, so the sorted sequence has just one correct result even
  // though std::sort is not stable. Comparing text also shows that the moves made while sorting
  // left each version whole.
  for (std::size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(shuffled[i].to_string(), v(order[i]).to_string());
}

TEST(Pep440Version, EqualityAndLocalOrder) {
  struct Case {
    std::string_view a, b;
    std::weak_ordering want;
  };
  const auto eq = std::weak_ordering::equivalent;
  const auto lt = std::weak_ordering::less;
  // Equivalent rows may still print differently: trailing zeros in the release are ignored, so "1"
  // equals "1.0.0.0.0.0.0". In local labels numeric parts compare as numbers, 2 before 10, and
  // rank above alphabetic ones, so "abc" comes before "1". Unlike release numbers, numeric label
  // parts may exceed 64 bits and must still be ordered, as the last row shows.
  const Case cases[] = {
      {"1.0", "1.0.0", eq},
      {"1", "1.0.0.0.0.0.0", eq},
      {"1.2.3.4.5.6.7.8", "1.2.3.4.5.6.7.8.0", eq},
      {"1.0a", "1.0alpha0", eq},
      {"1.0c1", "1.0rc1", eq},
      {"1.0-1", "1.0.post1", eq},
      {"1.0+01", "1.0+1", eq},
      {"1.0+ABC", "1.0+abc", eq},
      {"1.0+a-b", "1.0+a.b", eq},
      {"0.9", "0.10", lt},
      {"1.0.post1", "1.0.1", lt},
      {"2.0", "1!1.0", lt},
      {"1.0", "1.0+abc", lt},
      {"1.0+abc", "1.0+abc.1", lt},
      {"1.0+abc", "1.0+1", lt},
      {"1.0+2", "1.0+10", lt},
      {"1.0+a", "1.0+b", lt},
      {"1.0+1.abc", "1.0+1.0", lt},
      {"1.0+99999999999999999999998", "1.0+99999999999999999999999", lt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v(c.a) <=> v(c.b), c.want) << c.a << " vs " << c.b;
    // Comparing 0 with an ordering flips it: less becomes greater, and equivalent stays as it is.
    // One row thus covers both operand orders.
    EXPECT_EQ(v(c.b) <=> v(c.a), 0 <=> (c.want)) << c.b << " vs " << c.a;
  }
  // compare_public leaves the local label out, so these two are equivalent here, whereas the table
  // above has "1.0" less than "1.0+abc" under the normal ordering.
  EXPECT_EQ(v("1.0+abc").compare_public(v("1.0")), eq);
}

// Uses a long release and a long label so that copy, move and assignment have real content to
// carry. The copy is taken before the move, and the moved-from object is not read again.
TEST(Pep440Version, CopiesKeepSpilledRelease) {
  auto a = v("1.2.3.4.5.6.7.8+some.long.local.label");
  Version b = a;
  Version c = std::move(a);
  EXPECT_EQ(b, c);
  EXPECT_EQ(b.to_string(), "1.2.3.4.5.6.7.8+some.long.local.label");
  // Overwrites eight segments with two. The copy must keep its own value, and the size check below
  // shows that none of the old segments remain.
  c = v("1.0");
  EXPECT_NE(b, c);
  EXPECT_EQ(c.release().size(), 2u);
}

// One row gives a specifier, a candidate and two expected answers. They differ just where the
// candidate is a pre-release that the specifier would otherwise accept: "~=2.2" takes "2.3rc1"
// once pre-releases are allowed, but "<1.0" refuses "1.0rc1" either way.
struct MatchCase {
  std::string_view spec;
  std::string_view version;
  bool contains;           // the PEP's default pre-release handling
  bool contains_with_pre;  // pre-releases allowed
};

// Each specifier against candidates, from the PEP's own examples and rules.
const MatchCase match_cases[] = {
    // ~= : >=V and ==prefix.*
    {"~=2.2", "2.2", true, true},
    {"~=2.2", "2.3", true, true},
    {"~=2.2", "2.2.1", true, true},
    {"~=2.2", "2.2.post3", true, true},
    {"~=2.2", "3.0", false, false},
    {"~=2.2", "2.1", false, false},
    {"~=2.2", "2.3rc1", false, true},
    {"~=1.4.5", "1.4.5", true, true},
    {"~=1.4.5", "1.4.6", true, true},
    {"~=1.4.5", "1.5", false, false},
    {"~=1.4.5", "1.4.4", false, false},
    {"~=2.2.post3", "2.2.post3", true, true},
    {"~=2.2.post3", "2.3", true, true},
    {"~=2.2.post3", "2.2", false, false},
    {"~=2.2.post3", "3.0", false, false},
    {"~=1.4.5a4", "1.4.5a4", true, true},
    {"~=1.4.5a4", "1.4.5", true, true},
    {"~=1.4.5a4", "1.4.5a3", false, false},
    {"~=1.4.5a4", "1.5", false, false},
    {"~=2.2.0", "2.2.9", true, true},
    {"~=2.2.0", "2.3", false, false},
    {"~=1!1.0", "1!1.5", true, true},
    {"~=1!1.0", "1.5", false, false},
    {"~=2.2", "2.2+local", true, true},
    // == and != : padding, local labels, prefix matching
    {"==1.1", "1.1.post1", false, false},
    {"==1.1.*", "1.1.post1", true, true},
    {"==1.1.0", "1.1", true, true},
    {"==1.1", "1.1+local", true, true},
    {"==1.1+local", "1.1", false, false},
    {"==1.1+local", "1.1+local", true, true},
    {"==1.1+LOCAL", "1.1+local", true, true},
    {"==1.*", "1", true, true},
    {"==1.*", "1.9.9", true, true},
    {"==1.*", "2.0", false, false},
    {"==1.1.*", "1.10", false, false},
    {"==1.1.*", "1.1a1", false, true},
    {"==1.0.*", "1", true, true},
    {"==1!1.*", "1!1.3", true, true},
    {"==1!1.*", "1.3", false, false},
    {"==1.0a1", "1.0a1", true, true},
    {"!=1.*", "2.0", true, true},
    {"!=1.*", "1.5", false, false},
    {"!=1.1", "1.1.post1", true, true},
    {"!=1.1", "1.1.0", false, false},
    {"!=1.1", "1.1+abc", false, false},
    {"!=1.0", "1.0rc1", false, true},
    // inclusive ordered comparisons ignore the candidate's local label
    {">=1.0", "1.0", true, true},
    {">=1.0", "0.9", false, false},
    {">=1.0", "1.0+abc", true, true},
    {">=1.0", "1!0.5", true, true},
    {">=1.0", "1.1.dev1", false, true},
    {"<=1.0", "1.0+abc", true, true},
    {"<=1.0", "1.0.post1", false, false},
    {">=1.0b1", "1.0b2", true, true},
    // exclusive ordered comparisons
    {"<1.0", "0.9", true, true},
    {"<1.0", "1.0", false, false},
    {"<1.0", "1.0rc1", false, false},
    {"<1.0", "1.0.dev1", false, false},
    {"<1.0", "1.0.0a1", false, false},
    {"<1.0", "0.9rc1", false, true},
    {"<2.0", "1!0.5", false, false},
    {"<1.0rc2", "1.0rc1", true, true},
    {"<1.0rc2", "1.0.dev1", true, true},
    {">1.7", "1.7.1", true, true},
    {">1.7", "1.8.0", true, true},
    {">1.7", "1.7", false, false},
    {">1.7", "1.7.0.post1", false, false},
    {">1.7", "1.7+local", false, false},
    {">1.7", "1.7.0+local", false, false},
    {">1.7.post2", "1.7.1", true, true},
    {">1.7.post2", "1.7.0.post3", true, true},
    {">1.7.post2", "1.7.0", false, false},
    {">1.7.post2", "1.7.post2+abc", false, false},
    {">1.0.dev1", "1.0", true, true},
    // === compares text with the candidate's canonical text
    {"===1.0", "1.0", true, true},
    {"===1.0", "v1.0", true, true},
    {"===1.0", "1.0.0", false, false},
    {"===1.0", "1.0+abc", false, false},
    {"===1.0RC1", "1.0rc1", true, true},
    {"===foobar", "1.0", false, false},
};

// A specifier that itself names a pre-release admits them without the flag, so ">=1.0b1" contains
// "1.0b2" by default. For ~= the last release segment is dropped to form the prefix: "~=1.4.5"
// means at least 1.4.5 and within 1.4.*, which takes 1.4.6 and refuses 1.5. Suffixes do not count
// as segments, so "~=2.2.post3" still allows 2.3.
TEST(Pep440Specifier, Matching) {
  for (const auto& c : match_cases) {
    auto spec = Specifier::parse(c.spec);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(spec.has_value()) << c.spec << ": " << spec.error().message();
    auto ver = v(c.version);
    EXPECT_EQ(spec->contains(ver), c.contains) << c.spec << " contains " << c.version;
    EXPECT_EQ(spec->contains(ver, true), c.contains_with_pre) << c.spec << " contains (pre) " << c.version;
    // A one-item set behaves as its specifier.
    auto set = SpecifierSet::parse(c.spec);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->contains(ver), c.contains) << c.spec << " set contains " << c.version;
  }
}

TEST(Pep440Specifier, Text) {
  struct Case {
    std::string_view input;
    std::string_view text;
    Operator op;
  };
  // White space around the operator and version is dropped, but the version keeps its spelling:
  // "<=v1.0" is not normalised to "<=1.0". Operators that begin alike must be told apart by the
  // longest match, or "=== foo" would be read as == followed by "= foo".
  const Case cases[] = {
      {"  >= 1.0 ", ">=1.0", Operator::GreaterEqual},
      {"==1.0.*", "==1.0.*", Operator::Equal},
      {"!= 1.*", "!=1.*", Operator::NotEqual},
      {"~=\t2.2", "~=2.2", Operator::Compatible},
      {"=== foo", "===foo", Operator::ArbitraryEqual},
      {"<=v1.0", "<=v1.0", Operator::LessEqual},
      {"<1", "<1", Operator::Less},
      {">1", ">1", Operator::Greater},
  };
  for (const auto& c : cases) {
    auto s = Specifier::parse(c.input);
    ASSERT_TRUE(s.has_value()) << c.input;
    EXPECT_EQ(s->to_string(), c.text);
    EXPECT_EQ(s->op(), c.op);
    auto again = Specifier::parse(s->to_string());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->to_string(), c.text);
  }
}

TEST(Pep440Specifier, RefusesInvalid) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  // The messages quote the input as given, inner white space included, and name a specific reason.
  // "~=1" is refused because dropping its last segment would leave no prefix to match. After ===
  // any text may stand, even a non-version such as "foo", so it has its own rule against ';' and
  // ')'; "==1.0;" fails simply as an invalid version.
  const Case cases[] = {
      {"1.0", "invalid specifier '1.0': expected one of ~= == != <= >= < > ==="},
      {"=1.0", "invalid specifier '=1.0': expected one of ~= == != <= >= < > ==="},
      {"=>1.0", "invalid specifier '=>1.0': expected one of ~= == != <= >= < > ==="},
      {">=", "invalid specifier '>=': missing version"},
      {"~=1", "invalid specifier '~=1': ~= needs at least two release segments"},
      {"~=1.0.*", "invalid specifier '~=1.0.*': '.*' is allowed only after == and !="},
      {">=1.0.*", "invalid specifier '>=1.0.*': '.*' is allowed only after == and !="},
      {"<1.0+local", "invalid specifier '<1.0+local': a local version label is allowed only after == and !="},
      {"~=1.0+local", "invalid specifier '~=1.0+local': a local version label is allowed only after == and !="},
      {"==1.0a1.*", "invalid specifier '==1.0a1.*': '.*' may follow only an epoch and a release"},
      {"==1.0+abc.*", "invalid specifier '==1.0+abc.*': '.*' may follow only an epoch and a release"},
      {"==1.*.0", "invalid specifier '==1.*.0': invalid version"},
      {"==*", "invalid specifier '==*': invalid version"},
      {">=abc", "invalid specifier '>=abc': invalid version"},
      {"== 1 .0", "invalid specifier '== 1 .0': white space inside the version"},
      {"== 1.0 .*", "invalid specifier '== 1.0 .*': white space inside the version"},
      {"==1.0;", "invalid specifier '==1.0;': invalid version"},
      {"===a;b", "invalid specifier '===a;b': ';' and ')' cannot stand in the version"},
      {"===foo)", "invalid specifier '===foo)': ';' and ')' cannot stand in the version"},
  };
  for (const auto& c : cases) {
    auto s = Specifier::parse(c.input);
    ASSERT_FALSE(s.has_value()) << c.input;
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(Pep440SpecifierSet, Matching) {
  struct Case {
    std::string_view set;
    std::string_view version;
    bool contains;
    bool contains_with_pre;
  };
  // A candidate must satisfy every specifier in the set. For ">=1.0,!=1.5.*,<2" and "1.5.3" both
  // bounds hold, but the exclusion fails, so the answer is no. The empty set has nothing to fail
  // and takes "1.0", yet it still holds back "1.0a1" until pre-releases are allowed.
  const Case cases[] = {
      {">=1.0, <2.0", "1.5", true, true},
      {">=1.0, <2.0", "2.0", false, false},
      {">=1.0, <2.0", "0.9", false, false},
      {">=1.0,!=1.5.*,<2", "1.5.3", false, false},
      {">=1.0,!=1.5.*,<2", "1.6", true, true},
      {"", "1.0", true, true},
      {"", "1.0a1", false, true},
      // One specifier naming a pre-release opens the whole set to them.
      {">=1.0b1,<2", "1.0b2", true, true},
      {">=1.0b1,<2", "1.5rc1", true, true},
      {">=1.0,<2", "1.5rc1", false, true},
      {"<2,<1.0rc2", "1.0rc1", true, true},
  };
  for (const auto& c : cases) {
    auto set = SpecifierSet::parse(c.set);
    ASSERT_TRUE(set.has_value()) << c.set;
    EXPECT_EQ(set->contains(v(c.version)), c.contains) << c.set << " contains " << c.version;
    EXPECT_EQ(set->contains(v(c.version), true), c.contains_with_pre) << c.set << " contains (pre) " << c.version;
  }
}

TEST(Pep440SpecifierSet, TextAndErrors) {
  struct Case {
    std::string_view input;
    std::string_view text;  // empty with `error` set: refused
    std::string_view error;
  };
  // Empty items between commas are skipped, so " , " is a valid set with empty text. One bad item
  // refuses the whole set, and the message quotes that item alone, trimmed. Without a comma,
  // ">=1.0 <2.0" is a single item whose version contains white space.
  const Case cases[] = {
      {"  >= 1.0 ,, < 2 ", ">=1.0, <2", ""},
      {" , ", "", ""},
      {"==1.*,!=1.5", "==1.*, !=1.5", ""},
      {">=1.0, bogus", "", "invalid specifier 'bogus': expected one of ~= == != <= >= < > ==="},
      {">=1.0 <2.0", "", "invalid specifier '>=1.0 <2.0': white space inside the version"},
  };
  for (const auto& c : cases) {
    auto set = SpecifierSet::parse(c.input);
    // The error column decides which outcome is expected. The text column cannot, since it is also
    // empty for the valid input " , ".
    if (c.error.empty()) {
      ASSERT_TRUE(set.has_value()) << c.input;
      EXPECT_EQ(set->to_string(), c.text);
    } else {
      ASSERT_FALSE(set.has_value()) << c.input;
      EXPECT_EQ(set.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace marlith::platform::pep440
