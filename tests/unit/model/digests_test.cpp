/*
 * Checks how SHA-256 digests are written and read as text, and how an IndexFileEntry is built from
 * two sources: a stored Sidecar, or a file parsed out of an upstream index page. The upstream
 * cases go through parse_raw_index first, so the JSON reader and the converter are exercised
 * together. Digests taken from outside end up in lowercase, whichever case they came in. A file
 * without a usable SHA-256 digest gives an error with a cause beneath it, not an entry with a gap.
 */
#include "model/digests.hpp"

#include <gtest/gtest.h>

namespace marlith {
namespace {

TEST(Digests, TextForm) {
  EXPECT_EQ(hex_lower(std::string_view()), "");
  // The explicit length is needed because the first byte is zero: built from the bare literal, the
  // view would be empty. The 0xff byte is negative where char is signed, so a conversion that
  // sign-extended it would not print ff.
  EXPECT_EQ(hex_lower(std::string_view("\x00\xff", 2)), "00ff");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc").size(), 64u);
}

TEST(Digests, Sha256FromOutside) {
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = good;
  // The inner cast keeps the argument in the range toupper is defined for. Digits come through
  // unchanged, so this differs from good in the letters alone.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    std::string result;  // the kept digest, or the refusal
    bool ok;
  };
  // The accepted length is 64, so good.substr(1) with 63 and good + "0" with 65 probe both sides
  // of it. The rows starting with "g" and with a space keep 64 characters and are refused for
  // their content, which also shows that blanks are not trimmed first.
  const Case cases[] = {
      {good, good, true},
      {upper, good, true},
      {"", "empty SHA-256 digest", false},
      {good.substr(1), "malformed SHA-256 digest '" + good.substr(1) + "': expected 64 hexadecimal digits", false},
      {good + "0", "", false},
      {"g" + good.substr(1), "", false},
      {" " + good.substr(1), "", false},
  };
  for (const auto& c : cases) {
    auto r = parse_sha256_hex(c.text);
    // Stops the test before the wrong side of the result is read, since the lines below use *r or
    // r.error() on the strength of c.ok.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // A refused row with an empty result is checked by the opening words of its message alone.
    if (c.ok) EXPECT_EQ(*r, c.result);
    else if (!c.result.empty()) EXPECT_EQ(r.error().message(), c.result);
    else EXPECT_TRUE(r.error().message().starts_with("malformed SHA-256 digest '")) << r.error().message();
  }
}

// One digest in two spellings. Upstream input uses the uppercase form and expectations the
// lowercase one, so a converter that passed the text through would fail.
const std::string kLower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kUpper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

TEST(IndexFileEntry, FromSidecar) {
  Sidecar base;
  base.sha256 = kLower;
  base.size = 12;
  base.version = "1.0";
  base.upload_time = "2025-01-31T23:59:59Z";
  base.upload_epoch_ms = 5;
  base.requires_python = ">=3.9";
  base.yanked = Yanked::reason("broken");
  base.origin = "private";
  base.yank_epoch = 3;
  base.snapshot = true;
  struct Case {
    std::string version, upload_time;
    // One value drives two expected members: the digest itself and, through has_value(), the flag
    // that core metadata exists.
    std::optional<std::string> digest;
    bool provenance;
    std::optional<std::string> want_version, want_upload_time;
  };
  // An empty version becomes absent, and so does an upload time made of blanks. A time with blanks
  // around it is kept untouched, so the blank test must not trim what is stored.
  const Case cases[] = {
      {"1.0", "2025-01-31T23:59:59Z", kLower, true, "1.0", "2025-01-31T23:59:59Z"},
      {"", " \t", std::nullopt, false, std::nullopt, std::nullopt},
      {"2", "", std::nullopt, false, "2", std::nullopt},
      {"2", " 2025-01-31T23:59:59Z ", std::nullopt, false, "2", " 2025-01-31T23:59:59Z "},
  };
  for (const auto& c : cases) {
    // The entry builder is handed this copy by move, so base stays intact for the next row.
    Sidecar s = base;
    s.version = c.version;
    s.upload_time = c.upload_time;
    IndexFileEntry e = file_entry_from_sidecar("demo-1.0.tar.gz", std::move(s), c.digest, c.provenance);
    const IndexFileEntry want{"demo-1.0.tar.gz",        kLower,      c.want_upload_time, c.want_version,
                              Yanked::reason("broken"), ">=3.9",     c.digest,           12,
                              c.digest.has_value(),     c.provenance};
    EXPECT_EQ(e, want) << c.version << "/" << c.upload_time;
  }
}

TEST(IndexFileEntry, FromUpstreamFile) {
  // Splices extra members into a page with one file. The text is raw JSON and has to start with a
  // comma unless it is empty. The file is returned as a copy because the page ends with the
  // lambda.
  auto file = [](std::string_view members) {
    auto page = parse_raw_index("{\"files\":[{\"filename\":\"demo-1.0.tar.gz\",\"url\":\"https://elsewhere/x\"" +
                                std::string(members) + "}]}");
    EXPECT_TRUE(page) << page.error().message();
    return page->files.at(0);
  };
  const std::string hash = ",\"hashes\":{\"sha256\":\"" + kUpper + "\"}";
  struct Case {
    std::string members;
    bool has_core_metadata;
    std::optional<std::string> digest;
  };
  // The two metadata keys are read together. When core-metadata gives no digest as text, as with
  // true or {"sha256":1}, the one in dist-info-metadata is taken; with false against true,
  // metadata is announced without a digest. Odd values such as "yes" and 7 still count as an
  // announcement.
  const Case cases[] = {
      {hash, false, std::nullopt},
      {hash + ",\"core-metadata\":true,\"dist-info-metadata\":{\"sha256\":\"" + kUpper + "\"}", true, kLower},
      {hash + ",\"core-metadata\":{\"sha256\":1},\"dist-info-metadata\":{\"sha256\":\"" + kLower + "\"}", true, kLower},
      {hash + ",\"core-metadata\":{\"sha256\":\"" + kLower + "\"}", true, kLower},
      {hash + ",\"core-metadata\":false", false, std::nullopt},
      {hash + ",\"core-metadata\":false,\"dist-info-metadata\":true", true, std::nullopt},
      {hash + ",\"dist-info-metadata\":false", false, std::nullopt},
      {hash + ",\"dist-info-metadata\":\"yes\"", true, std::nullopt},
      {hash + ",\"core-metadata\":7", true, std::nullopt},
      // A digest that cannot be checked against is not offered.
      {hash + ",\"core-metadata\":{\"sha256\":\"abc\"}", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SimpleFile f = file(c.members);
    auto e = file_entry_from_simple_file(f);
    ASSERT_TRUE(e) << c.members << ": " << e.error().to_string();
    EXPECT_EQ(e->sha256, kLower);
    EXPECT_EQ(e->has_core_metadata, c.has_core_metadata) << c.members;
    EXPECT_EQ(e->core_metadata_digest, c.digest) << c.members;
  }

  // Blanks around the upload time survive, the version stays absent, and the provenance text
  // "anything" is enough to set the flag.
  SimpleFile full = file(hash +
                         ",\"size\":9,\"upload-time\":\" t \",\"requires-python\":\">=3\",\"yanked\":true,"
                         "\"provenance\":\"anything\"");
  auto e = file_entry_from_simple_file(full);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (IndexFileEntry{"demo-1.0.tar.gz", kLower, " t ", std::nullopt, Yanked::flag(true), ">=3", std::nullopt,
                                9, false, true}));
  EXPECT_EQ(simple_file_sha256(full), kUpper);  // as written
  // A file that states no size still converts, with size zero.
  EXPECT_EQ(file_entry_from_simple_file(file(hash))->size, 0u);

  // With a digest under both keys core-metadata wins, and the two-character value comes back
  // unjudged, in its own case.
  SimpleFile announced =
      file(hash + ",\"core-metadata\":{\"sha256\":\"AA\"},\"dist-info-metadata\":{\"sha256\":\"bb\"}");
  EXPECT_EQ(core_metadata_sha256(announced), "AA");
  EXPECT_EQ(core_metadata_sha256(file(hash + ",\"core-metadata\":true")), std::nullopt);
}

TEST(IndexFileEntry, UpstreamFileWithoutUsableDigestIsRefused) {
  struct Case {
    std::string members;
    std::string_view cause;
  };
  // Missing hashes, hashes with only md5 and an empty sha256 share one cause; text that is present
  // but not a digest gets another.
  const Case cases[] = {
      {"", "empty SHA-256 digest"},
      {",\"hashes\":{\"md5\":\"abc\"}", "empty SHA-256 digest"},
      {",\"hashes\":{\"sha256\":\"\"}", "empty SHA-256 digest"},
      {",\"hashes\":{\"sha256\":\"xyz\"}", "malformed SHA-256 digest 'xyz': expected 64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    auto page = parse_raw_index("{\"files\":[{\"filename\":\"f.whl\",\"url\":\"u\"" + c.members + "}]}");
    ASSERT_TRUE(page);
    auto e = file_entry_from_simple_file(page->files[0]);
    ASSERT_FALSE(e) << c.members;
    EXPECT_EQ(e.error().message(), "upstream file 'f.whl' has no usable SHA-256 digest");
    // Index 0 of the chain is the message checked above and index 1 is its cause. Using at() makes
    // a missing cause throw instead of reading past the end.
    EXPECT_EQ(e.error().chain().at(1), c.cause);
  }
}

}  // namespace
}  // namespace marlith
