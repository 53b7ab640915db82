/*
 * Tests the way from a wheel file to its metadata fields. extract_wheel_metadata finds the
 * METADATA member in a zip and returns its bytes, or says that it is missing or too large;
 * parse_core_metadata turns such text into fields; the identity parsers collect names and versions
 * without settling on one. Archives are built in memory, damaged where a case asks for it through
 * the fields of ZipMember and ZipLayout, and written to a temporary file, since the reader takes a
 * path. Most tests are tables whose label or text is shown when a case fails.
 */
#include "model/coremeta.hpp"

#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "platform/zip_builder.hpp"

namespace marlith {
namespace {

using marlith::testing::build_zip;
using marlith::testing::TempFile;
using marlith::testing::ZipLayout;
using marlith::testing::ZipMember;
using Kind = WheelMetadataOutcome::Kind;

// Bytes below 0x20 go, except tab, LF and CR, and so does 0x7F. Bytes from 0x80 up stay, since
// they are parts of UTF-8 sequences.
TEST(StripControlChars, KeepsTabLineBreaksAndUnicode) {
  struct Case {
    std::string in, out;
  };
  // Removal works on single bytes, not on terminal sequences: from "\x1b[31m" the escape byte
  // alone goes and "[31m" stays as text. The string with a NUL needs its length given, or it would
  // end at the NUL.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {std::string("a\0b", 3), "ab"},
      {"a\x1b[31mred", "a[31mred"},
      {"del\x7f!", "del!"},
      {"\t\n\r kept", "\t\n\r kept"},
      {"\x01\x02\x1f", ""},
      {"C1 \xc2\x85 and \xc2\x9f stay", "C1 \xc2\x85 and \xc2\x9f stay"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_control_chars(c.in), c.out) << c.in;
}

// A header's value is trimmed and loses its control characters, and a header left blank counts as
// absent, so it cannot erase an earlier value. The headers end at the first empty line, and what
// follows is the body. A body that is not blank replaces a Description header.
TEST(CoreMetadataParse, Headers) {
  // The expected value names just the fields that a case sets. The others stay empty and are
  // compared too, so a case also fails when a value lands in the wrong field.
  struct Case {
    const char* what;
    std::string in;
    CoreMetadata want;
  };
  // A line holding just spaces continues the value before it, while an empty line or a lone CR
  // ends the headers. Continuation lines lose their leading white space but keep a "|" and what
  // follows it. Home-page joins the project URLs under the label "Homepage", in file order. In bad
  // UTF-8 a sequence cut short becomes one U+FFFD, as with e2 82, while the three bytes of an
  // encoded surrogate, ed a0 80, become three.
  const Case cases[] = {
      {"empty input", "", {}},
      {"single values",
       "Metadata-Version: 2.1\nName: pkg\nVersion: 1.0\nSummary: A pkg\nAuthor: Ann\nAuthor-email: ann@x.org\n"
       "License: MIT\nKeywords: a, b c\nRequires-Python: >=3.8\nDescription-Content-Type: text/markdown\n",
       {.version = "1.0",
        .summary = "A pkg",
        .author = "Ann",
        .author_email = "ann@x.org",
        .license = "MIT",
        .keywords = "a, b c",
        .requires_python = ">=3.8",
        .description_content_type = "text/markdown"}},
      {"value trimmed", "Summary:   Fast   \n", {.summary = "Fast"}},
      {"name trimmed, value after the first colon", " \nSummary : a: b\n", {.summary = "a: b"}},
      {"empty value leaves the field absent", "Summary:\nAuthor:   \t \n", {}},
      {"later header wins", "Summary: one\nSummary: two\n", {.summary = "two"}},
      {"blank later header does not replace", "Summary: one\nSummary:  \n", {.summary = "one"}},
      {"names in any case", "REQUIRES-PYTHON: >=3\nsUmMaRy: s\n", {.summary = "s", .requires_python = ">=3"}},
      {"unknown headers and name skipped", "Name: pkg\nPlatform: any\nX-Y: z\n", {}},
      {"lists in order",
       "Classifier: A\nRequires-Dist: x>=1\nClassifier: B\nRequires-Dist: y; extra == 'z'\n",
       {.classifiers = {"A", "B"}, .requires_dist = {"x>=1", "y; extra == 'z'"}}},
      {"urls interleave in file order",
       "Project-URL: Docs, https://d\nHome-page: https://h\nProject-URL: Source, a,b\nHome-page: https://h2\n",
       {.project_urls =
            {{"Docs", "https://d"}, {"Homepage", "https://h"}, {"Source", "a,b"}, {"Homepage", "https://h2"}}}},
      {"project url without comma skipped", "Project-URL: nothing\n", {}},
      {"project url with empty parts", "Project-URL: , \nProject-URL: ,u\n", {.project_urls = {{"", ""}, {"", "u"}}}},
      {"license expression wins",
       "License-Expression: MIT OR Apache-2.0\nLicense: see file\n",
       {.license = "MIT OR Apache-2.0"}},
      {"license alone", "License: BSD\n", {.license = "BSD"}},
      {"control characters vanish, tab stays", std::string("Summary: a\0b\x1b\x7f\tc\n", 17), {.summary = "ab\tc"}},
      {"invalid UTF-8 replaced",
       "Summary: a\xff"
       "b\nAuthor: \xe2\x82\nKeywords: \xed\xa0\x80\nLicense: \xf0\x9f\x98\n",
       {.summary = "a\xef\xbf\xbd"
                   "b",
        .author = "\xef\xbf\xbd",
        .license = "\xef\xbf\xbd",
        .keywords = "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}},
      {"unicode white space trimmed", "Summary:\xc2\xa0 Fast\xe3\x80\x80\n", {.summary = "Fast"}},
      {"CR LF line ends",
       "Summary: s\r\nAuthor: a\r\n\r\nBody\r\n",
       {.summary = "s", .author = "a", .description = "Body"}},
      {"line of CR alone ends the headers",
       "Summary: s\n\r\nAuthor: a\n",
       {.summary = "s", .description = "Author: a"}},
      {"line without colon ignored, continuation extends the header before",
       "Summary: first\nnot a header\n  more\n",
       {.summary = "first\nmore"}},
      {"continuation before any header ignored", "  stray\nSummary: s\n", {.summary = "s"}},
      {"continuation margin stays", "Description: top\n        |  indented\n", {.description = "top\n|  indented"}},
      {"description continuation joined by LF",
       "Description: Line one\n        Line two\n                Deep\n",
       {.description = "Line one\nLine two\nDeep"}},
      {"blank continuation keeps the header section open",
       "Description: a\n  \nSummary: s\n",
       {.summary = "s", .description = "a"}},
      {"blank continuation inside a value", "Description: a\n  \n  b\n", {.description = "a\n\nb"}},
      {"body wins over header", "Description: header\n\n  Body text\n\n", {.description = "Body text"}},
      {"blank body keeps the header", "Description: header\n\n \n\t\n", {.description = "header"}},
      {"headers without a blank line: no body", "Summary: s\nDescription: d", {.summary = "s", .description = "d"}},
      {"leading empty line: all body", "\nSummary: s\n", {.description = "Summary: s"}},
      {"body kept whole",
       "Summary: s\n\nPara 1\n\nPara 2\nSummary: not a header\n",
       {.summary = "s", .description = "Para 1\n\nPara 2\nSummary: not a header"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreMetadata got = parse_core_metadata(c.in);
    // Comparing field by field makes a failure name the field that differs.
    EXPECT_EQ(got.version, c.want.version);
    EXPECT_EQ(got.summary, c.want.summary);
    EXPECT_EQ(got.author, c.want.author);
    EXPECT_EQ(got.author_email, c.want.author_email);
    EXPECT_EQ(got.license, c.want.license);
    EXPECT_EQ(got.keywords, c.want.keywords);
    EXPECT_EQ(got.requires_python, c.want.requires_python);
    EXPECT_EQ(got.description, c.want.description);
    EXPECT_EQ(got.description_content_type, c.want.description_content_type);
    EXPECT_EQ(got.classifiers, c.want.classifiers);
    EXPECT_EQ(got.requires_dist, c.want.requires_dist);
    EXPECT_EQ(got.project_urls, c.want.project_urls);
  }
}

// The default content of member(). Cases that give no data of their own expect exactly these bytes
// back.
const std::string kMetadata = "Metadata-Version: 2.1\nName: pkg\nVersion: 1.0\n";

// Sets the name and data alone. A case that needs another method, a flag, a wrong CRC or a false
// size writes out its ZipMember instead.
ZipMember member(std::string name, std::string data = kMetadata) {
  return {.name = std::move(name), .data = std::move(data)};
}

// The temporary file has to exist until the reader is done, because the reader is given a path and
// not the bytes.
WheelMetadataOutcome extract(const std::string& bytes) {
  TempFile file(bytes);
  return extract_wheel_metadata(file.path());
}

// The member wanted is the first one in directory order whose name is one folder ending in
// ".dist-info", then "/METADATA", matched by case. The part before ".dist-info" may be empty and
// is not compared with the wheel's own name. A chosen member that cannot be read makes the outcome
// Missing.
TEST(WheelMetadata, ChoosesTheMember) {
  struct Case {
    const char* what;
    std::vector<ZipMember> members;
    ZipLayout layout;
    WheelMetadataOutcome want;
  };
  // The damaged cases each change one thing: flag bit 0 marks a member as encrypted, crc = 7 does
  // not fit the data, and local_name makes the local header disagree with the directory. With
  // fake_count = 2 the end record claims one entry more than the directory holds, which spoils the
  // result although METADATA itself is intact.
  const Case cases[] = {
      {"deflated member",
       {member("pkg/__init__.py", ""), member("pkg-1.0.dist-info/METADATA"), member("pkg-1.0.dist-info/RECORD", "")},
       {},
       {Kind::Found, kMetadata}},
      {"stored member", {{.name = "pkg-1.0.dist-info/METADATA", .data = "x", .method = 0}}, {}, {Kind::Found, "x"}},
      {"zip64 with data descriptor",
       {{.name = "pkg-1.0.dist-info/METADATA", .data = kMetadata, .descriptor = true}},
       {.zip64 = true},
       {Kind::Found, kMetadata}},
      {"first in directory order wins",
       {member("a-1.0.dist-info/METADATA", "A"), member("b-2.0.dist-info/METADATA", "B")},
       {},
       {Kind::Found, "A"}},
      {"directory name not compared with anything", {member(".dist-info/METADATA", "bare")}, {}, {Kind::Found, "bare"}},
      {"nested member is not top level", {member("pkg/pkg-1.0.dist-info/METADATA")}, {}, {Kind::Missing, {}}},
      {"nested skipped, top level taken",
       {member("pkg/pkg-1.0.dist-info/METADATA", "deep"), member("pkg-1.0.dist-info/METADATA", "top")},
       {},
       {Kind::Found, "top"}},
      {"case matters", {member("pkg-1.0.dist-info/metadata")}, {}, {Kind::Missing, {}}},
      {"backslash is an ordinary character", {member("x\\pkg-1.0.dist-info/METADATA", "bs")}, {}, {Kind::Found, "bs"}},
      {"no metadata", {member("pkg/__init__.py", "")}, {}, {Kind::Missing, {}}},
      {"empty archive", {}, {}, {Kind::Missing, {}}},
      {"encrypted member",
       {{.name = "p-1.dist-info/METADATA", .data = "x", .extra_flags = 1}},
       {},
       {Kind::Missing, {}}},
      {"bad crc", {{.name = "p-1.dist-info/METADATA", .data = "x", .crc = 7}}, {}, {Kind::Missing, {}}},
      {"unsupported method", {{.name = "p-1.dist-info/METADATA", .data = "x", .method = 14}}, {}, {Kind::Missing, {}}},
      {"damaged local header",
       {{.name = "p-1.dist-info/METADATA", .data = "x", .local_name = "p-1.dist-info/METADATX"}},
       {},
       {Kind::Missing, {}}},
      // The whole directory must read, even past the chosen member.
      {"directory damaged after the member",
       {member("p-1.dist-info/METADATA")},
       {.fake_count = 2},
       {Kind::Missing, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(extract(build_zip(c.members, c.layout)), c.want);
  }
}

// The check covers all members, not just METADATA, and compares names after decoding and after
// cutting them at a NUL. It reports the decoded name.
TEST(WheelMetadata, NotesAMemberNameTwoEntriesShare) {
  struct Case {
    const char* what;
    std::vector<ZipMember> members;
    std::optional<std::string> duplicate;
  };
  const std::string meta = "p-1.dist-info/METADATA";
  // Flag 0x800 marks a name as UTF-8; without it the name is read as code page 437. That is why
  // different bytes can be one name, and why the same bytes can be two: 0x82 is "é" in the code
  // page but not valid UTF-8 by itself. The NUL case needs an explicit length of 5 to keep the
  // text after the NUL.
  const Case cases[] = {
      {"distinct names", {member(meta), member("p/__init__.py", ""), member("p/__init__.pyc", "")}, std::nullopt},
      {"METADATA twice", {member(meta, "first"), member(meta, "last")}, meta},
      {"another member twice", {member(meta), member("p/x.py", "a"), member("p/x.py", "b")}, "p/x.py"},
      // Installers cut names at a NUL, so this is METADATA again to them.
      {"a name that goes on after a NUL",
       {member(meta, "first"), member(meta + std::string("\0.txt", 5), "last")},
       meta},
      // 0x82 in code page 437 and U+00E9 flagged as UTF-8 are both "é".
      {"one name in code page 437 and in UTF-8",
       {member("caf\x82/x"), {.name = "caf\xc3\xa9/x", .data = "", .extra_flags = 0x800}},
       "caf\xc3\xa9/x"},
      {"the same bytes read two ways",
       {member("caf\x82/x"), {.name = "caf\x82/x", .data = "", .extra_flags = 0x800}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WheelMetadataOutcome got = extract(build_zip(c.members));
    // The kind is left out on purpose: the code page cases hold no METADATA at all, and a shared
    // name is reported all the same.
    EXPECT_EQ(got.duplicate, c.duplicate);
  }
  // The member is still read; the caller refuses.
  EXPECT_EQ(extract(build_zip({member(meta, "first"), member(meta, "last")})),
            (WheelMetadataOutcome{Kind::Found, "first", meta}));
}

// Where parse_core_metadata lets the later header win, this parser keeps each value, so a caller
// can see that two names disagree. The blank VERSION adds nothing, and the Name after the empty
// line belongs to the body.
TEST(CoreMetadataIdentity, EveryNameAndVersionInOrder) {
  EXPECT_EQ(parse_core_metadata_identity("Name: a\nname: B\nVersion:  1.0 \nVERSION:\nSummary: s\n\nName: body\n"),
            (CoreMetadataIdentity{{"a", "B"}, {"1.0"}}));
  EXPECT_EQ(parse_core_metadata_identity(""), CoreMetadataIdentity{});
}

// Installers' email parser ends a line at a CR alone; the readers here do not.
TEST(CoreMetadataIdentity, ACarriageReturnThatEndsNoLineIsSeen) {
  struct Case {
    std::string_view text;
    bool lone;
  };
  // A CR counts when it stands in the headers and something other than LF follows it. In "\r\r\n"
  // the first CR is followed by another CR, so it counts. One in the body, or one that is the last
  // byte of the text, does not.
  const Case cases[] = {
      {"Metadata-Version: 2.1\rName: other\nName: a\nVersion: 1.0\n", true},
      {"Name: a\nSummary: s\rRequires-Dist: hidden\n", true},
      {"Name: a\r\r\nVersion: 1.0\n", true},  // installers: a blank line, then the body
      {"Name: a\r\nVersion: 1.0\r\n\r\nbody\rwith a CR\n", false},
      {"Name: a\nVersion: 1.0\r", false},  // the last line ends there for both
      {"", false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the CR and LF characters, which would garble the trace if printed raw.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(parse_core_metadata_identity(c.text).lone_carriage_return, c.lone);
  }
  // The head of a METADATA too large to keep is read alike.
  EXPECT_TRUE(parse_core_metadata_identity_prefix("Name: a\rName: b\n\nlong body").value().lone_carriage_return);
}

// The prefix parser gives a result when the empty line that ends the headers lies within the text
// it gets. From there on the list of names and versions is complete, however much of the file was
// cut off.
TEST(CoreMetadataIdentity, FromTheStartOfALongerFile) {
  EXPECT_EQ(parse_core_metadata_identity_prefix("Name: a\nVersion: 1.0\n\nName: body"),
            (CoreMetadataIdentity{{"a"}, {"1.0"}}));
  // An empty line written as CR LF ends the headers too. A version that is not there gives an
  // empty list, not a failure.
  EXPECT_EQ(parse_core_metadata_identity_prefix("Name: a\r\n\r\n"), (CoreMetadataIdentity{{"a"}, {}}));
  // Headers that run to the cut could go on with another Name.
  for (std::string_view head : {"", "Name: a\nVersion: 1.0\n", "Name: a\nSummary: long"})
    EXPECT_EQ(parse_core_metadata_identity_prefix(head), std::nullopt) << head;
}

TEST(WheelMetadata, NotAnArchive) {
  // An empty file and bytes that are no zip are ordinary outcomes, not errors. The explicit length
  // 8 keeps the NUL bytes in the string.
  for (const std::string& bytes : {std::string(), std::string("\x1f\x8b\x08\0\0\0\0\0", 8) + std::string(100, 'q')})
    EXPECT_EQ(extract(bytes).kind, Kind::Missing);
  // A path that does not exist gives the same kind as an archive without the member, so a caller
  // cannot tell the two apart by the kind.
  EXPECT_EQ(extract_wheel_metadata(::testing::TempDir() + "marlith-no-such-wheel.whl").kind, Kind::Missing);
}

// The limit is inclusive and applies twice, to the size the archive declares and to the bytes that
// are really read.
TEST(WheelMetadata, SizeLimit) {
  const std::string at_limit(kMaxWheelMetadataBytes, 'm');
  const std::string over_limit(kMaxWheelMetadataBytes + 1, 'm');
  struct Case {
    const char* what;
    ZipMember member;
    Kind want;
  };
  // With declared = 100 the stated size passes, and the excess shows up only while reading. In the
  // opposite case a declared size of 1 << 30 is enough to refuse a member that holds a single
  // byte.
  const Case cases[] = {
      {"exactly the limit", {.name = "p-1.dist-info/METADATA", .data = at_limit}, Kind::Found},
      {"declared one byte over", {.name = "p-1.dist-info/METADATA", .data = over_limit}, Kind::TooLarge},
      {"read one byte over", {.name = "p-1.dist-info/METADATA", .data = over_limit, .declared = 100}, Kind::TooLarge},
      {"declared over, nothing readable",
       {.name = "p-1.dist-info/METADATA", .data = "x", .declared = 1u << 30},
       Kind::TooLarge},
      // Encryption is refused before the size is looked at.
      {"encrypted and declared over",
       {.name = "p-1.dist-info/METADATA", .data = "x", .extra_flags = 1, .declared = 1u << 30},
       Kind::Missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WheelMetadataOutcome got = extract(build_zip({c.member}));
    EXPECT_EQ(got.kind, c.want);
    // A member over the limit returns no bytes here, not even a shortened copy. What is kept of it
    // goes into a separate field, tested next.
    EXPECT_EQ(got.bytes, c.want == Kind::Found ? c.member.data : std::string());
  }
}

// A member over the limit keeps its first bytes, where the headers are, for the checks
// that compare them with the file name; one whose start is unreadable keeps none of it.
TEST(WheelMetadata, AnOversizedMemberKeepsItsStart) {
  // The headers end with an empty line, so the kept start is enough for
  // parse_core_metadata_identity_prefix to answer.
  const std::string headers = "Metadata-Version: 2.1\nName: other\nVersion: 1.0\n\n";
  // The headers take 48 bytes, so the member is 48 bytes over the limit. The kept start is the
  // headers and the filler without its last 48 bytes.
  const std::string big = headers + std::string(kMaxWheelMetadataBytes, 'x');
  struct Case {
    const char* what;
    ZipMember member;
    std::optional<std::string> head;
  };
  // An empty head and an absent one mean different things: empty is a member that was too large
  // and whose start could not be read, absent is a member that fitted and is returned whole in
  // bytes.
  const Case cases[] = {
      {"declared over", {.name = "p-1.dist-info/METADATA", .data = big}, big.substr(0, kMaxWheelMetadataBytes)},
      {"read over",
       {.name = "p-1.dist-info/METADATA", .data = big, .declared = 100},
       big.substr(0, kMaxWheelMetadataBytes)},
      {"declared over, nothing readable",
       {.name = "p-1.dist-info/METADATA", .data = "x", .declared = 1u << 30},
       std::string()},
      {"within the limit", {.name = "p-1.dist-info/METADATA", .data = headers}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WheelMetadataOutcome got = extract(build_zip({c.member}));
    EXPECT_EQ(got.head, c.head);
  }
  // Too many entries: nothing is read at all.
  WheelMetadataOutcome many =
      extract(build_zip({member("p-1.dist-info/METADATA")}, {.fake_count = kMaxWheelEntries + 1}));
  EXPECT_EQ(many.kind, Kind::TooLarge);
  // TooLarge alone does not promise a head. It is absent when the number of entries was the
  // reason, so callers must check before using it.
  EXPECT_EQ(many.head, std::nullopt);
}

TEST(WheelMetadata, EntryLimit) {
  // Real directories of 262,144 and 262,145 records (one tiny record
  // repeated), and end records that merely claim a count.
  struct Case {
    const char* what;
    std::vector<ZipMember> members;
    ZipLayout layout;
    Kind want;
  };
  // The repeated record comes on top of the two members: 2 + (262,144 - 2) is exactly the limit,
  // and 2 + (262,144 - 1) is one over. Placing METADATA last shows that the whole directory is
  // searched, and placing it first shows that finding it early does not excuse too many entries.
  // The last case needs 1ull, as 1 << 32 does not fit an int; a count cut to 32 bits would be 0
  // and pass the limit.
  const Case cases[] = {
      {"at the limit, member last",
       {member("f", ""), member("p-1.dist-info/METADATA")},
       {.repeat_index = 0, .repeat_times = kMaxWheelEntries - 2},
       Kind::Found},
      {"one over, member first",
       {member("p-1.dist-info/METADATA"), member("f", "")},
       {.repeat_index = 1, .repeat_times = kMaxWheelEntries - 1},
       Kind::TooLarge},
      {"claimed one over", {member("p-1.dist-info/METADATA")}, {.fake_count = kMaxWheelEntries + 1}, Kind::TooLarge},
      {"claimed four billion", {member("p-1.dist-info/METADATA")}, {.fake_count = 1ull << 32}, Kind::TooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(extract(build_zip(c.members, c.layout)).kind, c.want);
  }
}

// Reads the same kind of archive through the coroutine version, with one worker and one blocking
// thread, and expects the outcome that the direct call gives.
TEST(WheelMetadata, RunsOnTheBlockingPool) {
  auto rt = platform::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  // The runtime is used through (*rt) below, so a failed creation has to stop the test here.
  ASSERT_TRUE(rt.has_value());
  TempFile file(build_zip({member("pkg-1.0.dist-info/METADATA")}));
  // block_on holds the test thread until the pool is done, so the temporary file outlives the
  // read. The Result tells whether the task itself worked; what was found in the archive is in the
  // outcome inside it.
  Result<WheelMetadataOutcome> got = (*rt)->block_on(extract_wheel_metadata_on_pool(file.path()));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (WheelMetadataOutcome{Kind::Found, kMetadata}));
  (*rt)->shutdown();
}

}  // namespace
}  // namespace marlith
