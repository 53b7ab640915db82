#include "publish/rules.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "publish/origin_rules.hpp"

namespace marlith {
namespace {

TEST(PublishRules, UploadFilenames) {
  struct Case {
    std::string name;
    std::optional<FilenameFault> fault;
  };
  // An sdist name of exactly n bytes.
  auto sdist_of_size = [](std::size_t n) {
    std::string name(n, 'a');
    // The suffix is seven bytes long, so `n` must be at least 7; a smaller value would wrap `n -
    // 7` and make `replace` throw.
    name.replace(n - 7, 7, ".tar.gz");
    return name;
  };
  const std::string longest = sdist_of_size(256);
  const std::string too_long = sdist_of_size(257);
  // 256 bytes is the last accepted length. The name with an embedded NUL is built with its
  // explicit length of 16, since a plain literal would stop after "demo". U+0085 is two non-ASCII
  // bytes in UTF-8, yet it is expected as a control character, so that fault takes precedence over
  // the non-ASCII one.
  const Case cases[] = {
      // Names real distributions carry.
      {"numpy-1.26.4-cp312-cp312-manylinux_2_17_x86_64.manylinux2014_x86_64.whl", std::nullopt},
      {"Django-5.0.tar.gz", std::nullopt},
      {"pkg-1!2.0+local.7-py3-none-any.whl", std::nullopt},
      {"zope.interface-6.0.zip", std::nullopt},
      {"demo-1.0.tar.gz", std::nullopt},
      {longest, std::nullopt},
      {too_long, FilenameFault::TooLong},
      {"../demo-1.0.tar.gz", FilenameFault::Separator},
      {"demo\\1.0.tar.gz", FilenameFault::Separator},
      {"demo\t1.0.tar.gz", FilenameFault::Control},
      {std::string("demo\0-1.0.tar.gz", 16), FilenameFault::Control},
      {"demo\x7f.tar.gz", FilenameFault::Control},
      {"demo\xc2\x85.tar.gz", FilenameFault::Control},  // U+0085
      {"demo 1.0.tar.gz", FilenameFault::UrlUnsafe},
      {"demo#1.0.tar.gz", FilenameFault::UrlUnsafe},
      {"demo%2f1.0.tar.gz", FilenameFault::UrlUnsafe},
      {"demo?1.0.tar.gz", FilenameFault::UrlUnsafe},
      {"demo\"1.0.tar.gz", FilenameFault::UrlUnsafe},
      {"demo'1.0.tar.gz", FilenameFault::UrlUnsafe},
      {"demo<b>.tar.gz", FilenameFault::UrlUnsafe},
      {"d\xc3\xa9mo-1.0.tar.gz", FilenameFault::NonAscii},  // é
      {"demo-1.0.tar.gz.metadata", FilenameFault::NotArtifact},
      {"demo-1.0.tar.gz.tombstone", FilenameFault::NotArtifact},
      {".origin", FilenameFault::NotArtifact},
      {"", FilenameFault::NotArtifact},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upload_filename_fault(c.name), c.fault) << c.name;
    // The yes-or-no check has to agree with the fault lookup on the same name, so a new rule must
    // reach both.
    EXPECT_EQ(is_valid_upload_filename(c.name), !c.fault) << c.name;
  }
  EXPECT_EQ(upload_filename_message(FilenameFault::Separator), "Invalid filename");
  EXPECT_EQ(upload_filename_message(FilenameFault::UrlUnsafe),
            "Invalid filename: file names may not contain spaces, quotes, '#', '%', '?', '<' or '>'");
  EXPECT_EQ(upload_filename_message(FilenameFault::NonAscii), "Invalid filename: file names must be ASCII");
}

TEST(PublishRules, OverlongFilenamesSayWhichPartIsLong) {
  // The version grows to 1 + 150 * 2 = 301 bytes. With "demo-" and ".tar.gz" the name has 5 + 301
  // + 7 = 313 bytes; with the 17-byte wheel ending it has 323.
  std::string long_version = "1";
  for (int i = 0; i < 150; ++i) long_version += ".0";
  const std::string long_project(300, 'p');
  // Here the project has 130 bytes and the version 1 + 64 * 2 = 129, so the name comes to 130 + 1
  // + 129 + 7 = 267. Neither part exceeds 256 by itself, and the message blames neither.
  std::string even = std::string(130, 'a') + "-1";
  for (int i = 0; i < 64; ++i) even += ".1";
  even += ".tar.gz";
  const std::string unsplit = std::string(130, 'a') + "-" + std::string(130, '1') + ".tar.gz";
  const std::pair<std::string, std::string> cases[] = {
      {"demo-" + long_version + ".tar.gz",
       "Invalid filename: file name too long: 313 bytes, at most 256; its version alone is 301 bytes"},
      {"demo-" + long_version + "-py3-none-any.whl",
       "Invalid filename: file name too long: 323 bytes, at most 256; its version alone is 301 bytes"},
      {long_project + "-1.0-py3-none-any.whl",
       "Invalid filename: file name too long: 321 bytes, at most 256; its project name alone is 300 "
       "bytes"},
      {even, "Invalid filename: file name too long: 267 bytes, at most 256"},
      // No version parses (the number is too large), so no part is named.
      {unsplit, "Invalid filename: file name too long: 268 bytes, at most 256"},
      {std::string(300, 'x'), "Invalid filename: file name too long: 300 bytes, at most 256"},
  };
  for (const auto& [name, want] : cases) {
    ASSERT_EQ(upload_filename_fault(name), FilenameFault::TooLong) << name.size();
    EXPECT_EQ(upload_filename_refusal(name, FilenameFault::TooLong), want) << name.size();
  }
  EXPECT_EQ(upload_filename_refusal("../x.tar.gz", FilenameFault::Separator), "Invalid filename");
}

TEST(PublishRules, ProjectNames) {
  // Accepted names have 1 to 256 characters from lowercase letters, digits and hyphens, with no
  // hyphen at either end. Upper case, underscores and dots are refused here and not converted.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},    {"0", true},    {"a-b", true},       {std::string(256, 'x'), true},
      {"", false},    {"-a", false},  {"a-", false},       {"A", false},
      {"a_b", false}, {"a.b", false}, {"\xc3\xa9", false}, {std::string(257, 'x'), false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_valid_project_name(name), ok) << name;
}

// Name lengths against each backend's limits: a directory's bytes per name (with the
// suffixes and marker ids it writes), an object store's bytes per key (its prefix taken).
TEST(PublishRules, NamesTheStorageCannotHold) {
  const storage::KeyLimits disk{.component_bytes = 255};
  const storage::KeyLimits small_disk{.component_bytes = 143};
  const storage::KeyLimits bucket{.key_bytes = storage::kObjectKeyMaxBytes};
  // Takes off one byte more than the prefix itself, which leaves 523 bytes for the rest of the
  // key.
  const storage::KeyLimits prefixed{.key_bytes = storage::kObjectKeyMaxBytes - 501};  // a 500-byte prefix
  const storage::KeyLimits tight{.key_bytes = 600};
  auto file_of = [](std::size_t n) {
    std::string name(n, 'a');
    name.replace(n - 7, 7, ".tar.gz");
    return name;
  };
  struct Case {
    const char* what;
    storage::KeyLimits limits;
    std::size_t project;
    std::size_t file;
    std::optional<std::size_t> label;  // several buckets: the longest destination label
    std::optional<std::string> refusal;
  };
  // On a directory the limit applies to single names: 255 - 118 = 137 bytes for a project and 255
  // - 19 = 236 for a file, or 25 and 124 when the limit is 143. On a bucket it applies to the
  // whole key: "packages/" + 256 + "/" + 256 + a 19-byte suffix is 541 bytes, which is over 523
  // but under 600. With several buckets the destination label counts too, and a 64-byte label
  // takes the longest key to 670.
  const Case cases[] = {
      {"directory: longest names that fit", disk, 137, 236, std::nullopt, std::nullopt},
      {"directory: project one byte over", disk, 138, 20, std::nullopt,
       "Invalid package name: project name too long: 138 bytes, at most 137 on this storage (its change markers add "
       "118 bytes to the 255-byte limit per name)"},
      {"directory: file one byte over", disk, 4, 237, std::nullopt,
       "Invalid filename: file name too long: 237 bytes, at most 236 on this storage (the names stored beside it add "
       "up to 19 bytes, as '.mirror-quarantined', to the 255-byte limit per name)"},
      {"directory: the longest upload name", disk, 4, 256, std::nullopt, "256 bytes, at most 236 on this storage"},
      {"directory: the longest project name", disk, 256, 20, std::nullopt, "256 bytes, at most 137 on this storage"},
      {"small directory: fits", small_disk, 25, 124, std::nullopt, std::nullopt},
      {"small directory: project over", small_disk, 26, 20, std::nullopt, "26 bytes, at most 25 on this storage"},
      {"small directory: file over", small_disk, 4, 125, std::nullopt, "125 bytes, at most 124 on this storage"},
      {"bucket: longest names", bucket, 256, 256, std::nullopt, std::nullopt},
      {"bucket: several buckets", bucket, 256, 256, 64, std::nullopt},
      {"prefixed bucket", prefixed, 256, 256, std::nullopt,
       "Invalid filename: file name too long for its project: storage keys of up to 541 bytes, at most 523 on this "
       "storage (project name 256 bytes, file name 256 bytes)"},
      {"tight bucket, one bucket", tight, 256, 256, std::nullopt, std::nullopt},
      {"tight bucket, replication notes", tight, 256, 256, 64, "keys of up to 670 bytes, at most 600"},
  };
  for (const Case& c : cases) {
    const std::string project(c.project, 'p');
    const std::string file = file_of(c.file);
    auto got = unstorable_upload_names(c.limits, project, file, c.label);
    if (!c.refusal) {
      EXPECT_EQ(got, std::nullopt) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    std::string want = *c.refusal;
    if (auto at = want.find("{p}"); at != std::string::npos) want.replace(at, 3, project);
    // A refusal written out from "Invalid" on is compared whole; a shorter one is a fragment that
    // the message has to contain.
    if (want.starts_with("Invalid")) EXPECT_EQ(*got, want) << c.what;
    else EXPECT_NE(got->find(want), std::string::npos) << c.what << ": " << *got;
  }
}

// A project's own names, as the status routes check them: the upload's refusal of the
// project, word for word, and its project-level keys against a bucket's key limit.
TEST(PublishRules, ProjectNamesTheStorageCannotHold) {
  const storage::KeyLimits disk{.component_bytes = 255};
  const storage::KeyLimits bucket{.key_bytes = storage::kObjectKeyMaxBytes};
  const storage::KeyLimits tight{.key_bytes = 300};
  struct Case {
    const char* what;
    storage::KeyLimits limits;
    std::size_t project;
    std::optional<std::string> refusal;
  };
  // On the tight bucket the longest project-level key is 125 bytes longer than the project name:
  // 175 + 125 = 300 just fits, and 176 + 125 = 301 does not. The longest allowed name needs 381
  // bytes, well within the ordinary bucket limit.
  const Case cases[] = {
      {"directory: longest that fits", disk, 137, std::nullopt},
      {"directory: one byte over", disk, 138,
       "Invalid package name: project name too long: 138 bytes, at most 137 on this storage (its change markers add "
       "118 bytes to the 255-byte limit per name)"},
      {"directory: the longest project name", disk, 256, "256 bytes, at most 137 on this storage"},
      {"bucket: the longest project name", bucket, 256, std::nullopt},
      {"tight bucket: its change marker fits", tight, 175, std::nullopt},
      {"tight bucket: its change marker does not", tight, 176,
       "Invalid package name: project name too long for this storage: its keys run to 301 bytes, at most 300 on this "
       "storage (project name 176 bytes)"},
  };
  for (const Case& c : cases) {
    const std::string project(c.project, 'p');
    auto got = unstorable_project_name(c.limits, project);
    if (!c.refusal) {
      EXPECT_EQ(got, std::nullopt) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    if (c.refusal->starts_with("Invalid")) EXPECT_EQ(*got, *c.refusal) << c.what;
    else EXPECT_NE(got->find(*c.refusal), std::string::npos) << c.what << ": " << *got;
    // An upload into the project is refused with the same words.
    if (c.limits.component_bytes != SIZE_MAX) {
      EXPECT_EQ(unstorable_upload_names(c.limits, project, "a-1.0.tar.gz", std::nullopt), got) << c.what;
    }
  }
}

TEST(PublishRules, WriteFailureStatus) {
  auto os = [](int err) { return Error("os", ErrorKind::Io).set_code({ErrorCode::Domain::Os, err}).context("put k"); };
  // The second argument is the status for errors with no rule of their own. A full disk gives 503
  // and an overlong name 400 whatever that fallback is, so these calls pass a different one to
  // show that it was overridden; EIO just returns it. The added context must not hide the error
  // code.
  EXPECT_EQ(write_failure_status(os(ENOSPC), 500), 503u);
  EXPECT_EQ(write_failure_status(os(ENAMETOOLONG), 503), 400u);
  EXPECT_EQ(write_failure_status(os(EIO), 500), 500u);
}

TEST(PublishRules, ClockReadings) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point at;
    std::string rfc3339;
    std::uint64_t ms;
  };
  // Fractions are cut, not rounded: 123,456,789 ns prints as .123456 and counts as 123 ms. A time
  // before 1970 still prints correctly, with -1.5 s giving 23:59:58.5 on the day before, but its
  // unsigned millisecond value is held at 0 instead of wrapping to a huge number.
  const Case cases[] = {
      {system_clock::time_point(seconds(1700000000) + nanoseconds(123456789)), "2023-11-14T22:13:20.123456Z",
       1700000000123},
      {system_clock::time_point(seconds(0)), "1970-01-01T00:00:00.000000Z", 0},
      {system_clock::time_point(-milliseconds(1500)), "1969-12-31T23:59:58.500000Z", 0},
  };
  for (const Case& c : cases) {
    platform::ManualClock clock(c.at);
    EXPECT_EQ(now_rfc3339(clock), c.rfc3339);
    EXPECT_EQ(now_unix_ms(clock), c.ms) << c.rfc3339;
    EXPECT_EQ(now_utc(clock), platform::UtcTime::from_system(c.at));
  }
}

TEST(PublishOrigin, ReservedNamePatterns) {
  struct Case {
    std::vector<std::string> patterns;
    std::string name;
    bool reserved;
  };
  // A star matches any run of characters, including none, so "a*b*c" covers "abc" and "**" covers
  // the empty name. The pattern must cover the whole name: "abcd" fails on its last letter, and
  // "team-*" misses "team" because the hyphen is literal. That is why "acme" and "acme-*" are
  // listed together. Matching is case-sensitive, and an empty list reserves nothing.
  const Case cases[] = {
      {{"team-*"}, "team-tools", true},
      {{"team-*"}, "team", false},
      {{"*-internal"}, "build-internal", true},
      {{"a*b*c"}, "abc", true},
      {{"a*b*c"}, "axxbyyc", true},
      {{"a*b*c"}, "abcd", false},
      {{"acme", "acme-*"}, "acme", true},
      {{"acme", "acme-*"}, "acmex", false},
      {{"*"}, "anything", true},
      {{"**"}, "", true},
      {{"Acme"}, "acme", false},
      {{}, "acme", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_reserved_private_name(c.patterns, c.name), c.reserved) << c.name;
}

// The entity tag is part of a claim's identity, so two readings with the same state but different
// tags count as different claims.
const ClaimReading kMirrorClaim{.etag = "\"m1\"", .state = OriginState::Mirror};
const ClaimReading kPrivateClaim{.etag = "\"p1\"", .state = OriginState::Private};
const ClaimReading kUnclaimed{.etag = "\"u1\"", .state = OriginState::Unclaimed};

// A successful read may still hold nullopt, which means that no claim was found; that is a
// different outcome from a failed read.
Result<std::optional<ClaimReading>> read_ok(std::optional<ClaimReading> c) { return c; }
Result<std::optional<ClaimReading>> read_failed() { return fail("bucket down"); }

TEST(PublishOrigin, Admission) {
  const std::vector<std::string> none;
  const std::vector<std::string> acme = {"acme", "acme-*"};
  struct Case {
    std::string what;
    Result<std::optional<ClaimReading>> read;
    std::string package;
    UploadOrigin origin;
    const std::vector<std::string>* reserved;
    Admission want;
  };
  const Case cases[] = {
      {"read error", read_failed(), "demo", UploadOrigin::Private, &none,
       PublishRefusal{503, "storage error reading origin: the store could not complete the request; try again",
                      std::nullopt}},
      {"mirror into a reserved name, even one claimed mirror", read_ok(kMirrorClaim), "acme-tools",
       UploadOrigin::Mirror, &acme,
       PublishRefusal{403, "'acme-tools' is a reserved private name; mirrors may not touch it", std::nullopt}},
      {"same owner", read_ok(kPrivateClaim), "demo", UploadOrigin::Private, &none, Admitted{kPrivateClaim}},
      {"mirror owner", read_ok(kMirrorClaim), "demo", UploadOrigin::Mirror, &none, Admitted{kMirrorClaim}},
      {"private into mirror-owned", read_ok(kMirrorClaim), "demo", UploadOrigin::Private, &none,
       PublishRefusal{403,
                      "Package 'demo' is mirror-owned; private uploads are rejected. To make it private: remove "
                      "packages/demo/* but .origin, run `marlith origin release demo`, then upload again",
                      std::nullopt}},
      // With private names reserved, the way out reserves this one first: the upload that
      // ends it would otherwise be refused as "not a reserved private name". That refusal
      // then gives the rest, as the reserved name's does.
      {"private into mirror-owned, outside the list", read_ok(kMirrorClaim), "demo", UploadOrigin::Private, &acme,
       PublishRefusal{403,
                      "Package 'demo' is mirror-owned; private uploads are rejected. To make it private, first "
                      "reserve it (--private-pattern) and restart the server; the next upload's refusal says the "
                      "rest",
                      std::nullopt}},
      {"private into mirror-owned, a reserved name", read_ok(kMirrorClaim), "acme-x", UploadOrigin::Private, &acme,
       PublishRefusal{403,
                      "Package 'acme-x' is mirror-owned; private uploads are rejected. To make it private: remove "
                      "packages/acme-x/* but .origin, run `marlith origin release acme-x`, then upload again",
                      std::nullopt}},
      {"mirror into private-owned", read_ok(kPrivateClaim), "demo", UploadOrigin::Mirror, &none,
       PublishRefusal{403, "Package 'demo' is private-owned; mirror uploads are rejected", std::nullopt}},
      {"unclaimed, no list", read_ok(std::nullopt), "demo", UploadOrigin::Private, &none, NeedsSettlement{}},
      {"explicit unclaimed is the hint", read_ok(kUnclaimed), "acme-x", UploadOrigin::Private, &acme,
       NeedsSettlement{kUnclaimed}},
      {"private outside the list", read_ok(std::nullopt), "demo", UploadOrigin::Private, &acme,
       PublishRefusal{403, "Package 'demo' is not a reserved private name (reserved: acme, acme-*)", std::nullopt}},
      {"mirror of an unreserved name", read_ok(kUnclaimed), "demo", UploadOrigin::Mirror, &acme,
       NeedsSettlement{kUnclaimed}},
  };
  for (const Case& c : cases) {
    Admission got = admit_upload(c.read, c.package, c.origin, *c.reserved);
    ASSERT_EQ(got.index(), c.want.index()) << c.what;
    if (auto* r = std::get_if<PublishRefusal>(&got)) {
      EXPECT_EQ(*r, std::get<PublishRefusal>(c.want)) << c.what;
    } else if (auto* a = std::get_if<Admitted>(&got)) {
      EXPECT_EQ(a->expected, std::get<Admitted>(c.want).expected) << c.what;
    } else if (auto* n = std::get_if<NeedsSettlement>(&got)) {
      EXPECT_EQ(n->hint, std::get<NeedsSettlement>(c.want).hint) << c.what;
    }
  }
}

TEST(PublishOrigin, SettlementAndReread) {
  const std::string_view refused = "legacy: failed to close refused-claim intent marker";
  struct Case {
    std::string what;
    Result<ClaimSettlement> claimed;
    UploadOrigin origin;
    std::size_t buckets;
    Settlement want;
  };
  const Case cases[] = {
      {"claim failed", fail("could not settle the origin claim for 'demo' after 8 attempts"), UploadOrigin::Private, 1,
       PublishRefusal{500, "Failed to claim origin: the store could not complete the request; try again",
                      std::nullopt}},
      {"other writer won", ClaimSettlement{"mirror", std::nullopt}, UploadOrigin::Private, 1,
       PublishRefusal{403,
                      "Package 'demo' is mirror-owned; private uploads are rejected. To make it private: remove "
                      "packages/demo/* but .origin, run `marlith origin release demo`, then upload again",
                      refused}},
      {"our write, one bucket", ClaimSettlement{"private", "\"t9\""}, UploadOrigin::Private, 1,
       Settled{{"\"t9\"", OriginState::Private}, false}},
      {"our write, two buckets", ClaimSettlement{"mirror", "\"t9\""}, UploadOrigin::Mirror, 2,
       Settled{{"\"t9\"", OriginState::Mirror}, true}},
      {"settled without our write", ClaimSettlement{"private", std::nullopt}, UploadOrigin::Private, 2, Reread{}},
  };
  for (const Case& c : cases) {
    Settlement got = settle_upload_claim(c.claimed, "demo", c.origin, c.buckets);
    ASSERT_EQ(got.index(), c.want.index()) << c.what;
    if (auto* r = std::get_if<PublishRefusal>(&got)) {
      EXPECT_EQ(*r, std::get<PublishRefusal>(c.want)) << c.what;
    } else if (auto* s = std::get_if<Settled>(&got)) {
      EXPECT_EQ(s->expected, std::get<Settled>(c.want).expected) << c.what;
      EXPECT_EQ(s->note_replication, std::get<Settled>(c.want).note_replication) << c.what;
    }
  }

  EXPECT_EQ(adopt_reread_claim(read_ok(kPrivateClaim), "demo", UploadOrigin::Private), kPrivateClaim);
  EXPECT_EQ(
      adopt_reread_claim(read_failed(), "demo", UploadOrigin::Private).error(),
      (PublishRefusal{503, "storage error re-reading origin claim: the store could not complete the request; try again",
                      std::nullopt}));
  for (auto reread : {read_ok(std::nullopt), read_ok(kMirrorClaim), read_ok(kUnclaimed)})
    EXPECT_EQ(adopt_reread_claim(reread, "demo", UploadOrigin::Private).error(),
              (PublishRefusal{409, "Package 'demo' changed origin while claiming", refused}));
}

TEST(PublishOrigin, ClaimRechecks) {
  const std::string_view abandoned = "legacy: failed to close abandoned intent marker";
  const ClaimReading recreated{.etag = "\"p2\"", .state = OriginState::Private};
  struct Case {
    Result<std::optional<ClaimReading>> read;
    std::optional<PublishRefusal> want;
  };
  const Case cases[] = {
      {read_ok(kPrivateClaim), std::nullopt},
      {read_failed(),
       PublishRefusal{503,
                      "storage error re-checking origin claim: the store could not complete the request; try again",
                      std::nullopt}},
      {read_ok(std::nullopt), PublishRefusal{409, "Package 'demo' changed origin during upload", abandoned}},
      // Released and claimed again for the same origin: another entity tag.
      {read_ok(recreated), PublishRefusal{409, "Package 'demo' changed origin during upload", abandoned}},
  };
  for (const Case& c : cases) EXPECT_EQ(check_claim_before_write(c.read, kPrivateClaim, "demo"), c.want);

  EXPECT_TRUE(claim_still_expected(kMirrorClaim, kMirrorClaim));
  EXPECT_FALSE(claim_still_expected(std::nullopt, kMirrorClaim));
  EXPECT_FALSE(claim_still_expected(ClaimReading{"\"m2\"", OriginState::Mirror}, kMirrorClaim));
  EXPECT_FALSE(claim_check_reads_storage(1));
  EXPECT_TRUE(claim_check_reads_storage(2));

  EXPECT_EQ(check_claim_after_mirror_publish(true, "demo"), std::nullopt);
  EXPECT_EQ(check_claim_after_mirror_publish(false, "demo"),
            (PublishRefusal{409, "Package 'demo' changed origin during mirror upload",
                            "legacy: failed to close post-publish origin race"}));
  EXPECT_EQ(
      check_claim_after_mirror_publish(Result<bool>(fail(ErrorKind::TimedOut, "timeout")), "demo"),
      (PublishRefusal{503, "storage error re-checking mirror claim after publish: the store is unavailable; try again",
                      std::nullopt}));
}

}  // namespace
}  // namespace marlith
