#include "config/file.hpp"
#include "config/limits.hpp"
#include "config/mirror.hpp"
#include "config/patterns.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/unicode.hpp"

namespace marlith::config {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "marlith-config-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path write(const fs::path& rel, std::string_view text) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  fs::path path_;
};

// Runs the body with the working directory set to `dir`.
class InDir {
 public:
  explicit InDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

const std::string kServeKeys =
    "one of `bind-addr`, `artifact-delivery`, `access-log`, `access-log-format`, `trusted-proxy`, "
    "`login-cooldown-secs`, `proxy-upstream`, `allow-insecure-upstream`, `proxy-stream-threshold`, "
    "`proxy-allow-host`, `proxy-allow-cidr`, `upstream-ca-cert`, `node-region`, `advisory-feed`, `malware-block`, "
    "`malware-probe-secs`, `metrics-project-labels`, `spool-dir`, `wait-on-upload`, `wait-on-upload-secs`, "
    "`max-concurrent-artifact-writes`, `allow-legacy-versions`, `worker-interval-secs`, `bucket-leave-failures`, "
    "`bucket-return-healthy-secs`, `fanout-grace-secs`, `intent-grace-secs`, `audit-on-boot`, `transparency`, "
    "`reconcile-interval-secs`, `quarantine-poll-secs`, `repl-sweep-interval-secs`, `lease-ttl-secs`, "
    "`download-stats`, `counters-resolution`, `counters-flush-interval-secs`, `counters-rollup-interval-secs`, "
    "`counters-retention-days`, `index-cache-ttl-secs`, `data-dir`, `storage-prefix`, `buckets`, "
    "`s3-endpoint-url`, `s3-force-path-style`, `gcs-service-account-path`, `gcs-endpoint-url`, `azure-account`, "
    "`azure-endpoint-url`, `azure-use-emulator`, `bucket`";
const std::string kSyncKeys =
    "one of `from`, `source-kind`, `to`, `admin-user`, `admin-pass`, `source-user`, `source-pass`, "
    "`allow-insecure-source`, `as-private`, `spool-dir`, `upstream-ca-cert`, `private-patterns`, "
    "`private-patterns-from`, `concurrency`, `package-concurrency`, `allow-legacy-versions`, `advisory-feed`";
const std::string kMirrorKeys =
    "one of `include-packages`, `include-packages-from`, `exclude-packages`, `exclude-packages-from`, "
    "`include-format`, `include-python-tag`, `include-abi-tag`, `include-platform-tag`, `exclude-python-tag`, "
    "`exclude-abi-tag`, `exclude-platform-tag`, `exclude-newer`, `exclude-older`, `exclude-python-below`, "
    "`exclude-dev`, `exclude-windows`, `exclude-prereleases`, `exclude-larger`, `include-yanked`";
const std::string kTopKeys =
    "one of `log-format`, `private-prefix`, `private-patterns`, `private-patterns-from`, `mirror`, `serve`, `sync`";
const std::string kOverrideKeys =
    "one of `endpoint-url`, `force-path-style`, `env-prefix`, `service-account-path`, `account`";

TEST(ConfigDecode, RefusedFilesGiveFramedMessages) {
  struct Case {
    std::string text;
    std::string cause;
    std::string key = {};  // the table and key of a refused value, named above the framed message
  };
  const Case cases[] = {
      // Undeclared keys, in each table.
      {"log_format = \"json\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | log_format = \"json\"\n  | ^^^^^^^^^^\n"
       "unknown field `log_format`, expected " +
           kTopKeys + "; did you mean `log-format`?"},
      {"[Serve]\n",
       "TOML parse error at line 1, column 2\n  |\n1 | [Serve]\n  |  ^^^^^\nunknown field `Serve`, expected " +
           kTopKeys + "; did you mean `serve`?"},
      {"[serve]\nadmin-pass = \"x\"\n",
       "TOML parse error at line 2, column 1\n  |\n2 | admin-pass = \"x\"\n  | ^^^^^^^^^^\n"
       "unknown field `admin-pass`, expected " +
           kServeKeys + "; credentials are never read from marlith.toml: set MARLITH_ADMIN_PASS (or --admin-pass)"},
      {"uploader-pass = \"x\"\n",
       "TOML parse error at line 1, column 1\n  |\n1 | uploader-pass = \"x\"\n  | ^^^^^^^^^^^^^\n"
       "unknown field `uploader-pass`, expected " +
           kTopKeys + "; credentials are never read from marlith.toml: set MARLITH_UPLOADER_PASS (or --uploader-pass)"},
      {"[serve]\nbind_addr = \"x\"\n",
       "TOML parse error at line 2, column 1\n  |\n2 | bind_addr = \"x\"\n  | ^^^^^^^^^\n"
       "unknown field `bind_addr`, expected " +
           kServeKeys + "; did you mean `bind-addr`?"},
      {"[sync]\ndry-run = true\n",
       "TOML parse error at line 2, column 1\n  |\n2 | dry-run = true\n  | ^^^^^^^\n"
       "unknown field `dry-run`, expected " +
           kSyncKeys},
      {"mirror.include-package = []\n",
       "TOML parse error at line 1, column 8\n  |\n1 | mirror.include-package = []\n  |        ^^^^^^^^^^^^^^^\n"
       "unknown field `include-package`, expected " +
           kMirrorKeys + "; did you mean `include-packages`?"},
      {"[serve.bucket.\"s3://a\"]\nregion = \"eu\"\n",
       "TOML parse error at line 2, column 1\n  |\n2 | region = \"eu\"\n  | ^^^^^^\n"
       "unknown field `region`, expected " +
           kOverrideKeys},
      {"sync = 1979-05-27\n",
       "TOML parse error at line 1, column 8\n  |\n1 | sync = 1979-05-27\n  |        ^^^^^^^^^^\n"
       "unknown field `$__toml_private_datetime`, expected " +
           kSyncKeys},
      // The first fault in file order is reported, not the first in key order.
      {"[sync]\nzeta = 1\nalpha = 2\n[mirror]\nbeta = 3\n",
       "TOML parse error at line 2, column 1\n  |\n2 | zeta = 1\n  | ^^^^\nunknown field `zeta`, expected " +
           kSyncKeys},
      // Wrong kinds.
      {"serve = 5\n",
       "TOML parse error at line 1, column 9\n  |\n1 | serve = 5\n  |         ^\n"
       "invalid type: integer `5`, expected struct ServeConfig",
       "serve, line 1"},
      {"[serve]\nbind-addr = 5\n",
       "TOML parse error at line 2, column 13\n  |\n2 | bind-addr = 5\n  |             ^\n"
       "invalid type: integer `5`, expected a string",
       "[serve] bind-addr, line 2"},
      {"[serve]\naccess-log = \"yes\"\n",
       "TOML parse error at line 2, column 14\n  |\n2 | access-log = \"yes\"\n  |              ^^^^^\n"
       "invalid type: string \"yes\", expected a boolean",
       "[serve] access-log, line 2"},
      {"[serve]\nspool-dir = 5\n",
       "TOML parse error at line 2, column 13\n  |\n2 | spool-dir = 5\n  |             ^\n"
       "invalid type: integer `5`, expected path string",
       "[serve] spool-dir, line 2"},
      {"[serve]\ndata-dir = 5\n",
       "TOML parse error at line 2, column 12\n  |\n2 | data-dir = 5\n  |            ^\n"
       "invalid type: integer `5`, expected a string",
       "[serve] data-dir, line 2"},
      {"private-patterns = \"a\\\"b\"\n",
       "TOML parse error at line 1, column 20\n  |\n1 | private-patterns = \"a\\\"b\"\n  |                    ^^^^^^\n"
       "invalid type: string \"a\\\"b\", expected a sequence",
       "private-patterns, line 1"},
      {"private-patterns = [\"a\", 5]\n",
       "TOML parse error at line 1, column 26\n  |\n1 | private-patterns = [\"a\", 5]\n  |                          ^\n"
       "invalid type: integer `5`, expected a string",
       "private-patterns, line 1"},
      {"private-patterns-from = 5\n",
       "TOML parse error at line 1, column 25\n  |\n1 | private-patterns-from = 5\n  |                         ^\n"
       "invalid type: integer `5`, expected path string",
       "private-patterns-from, line 1"},
      {"[serve]\nnode-region = 1979-05-27\n",
       "TOML parse error at line 2, column 15\n  |\n2 | node-region = 1979-05-27\n  |               ^^^^^^^^^^\n"
       "invalid type: map, expected a string (a date or time written without quotes; write it as a string)",
       "[serve] node-region, line 2"},
      {"[serve]\nbucket = 2024-01-01\n",
       "TOML parse error at line 2, column 10\n  |\n2 | bucket = 2024-01-01\n  |          ^^^^^^^^^^\n"
       "invalid type: map, expected a map (a date or time written without quotes; write it as a string)",
       "[serve] bucket, line 2"},
      {"[serve]\nlogin-cooldown-secs = 2.0\n",
       "TOML parse error at line 2, column 23\n  |\n2 | login-cooldown-secs = 2.0\n  |                       ^^^\n"
       "invalid type: floating point `2.0`, expected u64",
       "[serve] login-cooldown-secs, line 2"},
      {"[serve]\nbuckets = [\n  \"s3://a\",\n  false,\n]\n",
       "TOML parse error at line 4, column 3\n  |\n4 |   false,\n  |   ^^^^^\n"
       "invalid type: boolean `false`, expected a string",
       "[serve] buckets, line 4"},
      {"[serve]\nbucket = []\n",
       "TOML parse error at line 2, column 10\n  |\n2 | bucket = []\n  |          ^^\n"
       "invalid type: sequence, expected a map",
       "[serve] bucket, line 2"},
      {"[serve.bucket]\n\"gs://b\" = { force-path-style = 1 }\n",
       "TOML parse error at line 2, column 33\n  |\n2 | \"gs://b\" = { force-path-style = 1 }\n"
       "  |                                 ^\ninvalid type: integer `1`, expected a boolean",
       "[serve.bucket.gs://b] force-path-style, line 2"},
      {"[sync]\nas-private = \"true\"\n",
       "TOML parse error at line 2, column 14\n  |\n2 | as-private = \"true\"\n  |              ^^^^^^\n"
       "invalid type: string \"true\", expected a boolean",
       "[sync] as-private, line 2"},
      {"[serve]\nbind-addr = 18446744073709551615\n",
       "TOML parse error at line 2, column 13\n  |\n2 | bind-addr = 18446744073709551615\n"
       "  |             ^^^^^^^^^^^^^^^^^^^^\ninvalid type: integer `18446744073709551615`, expected a string",
       "[serve] bind-addr, line 2"},
      // Integers out of the key's range.
      {"[serve]\nbucket-leave-failures = 4294967296\n",
       "TOML parse error at line 2, column 25\n  |\n2 | bucket-leave-failures = 4294967296\n"
       "  |                         ^^^^^^^^^^\ninvalid value: integer `4294967296`, expected u32",
       "[serve] bucket-leave-failures, line 2"},
      {"[serve]\nlogin-cooldown-secs = -1\n",
       "TOML parse error at line 2, column 23\n  |\n2 | login-cooldown-secs = -1\n  |                       ^^\n"
       "invalid value: integer `-1`, expected u64",
       "[serve] login-cooldown-secs, line 2"},
      {"[sync]\nconcurrency = -1\n",
       "TOML parse error at line 2, column 15\n  |\n2 | concurrency = -1\n  |               ^^\n"
       "invalid value: integer `-1`, expected usize",
       "[sync] concurrency, line 2"},
      {"[serve]\nlease-ttl-secs = 18_446_744_073_709_551_616\n",
       "TOML parse error at line 2, column 18\n  |\n2 | lease-ttl-secs = 18_446_744_073_709_551_616\n"
       "  |                  ^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
       "invalid value: integer `18446744073709551616`, expected u64",
       "[serve] lease-ttl-secs, line 2"},
      {"[serve]\ncounters-retention-days = 9223372036854775808\n",
       "TOML parse error at line 2, column 27\n  |\n2 | counters-retention-days = 9223372036854775808\n"
       "  |                           ^^^^^^^^^^^^^^^^^^^\n"
       "invalid value: integer `9223372036854775808`, expected i64",
       "[serve] counters-retention-days, line 2"},
      {"[serve]\ncounters-retention-days = -9223372036854775809\n",
       "TOML parse error at line 2, column 27\n  |\n2 | counters-retention-days = -9223372036854775809\n"
       "  |                           ^^^^^^^^^^^^^^^^^^^^\n"
       "invalid value: integer `-9223372036854775809`, expected i64",
       "[serve] counters-retention-days, line 2"},
      {"[serve]\nfanout-grace-secs = 0x1_0000_0000_0000_0000_0000_0000_0000_0000\n",
       "TOML parse error at line 2, column 21\n  |\n2 | fanout-grace-secs = 0x1_0000_0000_0000_0000_0000_0000_0000_0000\n"
       "  |                     ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
       "invalid value: integer `0x1_0000_0000_0000_0000_0000_0000_0000_0000`, expected u64",
       "[serve] fanout-grace-secs, line 2"},
      {"[serve]\nlogin-cooldown-secs = 1e400\n",
       "TOML parse error at line 2, column 23\n  |\n2 | login-cooldown-secs = 1e400\n  |                       ^^^^^\n"
       "floating-point number overflowed"},
      // Keys and tables given twice.
      {"log-format = \"text\"\nlog-format = \"json\"\n",
       "TOML parse error at line 2, column 1\n  |\n2 | log-format = \"json\"\n  | ^^^^^^^^^^\nduplicate key"},
      {"[serve]\nbind-addr = \"a\"\n[serve]\n",
       "TOML parse error at line 3, column 1\n  |\n3 | [serve]\n  | ^^^^^^^\nduplicate key"},
      {"serve = { bind-addr = \"a\", bind-addr = \"b\" }\n",
       "TOML parse error at line 1, column 28\n  |\n1 | serve = { bind-addr = \"a\", bind-addr = \"b\" }\n"
       "  |                            ^^^^^^^^^\nduplicate key"},
      // A table written as an array takes its keys in declared order.
      {"serve = [\"0.0.0.0:1\"]\n",
       "TOML parse error at line 1, column 9\n  |\n1 | serve = [\"0.0.0.0:1\"]\n  |         ^^^^^^^^^^^^^\n"
       "invalid length 1, expected struct ServeConfig with 50 elements"},
      {"[serve.bucket]\n\"s3://a\" = [\"http://e\", true, \"P_\", \"x\"]\n",
       "TOML parse error at line 2, column 12\n  |\n2 | \"s3://a\" = [\"http://e\", true, \"P_\", \"x\"]\n"
       "  |            ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\ninvalid length 4, expected struct BucketOverride with 5 elements"},
      {"[serve.bucket]\n\"s3://a\" = [\"http://e\", \"yes\"]\n",
       "TOML parse error at line 2, column 25\n  |\n2 | \"s3://a\" = [\"http://e\", \"yes\"]\n"
       "  |                         ^^^^^\ninvalid type: string \"yes\", expected a boolean",
       "[serve.bucket.s3://a] force-path-style, line 2"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    fs::path file = dir.write("conf/marlith.toml", c.text);
    auto r = load_config(file);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), "parsing config " + file.string()) << c.text;
    std::vector<std::string_view> want{c.cause};
    if (!c.key.empty()) want.insert(want.begin(), c.key);
    EXPECT_EQ(r.error().causes(), want) << c.text;
  }
}

TEST(ConfigDecode, SyntaxErrorsCarryThePosition) {
  auto r = decode_config_file("a = 1\nb = \n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("TOML parse error at line 2, column ")) << r.error().message();
  EXPECT_NE(r.error().message().find("\n2 | b = \n"), std::string::npos) << r.error().message();
}

// TOML 1.1: inline tables over several lines and with a trailing comma, \xHH and \e.
TEST(ConfigDecode, TomlOneOneFormsAreRefusedAsSyntax) {
  // The README names these as not read; each is a parse error with its position.
  for (const std::string text : {"serve = {\n  bind-addr = \"127.0.0.1:1\",\n}\n", "serve = { bind-addr = \"a\", }\n",
                                 "[serve]\nnode-region = \"\\x65u\"\n", "[serve]\nnode-region = \"\\e\"\n"}) {
    auto r = decode_config_file(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().to_string().find("TOML parse error at line"), std::string::npos) << r.error().to_string();
  }
}

TEST(ConfigDecode, EmptyAndCommentOnlyTextsSetNothing) {
  for (std::string_view text : {"", "# nothing here\n\n   # still nothing\n"}) {
    auto r = decode_config_file(text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->log_format || r->private_prefix || r->private_patterns || r->private_patterns_from);
    EXPECT_FALSE(r->serve.bind_addr || r->serve.buckets || r->sync.from || r->mirror.include_packages);
    EXPECT_TRUE(r->serve.bucket.empty());
  }
}

TEST(ConfigDecode, GoodFileDecodesEveryKind) {
  auto r = decode_config_file(R"(log-format = "JSON"
private-prefix = "Acme"
private-patterns = []

[serve]
  bind-addr = "127.0.0.1:9000"
artifact-delivery = "Stream"
access-log = true
login-cooldown-secs = 18446744073709551615
bucket-leave-failures = 4294967295
counters-retention-days = -5
intent-grace-secs = 0x10
proxy-allow-host = ["a.example", "a.example", ""]
buckets = []
upstream-ca-cert = "ca.pem"
data-dir = ""

[serve.bucket."s3://one@eu"]
endpoint-url = "http://minio:9000"
force-path-style = true
env-prefix = "ONE_"

[serve.bucket]
"az://two" = ["", false, "", "", "acct"]

[sync]
concurrency = 18446744073709551615
as-private = false
from = ""

[mirror]
include-packages = ["Foo.Bar >=1.0, <2"]
exclude-newer = "P1W"
include-yanked = true
)");
  ASSERT_TRUE(r) << r.error().to_string();
  const ConfigFile& c = *r;
  EXPECT_EQ(c.log_format, "JSON");
  EXPECT_EQ(c.private_prefix, "Acme");
  ASSERT_TRUE(c.private_patterns);
  EXPECT_TRUE(c.private_patterns->empty());
  EXPECT_EQ(c.serve.bind_addr, "127.0.0.1:9000");
  EXPECT_EQ(c.serve.artifact_delivery, "Stream");
  EXPECT_EQ(c.serve.access_log, true);
  EXPECT_EQ(c.serve.login_cooldown_secs, 18446744073709551615ull);
  EXPECT_EQ(c.serve.bucket_leave_failures, 4294967295u);
  EXPECT_EQ(c.serve.counters_retention_days, -5);
  EXPECT_EQ(c.serve.intent_grace_secs, 16u);
  EXPECT_EQ(c.serve.proxy_allow_host, (std::vector<std::string>{"a.example", "a.example", ""}));
  ASSERT_TRUE(c.serve.buckets);
  EXPECT_TRUE(c.serve.buckets->empty());
  EXPECT_EQ(c.serve.upstream_ca_cert, fs::path("ca.pem"));
  EXPECT_EQ(c.serve.data_dir, "");
  EXPECT_FALSE(c.serve.access_log_format);
  ASSERT_EQ(c.serve.bucket.size(), 2u);
  const BucketOverride& one = c.serve.bucket.at("s3://one@eu");
  EXPECT_EQ(one.endpoint_url, "http://minio:9000");
  EXPECT_EQ(one.force_path_style, true);
  EXPECT_EQ(one.env_prefix, "ONE_");
  EXPECT_FALSE(one.account);
  const BucketOverride& two = c.serve.bucket.at("az://two");
  EXPECT_EQ(two.endpoint_url, "");
  EXPECT_EQ(two.force_path_style, false);
  EXPECT_EQ(two.account, "acct");
  EXPECT_EQ(c.sync.concurrency, 18446744073709551615ull);
  EXPECT_EQ(c.sync.as_private, false);
  EXPECT_EQ(c.sync.from, "");
  EXPECT_FALSE(c.sync.to);
  EXPECT_EQ(c.mirror.include_packages, (std::vector<std::string>{"Foo.Bar >=1.0, <2"}));
  EXPECT_EQ(c.mirror.exclude_newer, "P1W");
  EXPECT_EQ(c.mirror.include_yanked, true);

  // Positions of present keys, for messages that point into the file.
  EXPECT_EQ(c.serve.positions.find("bind-addr"), (SourcePos{6, 3}));
  EXPECT_EQ(c.serve.positions.find("bucket-leave-failures"), (SourcePos{10, 1}));
  EXPECT_FALSE(c.serve.positions.find("access-log-format"));
  EXPECT_EQ(c.sync.positions.find("concurrency"), (SourcePos{27, 1}));
}

TEST(ConfigLoad, ResolvesSixPathKeysNextToTheFile) {
  TempDir dir;
  fs::path file = dir.write("sub/marlith.toml", R"(private-patterns-from = "names.txt"
[serve]
upstream-ca-cert = "/etc/ssl/extra.pem"
spool-dir = "spool"
data-dir = "data"
gcs-service-account-path = "key.json"
[sync]
upstream-ca-cert = "~/ca.pem"
spool-dir = "spool"
[mirror]
include-packages-from = "inc.txt"
exclude-packages-from = "../exc.txt"
)");
  auto r = load_config(file);
  ASSERT_TRUE(r) << r.error().to_string();
  fs::path sub = dir.path() / "sub";
  EXPECT_EQ(r->private_patterns_from, sub / "names.txt");
  EXPECT_EQ(r->serve.upstream_ca_cert, fs::path("/etc/ssl/extra.pem"));
  EXPECT_EQ(r->sync.upstream_ca_cert, sub / "~/ca.pem");
  EXPECT_EQ(r->mirror.include_packages_from, sub / "inc.txt");
  EXPECT_EQ(r->mirror.exclude_packages_from, sub / "../exc.txt");
  // Used as written, relative to the working directory.
  EXPECT_EQ(r->serve.spool_dir, fs::path("spool"));
  EXPECT_EQ(r->sync.spool_dir, fs::path("spool"));
  EXPECT_EQ(r->serve.data_dir, "data");
  EXPECT_EQ(r->serve.gcs_service_account_path, "key.json");
}

TEST(ConfigLoad, DefaultFileInTheWorkingDirectory) {
  TempDir dir;
  InDir in(dir.path());
  // Nothing there: silently empty.
  auto none = load_config(std::nullopt);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(none->log_format);

  dir.write("marlith.toml", "private-patterns-from = \"names.txt\"\n");
  auto found = load_config(std::nullopt);
  ASSERT_TRUE(found) << found.error().to_string();
  // The default path has no parent, so relative paths stay relative.
  EXPECT_EQ(found->private_patterns_from, fs::path("names.txt"));
}

TEST(ConfigLoad, ReadFailures) {
  TempDir dir;
  fs::create_directories(dir.path() / "adir");
  fs::path bad = dir.write("bad.toml", "a = \"\xff\"\n");
  struct Case {
    fs::path path;
    std::string cause;
  };
  const Case cases[] = {
      {dir.path() / "missing.toml", "No such file or directory (os error 2)"},
      {dir.path() / "adir", "Is a directory (os error 21)"},
      {bad, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    for (auto load : {+[](const fs::path& p) { return load_config(p).error(); },
                      +[](const fs::path& p) { return load_log_format(p).error(); }}) {
      Error e = load(c.path);
      EXPECT_EQ(e.message(), "reading config " + c.path.string());
      ASSERT_EQ(e.causes().size(), 1u);
      EXPECT_EQ(e.causes()[0], c.cause);
    }
  }

  // A directory named marlith.toml is found by default and then refused.
  fs::create_directories(dir.path() / "cwd" / "marlith.toml");
  InDir in(dir.path() / "cwd");
  auto r = load_config(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading config marlith.toml");
}

TEST(ConfigLoad, FoldsDeprecatedSyncPatternKeys) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> patterns;
    std::optional<fs::path> patterns_from;  // relative to the file's directory
    std::string error;
  };
  const Case cases[] = {
      {"[sync]\nprivate-patterns = []\n", std::vector<std::string>{}, std::nullopt, ""},
      {"private-patterns = [\"a\"]\n[sync]\nprivate-patterns = [\"b\", \"a\"]\n",
       std::vector<std::string>{"a", "b", "a"}, std::nullopt, ""},
      {"[sync]\nprivate-patterns-from = \"p.txt\"\n", std::nullopt, fs::path("p.txt"), ""},
      {"private-patterns-from = \"top.txt\"\n[sync]\nprivate-patterns-from = \"p.txt\"\n", std::nullopt, std::nullopt,
       "private-patterns-from is set both at the top level and under [sync]; keep the top-level one"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    fs::path file = dir.write("c/marlith.toml", c.text);
    auto r = load_config(file);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.error});
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->private_patterns, c.patterns) << c.text;
    EXPECT_EQ(r->private_patterns_from,
              c.patterns_from ? std::optional(dir.path() / "c" / *c.patterns_from) : std::nullopt);
    EXPECT_FALSE(r->sync.private_patterns);
    EXPECT_FALSE(r->sync.private_patterns_from);
  }
}

TEST(ConfigLoad, LogFormatLightPath) {
  TempDir dir;
  struct Case {
    std::string text;
    std::optional<std::string> format;
  };
  const Case cases[] = {
      {"log-format = \"JSON\"\n", "JSON"},
      {"log-format = \"yaml\"\n", "yaml"},  // checked by the caller
      {"[serve]\nbind-addr = \"x\"\n", std::nullopt},
      // Any decoding fault forgives the whole file.
      {"log-format = \"json\"\n[serve]\nunknown = 1\n", std::nullopt},
      {"log-format = \"json\"\nlog-format = \"text\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = load_log_format(dir.write("m.toml", c.text));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.format) << c.text;
  }
  InDir in(dir.path());
  auto none = load_log_format(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A FIFO yields its bytes once; within one command every read gets them.
TEST(ConfigLoad, ReadOnceServesEveryStep) {
  TempDir dir;
  const fs::path fifo = dir.path() / "c.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream(fifo, std::ios::binary) << "log-format = \"json\"\n[serve]\nbind-addr = \"127.0.0.1:9\"\n";
  });
  {
    ConfigReadOnce once;
    auto format = load_log_format(fifo);
    writer.join();
    ASSERT_TRUE(format) << format.error().to_string();
    EXPECT_EQ(*format, std::optional<std::string>("json"));
    for (int step = 0; step < 2; ++step) {
      auto cfg = load_config(fifo);
      ASSERT_TRUE(cfg) << cfg.error().to_string();
      EXPECT_EQ(cfg->serve.bind_addr, std::optional<std::string>("127.0.0.1:9")) << step;
    }
  }
  // Outside a command each call reads afresh.
  const fs::path plain = dir.write("p.toml", "log-format = \"text\"\n");
  EXPECT_EQ(*load_log_format(plain), std::optional<std::string>("text"));
  dir.write("p.toml", "log-format = \"json\"\n");
  EXPECT_EQ(*load_log_format(plain), std::optional<std::string>("json"));
}

const std::string kBareStar =
    "private pattern '*' would reserve every package name; list the private namespaces or names explicitly";
const std::string kNoNames =
    "private patterns were configured but list no names; omit the setting or provide at least one pattern";

std::string chars_msg(std::string_view p) {
  return fmt::format("invalid private pattern '{}': use package-name characters and '*' only", p);
}

TEST(PrivatePattern, Normalises) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  Foo_Bar  ", "foo-bar"},
      {"foo.*", "foo-*"},
      {"a*-*b", "a*-*b"},
      {"**foo**", "*foo*"},
      {"A..__--B", "a-b"},
      {"-_foo._", "foo"},
      {"\xE3\x80\x80"
       "foo\t\r\n",
       "foo"},  // ideographic space and ASCII blanks
      {std::string(256, 'a'), std::string(256, 'a')},
      // 265 characters collapse to 256.
      {std::string(250, 'a').append(10, '_').append("bbbbb"), std::string(250, 'a').append("-bbbbb")},
  };
  for (const auto& c : cases) {
    auto r = normalize_private_pattern(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.out);
  }
}

TEST(PrivatePattern, Refusals) {
  struct Case {
    std::string in;
    std::string message;
  };
  const Case cases[] = {
      {"", "private pattern is empty"},
      {" \t\xC2\xA0", "private pattern is empty"},
      {"*", kBareStar},
      {"**", kBareStar},
      {"-*-", kBareStar},
      {"---", "invalid private pattern '---'"},
      {std::string(257, 'a'), "invalid private pattern '" + std::string(257, 'a') + "'"},
      {" foo bar ", chars_msg("foo bar")},
      {"foo/bar", chars_msg("foo/bar")},
      {"foo#x", chars_msg("foo#x")},
      {"caf\xC3\xA9", chars_msg("caf\xC3\xA9")},
      {"\xEF\xBB\xBF"
       "foo",
       chars_msg("\xEF\xBB\xBF"
                 "foo")},  // a byte-order mark is no blank
  };
  for (const auto& c : cases) {
    auto r = normalize_private_pattern(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.message}) << c.in;
  }
}

TEST(PrivatePatterns, SourcesAndOrder) {
  TempDir dir;
  fs::path names = dir.write("names.txt", "# ours\r\n\r\n  Acme_Tools \r\n#not-a-name\n\tacme.*\n last-line");
  fs::path comments = dir.write("comments.txt", "# only\n\n   \n# comments\n");
  fs::path bad_line = dir.write("bad.txt", "\n# c\nBad Name\nok\n");
  fs::path bom = dir.write("bom.txt",
                           "\xEF\xBB\xBF"
                           "foo\n");
  fs::path missing = dir.path() / "missing.txt";
  std::string long_prefix(255, 'p');

  struct Case {
    std::string name;
    PrivateSources cli;
    ConfigFile file;
    std::vector<std::string> list;
    std::vector<std::string> error;  // the chain, when refused
  };
  auto file_with = [](auto set) {
    ConfigFile f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"nothing configured", {}, {}, {}, {}},
      {"file prefix then file patterns",
       {},
       file_with([](ConfigFile& f) {
         f.private_prefix = "Foo";
         f.private_patterns = {{"b*", "B_c"}};
       }),
       {"foo", "foo-*", "b*", "b-c"},
       {}},
      {"command-line prefix wins, a prefix alone needs no pattern",
       {.prefix = "Foo.Bar"},
       file_with([](ConfigFile& f) { f.private_prefix = "x"; }),
       {"foo-bar", "foo-bar-*"},
       {}},
      {"patterns file lines first, then the inline list",
       {},
       file_with([&](ConfigFile& f) {
         f.private_patterns_from = names;
         f.private_patterns = {{"zeta", "acme-tools"}};
       }),
       {"acme-tools", "acme-*", "last-line", "zeta", "acme-tools"},
       {}},
      {"a command-line pattern sets aside both file keys, even a broken file",
       {.patterns = {"Mine"}},
       file_with([&](ConfigFile& f) {
         f.private_patterns_from = missing;
         f.private_patterns = {{"*"}};
       }),
       {"mine"},
       {}},
      {"a command-line patterns file alone also replaces the file's list",
       {.patterns_from = names},
       file_with([](ConfigFile& f) { f.private_patterns = {{"other"}}; }),
       {"acme-tools", "acme-*", "last-line"},
       {}},
      {"comments only name nothing, a prefix notwithstanding",
       {},
       file_with([&](ConfigFile& f) {
         f.private_prefix = "foo";
         f.private_patterns_from = comments;
       }),
       {},
       {kNoNames}},
      {"an empty list names nothing",
       {},
       file_with([](ConfigFile& f) { f.private_patterns.emplace(); }),
       {},
       {kNoNames}},
      {"a refused line names its physical line number",
       {.patterns_from = bad_line},
       {},
       {},
       {fmt::format("private pattern {}:3 ('Bad Name')", bad_line.string()), chars_msg("Bad Name")}},
      {"a byte-order mark is no part of the first line", {.patterns_from = bom}, {}, {"foo"}, {}},
      {"a refused inline entry names its position and text",
       {.patterns = {"ok", " ** "}},
       {},
       {},
       {"private pattern entry 2 ( ** )", kBareStar}},
      {"an unreadable patterns file",
       {.patterns_from = missing},
       {},
       {},
       {fmt::format("--private-patterns-from names {} (a relative path is taken from the working directory)",
                    missing.string()),
        fmt::format("reading {}", missing.string()), "No such file or directory (os error 2)"}},
      {"an unreadable patterns file named by the configuration file",
       {},
       file_with([&](ConfigFile& f) { f.private_patterns_from = missing; }),
       {},
       {fmt::format("private-patterns-from in the configuration file names {} (a relative path there is taken next "
                    "to that file)",
                    missing.string()),
        fmt::format("reading {}", missing.string()), "No such file or directory (os error 2)"}},
      {"the prefix is not trimmed",
       {.prefix = " foo"},
       {},
       {},
       {"--private-prefix ' foo' is not a valid package name"}},
      {"an empty prefix",
       {},
       file_with([](ConfigFile& f) { f.private_prefix = ""; }),
       {},
       {"--private-prefix '' is not a valid package name"}},
      {"a 255-character prefix overflows with its -* entry",
       {.prefix = long_prefix},
       {},
       {},
       {fmt::format("invalid private pattern '{}-*'", long_prefix)}},
  };
  for (const auto& c : cases) {
    auto r = load_private_patterns(c.cli, c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.list) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().chain(), c.error) << c.name;
    }
  }
}

TEST(SettingLimits, DurationsAndBudgets) {
  struct Case {
    std::string key;
    std::uint64_t secs;
    std::string error;  // empty: accepted as that many seconds
  };
  const Case cases[] = {
      {"worker-interval-secs", 0, "--worker-interval-secs must be at least 1 second"},
      {"lease-ttl-secs", 0, "--lease-ttl-secs must be at least 1 second"},
      {"quarantine-poll-secs", 0, "--quarantine-poll-secs must be at least 1 second"},
      {"repl-sweep-interval-secs", 0, "--repl-sweep-interval-secs must be at least 1 second"},
      {"reconcile-interval-secs", 0, "--reconcile-interval-secs must be at least 1 second"},
      {"login-cooldown-secs", 0, ""},  // zero turns the throttle off
      {"lease-ttl-secs", 4294967295, ""},
      {"lease-ttl-secs", 4294967296, "--lease-ttl-secs must be at most 4294967295 seconds, got 4294967296"},
      {"fanout-grace-secs", 18446744073709551615ull,
       "--fanout-grace-secs must be at most 4294967295 seconds, got 18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto r = setting_secs(c.key, c.secs);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.key;
      EXPECT_EQ(r->count(), static_cast<std::int64_t>(c.secs));
      // The largest accepted span still fits nanoseconds beside a clock reading.
      EXPECT_GT(std::chrono::nanoseconds::max() - std::chrono::system_clock::now().time_since_epoch(),
                std::chrono::nanoseconds(*r));
    } else {
      ASSERT_FALSE(r) << c.key << " " << c.secs;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }

  EXPECT_EQ(*retention_span(90), std::chrono::seconds(90 * 86400));
  EXPECT_EQ(retention_span(0).error().message(), "retention-days must be at least 1, got 0");
  EXPECT_EQ(retention_span(-5).error().message(), "retention-days must be at least 1, got -5");
  EXPECT_EQ(retention_span(9223372036854775807).error().message(),
            "--counters-retention-days must be at most 49710, got 9223372036854775807");

  EXPECT_EQ(*artifact_write_budget(0), 0u);
  EXPECT_EQ(*artifact_write_budget(4), 4u * 64 * 1024 * 1024);
  EXPECT_EQ(*artifact_write_budget(274877906943), 274877906943ull << 26);
  EXPECT_EQ(artifact_write_budget(274877906944).error().message(),
            "--max-concurrent-artifact-writes must be at most 274877906943, got 274877906944");
}

TEST(IntentGrace, Bounds) {
  const std::string refused = "--intent-grace-secs must be between 3 and 9223372036854775807 seconds";
  const std::pair<std::uint64_t, bool> cases[] = {
      {0, false}, {2, false}, {3, true}, {900, true}, {9223372036854775807u, true}, {9223372036854775808u, false},
  };
  for (const auto& [secs, ok] : cases) {
    auto r = check_intent_grace(secs);
    EXPECT_EQ(r.has_value(), ok) << secs;
    if (!r) {
      EXPECT_EQ(r.error().message(), refused);
    }
  }
}

TEST(BucketLeaveFailures, ZeroIsRefused) {
  EXPECT_EQ(check_bucket_leave_failures(0).error().message(), "bucket leave threshold must be greater than zero");
  EXPECT_TRUE(check_bucket_leave_failures(1));
  EXPECT_TRUE(check_bucket_leave_failures(3));
}

TEST(MirrorValues, Sizes) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;
    std::string error;
  };
  const Case cases[] = {
      {"1.5GiB", 1610612736, ""},
      {"250MB", 262144000, ""},
      {"1048576", 1048576, ""},
      {" 64 kib ", 65536, ""},
      {"0.5k", 512, ""},
      {"1.9", 1, ""},
      {"99999999999999999999999T", 18446744073709551615ull, ""},
      {"  ", std::nullopt, ""},
      {"10XB", std::nullopt, "exclude-larger '10XB' has unknown unit 'xb' (use B, KB, MB, GB, TB)"},
      {"MB", std::nullopt, "exclude-larger 'MB' is not a size like 250MB or 1048576"},
      {"1.2.3", std::nullopt, "exclude-larger '1.2.3' is not a size like 250MB or 1048576"},
      {"-5 MB", std::nullopt, "exclude-larger '-5 MB' must be a non-negative size"},
  };
  for (const auto& c : cases) {
    auto r = parse_size("exclude-larger", c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.bytes) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(MirrorValues, Cutoffs) {
  using std::chrono::seconds;
  using std::chrono::sys_seconds;
  const seconds week(7 * 86400);
  struct Case {
    std::string text;
    std::optional<Cutoff> cutoff;
    bool refused = false;
  };
  const Case cases[] = {
      {"7", Cutoff{week}},
      {"+7", Cutoff{week}},
      {"7 days", Cutoff{week}},
      {"1 Week", Cutoff{week}},
      {"P1W", Cutoff{week}},
      {"pt168h", Cutoff{week}},
      {"P1DT12H", Cutoff{seconds(129600)}},
      {"1h 30m", Cutoff{seconds(5400)}},
      {"1h,30 mins", Cutoff{seconds(5400)}},
      {"2026-01-01T00:00:00Z", Cutoff{sys_seconds(seconds(1767225600))}},
      {"2026-01-01T01:00:00.5+01:00", Cutoff{sys_seconds(seconds(1767225600))}},
      {"2008-12-03", Cutoff{sys_seconds(seconds(1228262400))}},
      {" ", std::nullopt},
      {"P1M", std::nullopt, true},
      {"1 month", std::nullopt, true},
      {"-1", std::nullopt, true},
      {"1.5", std::nullopt, true},
      {"P", std::nullopt, true},
      {"2026-02-30", std::nullopt, true},
      {"106751991167301", std::nullopt, true},  // days beyond 64-bit seconds
  };
  for (const auto& c : cases) {
    auto r = parse_cutoff("exclude-newer", c.text);
    if (!c.refused) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.cutoff) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(),
                "exclude-newer '" + std::string(platform::trim_unicode_white_space(c.text)) +
                    "' is not a valid cutoff: use an RFC 3339 timestamp (e.g. 2026-01-01T00:00:00Z), a bare date "
                    "(e.g. 2008-12-03), a number of days ago (e.g. 7), a friendly duration (e.g. \"30 days\", \"24 "
                    "hours\", \"1 week\"), or an ISO 8601 duration (e.g. P30D, PT24H). Calendar months and years are "
                    "not allowed.");
    }
  }
  // A span is taken back from the time of use and never wraps around.
  const sys_seconds now(seconds(1767225600));
  EXPECT_EQ(Cutoff{week}.at(now), now - week);
  const sys_seconds early(seconds(std::numeric_limits<std::int64_t>::min() + 5));
  EXPECT_EQ(Cutoff{seconds::max()}.at(early), sys_seconds(seconds::min()));
}

TEST(MirrorValues, PythonFloor) {
  struct Case {
    std::string text;
    std::optional<PythonFloor> floor;
    bool refused = false;
  };
  const Case cases[] = {
      {"3.10", PythonFloor{3, 10}}, {"3", PythonFloor{3, 0}},
      {"+3.+7", PythonFloor{3, 7}}, {"3.10.x", PythonFloor{3, 10}},
      {"", std::nullopt},           {"3.x", std::nullopt, true},
      {"3.", std::nullopt, true},   {"4294967296", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto r = parse_python_floor(c.text);
    if (!c.refused) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.floor) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), "exclude-python-below '" + c.text + "' is not a version like 3.10");
    }
  }
}

TEST(MirrorFilterSet, Resolution) {
  TempDir dir;
  fs::path list = dir.write("inc.txt", "# ours\r\nAlpha\r\n\r\nbeta ==1.*\n");
  fs::path missing = dir.path() / "nope.txt";
  fs::path bom_specs = dir.write("bom-specs.txt",
                                 "\xEF\xBB\xBF"
                                 "foo\n");
  auto file_with = [](auto set) {
    UpstreamConfig f;
    set(f);
    return f;
  };
  using SpecText = std::pair<std::string, std::optional<std::string>>;
  auto spec = [](std::string name, std::optional<std::string> specifiers = std::nullopt) {
    return SpecText{std::move(name), std::move(specifiers)};
  };
  // Each entry as its name and the canonical text of its specifiers.
  auto texts = [](const std::vector<PackageSpec>& specs) {
    std::vector<SpecText> out;
    for (const PackageSpec& p : specs)
      out.emplace_back(p.name, p.specifiers ? std::optional(p.specifiers->to_string()) : std::nullopt);
    return out;
  };
  struct Case {
    std::string name;
    MirrorOptions options;
    std::optional<UpstreamConfig> file;
    std::function<void(const MirrorFilters&)> check;  // when accepted
    std::vector<std::string> error = {};              // the chain's leading messages, when refused
  };
  const std::string include_option_error =
      "--include-package/--include-packages-from was given but lists no packages; an empty include package list "
      "does not turn the scope off \xE2\x80\x94 it erases it (and any marlith.toml [mirror] include package set), "
      "serving more than intended. Omit the flag and its env var entirely to leave the scope unset.";
  const std::string include_key_error =
      "[mirror] include-packages/include-packages-from is set but lists no packages; an empty include package list "
      "does not turn the scope off \xE2\x80\x94 it erases it, serving more than intended. Omit the key entirely to "
      "leave the scope unset.";
  const Case cases[] = {
      {"nothing configured",
       {},
       std::nullopt,
       [](const MirrorFilters& m) {
         EXPECT_FALSE(m.include);
         EXPECT_FALSE(m.exclude);
         EXPECT_TRUE(m.formats.empty());
         EXPECT_EQ(m.exclude_newer, Cutoff{std::chrono::seconds(7 * 86400)});
         EXPECT_FALSE(m.exclude_older || m.python_floor || m.max_size);
         EXPECT_TRUE(m.skip_yanked);
       }},
      {"file list and file lines, file lines first",
       {},
       file_with([&](UpstreamConfig& f) {
         f.include_packages = {{"Foo.Bar >=1.0, <2", "  # note", ""}};
         f.include_packages_from = list;
       }),
       [&](const MirrorFilters& m) {
         ASSERT_TRUE(m.include);
         EXPECT_EQ(texts(*m.include),
                   (std::vector{spec("alpha"), spec("beta", "==1.*"), spec("foo-bar", ">=1.0, <2")}));
       }},
      {"an option replaces both file keys",
       {.include_package = {"x"}},
       file_with([&](UpstreamConfig& f) {
         f.include_packages = {{"y"}};
         f.include_packages_from = missing;
       }),
       [&](const MirrorFilters& m) { EXPECT_EQ(texts(*m.include), std::vector{spec("x")}); }},
      {"an empty file list erases the scope",
       {},
       file_with([](UpstreamConfig& f) { f.include_packages.emplace(); }),
       nullptr,
       {include_key_error}},
      {"blank option entries erase the scope",
       {.include_package = {" ", "# x"}},
       std::nullopt,
       nullptr,
       {include_option_error}},
      {"a name that is not a project name",
       {.exclude_package = {"ok", "Bad/Name"}},
       std::nullopt,
       nullptr,
       {"package entry 2 ('Bad/Name')", "invalid package name 'Bad/Name'"}},
      {"a space ends the name",
       {.include_package = {"foo bar"}},
       std::nullopt,
       nullptr,
       {"package entry 1 ('foo bar')"}},
      {"specifiers read as PEP 440, commas alone naming no version",
       {.exclude_package = {"numpy >= 1.20 ,< 2.0.dev0", "Django~=4.2", "six===1.0-foo", "pkg ,"}},
       std::nullopt,
       [&](const MirrorFilters& m) {
         ASSERT_TRUE(m.exclude);
         EXPECT_EQ(texts(*m.exclude), (std::vector{spec("numpy", ">=1.20, <2.0.dev0"), spec("django", "~=4.2"),
                                                   spec("six", "===1.0-foo"), spec("pkg")}));
       }},
      {"a word after the name is no specifier",
       {.include_package = {"foo bar"}},
       std::nullopt,
       nullptr,
       {"package entry 1 ('foo bar')",
        "invalid version specifiers 'bar': invalid specifier 'bar': expected one of ~= == != <= >= < > ==="}},
      {"compatible release with one segment",
       {.include_package = {"ok", "foo ~=1"}},
       std::nullopt,
       nullptr,
       {"package entry 2 ('foo ~=1')",
        "invalid version specifiers '~=1': invalid specifier '~=1': ~= needs at least two release segments"}},
      {"specifiers without a comma between them",
       {},
       file_with([](UpstreamConfig& f) { f.include_packages = {{"foo>=1.0 <2"}}; }),
       nullptr,
       {"package entry 1 ('foo>=1.0 <2')",
        "invalid version specifiers '>=1.0 <2': invalid specifier '>=1.0 <2': white space inside the version"}},
      {"a wildcard after an ordering operator",
       {.exclude_package = {"foo >=1.*"}},
       std::nullopt,
       nullptr,
       {"package entry 1 ('foo >=1.*')",
        "invalid version specifiers '>=1.*': invalid specifier '>=1.*': '.*' is allowed only after == and !="}},
      {"an unreadable package file",
       {.include_packages_from = missing},
       std::nullopt,
       nullptr,
       {fmt::format("--include-packages-from names {} (a relative path is taken from the working directory)",
                    missing.string()),
        fmt::format("reading {}", missing.string()), "No such file or directory (os error 2)"}},
      {"an unreadable package file named by the configuration file",
       {},
       file_with([&](UpstreamConfig& f) { f.exclude_packages_from = missing; }),
       nullptr,
       {fmt::format("exclude-packages-from in the configuration file names {} (a relative path there is taken next "
                    "to that file)",
                    missing.string()),
        fmt::format("reading {}", missing.string())}},
      {"a byte-order mark is no part of the first spec",
       {.include_packages_from = bom_specs},
       std::nullopt,
       [](const MirrorFilters& m) {
         ASSERT_TRUE(m.include);
         ASSERT_EQ(m.include->size(), 1u);
         EXPECT_EQ((*m.include)[0].name, "foo");
       }},
      {"formats from the file, folded and ordered",
       {},
       file_with([](UpstreamConfig& f) {
         f.include_format = {{"other", " SDIST, Wheel,", "wheel"}};
       }),
       [](const MirrorFilters& m) {
         EXPECT_EQ(m.formats, (std::vector{FileFormat::Wheel, FileFormat::Sdist, FileFormat::Other}));
       }},
      {"a bad format",
       {.include_format = {"wheel,egg"}},
       std::nullopt,
       nullptr,
       {"include-format 'egg' is not valid; use wheel, sdist, or other"}},
      {"a blank tag option",
       {.include_python_tag = {""}},
       std::nullopt,
       nullptr,
       {"--include-python-tag/MARLITH_INCLUDE_PYTHON_TAG was given but lists no values; an empty include-python-tag "
        "list does not turn the filter off \xE2\x80\x94 it erases it (and any marlith.toml [mirror] "
        "include-python-tag set), changing what the mirror keeps. Omit the flag and its env var entirely to leave the "
        "filter unset."}},
      {"a blank tag key",
       {},
       file_with([](UpstreamConfig& f) { f.exclude_abi_tag = {{" "}}; }),
       nullptr,
       {"[mirror] exclude-abi-tag is set but lists no values; an empty exclude-abi-tag list does not turn the filter "
        "off \xE2\x80\x94 it erases it, changing what the mirror keeps. Omit the key entirely to leave the filter "
        "unset."}},
      {"tag option wins over the key, blanks kept",
       {.include_platform_tag = {"manylinux*", ""}},
       file_with([](UpstreamConfig& f) { f.include_platform_tag = {{"win32"}}; }),
       [](const MirrorFilters& m) {
         EXPECT_EQ(m.include_platform_tag, (std::vector<std::string>{"manylinux*", ""}));
       }},
      {"an empty option turns the window off over the file",
       {.exclude_newer = ""},
       file_with([](UpstreamConfig& f) {
         f.exclude_newer = "P1D";
         f.exclude_larger = "1.5GiB";
         f.exclude_python_below = "3.9";
       }),
       [](const MirrorFilters& m) {
         EXPECT_FALSE(m.exclude_newer);
         EXPECT_EQ(m.max_size, 1610612736u);
         EXPECT_EQ(m.python_floor, (PythonFloor{3, 9}));
       }},
      {"an explicit false beats the file's true",
       {.exclude_dev = false},
       file_with([](UpstreamConfig& f) {
         f.exclude_dev = true;
         f.exclude_windows = true;
         f.include_yanked = true;
       }),
       [](const MirrorFilters& m) {
         EXPECT_FALSE(m.exclude_dev);
         EXPECT_TRUE(m.exclude_windows);
         EXPECT_FALSE(m.skip_yanked);
       }},
  };
  for (const auto& c : cases) {
    auto r = resolve_mirror_filters(c.options, c.file ? &*c.file : nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      c.check(*r);
    } else {
      ASSERT_FALSE(r) << c.name;
      auto chain = r.error().chain();
      ASSERT_GE(chain.size(), c.error.size()) << c.name;
      EXPECT_EQ(std::vector(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(c.error.size())), c.error)
          << c.name;
    }
  }
}

}  // namespace
}  // namespace marlith::config
