/*
 * Pins how distribution file names and version strings become project names, match keys and a
 * display order. Normalised project text is the common currency: file name parsing yields it,
 * match keys begin with it, and validation decides whether it may become a ValidatedProjectName.
 * Most tests walk a table of inputs and expected outputs, with nullopt marking a refusal. Source
 * archives and wheels follow different rules for suffix case and for what counts as a version, so
 * one stem can give different answers in the two formats. The ordering tests treat the comparison
 * as a sort predicate.
 */
#include "model/names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

namespace marlith {
namespace {

using std::nullopt;
using std::optional;
using std::string;
using std::string_view;

// A run of '-', '_' and '.' becomes one '-', runs at either end vanish, and ASCII letters are
// lowered: "X..__--Y" gives "x-y". Other bytes pass through, so "foo bar" and "a/b!c" survive here
// and are left for validation to refuse.
TEST(ProjectName, Normalises) {
  struct Case {
    string_view input, normal;
  };
  const Case cases[] = {
      {"", ""},
      {"---", ""},
      {"._-", ""},
      {"Foo_Bar", "foo-bar"},
      {"zope.interface", "zope-interface"},
      {"A-_.B", "a-b"},
      {"__init__", "init"},
      {"foo bar", "foo bar"},
      {"\xc3\x84"
       "BC",
       "\xc3\x84"
       "bc"},  // the non-ASCII capital keeps its case
      {"a/b!c", "a/b!c"},
      {"-x-", "x"},
      {"X..__--Y", "x-y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_project_name(c.input), c.normal) << c.input;
    // Normalising twice must change nothing, because already normalised text is fed back in
    // elsewhere, as when the project taken from a file name is validated.
    EXPECT_EQ(normalize_project_name(normalize_project_name(c.input)), c.normal) << c.input;
  }
}

// The length limit applies after normalisation: '-' plus 256 letters plus '-' is 258 bytes long,
// yet it shrinks to 256 and passes, while 257 letters fail. Names that normalise to nothing are
// refused too. The NUL case passes an explicit length, since a plain literal would end at the NUL
// and become "a".
TEST(ProjectName, Validates) {
  const string longest(256, 'a');
  const string too_long(257, 'a');
  struct Case {
    string input;
    optional<string> normal;
  };
  const Case cases[] = {
      {"My_Package", "my-package"},
      {"Zope.Interface", "zope-interface"},
      {"_a_", "a"},
      {"a1-2b", "a1-2b"},
      {longest, longest},
      {"-" + longest + "-", longest},
      {too_long, nullopt},
      {"", nullopt},
      {"---", nullopt},
      {"foo bar", nullopt},
      {"foo+bar", nullopt},
      {"caf\xc3\xa9", nullopt},
      {"a/b", nullopt},
      {"a!b", nullopt},
      {"..", nullopt},
      {"%2e%2e", nullopt},
      {string("a\0b", 3), nullopt},
  };
  for (const auto& c : cases) {
    auto r = validated_project_name(c.input);
    ASSERT_EQ(r.has_value(), c.normal.has_value()) << c.input;
    if (r) {
      EXPECT_EQ(r->str(), *c.normal);
    }
  }
}

// Storage keys are formed only from a ValidatedProjectName, and the type cannot
// be made other than through validation.
static_assert(!std::is_default_constructible_v<ValidatedProjectName>);
static_assert(!std::is_constructible_v<ValidatedProjectName, string>);
static_assert(!std::is_constructible_v<ValidatedProjectName, string_view>);
static_assert(!std::is_constructible_v<ValidatedProjectName, const char*>);
static_assert(!std::is_convertible_v<string, ValidatedProjectName>);

// The project text from a file name is normalised but not yet validated. "foo bar-1.0.tar.gz"
// gives "foo bar", which fails on the space, and "..-1.0.tar.gz" gives an empty name because the
// dots are trimmed away.
TEST(ProjectName, FileNamesWithoutAProjectFormNoName) {
  // Each of these yields a project text that must not reach a key.
  const string_view files[] = {
      "-1.0.tar.gz",
      "..-1.0.tar.gz",
      "dir/",
      "foo bar-1.0.tar.gz",
      "a!b-1.0-py3-none-any.whl",
      "-py3-none-any.whl",
      "%2e%2e-1.0.zip",
      "caf\xc3\xa9-1.0.zip",
  };
  for (auto f : files) {
    EXPECT_FALSE(validated_project_name(project_from_filename(f)).has_value()) << f;
  }
  EXPECT_EQ(project_from_filename("-1.0.tar.gz"), "");
}

// Suffixes match in either case, but the stem keeps the spelling it had. A bare ".zip" has an
// empty stem, which differs from nullopt for an unknown suffix. Since the stem points into the
// argument, the caller must keep that storage alive while using it.
TEST(FileName, SdistStem) {
  struct Case {
    string_view name;
    optional<string_view> stem;
  };
  const Case cases[] = {
      {"Foo-1.0.TAR.GZ", "Foo-1.0"},
      {"foo.tar.bz2", "foo"},
      {"foo-1.0.tar.xz", "foo-1.0"},
      {"foo-1.0.Zip", "foo-1.0"},
      {"foo-1.0.tgz", "foo-1.0"},
      {".zip", ""},
      {"foo-1.0.tar", nullopt},
      {"foo-1.0.tbz", nullopt},
      {"foo-1.0.egg", nullopt},
      {"foo-1.0.whl", nullopt},
      {"", nullopt},
  };
  for (const auto& c : cases) {
    auto r = sdist_stem(c.name);
    EXPECT_EQ(r, c.stem) << c.name;
    // The stem is a view into the argument itself.
    if (r) {
      EXPECT_EQ(r->data(), c.name.data());
    }
  }
}

// The split falls at the leftmost '-' whose remainder reads as a version. In "pkg-1.0-2" both
// "1.0-2" and "2" would qualify, and the longer one wins. "2004d" is not a version, so "foo-2004d"
// has no split at all.
TEST(FileName, SplitSdistNameVersion) {
  using Pair = std::pair<string_view, string_view>;
  struct Case {
    string_view stem;
    optional<Pair> split;
  };
  const Case cases[] = {
      {"foo-bar-2.0", Pair{"foo-bar", "2.0"}},
      {"pkg-1.0-2", Pair{"pkg", "1.0-2"}},
      {"-1.0", Pair{"", "1.0"}},
      {"Foo-V1.0RC1", Pair{"Foo", "V1.0RC1"}},
      {"foo-1!2.0", Pair{"foo", "1!2.0"}},
      {"foo", nullopt},
      {"foo-bar", nullopt},
      {"foo-2004d", nullopt},
      {"", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_sdist_name_version(c.stem), c.split) << c.stem;
}

// The tags are the last three '-' fields, each cut at its dots, with empty pieces kept: "py2..py3"
// gives three entries. At least five fields are needed, so "a-b-c-d.whl" is refused while seven
// fields are accepted. Unlike archive suffixes, ".whl" must be lower case.
TEST(FileName, WheelTags) {
  using V = std::vector<string>;
  struct Case {
    string_view name;
    optional<WheelTags> tags;
  };
  const Case cases[] = {
      {"pkg-1.0-py2.py3-none-any.whl", WheelTags{V{"py2", "py3"}, V{"none"}, V{"any"}}},
      {"pkg-1.0-1-cp311-cp311-manylinux_2_17_x86_64.manylinux2014_x86_64.whl",
       WheelTags{V{"cp311"}, V{"cp311"}, V{"manylinux_2_17_x86_64", "manylinux2014_x86_64"}}},
      {"a-b-py2..py3-x-y.whl", WheelTags{V{"py2", "", "py3"}, V{"x"}, V{"y"}}},
      {"a-b-c-d-e-f-g.whl", WheelTags{V{"e"}, V{"f"}, V{"g"}}},
      {"a----.whl", WheelTags{V{""}, V{""}, V{""}}},
      {"a-b-c-d.whl", nullopt},
      {"pkg-1.0-py3-none-any.WHL", nullopt},
      {"pkg-1.0.tar.gz", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_wheel_tags(c.name), c.tags) << c.name;
}

// Directories up to the last '/' are dropped, but a backslash is an ordinary character. With no
// version to split off, the whole archive stem is the project, as in "foo-bar-baz.zip". "foo.whl"
// has no '-' to end the project, so its suffix stays and the dot is normalised, giving "foo-whl".
TEST(FileName, ProjectFromFileName) {
  struct Case {
    string_view name, project;
  };
  const Case cases[] = {
      {"Foo_Bar-1.0-py3-none-any.whl", "foo-bar"},
      {"dist/My.Pkg-2.0.tar.gz", "my-pkg"},
      {"foo-bar-baz.zip", "foo-bar-baz"},
      {"foo-bar-1.0-2.tar.gz", "foo-bar"},
      {"foo.tar.gz", "foo"},
      {"foo-1.0.egg", "foo"},
      {"foo.whl", "foo-whl"},
      {"foo-2004d.tar.gz", "foo-2004d"},
      {"a\\b-1.0.zip", "a\\b"},
      {"x/y/z-1.0.zip", "z"},
      {"dir/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(project_from_filename(c.name), c.project) << c.name;
}

// The key folds different spellings of the project part together, while a different version,
// platform tag, archive kind or project keeps two files apart.
TEST(FileName, MatchKeys) {
  const std::vector<std::pair<std::string, std::string>> same = {
      {"Foo_Bar-1.0-py3-none-any.whl", "foo__bar-1.0-py3-none-any.whl"},
      {"FOO_BAR-1.0-py3-none-any.whl", "foo.bar-1.0-py3-none-any.whl"},
      {"Foo_Bar-1.0.tar.gz", "foo-bar-1.0.tar.gz"},
  };
  for (const auto& [a, b] : same) EXPECT_EQ(filename_match_key(a), filename_match_key(b)) << a << " / " << b;
  const std::vector<std::pair<std::string, std::string>> different = {
      {"foo_bar-1.0-py3-none-any.whl", "foo_bar-1.0-py3-none-manylinux1_x86_64.whl"},
      {"foo_bar-1.0-py3-none-any.whl", "foo_bar-1.0.post1-py3-none-any.whl"},
      {"foo_bar-1.0.tar.gz", "foo_bar-1.0-py3-none-any.whl"},
      {"foo-bar-1.0.tar.gz", "foo-1.0.tar.gz"},
  };
  for (const auto& [a, b] : different) EXPECT_NE(filename_match_key(a), filename_match_key(b)) << a << " / " << b;
  // The pairs above would pass with any consistent folding, so this fixes the exact text of the
  // key.
  EXPECT_EQ(filename_match_key("Foo_Bar-1.0-py3-none-any.whl"), "foo-bar-1.0-py3-none-any.whl");
}

// A wheel's version is its second field taken as it stands, so "latest" and even an empty string
// come back. An archive's version must parse: "2004d" is returned from the wheel but not from the
// tar.gz.
TEST(FileName, VersionFromFileName) {
  struct Case {
    string_view name;
    optional<string> version;
  };
  const Case cases[] = {
      {"foo-1.0-py3-none-any.whl", "1.0"},
      {"foo-latest-py3-none-any.whl", "latest"},
      {"foo-1.0.whl", "1.0"},
      {"foo-.whl", ""},
      {"foo.whl", nullopt},
      {".whl", nullopt},
      {"foo-1.0-py3-none-any.WHL", nullopt},
      {"Foo-1.0.Tar.Gz", "1.0"},
      {"pkg-1.0-2.tar.gz", "1.0-2"},
      {"foo-1!2.0.zip", "1!2.0"},
      {"foo-bar.tar.gz", nullopt},
      {"foo-2004d.tar.gz", nullopt},
      {"foo-2004d-py3-none-any.whl", "2004d"},
      {"foo-1.0.egg", nullopt},
      {"dist/foo-1.0.tgz", "1.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(version_from_filename(c.name), c.version) << c.name;
}

// Here less means listed earlier. Newer versions come first and text that is no version comes
// last, in descending byte order, so "abc" against "abd" is greater. An epoch outranks the release
// number: "1!1.0" precedes "9.0".
TEST(VersionOrder, CompareVersionStrings) {
  struct Case {
    string_view a, b;
    std::weak_ordering want;
  };
  const auto lt = std::weak_ordering::less;
  const auto gt = std::weak_ordering::greater;
  const auto eq = std::weak_ordering::equivalent;
  const Case cases[] = {
      {"2.0", "1.0", lt},       {"1.0", "1.0.0", eq},  {"1.0rc1", "1.0", gt},
      {"1.0", "banana", lt},    {"banana", "1.0", gt}, {"abc", "abd", gt},
      {"abc", "abc", eq},       {"ab", "abc", gt},     {"1!1.0", "9.0", lt},
      {"1.0.post1", "1.0", lt}, {"V1.0", "1.0", eq},   {"a", "\xc3\xa9", gt},  // bytes compare unsigned
  };
  for (const auto& c : cases) EXPECT_EQ(compare_version_strings(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(VersionOrder, SortsNewestFirstThenUnparseable) {
  // Sorting needs a strict weak ordering, so equivalent versions must give false in both
  // directions.
  auto less = [](string_view a, string_view b) { return compare_version_strings(a, b) < 0; };
  std::vector<string_view> list{"1.0", "x", "2.0", "a", "1.5"};
  std::stable_sort(list.begin(), list.end(), less);
  EXPECT_EQ(list, (std::vector<string_view>{"2.0", "1.5", "1.0", "x", "a"}));

  // Equal versions keep their input order under a stable sort.
  std::vector<string_view> ties{"1.0.0", "2", "1.0", "1"};
  std::stable_sort(ties.begin(), ties.end(), less);
  EXPECT_EQ(ties, (std::vector<string_view>{"2", "1.0.0", "1.0", "1"}));

  // A consistent order over a mixed set: antisymmetric and transitive.
  const string_view mixed[] = {"1.0", "1.0.0", "1.0a1", "x", "", "1.0+abc", "banana", "0.9", "1!0.1", "2.0.dev1"};
  for (auto a : mixed) {
    for (auto b : mixed) {
      // Comparing 0 with an ordering reverses it, so less must meet greater when the arguments are
      // swapped. The loops also pair each value with itself, which must give equivalent.
      EXPECT_EQ(compare_version_strings(a, b), 0 <=> compare_version_strings(b, a)) << a << " vs " << b;
      for (auto c : mixed) {
        if (less(a, b) && less(b, c)) {
          EXPECT_TRUE(less(a, c)) << a << " " << b << " " << c;
        }
      }
    }
  }
}

}  // namespace
}  // namespace marlith
