/*
 * Checks the mapping between storage keys and their meaning in both directions. Builders are
 * compared with literal keys; classify_key and classify_project_file then split such text into
 * parts, and the rebuild helpers must turn those parts into the same text again, so a lost or
 * misread part shows up. Project names enter the builders through validation, mostly by way of
 * pkg. Keys outside the layout have to classify as Other and must not rebuild. The last test
 * covers the storage prefix option, which has its own trimming and refusal rules.
 */
#include "model/layout.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "support/layout_keys.hpp"

namespace marlith {
namespace {

// For names known to be good: value() is called without a check, so a refused name ends the
// calling test instead of yielding a key.
ValidatedProjectName pkg(std::string_view name) { return validated_project_name(name).value(); }

// A bad name cannot form a key: the key builders take only a validated name, and
// validation refuses every name that would break the layout.
static_assert(!std::is_constructible_v<ValidatedProjectName, std::string>);
// These ask whether such a call would compile. An implicit conversion from plain text to a
// validated name would break the build here.
static_assert(!std::is_invocable_v<decltype(&artifact_key), std::string_view, std::string_view>);
static_assert(!std::is_invocable_v<decltype(&origin_key), std::string>);
// The positive case gives the refusals above their meaning: after a change to the parameter list
// of artifact_key they could hold for an unrelated reason.
static_assert(std::is_invocable_v<decltype(&artifact_key), const ValidatedProjectName&, std::string_view>);

TEST(Layout, NamesThatWouldBreakKeysAreRefused) {
  // A slash would add a path segment, and an exclamation mark is the separator before the id in
  // replication keys. The last name ends in a two-byte UTF-8 letter.
  for (std::string_view bad : {"", "-", "a/b", "a!b", "a b", "..", "../etc", "caf\xc3\xa9"})
    EXPECT_FALSE(validated_project_name(bad)) << bad;
  // Validation also normalizes: capitals become lowercase and the dot becomes a dash, so
  // differently spelled names can share one directory.
  EXPECT_EQ(origin_key(pkg("Foo.Bar")), "packages/foo-bar/.origin");
}

TEST(Layout, ProjectKeys) {
  const auto demo = pkg("demo");
  struct Case {
    std::string key, expected;
  };
  // Some builders shorten or pad their input. A staging key keeps what follows the last slash of
  // the target, or the whole of it when there is none, as with "plain". A quarantine key keeps the
  // first 12 of the 64 digest digits. A chain link number is padded with zeros to 16 digits, so 42
  // gains 14 of them, but the width is a minimum: the largest 64-bit number is written out with
  // its full 20 digits.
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
    // A plain function pointer, so a suffix builder can join the table only while it takes one
    // string view and returns a string.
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
    // With an empty base just the suffix is left, so the builders append and do not look at what
    // they are given.
    EXPECT_EQ(c.make(""), c.suffix);
    // A companion's name is never taken for a distribution file.
    EXPECT_FALSE(is_artifact_filename(c.make("demo-1.0.tar.gz"))) << c.suffix;
    // The bare suffix has to be refused too, as no file name stands before it.
    EXPECT_FALSE(is_artifact_filename(c.suffix)) << c.suffix;
  }
}

TEST(Layout, ArtifactFilenames) {
  struct Case {
    std::string_view name;
    bool artifact;
  };
  // A name is refused when it is empty, starts with a dot or ends in a companion suffix. The
  // suffix match needs the dot, so "frozen" and "meta.json" pass; it respects case, so
  // "demo.FROZEN" passes; and it looks at the very end, so "x.superseding2" passes. The extension
  // is not judged otherwise, as README shows.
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

TEST(Layout, ProjectFileNamesClassified) {
  struct Case {
    std::string_view name;
    FileKind kind;
    // What is left once a companion suffix is removed, or the whole name when no suffix applies.
    std::string_view file;
  };
  // Suffixes are tried before the leading dot is judged: ".metadata" is a Metadata companion with
  // an empty stem, while ".hidden" is Other. Likewise ".origin.frozen" is a Frozen companion of
  // ".origin", and the Origin kind needs the exact name, so ".origin2" is Other.
  const Case cases[] = {
      {"demo-1.0.tar.gz", FileKind::Artifact, "demo-1.0.tar.gz"},
      {"demo-1.0.tar.gz.meta.json", FileKind::MetaJson, "demo-1.0.tar.gz"},
      {"demo-1.0-py3-none-any.whl.metadata", FileKind::Metadata, "demo-1.0-py3-none-any.whl"},
      {"x.provenance", FileKind::Provenance, "x"},
      {"x.tombstone", FileKind::Tombstone, "x"},
      {"x.frozen", FileKind::Frozen, "x"},
      {"x.mirror-quarantined", FileKind::MirrorQuarantined, "x"},
      {"x.superseding", FileKind::Superseding, "x"},
      {".origin", FileKind::Origin, ".origin"},
      {".project-status.json", FileKind::ProjectStatus, ".project-status.json"},
      // The stem is not judged: one suffix comes off, whatever is left.
      {".metadata", FileKind::Metadata, ""},
      {"x.metadata.tombstone", FileKind::Tombstone, "x.metadata"},
      {".origin.frozen", FileKind::Frozen, ".origin"},
      {"x.superseding2", FileKind::Artifact, "x.superseding2"},
      {"demo.FROZEN", FileKind::Artifact, "demo.FROZEN"},
      {"meta.json", FileKind::Artifact, "meta.json"},
      {"", FileKind::Other, ""},
      {".hidden", FileKind::Other, ".hidden"},
      {".origin2", FileKind::Other, ".origin2"},
  };
  for (const auto& c : cases) {
    const ProjectFile got = classify_project_file(c.name);
    EXPECT_EQ(got, (ProjectFile{c.kind, c.file})) << c.name;
    // Kind and stem together must hold enough to give back the original name, even when the stem
    // is empty.
    EXPECT_EQ(test::rebuild_file_name(got), c.name);
    // Ties the two functions together: a name is classified as Artifact exactly when
    // is_artifact_filename accepts it. A new suffix therefore has to reach both.
    EXPECT_EQ(got.kind == FileKind::Artifact, is_artifact_filename(c.name)) << c.name;
  }
}

TEST(Layout, BuiltKeysClassifiedBack) {
  const auto demo = pkg("demo");
  const std::string art = artifact_key(demo, "demo-1.0.tar.gz");
  const std::string sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string key;
    // Members a row does not name keep their defaults, so the comparison also fails when the
    // classifier fills in a part that the key does not carry.
    KeyParts parts;
  };
  const Case cases[] = {
      {project_dir(demo), {.kind = KeyKind::ProjectDir, .project = "demo"}},
      {art, {.kind = KeyKind::ProjectFile, .project = "demo", .file = {FileKind::Artifact, "demo-1.0.tar.gz"}}},
      {meta_json_key(art),
       {.kind = KeyKind::ProjectFile, .project = "demo", .file = {FileKind::MetaJson, "demo-1.0.tar.gz"}}},
      {superseding_key(art),
       {.kind = KeyKind::ProjectFile, .project = "demo", .file = {FileKind::Superseding, "demo-1.0.tar.gz"}}},
      {origin_key(demo), {.kind = KeyKind::ProjectFile, .project = "demo", .file = {FileKind::Origin, ".origin"}}},
      {project_status_key(demo),
       {.kind = KeyKind::ProjectFile, .project = "demo", .file = {FileKind::ProjectStatus, ".project-status.json"}}},
      {project_html_key(demo), {.kind = KeyKind::ProjectHtml, .project = "demo"}},
      {project_json_key(demo), {.kind = KeyKind::ProjectJson, .project = "demo"}},
      {std::string(kRootHtmlKey), {.kind = KeyKind::RootHtml}},
      {std::string(kRootJsonKey), {.kind = KeyKind::RootJson}},
      {std::string(kInventoryKey), {.kind = KeyKind::Inventory}},
      {std::string(kEnforcedExcludesKey), {.kind = KeyKind::EnforcedExcludes}},
      {std::string(kGlobalHtmlStampKey), {.kind = KeyKind::GlobalHtmlStamp}},
      {std::string(kFormatStampKey), {.kind = KeyKind::FormatStamp}},
      {std::string(kTopologyStampKey), {.kind = KeyKind::TopologyStamp}},
      {std::string(kLeaseKey), {.kind = KeyKind::Lease}},
      {std::string(kSyncCursorsKey), {.kind = KeyKind::SyncCursors}},
      {std::string(kAdvisoryFeedKey), {.kind = KeyKind::AdvisoryFeed}},
      {std::string(kQuarantinedKey), {.kind = KeyKind::QuarantinedSet}},
      {std::string(kAdvisoryReportKey), {.kind = KeyKind::AdvisoryReport}},
      {audit_fingerprint_key('7'), {.kind = KeyKind::AuditFingerprint, .shard = '7'}},
      {repl_note_key("s3-b", "demo", "demo-1.0.tar.gz", "1-2-3-ab"),
       {.kind = KeyKind::ReplNote,
        .project = "demo",
        .file = {FileKind::Artifact, "demo-1.0.tar.gz"},
        .dest = "s3-b",
        .id = "1-2-3-ab"}},
      {repl_note_key("s3-b", "demo", ".origin", "7"),
       {.kind = KeyKind::ReplNote,
        .project = "demo",
        .file = {FileKind::Origin, ".origin"},
        .dest = "s3-b",
        .id = "7"}},
      {repl_backfill_key("s3-b", "9-1-0-ff"), {.kind = KeyKind::ReplBackfill, .dest = "s3-b", .id = "9-1-0-ff"}},
      {repl_backfill_prefix("s3-b"), {.kind = KeyKind::ReplBackfill, .dest = "s3-b", .id = ""}},
      {staging_key(1700000000123456789ULL, 42, 7, art),
       {.kind = KeyKind::Staging,
        .file = {FileKind::Artifact, "demo-1.0.tar.gz"},
        .number = 1700000000123456789ULL,
        .pid = 42,
        .counter = 7}},
      {staging_key(0, 1, 0, meta_json_key(art)),
       {.kind = KeyKind::Staging, .file = {FileKind::MetaJson, "demo-1.0.tar.gz"}, .pid = 1}},
      {copy_probe_key("5-6-7-aa"), {.kind = KeyKind::CopyProbe, .id = "5-6-7-aa"}},
      {quarantine_key(demo, "demo-1.0.tar.gz", sha),
       {.kind = KeyKind::QuarantineCopy,
        .project = "demo",
        .file = {FileKind::Artifact, "demo-1.0.tar.gz"},
        .digest = "0123456789ab"}},
      {quarantine_key(demo, "a@b.whl.meta.json", sha),
       {.kind = KeyKind::QuarantineCopy,
        .project = "demo",
        .file = {FileKind::MetaJson, "a@b.whl"},
        .digest = "0123456789ab"}},
      {chain_link_key(0), {.kind = KeyKind::ChainLink}},
      {chain_link_key(42), {.kind = KeyKind::ChainLink, .number = 42}},
      {chain_link_key(18446744073709551615ULL), {.kind = KeyKind::ChainLink, .number = 18446744073709551615ULL}},
  };
  for (const auto& c : cases) {
    const KeyParts got = classify_key(c.key);
    EXPECT_EQ(got, c.parts) << c.key;
    // A match here shows that the parts lost nothing of the key, beyond what the expected parts
    // spell out.
    EXPECT_EQ(test::rebuild_key(got), c.key);
  }
}

TEST(Layout, KeysNoBuilderMakes) {
  // Numbers are accepted only in the spelling a builder would write; otherwise rebuilding would
  // give a different key. That rules out the leading zero in 01, the plus sign, the unpadded 42
  // and the 17-digit form with one zero too many. Range matters too: 4294967296 does not fit the
  // 32-bit pid, while 18446744073709551616 and the twenty nines exceed 64 bits. A quarantine
  // digest needs exactly 12 lowercase digits, so 11 digits or capitals fail.
  const std::string_view keys[] = {
      "",
      "packages/",
      "packages/Demo/demo-1.0.tar.gz",  // not the normal form
      "packages/demo",
      "packages/demo/sub/demo-1.0.tar.gz",
      "packages//x",
      "simple/demo/index.txt",
      "simple/demo/",
      "simple/Demo/index.html",
      "simple/demo/x/index.html",
      "_state/fp-.json",
      "_state/fp-ab.json",
      "_state/other.json",
      "_repl//demo/x!1",
      "_repl/s3-b/demo/x",
      "_repl/s3-b/demo/x/y!1",
      "_repl/s3-b/_backfill!a/b",
      "_staging/01-2-3-x",
      "_staging/1-2-x",
      "_staging/1-4294967296-3-x",
      "_staging/18446744073709551616-1-1-x",
      "_staging/+1-2-3-x",
      "_staging/1-2-3-x/y",
      "_quarantine/demo/x@0123456789a",
      "_quarantine/demo/x@0123456789AB",
      "_quarantine/demo/x",
      "_transparency/chain/42.json",
      "_transparency/chain/00000000000000042.json",
      "_transparency/chain/000000000000004x.json",
      "_transparency/chain/99999999999999999999.json",
      "_transparency/chain/0000000000000042.jsonx",
      "_dirty/demo!1.intent",
      "elsewhere/index.json",
  };
  for (auto key : keys) {
    EXPECT_EQ(classify_key(key).kind, KeyKind::Other) << key;
    // An Other key has no parts to build from, so the helper must answer with nothing rather than
    // with a guess.
    EXPECT_EQ(test::rebuild_key(classify_key(key)), std::nullopt) << key;
  }
}

TEST(Layout, StoragePrefix) {
  struct Case {
    // Absent and empty differ: no option at all yields no prefix and no error, while an empty text
    // is refused.
    std::optional<std::string_view> input;
    std::optional<std::string> prefix;
    std::string_view error;
  };
  // Outer whitespace goes first, then any number of outer slashes, so "///a/b///" becomes "a/b".
  // What is left must not be empty, which is why " // " gets that message and not the one about
  // segments. A double slash inside does count as an empty segment. Messages quote the input
  // untrimmed, hence the two spaces before a/.. in one of them. The bytes e3 80 80 are the
  // ideographic space; its literal is split because the following a would be read as another hex
  // digit.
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
    // An empty error marks a row that must pass, and then the prefix itself may still be absent.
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
