// The [sync] table under sync's flags: each file key fills its option unless the command
// line or the environment gave one, and a refused file value names its key.
#include "sync/sync.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "server/feature_steps.hpp"
#include "support/command_line.hpp"

namespace marlith::sync {
namespace {

using testing::Env;
using testing::env_lookup;

// Gives each test a directory of its own making, named by process id, where settle() writes the
// configuration file. Both spool directories exist before a run is settled, one to be named by the
// file and one by a flag, so the settled path tells which of the two won.
class SyncSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("marlith-sync-settings-{}", ::getpid());
    std::filesystem::create_directories(dir_ / "spool-file");
    std::filesystem::create_directories(dir_ / "spool-flag");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Parses `sync` with `argv` and `env` and settles the run against `toml`, as the
  // command does.
  Result<SyncRun> settle(const std::vector<std::string>& argv, const Env& env, const std::string& toml) {
    // The same path is rewritten on each call, so a test can settle many cases in a row. The
    // stream is a temporary: it closes at the end of its statement, and the text is on disk before
    // anything reads it.
    const auto path = dir_ / "marlith.toml";
    std::ofstream(path) << toml;
    // The parser takes the arguments from the subcommand on, so the cases list just what follows
    // "sync".
    std::vector<std::string> full{"sync"};
    full.insert(full.end(), argv.begin(), argv.end());
    auto m = cli::parse(cli_command(), full, env_lookup(env));
    // A parse failure is recorded here and then returned as an error, because the lines below
    // dereference m. The caller's own check on the result then ends the test.
    EXPECT_TRUE(m) << m.error().text();
    if (!m) return fail("parse");
    cli::Matches sync = *m->subcommand_matches("sync");
    // read_sync_args gets a copy, so the matches handed on below are still as parsed, whatever it
    // does to its argument.
    cli::Matches copy = sync;
    auto args = read_sync_args(copy);
    EXPECT_TRUE(args) << args.error().text();
    if (!args) return fail("read");
    // config_path is more than the file to read: a relative upstream-ca-cert in the file is
    // resolved against its directory, here dir_.
    return build_sync_run(SyncInputs{.args = *args,
                                     .config_path = path,
                                     .mirror = startup::serve_mirror_options(args->mirror, sync),
                                     .matches = sync});
  }

  std::string spool(std::string_view which) const { return (dir_ / which).string(); }

  std::filesystem::path dir_;
};

// What the settled run shows of the merged options.
struct Shown {
  // Options that may be absent are shown as "-", so a case can expect absence with a plain string
  // compare. The passwords aren't shown, so these cases say nothing about which password won.
  std::string from, to, spool, admin_user, source_user, advisory_feed, ca_cert;
  std::uint64_t concurrency, package_concurrency;
  bool as_private, allow_legacy;
  SourceKind kind;
};

// Filled by position, so the order must follow the fields of Shown. Seven strings stand side by
// side there, and swapping two of them would still compile.
Shown show(const SyncRun& r) {
  return {r.source_base,
          r.destination_base,
          r.spool_dir,
          r.admin_user.value_or("-"),
          r.source_auth ? r.source_auth->user : "-",
          r.advisory_feed.value_or("-"),
          r.upstream_ca_cert ? r.upstream_ca_cert->string() : "-",
          r.concurrency,
          r.package_concurrency,
          r.as_private,
          r.allow_legacy_versions,
          r.source_kind};
}

TEST_F(SyncSettings, FileValuesGiveWayToFlagsAndEnvironment) {
  // Each value here differs from the one in `flags`, such as concurrency 3 against 5, so the
  // result shows where it came from. "PyPiCloud" also shows that the kind is read without regard
  // to case.
  const std::string file = fmt::format(R"([sync]
from = "https://file.example"
to = "http://dst-file.example"
source-kind = "PyPiCloud"
source-user = "file-user"
source-pass = "file-pass"
admin-user = "file-admin"
admin-pass = "file-admin-pass"
as-private = true
allow-legacy-versions = true
concurrency = 3
package-concurrency = 4
spool-dir = "{}"
advisory-feed = "file-feed.zip"
upstream-ca-cert = "file-ca.pem"
[mirror]
include-packages = ["demo"]
)",
                                       spool("spool-file"));
  // The two switches, as-private and allow-legacy-versions, are missing here; the case sets them
  // through the environment. A certificate path given by flag stays "flag-ca.pem" as typed, while
  // the file's becomes dir_/file-ca.pem. The file's advisory-feed is expected as written, without
  // the directory.
  const std::vector<std::string> flags{"--from",
                                       "https://flag.example",
                                       "--to",
                                       "http://dst-flag.example",
                                       "--source-kind",
                                       "simple",
                                       "--source-user",
                                       "flag-user",
                                       "--source-pass",
                                       "flag-pass",
                                       "--admin-user",
                                       "flag-admin",
                                       "--admin-pass",
                                       "flag-admin-pass",
                                       "--concurrency",
                                       "5",
                                       "--package-concurrency",
                                       "6",
                                       "--spool-dir",
                                       spool("spool-flag"),
                                       "--advisory-feed",
                                       "flag-feed.zip",
                                       "--upstream-ca-cert",
                                       "flag-ca.pem"};
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    Env env;
    std::string toml;
    Shown want;
  };
  // A path in the file resolves next to it.
  const std::vector<Case> cases{
      {"the file alone",
       {},
       {},
       file,
       {"https://file.example", "http://dst-file.example", spool("spool-file"), "file-admin", "file-user",
        "file-feed.zip", (dir_ / "file-ca.pem").string(), 3, 4, true, true, SourceKind::Pypicloud}},
      // The switches set only in the environment, as false: an explicit false beats the file.
      {"flags over the file",
       flags,
       {{"MARLITH_SYNC_AS_PRIVATE", "false"}, {"MARLITH_ALLOW_LEGACY_VERSIONS", "false"}},
       file,
       {"https://flag.example", "http://dst-flag.example", spool("spool-flag"), "flag-admin", "flag-user",
        "flag-feed.zip", "flag-ca.pem", 5, 6, false, false, SourceKind::Simple}},
      // The admin name defaults once a password is set; the file's insecure-source switch
      // lets a credential go to a plaintext source.
      {"a password alone, a plaintext source allowed",
       {},
       {},
       fmt::format("[sync]\nto = \"http://dst.example\"\nadmin-pass = \"p\"\nfrom = \"http://src.example\"\n"
                   "source-user = \"u\"\nsource-pass = \"s\"\nallow-insecure-source = true\nspool-dir = \"{}\"\n"
                   "[mirror]\ninclude-packages = [\"demo\"]\n",
                   spool("spool-file")),
       {"http://src.example", "http://dst.example", spool("spool-file"), "admin", "u", "-", "-",
        kDefaultSyncConcurrency, kDefaultSyncConcurrency, false, false, SourceKind::Simple}},
      {"neither: the built-in defaults",
       {"--to", "http://dst.example", "--include-package", "demo", "--spool-dir", spool("spool-flag")},
       {},
       "",
       {std::string(kPublicIndexBase), "http://dst.example", spool("spool-flag"), "-", "-", "-", "-",
        kDefaultSyncConcurrency, kDefaultSyncConcurrency, false, false, SourceKind::Simple}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = settle(c.argv, c.env, c.toml);
    // Has to stop the test, since show() below dereferences the run.
    ASSERT_TRUE(run) << run.error().to_string();
    const Shown got = show(*run);
    // Compared field by field, so a failure names the option that went wrong and the others are
    // still checked.
    EXPECT_EQ(got.from, c.want.from);
    EXPECT_EQ(got.to, c.want.to);
    EXPECT_EQ(got.spool, c.want.spool);
    EXPECT_EQ(got.admin_user, c.want.admin_user);
    EXPECT_EQ(got.source_user, c.want.source_user);
    EXPECT_EQ(got.advisory_feed, c.want.advisory_feed);
    EXPECT_EQ(got.ca_cert, c.want.ca_cert);
    EXPECT_EQ(got.concurrency, c.want.concurrency);
    EXPECT_EQ(got.package_concurrency, c.want.package_concurrency);
    EXPECT_EQ(got.as_private, c.want.as_private);
    EXPECT_EQ(got.allow_legacy, c.want.allow_legacy);
    EXPECT_EQ(got.kind, c.want.kind);
  }
}

TEST_F(SyncSettings, RefusedFileValuesNameTheirKey) {
  struct Case {
    std::string toml;
    std::vector<std::string> argv;
    std::string error;
  };
  const std::vector<Case> cases{
      {"[sync]\nsource-kind = \"svn\"\n", {}, "invalid [sync] source-kind 'svn': use simple or pypicloud"},
      {"[sync]\nsource-kind = \" simple\"\n", {}, "invalid [sync] source-kind ' simple': use simple or pypicloud"},
      // The private names are refused before the table's own values.
      {"private-patterns = [\"*\"]\n[sync]\nsource-kind = \"svn\"\n", {}, "private pattern entry 1 (*)"},
      // A flag given leaves the file's text unread.
      {"[sync]\nsource-kind = \"svn\"\nas-private = true\n[mirror]\ninclude-packages = [\"x\"]\n",
       {"--source-kind", "simple", "--to", "http://dst.example", "--dry-run"},
       ""},
      {"[sync]\nconcurrency = 0\nto = \"http://dst.example\"\n[mirror]\ninclude-packages = [\"x\"]\n",
       {},
       "[sync] concurrency in {path}, line 2: --concurrency must be at least 1"},
      {"[sync]\nto = \"dst.example\"\n", {}, "no scheme in --to 'dst.example'"},
      {"[sync]\nto = \"http://dst.example\"\nsource-user = \"u\"\n[mirror]\ninclude-packages = [\"x\"]\n",
       {},
       "--source-user and --source-pass must be set together"},
      {"[sync]\nto = \"http://dst.example\"\nfrom = \"http://src.example\"\nsource-user = \"u\"\n"
       "source-pass = \"s\"\n[mirror]\ninclude-packages = [\"x\"]\n",
       {},
       "--from is plaintext http://"},
      // A scheme in capitals is as plaintext.
      {"[sync]\nto = \"http://dst.example\"\nfrom = \"HTTP://src.example\"\nsource-user = \"u\"\n"
       "source-pass = \"s\"\n[mirror]\ninclude-packages = [\"x\"]\n",
       {},
       "--from is plaintext http://"},
      // The admin pair is judged by presence: a lone name, empty or not, is refused, an
      // empty password makes no "admin" of its own, a name with an empty password passes.
      {"[sync]\nto = \"http://dst.example\"\nadmin-user = \"\"\n[mirror]\ninclude-packages = [\"x\"]\n",
       {},
       "--admin-user needs --admin-pass (or [sync] admin-pass / MARLITH_SYNC_ADMIN_PASS)"},
      {"[sync]\nto = \"http://dst.example\"\n[mirror]\ninclude-packages = [\"x\"]\n",
       {"--admin-user", ""},
       "--admin-user needs --admin-pass"},
      {"[sync]\nto = \"http://dst.example\"\nadmin-pass = \"\"\n[mirror]\ninclude-packages = [\"x\"]\n",
       {},
       "--admin-user needs --admin-pass"},
      {"[sync]\nto = \"http://dst.example\"\nadmin-user = \"bob\"\n[mirror]\ninclude-packages = [\"x\"]\n",
       {"--admin-pass", ""},
       ""},
      {"[sync]\nto = \"http://dst.example\"\nadmin-user = \"\"\nadmin-pass = \"\"\n[mirror]\n"
       "include-packages = [\"x\"]\n",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    auto run = settle(c.argv, {}, c.toml);
    if (c.error.empty()) {
      EXPECT_TRUE(run) << run.error().to_string();
    } else {
      ASSERT_FALSE(run);
      // A refused file value names the file it was read from.
      std::string want = c.error;
      if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, (dir_ / "marlith.toml").string());
      EXPECT_TRUE(run.error().to_string().starts_with(want)) << run.error().to_string();
    }
  }
}

// The origin the source credential is kept to is written in one case, whatever the
// spelling of --from, so a listed file URL on that origin gets the credential.
TEST_F(SyncSettings, SourceCredentialOriginIgnoresSpelling) {
  // Scheme and host are given in mixed case and the port is left out, so each of the three parts
  // of the origin has something to be normalised.
  auto run = settle({"--from", "HTTPS://Src.Example", "--source-user", "u", "--source-pass", "s", "--to",
                     "http://dst.example", "--include-package", "x"},
                    {}, "");
  ASSERT_TRUE(run) << run.error().to_string();
  // Stops the test if no credential was kept, as the checks below dereference it.
  ASSERT_TRUE(run->source_auth);
  EXPECT_EQ(run->source_auth->scheme, "https");
  EXPECT_EQ(run->source_auth->host, "src.example");
  // The default port is written out, 443 for https, although --from names none.
  EXPECT_EQ(run->source_auth->port, std::optional<std::uint16_t>(443));
}

}  // namespace
}  // namespace marlith::sync
