/*
 * Runs the upload check over tables of hand-built forms and pins down its answer, either a refusal
 * with its exact text or the fields of an accepted upload. Helpers build a small wheel or sdist,
 * spool it into a temporary directory and hand the form by value to the check, which runs to
 * completion before the test goes on. The spooled file follows ownership: after a refusal the
 * directory must already be empty, while an accepted upload keeps the file until it is destroyed.
 * The last test starts from a multipart body instead, so that form parsing and checking are
 * exercised together.
 */
#include "publish/checks.hpp"

#include <gtest/gtest.h>

#include "publish/upload_fixture.hpp"
#include "support/temp_dir.hpp"

namespace marlith {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace fs = std::filesystem;
using namespace upload_testing;
using platform::crypto::hex_lower;
using testing::run_on_own_runtime;
using testing::TempDir;

// The name and version have to agree with the file name demo_pkg-1.0-py3-none-any.whl, because a
// plain wheel upload is refused when METADATA and file name differ. A case that uses another wheel
// name has to supply its own METADATA.
const std::string kMetadata = "Metadata-Version: 2.1\nName: demo-pkg\nVersion: 1.0\nRequires-Python: >=3.8\n";

// Without METADATA the result is still a readable zip with a dist-info/WHEEL member, so a refusal
// is due to the absent member and not to a broken archive.
std::string wheel_bytes(bool with_metadata = true, const std::string& metadata = kMetadata) {
  std::vector<testing::ZipMember> members = {{.name = "demo_pkg/__init__.py", .data = "X = 1\n"}};
  if (with_metadata) members.push_back({.name = "demo_pkg-1.0.dist-info/METADATA", .data = metadata});
  members.push_back({.name = "demo_pkg-1.0.dist-info/WHEEL", .data = "Wheel-Version: 1.0\n"});
  return testing::build_zip(members);
}

enum class Body : std::uint8_t { None, Wheel, WheelWithoutMetadata, Sdist };

// Cases fill this with designated initialisers, which must follow declaration order, so reordering
// the members breaks the tables below. A case that names no body gets the sdist bytes, even under
// a .whl file name.
struct FormSetup {
  std::optional<std::string> file_name;
  std::map<std::string, std::string> fields{};
  Body body = Body::Sdist;
  bool is_admin = false;
  bool upper_case_digest = false;         // send the spool's own digest in upper case
  std::optional<std::string> metadata{};  // the wheel's METADATA instead of kMetadata
};

// The spool is written into dir, so the directory must outlive the form and whatever the check
// returns from it.
UploadForm make_form(const std::string& dir, const FormSetup& setup) {
  UploadForm form;
  form.fields = setup.fields;
  form.file_name = setup.file_name;
  form.is_admin = setup.is_admin;
  switch (setup.body) {
    // The form's spool stays empty here, which is how a request without a file is represented.
    case Body::None: break;
    case Body::Wheel: form.spool = spool_of(dir, wheel_bytes(true, setup.metadata.value_or(kMetadata))); break;
    case Body::WheelWithoutMetadata: form.spool = spool_of(dir, wheel_bytes(false)); break;
    case Body::Sdist: form.spool = spool_of(dir, "sdist bytes"); break;
  }
  // Needs a body other than None, since the spool is dereferenced without a test. The digest is
  // taken from the spool itself, so it differs from the right one in letter case alone: 3f becomes
  // 3F. It replaces a sha256_digest given in the setup's fields.
  if (setup.upper_case_digest) {
    std::string upper = form.spool->sha256();
    // The cast to unsigned char keeps std::toupper defined, as a negative char value would be
    // outside its domain.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    form.fields["sha256_digest"] = upper;
  }
  return form;
}

// Both arguments are taken by value and moved on, so the spool leaves the caller's hands. Callers
// that need something from the form afterwards, such as its digest, must read it before the call.
std::expected<AcceptedUpload, UploadReply> check(UploadForm form, UploadCheckSettings settings) {
  return run_on_own_runtime(check_upload(std::move(form), std::move(settings)));
}

// Admin mode takes two things: these settings say that a credential exists, and the form's
// is_admin says that this request presented it. A mirror upload with the first but not the second
// gets a 403.
const UploadCheckSettings kAdminConfigured{.admin_configured = true};

TEST(UploadChecks, Refusals) {
  const std::string sdist = "demo-1.0.tar.gz";
  const std::string wheel = "demo_pkg-1.0-py3-none-any.whl";
  // Hashes the same literal that make_form spools for Body::Sdist. The two must change together,
  // or the expected mismatch texts no longer name the file's real digest.
  const std::string sdist_sha = hex_lower(platform::crypto::sha256("sdist bytes"));
  // Three cases share this text. The presence of a field counts, not its value: yanked=false on a
  // plain upload is refused just as a yank reason on a migration is. An upload_time by itself is
  // fine with migration=true.
  const std::string mode_fields =
      "upload_time requires mirror=true or migration=true (admin); yanked fields require mirror=true";
  struct Case {
    std::string what;
    FormSetup form;
    UploadCheckSettings settings;
    UploadReply want;
  };
  // Apart from the fault under test a row should be acceptable, so that no other check answers
  // first. For that reason the migration and mirror rows about something else set is_admin and use
  // kAdminConfigured. For migration without admin the reply is the one passed in as admin_refusal,
  // returned unchanged, whereas mirror has its own 403 texts, chosen by whether a credential is
  // configured. The digest with a trailing newline shows that form values are compared untrimmed
  // and echoed as sent.
  const Case cases[] = {
      {"no file name", {.file_name = std::nullopt}, {}, {400, "Missing filename"}},
      {"no file", {.file_name = sdist, .body = Body::None}, {}, {400, "Missing file content"}},
      {"path in the name", {.file_name = "../" + sdist}, {}, {400, "Invalid filename"}},
      {"space in the name",
       {.file_name = "demo 1.0.tar.gz"},
       {},
       {400, "Invalid filename: file names may not contain spaces, quotes, '#', '%', '?', '<' or '>'"}},
      {"companion name", {.file_name = sdist + ".metadata"}, {}, {400, "Invalid filename"}},
      {"wheel of another project",
       {.file_name = wheel, .fields = {{"name", "other"}}, .body = Body::Wheel},
       {},
       {400, "wheel 'demo_pkg-1.0-py3-none-any.whl' does not belong to project 'other'"}},
      {"bad project name",
       {.file_name = sdist, .fields = {{"name", "d\xc3\xa9mo"}}},
       {},
       {400, "Invalid package name"}},
      {"digest mismatch",
       {.file_name = sdist, .fields = {{"sha256_digest", std::string(64, '0')}}},
       {},
       {400, "sha256_digest mismatch: form says " + std::string(64, '0') + ", file is " + sdist_sha}},
      {"digest with a trailing newline",
       {.file_name = sdist, .fields = {{"sha256_digest", sdist_sha + "\n"}}},
       {},
       {400, "sha256_digest mismatch: form says " + sdist_sha + "\n, file is " + sdist_sha}},
      {"version disagrees",
       {.file_name = "demo-1.0.post1.tar.gz", .fields = {{"version", "1.0"}}},
       {},
       {400, "version '1.0' does not match filename 'demo-1.0.post1.tar.gz'"}},
      {"migration without admin",
       {.file_name = sdist, .fields = {{"migration", "true"}}},
       {.admin_configured = true, .admin_refusal = UploadReply{401, "Admin credential required"}},
       {401, "Admin credential required"}},
      {"migration and mirror",
       {.file_name = sdist, .fields = {{"migration", "true"}, {"mirror", "true"}}, .is_admin = true},
       kAdminConfigured,
       {400, "migration and mirror are mutually exclusive"}},
      {"mirror without admin",
       {.file_name = sdist, .fields = {{"mirror", "true"}}},
       kAdminConfigured,
       {403, "Mirror uploads require the admin credential"}},
      {"mirror with no admin configured",
       {.file_name = sdist, .fields = {{"mirror", "true"}}},
       {},
       {403, "Mirror uploads are disabled (no admin credential configured)"}},
      {"plain with an upload time",
       {.file_name = sdist, .fields = {{"upload_time", "2024-01-01T00:00:00Z"}}},
       {},
       {400, mode_fields}},
      {"plain with yanked=false", {.file_name = sdist, .fields = {{"yanked", "false"}}}, {}, {400, mode_fields}},
      {"migration with a yank reason",
       {.file_name = sdist, .fields = {{"migration", "true"}, {"yanked_reason", "old"}}, .is_admin = true},
       kAdminConfigured,
       {400, mode_fields}},
      {"plain with attestations",
       {.file_name = sdist, .fields = {{"attestations", "[]"}}},
       {},
       {400,
        "marlith relays mirrored provenance (via the proxy and sync) but does not verify first-party attestations; "
        "re-run the upload without --attestations"}},
      {"sdist without a version",
       {.file_name = "foo.tar.gz"},
       {},
       {400,
        "version '' for 'foo.tar.gz' is not a valid PEP 440 version; marlith rejects legacy versions by default. "
        "Re-tag the release, or pass --allow-legacy-versions (MARLITH_ALLOW_LEGACY_VERSIONS=true) to accept it."}},
      {"wheel without METADATA",
       {.file_name = wheel, .body = Body::WheelWithoutMetadata},
       {},
       {400,
        "'demo_pkg-1.0-py3-none-any.whl' is not a valid wheel: expected a zip with a "
        "<name>-<version>.dist-info/METADATA file"}},
      {"wheel that is no zip",
       {.file_name = wheel, .body = Body::Sdist},
       {},
       {400,
        "'demo_pkg-1.0-py3-none-any.whl' is not a valid wheel: expected a zip with a "
        "<name>-<version>.dist-info/METADATA file"}},
      {"bad upload time",
       {.file_name = sdist, .fields = {{"migration", "true"}, {"upload_time", "yesterday"}}, .is_admin = true},
       kAdminConfigured,
       {400, "upload_time is not RFC 3339: yesterday"}},
  };
  for (const Case& c : cases) {
    // Declared before the result, so it is destroyed after it, and fresh for each case, so a file
    // left by one case can't affect the count in the next.
    TempDir dir;
    auto got = check(make_form(dir.path(), c.form), c.settings);
    // ASSERT and not EXPECT, because error() may not be read on a result that holds a value. A
    // failure here ends the whole test, and the remaining rows don't run.
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.want) << c.what;
    // The result is still alive at this point but holds just a reply, so the file must have been
    // removed when the check dropped the form.
    EXPECT_TRUE(dir.files().empty()) << c.what << ": the spool goes with the refusal";
  }
}

TEST(UploadChecks, AcceptedUploads) {
  using namespace std::chrono;
  // A fixed clock makes the default upload time predictable: 1700000000 seconds after the epoch is
  // 2023-11-14 22:13:20 UTC. The expected text has six fractional digits.
  platform::ManualClock clock(system_clock::time_point(seconds(1700000000)));
  const std::string now = "2023-11-14T22:13:20.000000Z";
  // The expected upload_time is the clock's time unless the form sends one, which is then kept as
  // written, including an offset such as +01:00.
  struct Case {
    std::string what;
    FormSetup form;
    UploadCheckSettings settings;
    std::string package, version, upload_time;
    Yanked yanked;
    bool mirror, is_wheel, metadata;
  };
  // These rows fix which source wins. The form's name is used over the file name's and normalised,
  // so foo.bar becomes foo-bar, while the version keeps the form's spelling, 1.0.RC1 for a file
  // named 1.0.rc1. Whether a file is a wheel depends on a lower-case .whl ending, so demo-1.0.WHL
  // skips the wheel checks and may carry another project's name. For a mirror, the yank reason is
  // trimmed to "withdrawn", and a blank one falls back to the yanked flag. Mirror also lifts the
  // project, METADATA, attestation and legacy version refusals.
  const Case cases[] = {
      {"wheel, name in another spelling",
       {.file_name = "Foo_Bar-1.0-py3-none-any.whl",
        .fields = {{"name", "foo.bar"}},
        .body = Body::Wheel,
        .metadata = "Metadata-Version: 2.1\nName: Foo.Bar\nVersion: 1.0\n"},
       {},
       "foo-bar",
       "1.0",
       now,
       Yanked{},
       false,
       true,
       true},
      {"upper-case .WHL is not a wheel",
       {.file_name = "demo-1.0.WHL", .fields = {{"name", "other"}, {"version", "1.0"}}},
       {},
       "other",
       "1.0",
       now,
       Yanked{},
       false,
       false,
       false},
      {"upper-case digest, version in another spelling",
       {.file_name = "demo-1.0.rc1.tar.gz", .fields = {{"version", "1.0.RC1"}}, .upper_case_digest = true},
       {},
       "demo",
       "1.0.RC1",
       now,
       Yanked{},
       false,
       false,
       false},
      {"legacy version allowed",
       {.file_name = "foo.tar.gz"},
       {.allow_legacy_versions = true},
       "foo",
       "",
       now,
       Yanked{},
       false,
       false,
       false},
      {"mirror: other project's wheel, no METADATA, attestations, legacy version, yank reason",
       {.file_name = "demo_pkg-banana-py3-none-any.whl",
        .fields = {{"mirror", "true"},
                   {"name", "other"},
                   {"attestations", "[]"},
                   {"yanked_reason", "  withdrawn \t"},
                   {"upload_time", "2020-02-02T02:02:02Z"}},
        .body = Body::WheelWithoutMetadata,
        .is_admin = true},
       kAdminConfigured,
       "other",
       "banana",
       "2020-02-02T02:02:02Z",
       Yanked::reason("withdrawn"),
       true,
       true,
       false},
      {"mirror: blank reason, yanked flag",
       {.file_name = "demo-1.0.tar.gz",
        .fields = {{"mirror", "true"}, {"yanked", "true"}, {"yanked_reason", "   "}},
        .is_admin = true},
       kAdminConfigured,
       "demo",
       "1.0",
       now,
       Yanked::flag(true),
       true,
       false,
       false},
      {"migration keeps its time and offset",
       {.file_name = "demo-1.0.tar.gz",
        .fields = {{"migration", "true"}, {"upload_time", "2024-05-01T10:00:00+01:00"}},
        .is_admin = true},
       kAdminConfigured,
       "demo",
       "1.0",
       "2024-05-01T10:00:00+01:00",
       Yanked{},
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    UploadForm form = make_form(dir.path(), c.form);
    // Read before the form is moved into the check, as the spool is no longer the form's
    // afterwards.
    std::string sha = form.spool->sha256();
    UploadCheckSettings settings = c.settings;
    // The settings hold a plain pointer to the clock, so the clock must outlive the check. The row
    // is const, hence the copy of its settings.
    settings.clock = &clock;
    auto got = check(std::move(form), settings);
    ASSERT_TRUE(got) << c.what << ": " << got.error().text;
    EXPECT_EQ(got->package.str(), c.package) << c.what;
    EXPECT_EQ(got->version, c.version) << c.what;
    EXPECT_EQ(got->upload_time, c.upload_time) << c.what;
    EXPECT_EQ(got->yanked, c.yanked) << c.what;
    EXPECT_EQ(got->mirror, c.mirror) << c.what;
    EXPECT_EQ(got->is_wheel, c.is_wheel) << c.what;
    EXPECT_EQ(got->metadata.has_value(), c.metadata) << c.what;
    EXPECT_EQ(got->sha256, sha) << c.what;
    // Holds for the mirror row that sends attestations as well: the field is tolerated there, but
    // an empty list yields no provenance.
    EXPECT_FALSE(got->provenance) << c.what;
  }
}

TEST(UploadChecks, FilesThatSayTwoThings) {
  const std::string wheel = "demo_pkg-1.0-py3-none-any.whl";
  // Adds one member per string, all under the same path, so passing two strings gives a zip with a
  // duplicated METADATA entry.
  auto wheel_of = [](const std::vector<std::string>& metadata) {
    std::vector<testing::ZipMember> members = {{.name = "demo_pkg/__init__.py", .data = "X = 1\n"}};
    for (const std::string& m : metadata) members.push_back({.name = "demo_pkg-1.0.dist-info/METADATA", .data = m});
    return testing::build_zip(members);
  };
  // The text ends after the Version line without a blank line, so rows can extend it either way.
  // Appending "Name: other\n" adds a second header, while appending "\n" and more text closes the
  // headers and starts the body.
  auto meta = [](std::string_view name, std::string_view version) {
    return fmt::format("Metadata-Version: 2.1\nName: {}\nVersion: {}\n", name, version);
  };
  const std::string sdist = "demo-1.0.tar.gz";
  const std::string md5 = hex_lower(platform::crypto::md5("sdist bytes"));
  // MD5 is 32 hex digits long, so this value is well formed and the refusal is about its content,
  // not its length.
  const std::string wrong(32, '0');
  const std::string md5_mismatch = "md5_digest mismatch: form says " + wrong + ", file is " + md5;
  auto upper = [](std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
  };
  const std::string wheel_says = "'" + wheel + "' is not a valid wheel: ";
  // As long as the whole limit, 16777216 bytes according to the expected text, so any header in
  // front of it pushes METADATA over. Placed after a blank line it pads the body and the headers
  // can still be read; placed inside Summary it moves the end of the headers beyond the limit.
  const std::string padding(kMaxWheelMetadataBytes, 'p');
  struct Case {
    std::string what;
    std::string file_name;
    std::string bytes;
    std::map<std::string, std::string> fields;
    bool spool_md5;                   // the spool hashed MD5 (the field came before the file)
    std::optional<UploadReply> want;  // none: accepted
  };
  // A plain wheel must agree with its file name in name and version, where other spellings count
  // as equal: Demo.PKG matches demo-pkg and 1.0.0 matches 1.0. Padding doesn't avoid this, and
  // when the headers or the directory can't be read within the limits the upload is refused. A
  // mirror copy skips the comparison and may exceed both limits, but two METADATA members are
  // refused even there. An md5_digest decides when it is the sole digest; next to a correct
  // sha256_digest a wrong one is ignored.
  const Case cases[] = {
      {"METADATA of another project",
       wheel,
       wheel_of({meta("other", "1.0")}),
       {},
       true,
       UploadReply{400, wheel_says + "its METADATA names the project 'other', but the file name says 'demo-pkg'"}},
      {"METADATA of another version",
       wheel,
       wheel_of({meta("demo-pkg", "1.0.post1")}),
       {},
       true,
       UploadReply{400, wheel_says + "its METADATA names the version '1.0.post1', but the file name says '1.0'"}},
      {"a second Name header of another project",
       wheel,
       wheel_of({meta("demo-pkg", "1.0") + "Name: other\n"}),
       {},
       true,
       UploadReply{400, wheel_says + "its METADATA names the project 'other', but the file name says 'demo-pkg'"}},
      {"two METADATA members",
       wheel,
       wheel_of({meta("demo-pkg", "1.0"), meta("other", "1.0")}),
       {},
       true,
       UploadReply{400, wheel_says + "it holds two members named 'demo_pkg-1.0.dist-info/METADATA'"}},
      {"two members, even for a mirror copy",
       wheel,
       wheel_of({meta("demo-pkg", "1.0"), meta("demo-pkg", "1.0")}),
       {{"mirror", "true"}},
       true,
       UploadReply{400, wheel_says + "it holds two members named 'demo_pkg-1.0.dist-info/METADATA'"}},
      {"other spellings of the name and version", wheel, wheel_of({meta("Demo.PKG", "1.0.0")}), {}, true, std::nullopt},
      // Over the companion's limit the headers are checked all the same.
      {"METADATA of another project, padded over the limit",
       wheel,
       wheel_of({meta("other", "1.0") + "\n" + padding}),
       {},
       true,
       UploadReply{400, wheel_says + "its METADATA names the project 'other', but the file name says 'demo-pkg'"}},
      {"METADATA of another version, padded over the limit",
       wheel,
       wheel_of({meta("demo-pkg", "2.0") + "\n" + padding}),
       {},
       true,
       UploadReply{400, wheel_says + "its METADATA names the version '2.0', but the file name says '1.0'"}},
      {"headers that run past the limit",
       wheel,
       wheel_of({"Metadata-Version: 2.1\nSummary: " + padding + "\nName: other\n"}),
       {},
       true,
       UploadReply{400, wheel_says + "its METADATA is over 16777216 bytes and its headers do not end within them"}},
      {"METADATA of this project, padded over the limit",
       wheel,
       wheel_of({meta("demo-pkg", "1.0") + "\n" + padding}),
       {},
       true,
       std::nullopt},
      // Past the entry limit nothing of the directory is read, so nothing in it can be checked.
      {"a directory padded past the entry limit",
       wheel,
       testing::build_zip({{.name = "demo_pkg-1.0.dist-info/METADATA", .data = meta("other", "1.0")}},
                          {.fake_count = kMaxWheelEntries + 1}),
       {},
       true,
       UploadReply{400, wheel_says + "its zip holds more than 262144 entries, the most this server reads to find its "
                                     "METADATA"}},
      {"a mirror copy padded past the entry limit",
       wheel,
       testing::build_zip({{.name = "demo_pkg-1.0.dist-info/METADATA", .data = meta("other", "1.0")}},
                          {.fake_count = kMaxWheelEntries + 1}),
       {{"mirror", "true"}},
       true,
       std::nullopt},
      {"a mirror copy padded over the limit",
       wheel,
       wheel_of({meta("other", "2.0") + "\n" + padding}),
       {{"mirror", "true"}},
       true,
       std::nullopt},
      {"a mirror copy keeps upstream's METADATA",
       wheel,
       wheel_of({meta("other", "2.0")}),
       {{"mirror", "true"}},
       true,
       std::nullopt},
      {"MD5 alone, wrong", sdist, "sdist bytes", {{"md5_digest", wrong}}, true, UploadReply{400, md5_mismatch}},
      {"MD5 alone, wrong, sent after the file",
       sdist,
       "sdist bytes",
       {{"md5_digest", wrong}},
       false,
       UploadReply{400, md5_mismatch}},
      {"MD5 alone, right, in upper case, sent after the file",
       sdist,
       "sdist bytes",
       {{"md5_digest", upper(md5)}},
       false,
       std::nullopt},
      {"SHA-256 right, MD5 wrong",
       sdist,
       "sdist bytes",
       {{"sha256_digest", hex_lower(platform::crypto::sha256("sdist bytes"))}, {"md5_digest", wrong}},
       false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    UploadForm form;
    form.file_name = c.file_name;
    form.fields = c.fields;
    FinishedSpool spool = spool_of(dir.path(), c.bytes);
    if (c.spool_md5) {
      form.spool = std::move(spool);
    } else {
      std::string sha = spool.sha256();
      std::uint64_t size = spool.size();
      // Rebuilds the spool around the same file with an empty MD5, as if no MD5 had been asked for
      // while the file arrived. The check then has to get the digest from the file, and the
      // mismatch text must still name the real one. Digest and size are copied out first because
      // the order in which arguments are evaluated is unspecified, and release_path() gives up the
      // old spool.
      form.spool.emplace(std::move(spool).release_path(), std::move(sha), std::string(), size);
    }
    UploadCheckSettings settings;
    // A mirror field without the admin credential would be refused with a 403 before the file's
    // content mattered, so these rows get both halves of admin mode.
    if (c.fields.contains("mirror")) {
      form.is_admin = true;
      settings = kAdminConfigured;
    }
    auto got = check(std::move(form), settings);
    if (c.want) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *c.want) << c.what;
      EXPECT_TRUE(dir.files().empty()) << c.what << ": the spool goes with the refusal";
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().text;
      // Skips the row with both digests, where the form's MD5 is deliberately wrong. In the
      // upper-case row this also shows that the result carries the lower-case digest and not the
      // form's spelling.
      if (c.fields.contains("md5_digest") && !c.fields.contains("sha256_digest")) {
        EXPECT_EQ(got->md5, md5) << c.what;
      }
    }
  }
}

TEST(UploadChecks, VersionMatchKeys) {
  // The key is what lets differently written versions match. Letters are lowered, each run of
  // other characters becomes one underscore, and runs at either end vanish: 1.0.RC1 and 1-0_rc1
  // both give 1_0_rc1, and ..1.. gives 1. Bytes outside ASCII count as separators, so the accented
  // letter after v1 disappears. An empty version gives an empty key.
  const std::pair<std::string, std::string> cases[] = {
      {"1.0.RC1", "1_0_rc1"}, {"1-0_rc1", "1_0_rc1"}, {"1.0", "1_0"}, {"1.0.post1", "1_0_post1"},
      {"..1..", "1"},         {"v1\xc3\xa9", "v1"},   {"", ""},       {"1!2.0+local", "1_2_0_local"},
  };
  for (const auto& [version, key] : cases) EXPECT_EQ(version_match_key(version), key) << version;
}

// What twine sends for one file.
std::vector<Part> twine_parts(const std::string& filename, const std::string& bytes, const std::string& filetype) {
  // The file comes last, so the digest fields are known before its bytes arrive. The
  // blake2_256_digest is a made-up run of 64 letters, and the uploads are still accepted, so that
  // field isn't compared with the file.
  return {
      {":action", "file_upload"},
      {"protocol_version", "1"},
      {"name", "demo-pkg"},
      {"version", "1.0"},
      {"filetype", filetype},
      {"pyversion", filetype == "sdist" ? "source" : "py3"},
      {"metadata_version", "2.1"},
      {"summary", "A demo"},
      {"requires_python", ">=3.8"},
      {"md5_digest", hex_lower(platform::crypto::md5(bytes))},
      {"sha256_digest", hex_lower(platform::crypto::sha256(bytes))},
      {"blake2_256_digest", std::string(64, 'b')},
      {"content", bytes, filename},
  };
}

TEST(UploadChecks, TwineUploadsOfAWheelAndAnSdist) {
  struct Case {
    std::string filename, bytes, filetype;
    bool is_wheel;
  };
  // The second row's bytes are deflated data and not a real tar archive, which is enough because
  // an sdist's content isn't opened.
  const Case cases[] = {
      {"demo_pkg-1.0-py3-none-any.whl", wheel_bytes(), "bdist_wheel", true},
      {"demo_pkg-1.0.tar.gz", testing::raw_deflate(pattern_bytes(100'000)), "sdist", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    {
      PostedForm post(multipart_body(twine_parts(c.filename, c.bytes, c.filetype)));
      auto form = post.read(dir.path());
      ASSERT_TRUE(form) << form.error().text;
      auto got = check(std::move(*form), UploadCheckSettings{});
      ASSERT_TRUE(got) << c.filename << ": " << got.error().text;
      EXPECT_EQ(got->package.str(), "demo-pkg");
      EXPECT_EQ(got->filename, c.filename);
      EXPECT_EQ(got->version, "1.0");
      EXPECT_EQ(got->size, c.bytes.size());
      EXPECT_EQ(got->sha256, hex_lower(platform::crypto::sha256(c.bytes)));
      EXPECT_EQ(got->md5, hex_lower(platform::crypto::md5(c.bytes)));
      EXPECT_EQ(got->requires_python, ">=3.8");
      EXPECT_EQ(got->is_wheel, c.is_wheel);
      // The wheel's METADATA comes back byte for byte, while an sdist has none.
      EXPECT_EQ(got->metadata, c.is_wheel ? std::optional<std::string>(kMetadata) : std::nullopt);
      // Reads the file through the accepted upload's own spool, which shows that it survived the
      // check with its content intact.
      EXPECT_EQ(read_file(got->spool.path()), c.bytes);
    }
    EXPECT_TRUE(dir.files().empty()) << "the accepted upload owns the spool until it is dropped";
  }
}

}  // namespace
}  // namespace marlith
