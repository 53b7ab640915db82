/*
 * Tests the command-line options of the Marlith server: how the help lists them, where values come
 * from, which inputs are rejected, and how numbers become durations and byte budgets. Tests mostly
 * run tables of cases in a loop. An argument vector, often with a set of environment variables,
 * goes through parse_args, which yields a parse result or an error; help text arrives as an error
 * too. A successful result goes on to read_cli, which turns it into a typed command whose fields
 * are compared as text. The option tables near the top are shared by several help listing checks,
 * so their row order matters.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <functional>
#include <limits>
#include <map>

#include "support/command_line.hpp"
#include "support/show_value.hpp"

namespace marlith {
namespace {

using testing::Env;
using testing::flatten;
using testing::parse_args;

// The result of the innermost subcommand given.
const cli::Matches& innermost(const cli::Matches& m) {
  // The walk follows the chosen subcommand level by level until one has none: for `buckets
  // migrate` it passes the root and `buckets` and stops at `migrate`. The returned reference
  // points into m, so m has to outlive it.
  const cli::Matches* cur = &m;
  while (auto name = cur->subcommand_name()) cur = cur->subcommand_matches(*name);
  return *cur;
}

// ---- help ---------------------------------------------------------------------------

// One option as the long help shows it: "--flag <VALUE>" and its bracketed tags.
struct HelpEntry {
  // Holds the text after the indentation, value name included, because the tables compare it as a
  // whole.
  std::string spec;
  std::string env;    // the whole "[env: ...]" tag, or empty
  std::string deflt;  // the whole "[default: ...]" tag, or empty
};

// Splits a long help into its option entries, in order, across its section headings
// (every heading after the usage but the arguments and the subcommands).
std::vector<HelpEntry> help_entries(const std::string& help) {
  std::vector<HelpEntry> out;
  std::size_t usage = help.find("Usage: ");
  // A text without a usage line gives an empty list, which the size check in expect_listing then
  // reports.
  if (usage == std::string::npos) return out;
  // Starting at the usage keeps the description above it from being read as headings or options.
  // The view only borrows from help, so the entries below copy their text into strings of their
  // own.
  std::string_view rest = std::string_view(help).substr(usage);
  // Stays false until a suitable heading is met, so the usage lines themselves yield no entries.
  bool in_options = false;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t end = rest.find('\n', pos);
    // The last line may lack a newline. It then runs to the end of the text, and pos becomes size
    // + 1, which ends the loop.
    if (end == std::string_view::npos) end = rest.size();
    std::string_view line = rest.substr(pos, end - pos);
    pos = end + 1;
    // A heading is told from other lines by two signs together: no indentation and a closing
    // colon. An indented description that happens to end in a colon is therefore not taken for
    // one.
    if (!line.empty() && line.front() != ' ' && line.ends_with(':')) {
      // Each heading sets the flag anew, so option sections may come before, between or after the
      // argument and subcommand lists.
      in_options = line != "Arguments:" && line != "Commands:";
      continue;
    }
    if (!in_options) continue;
    // Exactly two spaces of indentation mark an entry that starts at the left edge of the list; a
    // third space means the line belongs to something deeper.
    if (line.starts_with("  ") && !line.starts_with("   ")) {
      out.push_back({std::string(line.substr(2)), {}, {}});
    } else if (line.starts_with("      --")) {
      // Six spaces followed by two dashes mark an option with nothing in the column before its
      // long name. Cutting six characters turns "      --bind-addr <BIND_ADDR>" into "--bind-addr
      // <BIND_ADDR>", dashes kept.
      out.push_back({std::string(line.substr(6)), {}, {}});
    } else if (!out.empty()) {
      // Other lines belong to the latest entry. A tag is picked up only when it begins its line
      // after the indentation, so a default mentioned in the middle of a sentence is ignored. The
      // emptiness check protects back() from text that precedes the first option of a section.
      std::string_view t = line;
      while (t.starts_with(' ')) t.remove_prefix(1);
      if (t.starts_with("[env: ")) out.back().env = std::string(t);
      if (t.starts_with("[default: ")) out.back().deflt = std::string(t);
    }
  }
  return out;
}

// One row of the option tables, compared with a HelpEntry. The views refer to string literals,
// which live for the whole program, so rows can be copied freely, as storage_then does.
struct Expected {
  std::string_view spec;   // flag and value name as listed
  std::string_view env;    // variable name
  // Empty means that the help must show no default tag. Switches use this too: `--access-log` is
  // recorded as false by default, yet its row expects no tag.
  std::string_view deflt;  // default text; empty for none
  // Turns the expected tag from "[env: NAME=value]" into "[env: NAME]" and adds a search of the
  // whole help for the value.
  bool secret = false;
};

// Every option of `serve`, in listing order (by section, as the help groups them), as the
// operator's documentation gives them. Storage starts at kServeStorageAt.
constexpr Expected kServe[] = {
    {"--bind-addr <BIND_ADDR>", "MARLITH_BIND_ADDR", "0.0.0.0:8080"},
    {"--trusted-proxy", "MARLITH_TRUSTED_PROXY", ""},
    {"--artifact-delivery <ARTIFACT_DELIVERY>", "MARLITH_ARTIFACT_DELIVERY", "auto"},
    {"--spool-dir <SPOOL_DIR>", "MARLITH_SPOOL_DIR", ""},
    {"--wait-on-upload", "MARLITH_WAIT_ON_UPLOAD", ""},
    {"--wait-on-upload-secs <WAIT_ON_UPLOAD_SECS>", "MARLITH_WAIT_ON_UPLOAD_SECS", "10"},
    {"--max-concurrent-artifact-writes <MAX_CONCURRENT_ARTIFACT_WRITES>", "MARLITH_MAX_CONCURRENT_ARTIFACT_WRITES",
     "4"},
    {"--allow-legacy-versions", "MARLITH_ALLOW_LEGACY_VERSIONS", ""},
    {"--login-cooldown-secs <LOGIN_COOLDOWN_SECS>", "MARLITH_LOGIN_COOLDOWN_SECS", "300"},
    {"--index-cache-ttl-secs <INDEX_CACHE_TTL_SECS>", "MARLITH_INDEX_CACHE_TTL_SECS", "1"},
    {"--data-dir <DATA_DIR>", "MARLITH_DATA_DIR", ""},
    {"--storage-prefix <STORAGE_PREFIX>", "MARLITH_STORAGE_PREFIX", ""},
    {"--buckets <URI>", "MARLITH_BUCKETS", ""},
    {"--s3-endpoint-url <S3_ENDPOINT_URL>", "MARLITH_S3_ENDPOINT_URL", ""},
    {"--s3-force-path-style", "MARLITH_S3_FORCE_PATH_STYLE", ""},
    {"--gcs-service-account-path <GCS_SERVICE_ACCOUNT_PATH>", "MARLITH_GCS_SERVICE_ACCOUNT_PATH", ""},
    {"--gcs-endpoint-url <GCS_ENDPOINT_URL>", "MARLITH_GCS_ENDPOINT_URL", ""},
    {"--azure-account <AZURE_ACCOUNT>", "MARLITH_AZURE_ACCOUNT", ""},
    {"--azure-access-key <AZURE_ACCESS_KEY>", "MARLITH_AZURE_ACCESS_KEY", "", true},
    {"--azure-endpoint-url <AZURE_ENDPOINT_URL>", "MARLITH_AZURE_ENDPOINT_URL", ""},
    {"--azure-use-emulator", "MARLITH_AZURE_USE_EMULATOR", ""},
    {"--uploader-user <UPLOADER_USER>", "MARLITH_UPLOADER_USER", ""},
    {"--uploader-pass <UPLOADER_PASS>", "MARLITH_UPLOADER_PASS", "", true},
    {"--admin-user <ADMIN_USER>", "MARLITH_ADMIN_USER", ""},
    {"--admin-pass <ADMIN_PASS>", "MARLITH_ADMIN_PASS", "", true},
    {"--read-user <READ_USER>", "MARLITH_READ_USER", ""},
    {"--read-pass <READ_PASS>", "MARLITH_READ_PASS", "", true},
    {"--token-signing-key <TOKEN_SIGNING_KEY>", "MARLITH_TOKEN_SIGNING_KEY", "", true},
    {"--private-prefix <PREFIX>", "MARLITH_PRIVATE_PREFIX", ""},
    {"--private-pattern <PATTERN>", "MARLITH_PRIVATE_PATTERN", ""},
    {"--private-patterns-from <FILE>", "MARLITH_PRIVATE_PATTERNS_FROM", ""},
    {"--worker-interval-secs <WORKER_INTERVAL_SECS>", "MARLITH_WORKER_INTERVAL_SECS", "1"},
    {"--lease-ttl-secs <LEASE_TTL_SECS>", "MARLITH_LEASE_TTL_SECS", "30"},
    {"--reconcile-interval-secs <RECONCILE_INTERVAL_SECS>", "MARLITH_RECONCILE_INTERVAL_SECS", "86400"},
    {"--audit-on-boot <AUDIT_ON_BOOT>", "MARLITH_AUDIT_ON_BOOT", "true"},
    {"--transparency <TRANSPARENCY>", "MARLITH_TRANSPARENCY", "true"},
    {"--intent-grace-secs <INTENT_GRACE_SECS>", "MARLITH_INTENT_GRACE_SECS", "900"},
    {"--proxy-upstream <PROXY_UPSTREAM>", "MARLITH_PROXY_UPSTREAM", ""},
    {"--allow-insecure-upstream", "MARLITH_ALLOW_INSECURE_UPSTREAM", ""},
    {"--upstream-ca-cert <PEM>", "MARLITH_UPSTREAM_CA_CERT", ""},
    {"--proxy-stream-threshold <PROXY_STREAM_THRESHOLD>", "MARLITH_PROXY_STREAM_THRESHOLD", "16MiB"},
    {"--proxy-allow-host <PROXY_ALLOW_HOST>", "MARLITH_PROXY_ALLOW_HOST", ""},
    {"--proxy-allow-cidr <PROXY_ALLOW_CIDR>", "MARLITH_PROXY_ALLOW_CIDR", ""},
    {"--include-package <SPEC>", "MARLITH_INCLUDE_PACKAGE", ""},
    {"--include-packages-from <FILE>", "MARLITH_INCLUDE_PACKAGES_FROM", ""},
    {"--exclude-package <SPEC>", "MARLITH_EXCLUDE_PACKAGE", ""},
    {"--exclude-packages-from <FILE>", "MARLITH_EXCLUDE_PACKAGES_FROM", ""},
    {"--include-format <VALUE>", "MARLITH_INCLUDE_FORMAT", ""},
    {"--include-python-tag <TAG>", "MARLITH_INCLUDE_PYTHON_TAG", ""},
    {"--include-abi-tag <TAG>", "MARLITH_INCLUDE_ABI_TAG", ""},
    {"--include-platform-tag <TAG>", "MARLITH_INCLUDE_PLATFORM_TAG", ""},
    {"--exclude-python-tag <TAG>", "MARLITH_EXCLUDE_PYTHON_TAG", ""},
    {"--exclude-abi-tag <TAG>", "MARLITH_EXCLUDE_ABI_TAG", ""},
    {"--exclude-platform-tag <TAG>", "MARLITH_EXCLUDE_PLATFORM_TAG", ""},
    {"--exclude-newer <WHEN>", "MARLITH_EXCLUDE_NEWER", ""},
    {"--exclude-older <WHEN>", "MARLITH_EXCLUDE_OLDER", ""},
    {"--exclude-python-below <X.Y>", "MARLITH_EXCLUDE_PYTHON_BELOW", ""},
    {"--exclude-dev", "MARLITH_EXCLUDE_DEV", ""},
    {"--exclude-windows", "MARLITH_EXCLUDE_WINDOWS", ""},
    {"--exclude-prereleases", "MARLITH_EXCLUDE_PRERELEASES", ""},
    {"--exclude-larger <SIZE>", "MARLITH_EXCLUDE_LARGER", ""},
    {"--include-yanked", "MARLITH_INCLUDE_YANKED", ""},
    {"--advisory-feed <ADVISORY_FEED>", "MARLITH_ADVISORY_FEED", ""},
    {"--malware-block <MALWARE_BLOCK>", "MARLITH_MALWARE_BLOCK", ""},
    {"--malware-probe-secs <MALWARE_PROBE_SECS>", "MARLITH_MALWARE_PROBE_SECS", "120"},
    {"--quarantine-poll-secs <QUARANTINE_POLL_SECS>", "MARLITH_QUARANTINE_POLL_SECS", "30"},
    {"--node-region <NODE_REGION>", "MARLITH_NODE_REGION", ""},
    {"--bucket-leave-failures <BUCKET_LEAVE_FAILURES>", "MARLITH_BUCKET_LEAVE_FAILURES", "3"},
    {"--bucket-return-healthy-secs <BUCKET_RETURN_HEALTHY_SECS>", "MARLITH_BUCKET_RETURN_HEALTHY_SECS", "300"},
    {"--fanout-grace-secs <FANOUT_GRACE_SECS>", "MARLITH_FANOUT_GRACE_SECS", "30"},
    {"--repl-sweep-interval-secs <REPL_SWEEP_INTERVAL_SECS>", "MARLITH_REPL_SWEEP_INTERVAL_SECS", "300"},
    {"--download-stats <DOWNLOAD_STATS>", "MARLITH_DOWNLOAD_STATS", "true"},
    {"--counters-resolution <COUNTERS_RESOLUTION>", "MARLITH_COUNTERS_RESOLUTION", "1d"},
    {"--counters-flush-interval-secs <COUNTERS_FLUSH_INTERVAL_SECS>", "MARLITH_COUNTERS_FLUSH_INTERVAL_SECS", "300"},
    {"--counters-rollup-interval-secs <COUNTERS_ROLLUP_INTERVAL_SECS>", "MARLITH_COUNTERS_ROLLUP_INTERVAL_SECS",
     "3600"},
    {"--counters-retention-days <COUNTERS_RETENTION_DAYS>", "MARLITH_COUNTERS_RETENTION_DAYS", "90"},
    {"--metrics-project-labels", "MARLITH_METRICS_PROJECT_LABELS", ""},
    {"--access-log", "MARLITH_ACCESS_LOG", ""},
    {"--access-log-format <ACCESS_LOG_FORMAT>", "MARLITH_ACCESS_LOG_FORMAT", "structured"},
};
// Index of `--data-dir`, which ten rows precede. The storage options are the 11 rows from index 10
// to 20, ending with `--azure-use-emulator`. Adding, removing or moving a row above or inside that
// run means adjusting this index or the count of 11 used with it, or the maintenance commands will
// be checked against the wrong options.
constexpr std::size_t kServeStorageAt = 10;

// The options of `sync` before its mirror filters (the private names sit after --admin-pass).
constexpr Expected kSync[] = {
    {"--from <SRC_BASE>", "MARLITH_SYNC_FROM", ""},
    {"--source-kind <SOURCE_KIND>", "MARLITH_SOURCE_KIND", ""},
    {"--source-user <SOURCE_USER>", "MARLITH_SYNC_SOURCE_USER", ""},
    {"--source-pass <SOURCE_PASS>", "MARLITH_SYNC_SOURCE_PASS", "", true},
    {"--allow-insecure-source", "MARLITH_ALLOW_INSECURE_SOURCE", ""},
    {"--to <DST_BASE>", "MARLITH_SYNC_TO", ""},
    {"--admin-user <ADMIN_USER>", "MARLITH_SYNC_ADMIN_USER", ""},
    {"--admin-pass <ADMIN_PASS>", "MARLITH_SYNC_ADMIN_PASS", "", true},
    {"--private-prefix <PREFIX>", "MARLITH_PRIVATE_PREFIX", ""},
    {"--private-pattern <PATTERN>", "MARLITH_PRIVATE_PATTERN", ""},
    {"--private-patterns-from <FILE>", "MARLITH_PRIVATE_PATTERNS_FROM", ""},
    {"--as-private", "MARLITH_SYNC_AS_PRIVATE", ""},
    {"--repair-upload-times", "MARLITH_SYNC_REPAIR_UPLOAD_TIMES", ""},
    {"--advisory-feed <URL|PATH>", "MARLITH_ADVISORY_FEED", ""},
    {"--concurrency <CONCURRENCY>", "MARLITH_SYNC_CONCURRENCY", ""},
    {"--package-concurrency <PACKAGE_CONCURRENCY>", "MARLITH_SYNC_PACKAGE_CONCURRENCY", ""},
    {"--spool-dir <SPOOL_DIR>", "MARLITH_SYNC_SPOOL_DIR", ""},
    {"--dry-run", "MARLITH_SYNC_DRY_RUN", ""},
    {"--full", "MARLITH_SYNC_FULL", ""},
    {"--no-progress", "MARLITH_SYNC_NO_PROGRESS", ""},
    {"--allow-legacy-versions", "MARLITH_ALLOW_LEGACY_VERSIONS", ""},
    {"--list-legacy-skips", "MARLITH_SYNC_LIST_LEGACY_SKIPS", ""},
    {"--upstream-ca-cert <PEM>", "MARLITH_UPSTREAM_CA_CERT", ""},
    {"--include-package <SPEC>", "MARLITH_INCLUDE_PACKAGE", ""},
};

// The storage options followed by the command's own switch.
std::vector<Expected> storage_then(Expected own) {
  // Copies rows 10 up to, but not including, 21. The command's own switch must come last, because
  // expect_listing compares by position and these commands list their storage options first.
  std::vector<Expected> out(std::begin(kServe) + kServeStorageAt, std::begin(kServe) + kServeStorageAt + 11);
  out.push_back(own);
  return out;
}

// Every variable of the table is set to a marker; the long help must list each option
// in order with its variable (secret ones by name only) and its default.
void expect_listing(const std::vector<std::string>& command, std::span<const Expected> expected) {
  // Starts from a fresh environment for each command, so markers set for one listing cannot show
  // up in another.
  Env env;
  // The marker contains the variable's name, so a value shown beside the wrong option is noticed.
  // Text such as "set-MARLITH_LEASE_TTL_SECS" is no valid number, so the check also relies on help
  // being produced without first rejecting the values of variables.
  for (const auto& e : expected) env[std::string(e.env)] = fmt::format("set-{}", e.env);
  std::vector<std::string> argv = command;
  // The long form is needed, since help_entries expects each tag on a line of its own.
  argv.push_back("--help");
  auto m = parse_args(argv, env);
  // Help comes back through the error side of the result, so success would be the failure here. A
  // failed ASSERT leaves only this function; the calling test goes on with its next command.
  ASSERT_FALSE(m);
  ASSERT_EQ(m.error().kind(), cli::ParseErrorKind::DisplayHelp);
  auto entries = help_entries(m.error().text());
  // More entries than rows are allowed, which lets the sync table stop early and leaves room for
  // options common to several commands. Extra entries are tolerated only after the listed ones;
  // one inserted among them shifts the rest and fails the comparisons. The check also keeps
  // entries[i] within bounds.
  ASSERT_GE(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.spec);
    EXPECT_EQ(entries[i].spec, e.spec);
    // For `--bind-addr` this expects "[env: MARLITH_BIND_ADDR=set-MARLITH_BIND_ADDR]"; for the
    // secret `--admin-pass` of serve it expects just "[env: MARLITH_ADMIN_PASS]".
    EXPECT_EQ(entries[i].env,
              e.secret ? fmt::format("[env: {}]", e.env) : fmt::format("[env: {}=set-{}]", e.env, e.env));
    // An empty expectation is compared as well, so a default tag that turns up on an option
    // without one fails the test.
    EXPECT_EQ(entries[i].deflt, e.deflt.empty() ? "" : fmt::format("[default: {}]", e.deflt));
    if (e.secret) {
      // The search covers the complete text and not only this entry, so the value may not leak
      // into the usage, a description or another option either.
      EXPECT_EQ(m.error().text().find(fmt::format("set-{}", e.env)), std::string::npos);
    }
  }
}

// The serve table is compared row by row in full. The sync table ends with `--include-package`,
// the first mirror filter, which fixes where the filters begin without repeating them. The
// maintenance commands reuse the storage rows of serve, so a change to a storage option is checked
// for them too.
TEST(CliOptions, LongHelpListsEveryOptionWithVariableAndDefault) {
  {
    SCOPED_TRACE("serve");
    expect_listing({"serve"}, kServe);
  }
  {
    SCOPED_TRACE("sync");
    expect_listing({"sync"}, kSync);
  }
  // A command path and the one switch it adds after the storage options. The path is a list
  // because `buckets migrate` takes two words.
  struct Maintenance {
    std::vector<std::string> command;
    Expected own;
  };
  const Maintenance maintenance[] = {
      {{"verify-index"}, {"--deep", "MARLITH_VERIFY_DEEP", ""}},
      {{"verify-chain"}, {"--strict", "MARLITH_VERIFY_CHAIN_STRICT", ""}},
      {{"buckets", "migrate"}, {"--force", "MARLITH_MIGRATE_FORCE", ""}},
  };
  for (const auto& c : maintenance) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.command, " ")));
    expect_listing(c.command, storage_then(c.own));
  }
  {
    SCOPED_TRACE("rebuild-index");
    // This command has no switch of its own, so the bare run of 11 storage rows is passed without
    // building a vector.
    expect_listing({"rebuild-index"}, std::span(kServe + kServeStorageAt, 11));
  }
}

// Checks wording by looking for fragments instead of comparing whole help texts, so unrelated
// sentences can change freely. The short and long forms of serve are both covered, because the
// short one gives possible values in one bracketed list while the long one gives each value a line
// with its description.
TEST(CliOptions, HelpTextsAndPossibleValues) {
  struct Case {
    std::vector<std::string> argv;
    // Each fragment must occur somewhere in the help; their order in the list is not checked.
    std::vector<std::string_view> present;
  };
  const Case cases[] = {
      {{"serve", "--help"},
       {"Possible values:\n          - auto: Per-client", "- redirect: Always 302", "- stream: Always proxy",
        "- structured: One structured event", "- clf: Combined Log Format",
        "[default: true]\n          [possible values: true, false]", "(tunable via `MARLITH_LOG`)",
        "auth/CAS/KMS/quota/ config errors"}},
      {{"serve", "-h"}, {"[possible values: auto, redirect, stream]", "[possible values: structured, clf]"}},
      {{"sync", "--help"},
       {"(default: https://pypi.org)", "- simple: Standards-based PEP 691 Simple API", "- pypicloud"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.argv, " ")));
    auto m = parse_args(c.argv);
    ASSERT_FALSE(m);
    // The help and the expected fragment both pass through flatten, so they are compared in the
    // same form even where a fragment spans a line break.
    const std::string text = flatten(m.error().text());
    for (auto p : c.present) EXPECT_NE(text.find(flatten(p)), std::string::npos) << p;
  }
  // The group descriptions never show: the subcommands set their own.
  cli::Command root = cli_command();
  // These checks read the command tree directly, without parsing. The tree is kept in a local
  // because find_subcommand hands out pointers, and migrate is used after the lookup.
  EXPECT_EQ(root.find_subcommand("serve")->about_text(), "Run the Marlith server (the primary, day-to-day command)");
  // Only the first 19 characters are compared, which is exactly the length of "Server
  // maintenance:"; the rest of the sentence is left open.
  EXPECT_EQ(root.find_subcommand("rebuild-index")->about_text().substr(0, 19), "Server maintenance:");
  const cli::Command* migrate = root.find_subcommand("buckets")->find_subcommand("migrate");
  EXPECT_EQ(migrate->about_text().substr(0, 31), "Bump the topology generation an");
  // Checked separately because a long description left over from the group could still show under
  // `--help` while the short one is right.
  EXPECT_FALSE(migrate->long_about_text());
}

// ---- values and their sources -------------------------------------------------------------

using testing::show;

// The reference points into the command, so the command must outlive it. std::get throws
// std::bad_variant_access if another subcommand was read, which gtest reports as a failure of the
// test.
const ServeArgs& serve_of(const Command& c) { return *std::get<commands::Serve>(c).args; }
const SyncArgs& sync_of(const Command& c) { return *std::get<commands::Sync>(c).args; }

using Getter = std::function<std::string(const Command&)>;
// A field of the record read, shown as text; `g` picks an embedded group first.
template <typename T>
Getter serve(T ServeArgs::*f) {
  // Capturing the member pointer and erasing the field's type behind std::function lets one table
  // hold cases for strings, numbers, lists and enumerations. For instance,
  // serve(&ServeArgs::worker_interval_secs) gives "1" for a bare `serve`. Through show, an absent
  // optional reads "<unset>", an empty list "[]" and a list of two "[a|b]".
  return [f](const Command& c) { return show(serve_of(c).*f); };
}
// Two member pointers are applied in turn: the first picks the group inside ServeArgs, the second
// a field of that group. The number of arguments selects between this overload and the one above.
template <typename G, typename T>
Getter serve(G ServeArgs::*g, T G::*f) {
  return [g, f](const Command& c) { return show(serve_of(c).*g.*f); };
}
// Same scheme for the sync record. Using a serve getter on a sync command would throw in std::get,
// so each case needs the getter that fits its first argument.
template <typename T>
Getter sync(T SyncArgs::*f) {
  return [f](const Command& c) { return show(sync_of(c).*f); };
}
template <typename G, typename T>
Getter sync(G SyncArgs::*g, T G::*f) {
  return [g, f](const Command& c) { return show(sync_of(c).*g.*f); };
}

TEST(CliOptions, ValueKindsFromCommandLineEnvironmentAndDefault) {
  using enum cli::ValueSource;
  struct Case {
    std::vector<std::string> argv;
    Env env;
    // The parser's own id, which can differ from the flag: `--from` is stored under "src_base" and
    // `--to` under "dst_base".
    std::string_view id;
    std::optional<cli::ValueSource> source;  // nullopt: nothing recorded
    Getter get;
    // Compared with the text from the getter, so "<unset>" and an empty string are different
    // results.
    std::string_view value;
  };
  const Case cases[] = {
      // text with a default
      {{"serve"}, {}, "bind_addr", Default, serve(&ServeArgs::bind_addr), "0.0.0.0:8080"},
      {{"serve"},
       {{"MARLITH_BIND_ADDR", "127.0.0.1:9"}},
       "bind_addr",
       Environment,
       serve(&ServeArgs::bind_addr),
       "127.0.0.1:9"},
      {{"serve", "--bind-addr", "localhost:99999"},
       {{"MARLITH_BIND_ADDR", "x"}},
       "bind_addr",
       CommandLine,
       serve(&ServeArgs::bind_addr),
       "localhost:99999"},
      {{"serve", "--bind-addr", "0.0.0.0:8080"},
       {},
       "bind_addr",
       CommandLine,
       serve(&ServeArgs::bind_addr),
       "0.0.0.0:8080"},
      // optional text: empty is a value, absence is not
      {{"serve"}, {}, "advisory_feed", std::nullopt, serve(&ServeArgs::advisory_feed), "<unset>"},
      {{"serve", "--advisory-feed", ""}, {}, "advisory_feed", CommandLine, serve(&ServeArgs::advisory_feed), ""},
      {{"serve", "--admin-user="}, {}, "admin_user", CommandLine, serve(&ServeArgs::admin_user), ""},
      {{"serve"},
       {{"MARLITH_AZURE_ACCESS_KEY", "k=="}},
       "azure_access_key",
       Environment,
       serve(&ServeArgs::storage, &StorageArgs::azure_access_key),
       "k=="},
      // unsigned 64-bit
      {{"serve"}, {}, "worker_interval_secs", Default, serve(&ServeArgs::worker_interval_secs), "1"},
      {{"serve", "--worker-interval-secs", "5"},
       {{"MARLITH_WORKER_INTERVAL_SECS", "7"}},
       "worker_interval_secs",
       CommandLine,
       serve(&ServeArgs::worker_interval_secs),
       "5"},
      {{"serve"},
       {{"MARLITH_WORKER_INTERVAL_SECS", "7"}},
       "worker_interval_secs",
       Environment,
       serve(&ServeArgs::worker_interval_secs),
       "7"},
      {{"serve", "--login-cooldown-secs=+15"},
       {},
       "login_cooldown_secs",
       CommandLine,
       serve(&ServeArgs::login_cooldown_secs),
       "15"},
      {{"serve", "--malware-probe-secs", "18446744073709551615"},
       {},
       "malware_probe_secs",
       CommandLine,
       serve(&ServeArgs::malware_probe_secs),
       "18446744073709551615"},
      {{"serve", "--max-concurrent-artifact-writes", "0"},
       {},
       "max_concurrent_artifact_writes",
       CommandLine,
       serve(&ServeArgs::max_concurrent_artifact_writes),
       "0"},
      // ranged numbers
      {{"serve"}, {}, "bucket_leave_failures", Default, serve(&ServeArgs::bucket_leave_failures), "3"},
      {{"serve", "--bucket-leave-failures", "4294967295"},
       {},
       "bucket_leave_failures",
       CommandLine,
       serve(&ServeArgs::bucket_leave_failures),
       "4294967295"},
      {{"serve", "--bucket-leave-failures", "0"},
       {},
       "bucket_leave_failures",
       CommandLine,
       serve(&ServeArgs::bucket_leave_failures),
       "0"},
      {{"serve", "--counters-retention-days=-5"},
       {},
       "counters_retention_days",
       CommandLine,
       serve(&ServeArgs::counters_retention_days),
       "-5"},
      // boolean taking a value, optional boolean, switches
      {{"serve"}, {}, "audit_on_boot", Default, serve(&ServeArgs::audit_on_boot), "true"},
      {{"serve", "--audit-on-boot", "false"},
       {},
       "audit_on_boot",
       CommandLine,
       serve(&ServeArgs::audit_on_boot),
       "false"},
      {{"serve"},
       {{"MARLITH_TRANSPARENCY", "false"}},
       "transparency",
       Environment,
       serve(&ServeArgs::transparency),
       "false"},
      {{"serve"}, {}, "malware_block", std::nullopt, serve(&ServeArgs::malware_block), "<unset>"},
      {{"serve", "--malware-block=true"}, {}, "malware_block", CommandLine, serve(&ServeArgs::malware_block), "true"},
      {{"serve"}, {}, "access_log", Default, serve(&ServeArgs::access_log), "false"},
      {{"serve", "--access-log"},
       {{"MARLITH_ACCESS_LOG", "false"}},
       "access_log",
       CommandLine,
       serve(&ServeArgs::access_log),
       "true"},
      {{"serve"}, {{"MARLITH_ACCESS_LOG", "true"}}, "access_log", Environment, serve(&ServeArgs::access_log), "true"},
      {{"serve"},
       {{"MARLITH_S3_FORCE_PATH_STYLE", "false"}},
       "s3_force_path_style",
       Environment,
       serve(&ServeArgs::storage, &StorageArgs::s3_force_path_style),
       "false"},
      {{"serve", "--azure-use-emulator"},
       {{"MARLITH_AZURE_USE_EMULATOR", "false"}},
       "azure_use_emulator",
       CommandLine,
       serve(&ServeArgs::storage, &StorageArgs::azure_use_emulator),
       "true"},
      // lists: repeated and comma-split, the variable only when the flag is absent, empty pieces kept
      {{"serve", "--buckets", "s3://a", "--buckets", "gs://b,az://c"},
       {{"MARLITH_BUCKETS", "s3://z"}},
       "buckets",
       CommandLine,
       serve(&ServeArgs::storage, &StorageArgs::buckets),
       "[s3://a|gs://b|az://c]"},
      {{"serve"},
       {{"MARLITH_BUCKETS", "s3://a,s3://b"}},
       "buckets",
       Environment,
       serve(&ServeArgs::storage, &StorageArgs::buckets),
       "[s3://a|s3://b]"},
      {{"serve"}, {}, "buckets", std::nullopt, serve(&ServeArgs::storage, &StorageArgs::buckets), "[]"},
      {{"serve", "--proxy-allow-cidr", "10.0.0.0/8,,", "--proxy-allow-cidr", "172.16.0.0/12"},
       {},
       "proxy_allow_cidr",
       CommandLine,
       serve(&ServeArgs::proxy_allow_cidr),
       "[10.0.0.0/8|||172.16.0.0/12]"},
      {{"serve", "--private-pattern", "a-*", "--private-pattern", "b,c"},
       {{"MARLITH_PRIVATE_PATTERN", "z"}},
       "private_pattern",
       CommandLine,
       serve(&ServeArgs::private_names, &PrivateArgs::private_pattern),
       "[a-*|b|c]"},
      // package specs keep their commas
      {{"serve", "--include-package", "requests>=2.20,<3"},
       {},
       "include_package",
       CommandLine,
       serve(&ServeArgs::mirror, &MirrorArgs::include_package),
       "[requests>=2.20,<3]"},
      {{"serve"},
       {{"MARLITH_INCLUDE_PACKAGE", "a,b"}},
       "include_package",
       Environment,
       serve(&ServeArgs::mirror, &MirrorArgs::include_package),
       "[a,b]"},
      {{"serve"},
       {{"MARLITH_INCLUDE_PYTHON_TAG", "cp311,cp312"}},
       "include_python_tag",
       Environment,
       serve(&ServeArgs::mirror, &MirrorArgs::include_python_tag),
       "[cp311|cp312]"},
      {{"serve", "--exclude-dev"},
       {},
       "exclude_dev",
       CommandLine,
       serve(&ServeArgs::mirror, &MirrorArgs::exclude_dev),
       "true"},
      // enumerations, matched exactly
      {{"serve"}, {}, "artifact_delivery", Default, serve(&ServeArgs::artifact_delivery), "auto"},
      {{"serve", "--artifact-delivery", "stream"},
       {},
       "artifact_delivery",
       CommandLine,
       serve(&ServeArgs::artifact_delivery),
       "stream"},
      {{"serve"},
       {{"MARLITH_ACCESS_LOG_FORMAT", "clf"}},
       "access_log_format",
       Environment,
       serve(&ServeArgs::access_log_format),
       "clf"},
      // paths
      {{"serve", "--spool-dir", "/var/spool/m"},
       {},
       "spool_dir",
       CommandLine,
       serve(&ServeArgs::spool_dir),
       "/var/spool/m"},
      {{"serve"},
       {{"MARLITH_UPSTREAM_CA_CERT", "no/such.pem"}},
       "upstream_ca_cert",
       Environment,
       serve(&ServeArgs::upstream_ca_cert),
       "no/such.pem"},
      {{"serve", "--private-patterns-from", "p.txt"},
       {},
       "private_patterns_from",
       CommandLine,
       serve(&ServeArgs::private_names, &PrivateArgs::private_patterns_from),
       "p.txt"},
      // sync
      {{"sync", "--from", "https://cli"},
       {{"MARLITH_SYNC_FROM", "https://env"}},
       "src_base",
       CommandLine,
       sync(&SyncArgs::src_base),
       "https://cli"},
      {{"sync"}, {{"MARLITH_SYNC_TO", "http://dst"}}, "dst_base", Environment, sync(&SyncArgs::dst_base), "http://dst"},
      {{"sync"}, {}, "source_kind", std::nullopt, sync(&SyncArgs::source_kind), "<unset>"},
      {{"sync"},
       {{"MARLITH_SOURCE_KIND", "pypicloud"}},
       "source_kind",
       Environment,
       sync(&SyncArgs::source_kind),
       "pypicloud"},
      {{"sync", "--concurrency", "+8"}, {}, "concurrency", CommandLine, sync(&SyncArgs::concurrency), "8"},
      {{"sync", "--package-concurrency", "0"},
       {},
       "package_concurrency",
       CommandLine,
       sync(&SyncArgs::package_concurrency),
       "0"},
      {{"sync"}, {}, "concurrency", std::nullopt, sync(&SyncArgs::concurrency), "<unset>"},
      {{"sync", "--advisory-feed", ""}, {}, "advisory_feed", CommandLine, sync(&SyncArgs::advisory_feed), ""},
      {{"sync"}, {{"MARLITH_SYNC_DRY_RUN", "true"}}, "dry_run", Environment, sync(&SyncArgs::dry_run), "true"},
      {{"sync"}, {}, "as_private", Default, sync(&SyncArgs::as_private), "false"},
      {{"sync"},
       {{"MARLITH_ALLOW_LEGACY_VERSIONS", "true"}},
       "allow_legacy_versions",
       Environment,
       sync(&SyncArgs::allow_legacy_versions),
       "true"},
      {{"sync", "--private-prefix", "acme"},
       {},
       "private_prefix",
       CommandLine,
       sync(&SyncArgs::private_names, &PrivateArgs::private_prefix),
       "acme"},
      {{"sync", "--exclude-newer", ""},
       {{"MARLITH_EXCLUDE_NEWER", "3"}},
       "exclude_newer",
       CommandLine,
       sync(&SyncArgs::mirror, &MirrorArgs::exclude_newer),
       ""},
      // maintenance switches
      {{"verify-index"},
       {{"MARLITH_VERIFY_DEEP", "true"}},
       "deep",
       Environment,
       [](const Command& c) { return show(std::get<commands::VerifyIndex>(c).args->deep); },
       "true"},
      {{"verify-chain", "--strict"},
       {},
       "strict",
       CommandLine,
       [](const Command& c) { return show(std::get<commands::VerifyChain>(c).args->strict); },
       "true"},
      {{"buckets", "migrate"},
       {{"MARLITH_MIGRATE_FORCE", "true"}},
       "force",
       Environment,
       [](const Command& c) {
         // Commands with subcommands nest two variants: the outer one selects Buckets, and the
         // command field inside its arguments selects BucketsMigrate. The generic getters cannot
         // reach that deep, hence the lambda.
         return show(std::get<BucketsMigrate>(std::get<commands::Buckets>(c).args->command).args.force);
       },
       "true"},
      {{"buckets", "migrate", "--buckets", "s3://x"},
       {},
       "buckets",
       CommandLine,
       [](const Command& c) {
         return show(std::get<BucketsMigrate>(std::get<commands::Buckets>(c).args->command).args.storage.buckets);
       },
       "[s3://x]"},
      {{"origin", "release", "Foo.Bar", "--data-dir", "~/pkgs"},
       {},
       "data_dir",
       CommandLine,
       [](const Command& c) {
         // The expected text keeps the tilde, so the path must arrive as typed, with no expansion
         // of the home directory.
         return show(std::get<OriginRelease>(std::get<commands::Origin>(c).args->command).args.storage.data_dir);
       },
       "~/pkgs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("argv: {} env: {}", fmt::join(c.argv, " "), fmt::join(c.env, " ")));
    auto m = parse_args(c.argv, c.env);
    // A failed ASSERT here ends the whole test, so later cases do not run until this one is
    // mended; the trace above names the case by its arguments and variables.
    ASSERT_TRUE(m) << m.error().text();
    // read_cli is given a copy because it takes values out of what it reads, while the source is
    // looked up afterwards in the untouched original.
    cli::Matches copy = *m;
    auto read = read_cli(copy);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(c.get(*read->command), c.value);
    // Reading took values out of the copy; the parse result keeps every source.
    EXPECT_EQ(innermost(*m).value_source(c.id), c.source);
  }
}

// These inputs must fail in parse_args already, before a typed record is built. The numeric cases
// sit just past limits that the value test accepts: 18446744073709551615 is read,
// 18446744073709551616 is too large; 4294967295 is in range, 4294967296 is not.
TEST(CliOptions, UsageErrorsOfTheOptions) {
  using enum cli::ParseErrorKind;
  struct Case {
    std::vector<std::string> argv;
    Env env;
    cli::ParseErrorKind kind;
    // Searching for an empty string succeeds at position 0, so cases without a detail pass that
    // check and rest on the kind alone.
    std::string_view detail;  // part of the detail; empty: not checked
  };
  // Several rows fix fine distinctions. A separate "-5" is taken as the option's value and fails
  // as a number, whereas "--x" is not taken and leaves the value missing. An empty path for
  // `--upstream-ca-cert` counts as missing, although plain text options accept an empty value.
  // Switches refuse a value on the command line but need exactly true or false in their variable,
  // so "1" and "yes" fail. An option placed between `buckets` and `migrate` is unknown, since it
  // belongs to the inner command.
  const Case cases[] = {
      {{"serve", "--worker-interval-secs=-5"}, {}, InvalidValue, "invalid digit found in string"},
      {{"serve", "--worker-interval-secs", "1.5"}, {}, InvalidValue, "invalid digit found in string"},
      {{"serve", "--worker-interval-secs", "5s"}, {}, InvalidValue, "invalid digit found in string"},
      {{"serve", "--worker-interval-secs="}, {}, InvalidValue, "cannot parse integer from empty string"},
      {{"serve", "--login-cooldown-secs", "18446744073709551616"},
       {},
       InvalidValue,
       "number too large to fit in target type"},
      {{"serve"}, {{"MARLITH_LEASE_TTL_SECS", "+"}}, InvalidValue, "invalid digit found in string"},
      {{"serve", "--bucket-leave-failures", "4294967296"}, {}, InvalidValue, "4294967296 is not in 0..=4294967295"},
      {{"serve", "--bucket-leave-failures=-1"}, {}, InvalidValue, "-1 is not in 0..=4294967295"},
      {{"serve", "--audit-on-boot", "FALSE"}, {}, InvalidValue, "[possible values: true, false]"},
      {{"serve", "--download-stats", "0"}, {}, InvalidValue, "[possible values: true, false]"},
      {{"serve", "--audit-on-boot"}, {}, MissingValue, ""},
      {{"serve", "--access-log=true"}, {}, UnexpectedValue, ""},
      {{"serve", "--allow-insecure-upstream=true"}, {}, UnexpectedValue, ""},
      {{"serve"}, {{"MARLITH_ACCESS_LOG", "1"}}, InvalidValue, "[possible values: true, false]"},
      {{"serve"}, {{"MARLITH_ALLOW_INSECURE_UPSTREAM", "yes"}}, InvalidValue, ""},
      {{"serve", "--access-log", "--access-log"}, {}, ArgumentConflict, ""},
      {{"serve", "--worker-interval-secs", "5", "--worker-interval-secs", "6"},
       {},
       ArgumentConflict,
       "the argument '--worker-interval-secs <WORKER_INTERVAL_SECS>' cannot be used multiple times"},
      {{"serve", "--uploader-user", "a", "--uploader-user", "b"}, {}, ArgumentConflict, ""},
      {{"serve", "--artifact-delivery", "Stream"}, {}, InvalidValue, "[possible values: auto, redirect, stream]"},
      {{"serve", "--access-log-format", "CLF"}, {}, InvalidValue, "[possible values: structured, clf]"},
      {{"serve", "--upstream-ca-cert", ""}, {}, MissingValue, ""},
      {{"serve", "--deep"}, {}, UnknownArgument, ""},
      {{"sync", "--source-kind", "Simple"}, {}, InvalidValue, "[possible values: simple, pypicloud]"},
      {{"sync", "--concurrency", "8x"}, {}, InvalidValue, "invalid digit found in string"},
      {{"sync", "--concurrency=-1"}, {}, InvalidValue, "invalid digit found in string"},
      {{"sync", "--concurrency", "-1"}, {}, InvalidValue, "invalid digit found in string"},
      {{"serve", "--worker-interval-secs", "-5"}, {}, InvalidValue, "invalid value '-5' for '--worker-interval-secs"},
      {{"serve", "--worker-interval-secs", "--x"}, {}, MissingValue, ""},
      {{"sync"}, {{"MARLITH_SYNC_DRY_RUN", "1"}}, InvalidValue, ""},
      {{"sync"}, {{"MARLITH_EXCLUDE_DEV", "1"}}, InvalidValue, ""},
      {{"sync", "--buckets", "s3://x"}, {}, UnknownArgument, ""},
      {{"verify-chain", "--deep"}, {}, UnknownArgument, ""},
      {{"verify-index", "--private-pattern", "x"}, {}, UnknownArgument, ""},
      {{"buckets", "--buckets", "s3://x", "migrate"}, {}, UnknownArgument, ""},
      {{"buckets", "migrate"}, {{"MARLITH_MIGRATE_FORCE", "1"}}, InvalidValue, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("argv: {} env: {}", fmt::join(c.argv, " "), fmt::join(c.env, " ")));
    auto m = parse_args(c.argv, c.env);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), c.kind) << m.error().text();
    // A part is enough, because the full detail also names the option and the value given.
    EXPECT_NE(m.error().detail().find(c.detail), std::string::npos) << m.error().detail();
  }
}

// Goes through secret variables one at a time, in the short and the long help. It also covers
// commands that the listing test leaves out, such as `origin release` and `create-token`.
TEST(CliOptions, SecretsNeverShowInHelp) {
  // An unusual word that help texts would not contain by themselves, so finding it means that the
  // variable's value was printed.
  const std::string marker = "s3cr3t-marker";
  struct Case {
    std::vector<std::string> command;
    std::string_view variable;
  };
  const Case cases[] = {
      {{"serve"}, "MARLITH_UPLOADER_PASS"},
      {{"serve"}, "MARLITH_ADMIN_PASS"},
      {{"serve"}, "MARLITH_READ_PASS"},
      {{"serve"}, "MARLITH_TOKEN_SIGNING_KEY"},
      {{"serve"}, "MARLITH_AZURE_ACCESS_KEY"},
      {{"verify-index"}, "MARLITH_AZURE_ACCESS_KEY"},
      {{"origin", "release"}, "MARLITH_AZURE_ACCESS_KEY"},
      {{"sync"}, "MARLITH_SYNC_SOURCE_PASS"},
      {{"sync"}, "MARLITH_SYNC_ADMIN_PASS"},
      {{"create-token"}, "MARLITH_AUTH"},
  };
  for (const auto& c : cases) {
    for (std::string_view flag : {"-h", "--help"}) {
      SCOPED_TRACE(fmt::format("{} {} with {}", fmt::join(c.command, " "), flag, c.variable));
      std::vector<std::string> argv = c.command;
      argv.emplace_back(flag);
      // Only the one variable is set, so a failure points straight at the secret named in the
      // trace.
      auto m = parse_args(argv, {{std::string(c.variable), marker}});
      ASSERT_FALSE(m);
      ASSERT_EQ(m.error().kind(), cli::ParseErrorKind::DisplayHelp);
      EXPECT_EQ(m.error().text().find(marker), std::string::npos);
      // The name must still be listed. Without this check the test would also pass if the option
      // had vanished from the help altogether.
      EXPECT_NE(m.error().text().find(fmt::format("[env: {}]", c.variable)), std::string::npos);
    }
  }
  // What the help shows as the current value of an ordinary variable, it hides for a secret.
  auto m = parse_args({"serve", "-h"}, {{"MARLITH_ADMIN_USER", "bob"}, {"MARLITH_ADMIN_PASS", marker}});
  ASSERT_FALSE(m);
  // Shows that the help does print values of ordinary variables. The marker searches above would
  // prove little if no value were printed at all.
  EXPECT_NE(m.error().text().find("[env: MARLITH_ADMIN_USER=bob]"), std::string::npos);
}

TEST(CliOptions, BareCommandsReadToTheirDefaults) {
  // Parses and reads in one step. EXPECT is used inside because gtest's ASSERT macros return
  // without a value and so cannot stand in a lambda that returns a Command.
  auto read = [](std::vector<std::string> argv) {
    auto m = parse_args(argv);
    EXPECT_TRUE(m);
    auto c = read_cli(*m);
    EXPECT_TRUE(c);
    // The command is moved out of the local result, so the caller owns it once c is gone.
    return std::move(*c->command);
  };
  Command serve = read({"serve"});
  // s refers into the command held by the local above, so that local has to stay alive, and must
  // not be moved from, while the values are compared.
  const ServeArgs& s = serve_of(serve);
  // The left side owns its text because show builds it on the spot; the right side can be a view
  // since it refers to literals. Rows with "<unset>" matter as much as the defaults: they show
  // that an option without a default stays absent instead of becoming an empty string.
  const std::pair<std::string, std::string_view> serve_values[] = {
      {show(s.artifact_delivery), "auto"},
      {show(s.access_log_format), "structured"},
      {show(s.login_cooldown_secs), "300"},
      {show(s.wait_on_upload_secs), "10"},
      {show(s.max_concurrent_artifact_writes), "4"},
      {show(s.worker_interval_secs), "1"},
      {show(s.bucket_return_healthy_secs), "300"},
      {show(s.intent_grace_secs), "900"},
      {show(s.reconcile_interval_secs), "86400"},
      {show(s.counters_rollup_interval_secs), "3600"},
      {show(s.counters_retention_days), "90"},
      {show(s.counters_resolution), "1d"},
      {show(s.proxy_stream_threshold), "16MiB"},
      {show(s.download_stats), "true"},
      {show(s.uploader_pass), "<unset>"},
      {show(s.token_signing_key), "<unset>"},
      {show(s.spool_dir), "<unset>"},
      {show(s.node_region), "<unset>"},
      {show(s.storage.data_dir), "<unset>"},
      {show(s.proxy_allow_host), "[]"},
      {show(s.private_names.private_pattern), "[]"},
      {show(s.mirror.exclude_newer), "<unset>"},
      {show(s.mirror.include_yanked), "false"},
  };
  for (const auto& [got, want] : serve_values) EXPECT_EQ(got, want);
  EXPECT_TRUE(s.storage.bucket_overrides.empty());

  Command sync = read({"sync"});
  const SyncArgs& y = sync_of(sync);
  // Each operand is an optional, so the chain asks whether a value is present and not what it is:
  // a concurrency of 0 or an empty feed would count as given. This matches the sync table, where
  // no row has a default.
  EXPECT_FALSE(y.src_base || y.source_kind || y.source_user || y.source_pass || y.dst_base || y.admin_user ||
               y.admin_pass || y.advisory_feed || y.concurrency || y.package_concurrency || y.spool_dir ||
               y.upstream_ca_cert);
  // These are plain switches, so the test is on the value itself. One expectation covers the
  // group, and its failure does not say which switch was on.
  EXPECT_FALSE(y.allow_insecure_source || y.as_private || y.repair_upload_times || y.dry_run || y.full ||
               y.no_progress || y.allow_legacy_versions || y.list_legacy_skips);
}

// Feeds the readers parse results built by hand, to show that a missing entry becomes an error
// instead of a silent false or empty value.
TEST(CliOptions, ReadersReportAMissingSwitch) {
  struct Case {
    std::string_view command;
    // Compared as a whole. It names the first required entry in reading order, since a reader
    // stops at the first one missing. For verify-index the directory, prefix, buckets and S3
    // address before s3_force_path_style may be absent and are passed over; for sync the same
    // holds for the source options before allow_insecure_source.
    std::string_view detail;
  };
  // Parse results that lack what the parser always records.
  const Case cases[] = {
      {"serve", "the following required argument was not provided: bind_addr"},
      {"verify-index", "the following required argument was not provided: s3_force_path_style"},
      {"sync", "the following required argument was not provided: allow_insecure_source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    cli::Matches top;
    // The subcommand is named but its result is empty, so choosing the reader works and the
    // failure must come from the reader itself.
    top.set_subcommand(std::string(c.command), cli::Matches());
    auto r = read_command(top);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), cli::ParseErrorKind::MissingRequiredArgument);
    EXPECT_EQ(r.error().detail(), c.detail);
  }
  // With its first option in place, serve's reader stops at the next defaulted one.
  cli::Matches serve;
  // The value is given as a std::string, the type under which the reader looks up this text
  // option. Supplying it moves the first failure on to trusted_proxy, which shows that the error
  // follows the reading order and is not tied to one fixed option.
  serve.set("bind_addr", cli::ValueSource::Default, false, {cli::Value(std::string("0.0.0.0:8080"))});
  auto r = read_serve_args(serve);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "the following required argument was not provided: trusted_proxy");
}

// ---- conversions ---------------------------------------------------------------------------

TEST(CliOptions, DurationsAndBudgetsSaturate) {
  // The largest input an unsigned 64-bit option can deliver, used below to push each conversion to
  // its limit.
  constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
  // Values up to the cap come out unchanged, and anything above is held at 4294967295. The rows at
  // kMaxSettingSecs and one above it give the same result, which fixes the exact edge.
  const std::pair<std::uint64_t, std::int64_t> secs[] = {
      {0, 0},
      {30, 30},
      {config::kMaxSettingSecs, 4294967295},
      {config::kMaxSettingSecs + 1, 4294967295},
      {kMax64, 4294967295},
  };
  for (auto [in, out] : secs) EXPECT_EQ(saturating_secs(in).count(), out) << in;

  // The day limit is the seconds cap rounded down to whole days: 4294967295 / 86400 is 49710 in
  // integer division, and 49710 * 86400 gives 4294944000.
  constexpr std::int64_t kMaxDaySecs = (4294967295 / 86400) * 86400;
  // Negative days stay negative and are capped at the mirrored limit. The smallest 64-bit value is
  // the delicate one, as its positive counterpart does not fit the type and the multiplication by
  // 86400 would overflow if it came before the cap.
  const std::pair<std::int64_t, std::int64_t> days[] = {
      {90, 90 * 86400},
      {-5, -5 * 86400},
      {std::numeric_limits<std::int64_t>::max(), kMaxDaySecs},
      {std::numeric_limits<std::int64_t>::min(), -kMaxDaySecs},
  };
  for (auto [in, out] : days) EXPECT_EQ(saturating_days(in).count(), out) << in;

  // The longest duration still makes a deadline on both clocks without overflow.
  ServeArgs longest;
  // Sets the largest number the option accepts, so lease_ttl() must come back capped for the sums
  // below to stay in range.
  longest.lease_ttl_secs = kMax64;
  auto steady = std::chrono::steady_clock::now();
  // On a clock counting nanoseconds in 64 signed bits, 4294967295 seconds take about 4.29e18 of
  // the 9.22e18 available. A sum that wrapped round would land before the starting point and fail
  // the comparison.
  EXPECT_GT(steady + std::chrono::duration_cast<std::chrono::steady_clock::duration>(longest.lease_ttl()), steady);
  auto system = std::chrono::system_clock::now();
  // This clock is the tighter case, because it already counts the time since 1970, more than
  // 1.7e18 nanoseconds. Together with the longest duration that is about 6e18, still below the
  // limit.
  EXPECT_GT(system + std::chrono::duration_cast<std::chrono::system_clock::duration>(longest.lease_ttl()), system);

  // Units are turned into bytes. Zero gives no budget at all, which differs from a budget of zero
  // bytes. Four units make 256 MiB, so one unit is 64 MiB. The third row is the largest count
  // whose product still fits 64 bits; one unit more would wrap round, so the result is held at the
  // maximum instead.
  const std::pair<std::uint64_t, std::optional<std::uint64_t>> budgets[] = {
      {0, std::nullopt},
      {4, std::uint64_t{256} << 20},
      {kMax64 / config::kArtifactWriteUnit, (kMax64 / config::kArtifactWriteUnit) * config::kArtifactWriteUnit},
      {kMax64 / config::kArtifactWriteUnit + 1, kMax64},
      {kMax64, kMax64},
  };
  for (auto [units, bytes] : budgets) {
    // A fresh record for each row keeps the other fields at their initial values, so the result
    // depends on the unit count alone.
    ServeArgs a;
    a.max_concurrent_artifact_writes = units;
    EXPECT_EQ(a.upload_budget_bytes(), bytes) << units;
  }
}

}  // namespace
}  // namespace marlith
