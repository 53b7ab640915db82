#include "model/layout.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace marlith {
namespace {

ValidatedProjectName pkg(std::string_view name) { return validated_project_name(name).value(); }

// A bad name cannot form a key: the key builders take only a validated name, and
// validation refuses every name that would break the layout.
static_assert(!std::is_constructible_v<ValidatedProjectName, std::string>);
static_assert(!std::is_invocable_v<decltype(&artifact_key), std::string_view, std::string_view>);
static_assert(!std::is_invocable_v<decltype(&origin_key), std::string>);
static_assert(std::is_invocable_v<decltype(&artifact_key), const ValidatedProjectName&, std::string_view>);

TEST(Layout, NamesThatWouldBreakKeysAreRefused) {
  for (std::string_view bad : {"", "-", "a/b", "a!b", "a b", "..", "../etc", "caf\xc3\xa9"})
    EXPECT_FALSE(validated_project_name(bad)) << bad;
  EXPECT_EQ(origin_key(pkg("Foo.Bar")), "packages/foo-bar/.origin");
}

TEST(Layout, ProjectKeys) {
  const auto demo = pkg("demo");
  struct Case {
    std::string key, expected;
  };
  const Case cases[] = {
      {project_dir(demo), "packages/demo/"},
      {artifact_key(demo, "demo-1.0.tar.gz"), "packages/demo/demo-1.0.tar.gz"},
      {origin_key(demo), "packages/demo/.origin"},
      {project_status_key(demo), "packages/demo/.project-status.json"},
      {project_html_key(demo), "simple/demo/index.html"},
      {project_json_key(demo), "simple/demo/index.json"},
      {std::string(kRootHtmlKey), "simple/index.html"},
      {std::string(kRootJsonKey), "simple/index.json"},
      {audit_fingerprint_key('7'), "_state/fp-7.json"},
      {repl_dest_prefix("s3-b"), "_repl/s3-b/"},
      {repl_note_key("s3-b", demo.view(), "demo-1.0.tar.gz", "1-2-3-ab"), "_repl/s3-b/demo/demo-1.0.tar.gz!1-2-3-ab"},
      {repl_backfill_prefix("s3-b"), "_repl/s3-b/_backfill!"},
      {repl_backfill_key("s3-b", "9-1-0-ff"), "_repl/s3-b/_backfill!9-1-0-ff"},
      {staging_key(1700000000123456789ULL, 42, 7, "packages/demo/demo-1.0.tar.gz"),
       "_staging/1700000000123456789-42-7-demo-1.0.tar.gz"},
      {staging_key(0, 1, 0, "plain"), "_staging/0-1-0-plain"},
      {copy_probe_key("5-6-7-aa"), "_staging/copy-probe-5-6-7-aa"},
      {quarantine_key(demo, "demo-1.0.tar.gz", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
       "_quarantine/demo/demo-1.0.tar.gz@0123456789ab"},
      {chain_link_key(0), "_transparency/chain/0000000000000000.json"},
      {chain_link_key(42), "_transparency/chain/0000000000000042.json"},
      {chain_link_key(18446744073709551615ULL), "_transparency/chain/18446744073709551615.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key, c.expected);
}

TEST(Layout, PerFileSuffixes) {
  using Maker = std::string (*)(std::string_view);
  struct Case {
    Maker make;
    std::string_view suffix;
  };
  const Case cases[] = {
      {meta_json_key, ".meta.json"},     {metadata_key, ".metadata"}, {provenance_key, ".provenance"},
      {tombstone_key, ".tombstone"},     {frozen_key, ".frozen"},     {mirror_quarantined_key, ".mirror-quarantined"},
      {superseding_key, ".superseding"},
  };
  const std::string base = "packages/demo/demo-1.0.tar.gz";
  for (const auto& c : cases) {
    EXPECT_EQ(c.make(base), base + std::string(c.suffix));
    EXPECT_EQ(c.make(""), c.suffix);
    // A companion's name is never taken for a distribution file.
    EXPECT_FALSE(is_artifact_filename(c.make("demo-1.0.tar.gz"))) << c.suffix;
    EXPECT_FALSE(is_artifact_filename(c.suffix)) << c.suffix;
  }
}

TEST(Layout, ArtifactFilenames) {
  struct Case {
    std::string_view name;
    bool artifact;
  };
  const Case cases[] = {
      {"", false},
      {".origin", false},
      {".project-status.json", false},
      {"demo-1.0-py3-none-any.whl", true},
      {"demo-1.0-py3-none-any.whl.metadata", false},
      {"demo.FROZEN", true},
      {"frozen", true},
      {".frozen", false},
      {"a.frozen", false},
      {"x.superseding", false},
      {"x.superseding2", true},
      {".meta.json", false},
      {"meta.json", true},
      {"README", true},
      {"notes.txt", true},
      {"x.tombstone", false},
      {"x.mirror-quarantined", false},
      {"x.provenance", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_artifact_filename(c.name), c.artifact) << c.name;
}

TEST(Layout, StoragePrefix) {
  struct Case {
    std::optional<std::string_view> input;
    std::optional<std::string> prefix;
    std::string_view error;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {" /shared/index/ ", "shared/index", ""},
      {"shared", "shared", ""},
      {"///a/b///", "a/b", ""},
      {"\xe3\x80\x80"
       "a\t",
       "a", ""},
      {"a//b", std::nullopt, "--storage-prefix must not contain empty, '.', or '..' segments: a//b"},
      {"./a", std::nullopt, "--storage-prefix must not contain empty, '.', or '..' segments: ./a"},
      {" a/.. ", std::nullopt, "--storage-prefix must not contain empty, '.', or '..' segments:  a/.. "},
      {"/", std::nullopt, "--storage-prefix must not be empty"},
      {" // ", std::nullopt, "--storage-prefix must not be empty"},
      {"", std::nullopt, "--storage-prefix must not be empty"},
  };
  for (const auto& c : cases) {
    auto r = validate_storage_prefix(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.prefix);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace marlith
