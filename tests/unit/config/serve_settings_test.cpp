/*
 * Checks how settings for `serve`, private-name patterns and maintenance storage come together
 * from command line, environment, configuration file and defaults. The serve tests run through
 * settle, which parses arguments, reads them into ServeArgs, decodes TOML text and merges its
 * [serve] table into the same record; getters then render fields as text for comparison. The merge
 * needs the parsed matches beside the record, because the record alone cannot tell an explicit
 * value from an equal default. The later tests write files in temporary directories and hand them
 * to the pattern loader or the storage resolvers.
 */
#include "config/serve_settings.hpp"
#include "cli/cli.hpp"
#include "config/serve_options.hpp"
#include "config/shared_options.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "support/command_line.hpp"
#include "support/show_value.hpp"

namespace marlith {
namespace {

using testing::Env;
using testing::env_lookup;

using testing::show;

using Getter = std::function<std::string(const ServeArgs&)>;
// Wraps a member pointer in a function that renders the field as text, so one table can hold rows
// for strings, numbers, switches, lists and enumerations. An empty optional shows as "<unset>",
// which keeps it distinct from an empty string.
template <typename T>
Getter field(T ServeArgs::*f) {
  return [f](const ServeArgs& a) { return show(a.*f); };
}
// Does the same for fields of the nested storage group, which the record holds as its `storage`
// member.
template <typename T>
Getter storage(T StorageArgs::*f) {
  return [f](const ServeArgs& a) { return show(a.storage.*f); };
}

// Keeps the record beside the merge's result, so a test can look at the fields even after the
// merge was refused.
struct Settled {
  ServeArgs args;
  Result<void> merged;
};

// Parses `serve` with `argv` and `env`, decodes `toml` and merges it under the options.
Settled settle(const std::vector<std::string>& argv, const Env& env, const std::string& toml) {
  // The subcommand name has to come first, since the parser is given the whole program's command
  // and picks `serve` from it.
  std::vector<std::string> full{"serve"};
  full.insert(full.end(), argv.begin(), argv.end());
  auto m = cli::parse(cli_command(), full, env_lookup(env));
  EXPECT_TRUE(m) << m.error().text();
  // ASSERT macros need a function returning void, so this one records the failure with EXPECT and
  // then leaves by hand before touching an empty result.
  if (!m) return {};
  const cli::Matches& serve = *m->subcommand_matches("serve");
  // The reader works on its own copy. The merge below still gets the matches as parsed, whatever
  // reading does to its argument.
  cli::Matches copy = serve;
  auto args = read_serve_args(copy);
  EXPECT_TRUE(args) << args.error().text();
  auto file = config::decode_config_file(toml);
  EXPECT_TRUE(file) << file.error().report();
  if (!args || !file) return {};
  // The arguments move into the result first and the merge then edits them there. Changes made
  // before a refusal therefore reach the caller.
  Settled s{std::move(*args), {}};
  s.merged = merge_serve_config(s.args, file->serve, serve);
  return s;
}

// Runs each of the eight combinations of the three sources, with all samples set at once. A sample
// must show its own value while its neighbours are set too, so an option that spills into another
// one's field is noticed.
TEST(ServeSettings, CommandLineThenEnvironmentThenFileThenDefault) {
  // One option with a value for each source and the text its field must show when that source
  // wins. from_default applies when none of the three names the option.
  struct Sample {
    std::vector<std::string> cli;
    std::pair<std::string, std::string> env;
    std::string file;  // one line of [serve]
    Getter get;
    std::string_view from_cli, from_env, from_file, from_default;
  };
  // Sources that compete directly are given different values where the type allows it. A boolean
  // has only two, so command line and file may agree there while the environment between them
  // differs.
  const Sample samples[] = {
      // text
      {{"--bind-addr", "127.0.0.1:1"},
       {"MARLITH_BIND_ADDR", "127.0.0.1:2"},
       "bind-addr = \"127.0.0.1:3\"",
       field(&ServeArgs::bind_addr),
       "127.0.0.1:1",
       "127.0.0.1:2",
       "127.0.0.1:3",
       "0.0.0.0:8080"},
      {{"--counters-resolution", "1h"},
       {"MARLITH_COUNTERS_RESOLUTION", "30m"},
       "counters-resolution = \"2h\"",
       field(&ServeArgs::counters_resolution),
       "1h",
       "30m",
       "2h",
       "1d"},
      {{"--node-region", "eu-1"},
       {"MARLITH_NODE_REGION", "eu-2"},
       "node-region = \"eu-3\"",
       field(&ServeArgs::node_region),
       "eu-1",
       "eu-2",
       "eu-3",
       "<unset>"},
      {{"--data-dir", "/cli"},
       {"MARLITH_DATA_DIR", "/env"},
       "data-dir = \"/file\"",
       storage(&StorageArgs::data_dir),
       "/cli",
       "/env",
       "/file",
       "<unset>"},
      {{"--storage-prefix", "c"},
       {"MARLITH_STORAGE_PREFIX", "e"},
       "storage-prefix = \"f\"",
       storage(&StorageArgs::storage_prefix),
       "c",
       "e",
       "f",
       "<unset>"},
      // numbers
      {{"--worker-interval-secs", "5"},
       {"MARLITH_WORKER_INTERVAL_SECS", "6"},
       "worker-interval-secs = 7",
       field(&ServeArgs::worker_interval_secs),
       "5",
       "6",
       "7",
       "1"},
      {{"--bucket-leave-failures", "4"},
       {"MARLITH_BUCKET_LEAVE_FAILURES", "5"},
       "bucket-leave-failures = 6",
       field(&ServeArgs::bucket_leave_failures),
       "4",
       "5",
       "6",
       "3"},
      {{"--counters-retention-days", "10"},
       {"MARLITH_COUNTERS_RETENTION_DAYS", "20"},
       "counters-retention-days = 30",
       field(&ServeArgs::counters_retention_days),
       "10",
       "20",
       "30",
       "90"},
      // switches: a false from the environment is explicit and beats the file
      {{"--access-log"},
       {"MARLITH_ACCESS_LOG", "false"},
       "access-log = true",
       field(&ServeArgs::access_log),
       "true",
       "false",
       "true",
       "false"},
      {{"--s3-force-path-style"},
       {"MARLITH_S3_FORCE_PATH_STYLE", "false"},
       "s3-force-path-style = true",
       storage(&StorageArgs::s3_force_path_style),
       "true",
       "false",
       "true",
       "false"},
      // booleans taking a value, and the optional one
      {{"--transparency", "false"},
       {"MARLITH_TRANSPARENCY", "true"},
       "transparency = false",
       field(&ServeArgs::transparency),
       "false",
       "true",
       "false",
       "true"},
      {{"--malware-block", "false"},
       {"MARLITH_MALWARE_BLOCK", "true"},
       "malware-block = false",
       field(&ServeArgs::malware_block),
       "false",
       "true",
       "false",
       "<unset>"},
      // lists: one source wins whole
      {{"--proxy-allow-host", "a", "--proxy-allow-host", "b,c"},
       {"MARLITH_PROXY_ALLOW_HOST", "d,e"},
       "proxy-allow-host = [\"f\"]",
       field(&ServeArgs::proxy_allow_host),
       "[a|b|c]",
       "[d|e]",
       "[f]",
       "[]"},
      {{"--buckets", "s3://cli"},
       {"MARLITH_BUCKETS", "s3://e1,s3://e2"},
       "buckets = [\"gs://file\", \"az://f2\"]",
       storage(&StorageArgs::buckets),
       "[s3://cli]",
       "[s3://e1|s3://e2]",
       "[gs://file|az://f2]",
       "[]"},
      // enumerations: exact on the command line, any case in the file
      {{"--artifact-delivery", "redirect"},
       {"MARLITH_ARTIFACT_DELIVERY", "stream"},
       "artifact-delivery = \"ReDiReCt\"",
       field(&ServeArgs::artifact_delivery),
       "redirect",
       "stream",
       "redirect",
       "auto"},
      {{"--access-log-format", "clf"},
       {"MARLITH_ACCESS_LOG_FORMAT", "structured"},
       "access-log-format = \"CLF\"",
       field(&ServeArgs::access_log_format),
       "clf",
       "structured",
       "clf",
       "structured"},
      // paths
      {{"--spool-dir", "/cli/spool"},
       {"MARLITH_SPOOL_DIR", "/env/spool"},
       "spool-dir = \"/file/spool\"",
       field(&ServeArgs::spool_dir),
       "/cli/spool",
       "/env/spool",
       "/file/spool",
       "<unset>"},
      {{"--upstream-ca-cert", "/cli.pem"},
       {"MARLITH_UPSTREAM_CA_CERT", "/env.pem"},
       "upstream-ca-cert = \"/f.pem\"",
       field(&ServeArgs::upstream_ca_cert),
       "/cli.pem",
       "/env.pem",
       "/f.pem",
       "<unset>"},
  };
  // Bit 0 stands for the command line, bit 1 for the environment and bit 2 for the file. Mask 6,
  // for example, sets environment and file, so from_env is expected; mask 0 leaves the defaults.
  for (int mask = 0; mask < 8; ++mask) {
    const bool on_cli = mask & 1, in_env = mask & 2, in_file = mask & 4;
    SCOPED_TRACE(fmt::format("command line: {}, environment: {}, file: {}", on_cli, in_env, in_file));
    std::vector<std::string> argv;
    Env env;
    // The table header is written once and the samples append their lines below it, because TOML
    // does not allow the same table to be defined twice.
    std::string toml = "[serve]\n";
    for (const auto& s : samples) {
      if (on_cli) argv.insert(argv.end(), s.cli.begin(), s.cli.end());
      if (in_env) env.insert(s.env);
      if (in_file) toml += s.file + "\n";
    }
    Settled settled = settle(argv, env, toml);
    // A refused merge may stop halfway, so comparing the samples after it would only bury the real
    // message under further failures.
    ASSERT_TRUE(settled.merged) << settled.merged.error().report();
    for (const auto& s : samples) {
      SCOPED_TRACE(s.file);
      // The order of these conditions is the precedence under test: the first source present
      // decides and the later ones are not consulted.
      std::string_view want = on_cli ? s.from_cli : in_env ? s.from_env : in_file ? s.from_file : s.from_default;
      EXPECT_EQ(s.get(settled.args), want);
    }
  }
}

// Covers what the precedence table cannot: refused values, how far a refused merge gets, explicit
// values that look like defaults, empty texts and an absent [serve] table.
TEST(ServeSettings, EdgesOfTheMerge) {
  struct Case {
    std::vector<std::string> argv;
    Env env;
    std::string toml;
    // When this is absent the merge must succeed. The field is checked in both cases.
    std::optional<std::string_view> error;  // the merge's message, when it fails
    // May read a different field from the one that fails. That is how a row shows which steps ran:
    // bind_addr is already taken from the file when access-log-format is refused, while
    // worker_interval_secs is still 1.
    Getter get;
    std::string_view value;
  };
  const Case cases[] = {
      // A bad enumeration text is refused only when the file's value would be used.
      {{},
       {},
       "[serve]\nartifact-delivery = \"fast\"\n",
       "[serve].artifact-delivery: invalid variant: fast",
       field(&ServeArgs::artifact_delivery),
       "auto"},
      {{},
       {{"MARLITH_ARTIFACT_DELIVERY", "stream"}},
       "[serve]\nartifact-delivery = \"fast\"\n",
       std::nullopt,
       field(&ServeArgs::artifact_delivery),
       "stream"},
      {{"--access-log-format", "clf"},
       {},
       "[serve]\naccess-log-format = \"json\"\n",
       std::nullopt,
       field(&ServeArgs::access_log_format),
       "clf"},
      {{},
       {},
       "[serve]\nartifact-delivery = \" redirect\"\n",
       "[serve].artifact-delivery: invalid variant:  redirect",
       field(&ServeArgs::artifact_delivery),
       "auto"},
      {{},
       {},
       "[serve]\naccess-log-format = \"json\"\nartifact-delivery = \"x\"\n",
       "[serve].artifact-delivery: invalid variant: x",
       field(&ServeArgs::access_log_format),
       "structured"},
      // The steps before a refusal stay made; the ones after it do not run.
      {{},
       {},
       "[serve]\nbind-addr = \"127.0.0.1:9000\"\naccess-log-format = \"json\"\n",
       "[serve].access-log-format: invalid variant: json",
       field(&ServeArgs::bind_addr),
       "127.0.0.1:9000"},
      {{},
       {},
       "[serve]\naccess-log-format = \"json\"\nworker-interval-secs = 9\n",
       "[serve].access-log-format: invalid variant: json",
       field(&ServeArgs::worker_interval_secs),
       "1"},
      // A value given on the command line equal to its default still beats the file.
      {{"--bind-addr", "0.0.0.0:8080"},
       {},
       "[serve]\nbind-addr = \"127.0.0.1:9000\"\n",
       std::nullopt,
       field(&ServeArgs::bind_addr),
       "0.0.0.0:8080"},
      // An optional option holding the empty text keeps it.
      {{"--advisory-feed", ""},
       {},
       "[serve]\nadvisory-feed = \"/feed.zip\"\n",
       std::nullopt,
       field(&ServeArgs::advisory_feed),
       ""},
      {{}, {}, "[serve]\nadvisory-feed = \"\"\n", std::nullopt, field(&ServeArgs::advisory_feed), ""},
      // The file's switch may be false too.
      {{}, {}, "[serve]\ndownload-stats = false\n", std::nullopt, field(&ServeArgs::download_stats), "false"},
      // No [serve] table: what was read stays.
      {{"--lease-ttl-secs", "44"},
       {},
       "log-format = \"json\"\n",
       std::nullopt,
       field(&ServeArgs::lease_ttl_secs),
       "44"},
      // The per-bucket tables are copied even without a bucket list.
      {{},
       {},
       "[serve.bucket.\"s3://a\"]\nendpoint-url = \"http://e\"\n",
       std::nullopt,
       [](const ServeArgs& a) {
         auto it = a.storage.bucket_overrides.find("s3://a");
         return it == a.storage.bucket_overrides.end() ? std::string("<none>") : show(it->second.endpoint_url);
       },
       "http://e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("argv: {} toml: {}", fmt::join(c.argv, " "), c.toml));
    Settled s = settle(c.argv, c.env, c.toml);
    if (c.error) {
      ASSERT_FALSE(s.merged);
      EXPECT_EQ(s.merged.error().message(), *c.error);
      // The message has to carry the table, the key and the bad text by itself, with no cause
      // underneath.
      EXPECT_TRUE(s.merged.error().causes().empty());
    } else {
      EXPECT_TRUE(s.merged) << s.merged.error().report();
    }
    // Stands outside the branch on purpose: after a refusal it checks what the merge had or had
    // not changed.
    EXPECT_EQ(c.get(s.args), c.value);
  }
}

// A value unlike the row's default, as its flag takes it and as the file writes it.
template <typename Row>
std::pair<std::vector<std::string>, std::string> unlike_default(const Row& o) {
  // The flag is built from the file key, so a row whose flag and key were spelled differently
  // would fail to parse in the test that uses this.
  std::vector<std::string> argv{"--" + o.file_key()};
  std::string toml;
  // The row stores its field as a variant of member pointers. Visiting it gives the field's type
  // at compile time, and that type selects a fitting sample and its TOML spelling.
  std::visit(
      [&](auto f) {
        using A = typename Row::Args;
        using T = std::remove_cvref_t<decltype(std::declval<A&>().*f)>;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
          // Picks the opposite of a true default and true otherwise. transparency defaults to true
          // and gets false; malware_block is unset, which does not equal true, and gets true.
          const bool value = !(A{}.*f == T{true});
          // A switch takes no value on the command line, so its presence can only mean true and
          // the file has to say the same.
          if (o.arg.spec().is_switch) {
            toml = "true";
          } else {
            argv.push_back(value ? "true" : "false");
            toml = value ? "true" : "false";
          }
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t> ||
                             std::is_same_v<T, std::int64_t>) {
          // Numbers stand bare in TOML. A row whose default was already 7 would need another
          // sample, since the caller insists on a visible change.
          argv.push_back("7");
          toml = "7";
        } else if constexpr (std::is_same_v<T, ArtifactDelivery>) {
          // Must be a valid name other than the default, which is auto here. An unknown name would
          // be refused instead of merged.
          argv.push_back("redirect");
          toml = "\"redirect\"";
        } else if constexpr (std::is_same_v<T, AccessLogFormat>) {
          // The default is structured, so clf is the name that shows a change.
          argv.push_back("clf");
          toml = "\"clf\"";
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          // One flag gives a list of one element, which the file has to write as an array.
          argv.push_back("sample");
          toml = "[\"sample\"]";
        } else {
          // Takes the remaining field types, such as plain and optional texts and paths. The
          // file's value needs quotes, the flag's does not.
          argv.push_back("sample");
          toml = "\"sample\"";
        }
      },
      o.field);
  return {std::move(argv), std::move(toml)};
}

// Every option of the [serve] table, `serve`'s own and the storage group's: the key and
// the flag fill the same field, so a row cannot pair an option with another option's key
// nor be left out of the merge.
TEST(ServeSettings, EachFileKeyFillsTheFieldOfItsFlag) {
  // Renders the whole record, one "id=value" entry per option from both tables. Comparing complete
  // lists shows a value that landed in the wrong field, which a look at the expected field alone
  // would miss.
  auto show_all = [](const ServeArgs& a) {
    std::vector<std::string> out;
    for (const ServeOption* o : serve_options())
      out.push_back(std::visit([&](auto f) { return o->id() + "=" + show(a.*f); }, o->field));
    for (const StorageOption& o : storage_option_table())
      out.push_back(std::visit([&](auto f) { return o.id() + "=" + show(a.storage.*f); }, o.field));
    return out;
  };
  // Counts the rows that got through their comparisons, for the lower bound checked after the
  // loops.
  std::size_t seen = 0;
  // Generic because the two tables have different row types. A failed ASSERT inside returns from
  // this lambda only, so the remaining rows still run.
  auto check = [&](const auto& o) {
    const std::string key = o.file_key();
    // An option without a file key cannot be set from the file, so there is nothing to compare.
    if (key.empty()) return;
    SCOPED_TRACE(key);
    auto [argv, toml] = unlike_default(o);
    // The same value goes in twice, once through the flag with an empty file and once through the
    // file with no arguments.
    Settled by_flag = settle(argv, {}, "");
    Settled by_file = settle({}, {}, fmt::format("[serve]\n{} = {}\n", key, toml));
    ASSERT_TRUE(by_flag.merged);
    ASSERT_TRUE(by_file.merged) << by_file.merged.error().to_string();
    EXPECT_EQ(show_all(by_file.args), show_all(by_flag.args));
    // Without this, an option ignored by both routes would pass: two untouched records are equal
    // as well.
    EXPECT_NE(show_all(by_file.args), show_all(ServeArgs{}));
    ++seen;
  };
  for (const ServeOption* o : serve_options()) check(*o);
  for (const StorageOption& o : storage_option_table()) check(o);
  // Guards against a test that passes because the tables are empty or most keys are blank; at
  // least 41 rows must have been compared.
  EXPECT_GT(seen, 40u);
  // The record's own initial values, which code that builds one directly relies on, are
  // the defaults the table gives the parser.
  EXPECT_EQ(show_all(settle({}, {}, "").args), show_all(ServeArgs{}));
}

// The start-up checks meet a value from the flag and from the file alike; when several
// are wrong, the first named is the same whichever way they came.
TEST(ServeSettings, TimingChecksRefuseFlagAndFileAlike) {
  // Each row is written out once as flags and once as a [serve] table, so one expected text serves
  // both routes.
  struct Case {
    std::vector<std::pair<std::string, std::string>> values;  // file key, value
    std::string_view refusal;                                 // empty: accepted
  };
  // Limits are probed at their edge: 4294967295 is accepted for one interval and 4294967296
  // refused for another. Rows with several bad values fix the order of the checks. With writes,
  // reconcile and quarantine all wrong, quarantine is named although it is listed last, so the
  // order follows the checks and not the input.
  const Case cases[] = {
      {{{"worker-interval-secs", "0"}}, "--worker-interval-secs must be at least 1 second"},
      {{{"lease-ttl-secs", "0"}}, "--lease-ttl-secs must be at least 1 second"},
      {{{"quarantine-poll-secs", "0"}}, "--quarantine-poll-secs must be at least 1 second"},
      {{{"repl-sweep-interval-secs", "0"}}, "--repl-sweep-interval-secs must be at least 1 second"},
      {{{"reconcile-interval-secs", "4294967296"}},
       "--reconcile-interval-secs must be at most 4294967295 seconds, got 4294967296"},
      {{{"counters-retention-days", "0"}}, "retention-days must be at least 1, got 0"},
      {{{"max-concurrent-artifact-writes", "274877906944"}},
       "--max-concurrent-artifact-writes must be at most 274877906943, got 274877906944"},
      {{{"max-concurrent-artifact-writes", "274877906944"},
        {"reconcile-interval-secs", "0"},
        {"quarantine-poll-secs", "0"}},
       "--quarantine-poll-secs must be at least 1 second"},
      {{{"counters-retention-days", "0"}, {"lease-ttl-secs", "0"}}, "--lease-ttl-secs must be at least 1 second"},
      {{{"worker-interval-secs", "4294967295"}, {"max-concurrent-artifact-writes", "0"}}, ""},
      {{{"intent-grace-secs", "2"}}, "--intent-grace-secs must be between 3 and 9223372036854775807 seconds"},
      {{{"bucket-leave-failures", "0"}}, "bucket leave threshold must be greater than zero"},
      {{{"bucket-leave-failures", "0"}, {"lease-ttl-secs", "0"}}, "--lease-ttl-secs must be at least 1 second"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv;
    std::string toml = "[serve]\n";
    for (const auto& [key, value] : c.values) {
      // Flag and value go in as two separate arguments, the flag being the file key with two
      // dashes in front.
      argv.insert(argv.end(), {"--" + key, value});
      toml += fmt::format("{} = {}\n", key, value);
    }
    SCOPED_TRACE(toml);
    // Both records live in the temporary list, which the loop keeps alive until it ends, so the
    // reference stays valid. The first pass has only flags, the second only the file.
    for (const Settled& s : {settle(argv, {}, ""), settle({}, {}, toml)}) {
      // The merge takes out-of-range numbers without complaint; refusing them is left to
      // check_serve_timings, which sees just the final record.
      ASSERT_TRUE(s.merged);
      auto checked = check_serve_timings(s.args);
      if (c.refusal.empty()) {
        EXPECT_TRUE(checked) << checked.error().to_string();
      } else {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().to_string(), c.refusal);
      }
    }
  }
}

// An option counts as explicit when the command line or the environment names it. Defaults do not
// count, and an unknown id gives false instead of an error. Ids use underscores where flags use
// dashes.
TEST(ServeSettings, SourceTest) {
  auto m = cli::parse(cli_command(), std::vector<std::string>{"serve", "--bind-addr", "x"},
                      env_lookup({{"MARLITH_LEASE_TTL_SECS", "3"}}));
  ASSERT_TRUE(m);
  const cli::Matches& serve = *m->subcommand_matches("serve");
  const std::pair<std::string_view, bool> cases[] = {
      {"bind_addr", true},    {"lease_ttl_secs", true}, {"worker_interval_secs", false},
      {"node_region", false}, {"access_log", false},    {"no_such_option", false},
  };
  for (auto [id, explicit_] : cases) EXPECT_EQ(explicitly_set(serve, id), explicit_) << id;
}

// ---- private names: the command line's half with the file's ---------------------------------

TEST(ServePrivateNames, CommandLineHalfWithTheFile) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("marlith-private-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto listed = dir / "private.txt";
  // The unnamed stream closes at the end of the statement, so the text is on disk before the
  // loader opens it. The line starting with # yields no pattern, and Team_Tools comes back as
  // team-tools.
  std::ofstream(listed) << "# ours\nTeam_Tools\n";
  // This path is never created. A row that must not read the file's pattern list would fail with a
  // reading error if it did.
  const auto missing = dir / "absent.txt";

  // Shared by most rows: it has a prefix, one inline pattern and a pattern file that cannot be
  // read. What a row returns thus shows which of the three were used.
  config::ConfigFile file;
  file.private_prefix = "corp";
  file.private_patterns = {{"Legacy.Lib"}};
  file.private_patterns_from = missing;  // read only when the command line names no patterns
  // A row with an empty `error` must be accepted and give exactly `patterns`, in that order;
  // otherwise `patterns` is not looked at.
  struct Case {
    std::string name;
    PrivateArgs args;
    config::ConfigFile file;
    std::vector<std::string> patterns;  // when accepted
    std::vector<std::string> error = {};
  };
  // A prefix yields two patterns, the name and the name with "-*", and both are lower-cased: Acme
  // gives acme and acme-*. They come first, then the lines of a pattern file, then inline
  // patterns. Inline names are normalised as well, so Legacy.Lib becomes legacy-lib.
  const Case cases[] = {
      {"nothing anywhere", {}, {}, {}},
      {"a command-line prefix beats the file's, file patterns stay",
       {.private_prefix = "Acme"},
       [&] {
         // Works on a copy without the unreadable pattern file. A prefix on the command line does
         // not set that key aside, so leaving it in would make this row fail like the later one
         // that expects the error.
         auto f = file;
         f.private_patterns_from.reset();
         return f;
       }(),
       {"acme", "acme-*", "legacy-lib"}},
      {"a command-line pattern sets aside both file pattern keys",
       {.private_pattern = {"Mine*"}},
       file,
       {"corp", "corp-*", "mine*"}},
      {"a command-line patterns file alone, lines then patterns",
       {.private_pattern = {"extra"}, .private_patterns_from = listed},
       file,
       {"corp", "corp-*", "team-tools", "extra"}},
      {"the file's patterns file when the command line names none",
       {.private_prefix = "acme"},
       file,
       {},
       {fmt::format("private-patterns-from in the configuration file names {} (a relative path there is taken next "
                    "to that file)",
                    missing.string()),
        fmt::format("reading {}", missing.string())}},
      {"a bad command-line pattern",
       {.private_pattern = {"ok", "*"}},
       {},
       {},
       {"private pattern entry 2 (*)",
        "private pattern '*' would reserve every package name; list the private namespaces or names explicitly"}},
  };
  for (const auto& c : cases) {
    auto r = load_private_patterns(c.args, c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.patterns) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      const auto& chain = r.error().chain();
      // Has to hold before the next line, which steps that many elements past the start of the
      // chain.
      ASSERT_GE(chain.size(), c.error.size()) << c.name;
      // Compares the leading messages, outermost first, and leaves any deeper cause open, such as
      // the system's own wording for a file that cannot be opened.
      EXPECT_EQ(std::vector(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(c.error.size())), c.error)
          << c.name;
    }
  }
  std::filesystem::remove_all(dir);
}

// ---- storage resolution of the maintenance commands ------------------------------------------

class MaintenanceStorage : public ::testing::Test {
 protected:
  // Test name and fixture address form the directory name, so the tests of this fixture do not
  // overwrite each other's configuration.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("marlith-maint-{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                       reinterpret_cast<std::uintptr_t>(this));
    std::filesystem::create_directories(dir_);
  }
  // Runs after a failed ASSERT in the test body too, so the directory does not stay behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Opening the stream truncates the file, so rows can reuse one path without seeing the previous
  // row's text. The stream is closed before the path is returned.
  std::filesystem::path write_config(std::string_view text) {
    auto p = dir_ / "marlith.toml";
    std::ofstream(p) << text;
    return p;
  }

  std::filesystem::path dir_;
};

// Resolves storage for five commands and compares the single line they announce, which names the
// command, the backend, its location and the prefix if one is set.
TEST_F(MaintenanceStorage, AnnouncesTheMergedStorage) {
  struct Case {
    std::vector<std::string> argv;  // after the global options
    // Used twice, for parsing the options and again by the resolver, which needs HOME for the
    // default directory and for a leading tilde.
    Env env;
    std::string toml;
    std::string_view line;
  };
  // Only "~" alone or before a slash becomes HOME: ~/pkgs gives /home/u/pkgs, while ~name/pkgs and
  // ~\pkgs stay as typed, as does ~/pkgs without HOME. Buckets win over a data directory from the
  // same file, and buckets from the command line replace the file's list. A prefix set to the
  // empty text is still announced, with nothing after the word.
  const Case cases[] = {
      {{"verify-index"},
       {{"HOME", "/home/u"}},
       "",
       "verify-index: storage backend disk \u00b7 /home/u/.marlith/packages"},
      {{"verify-index"}, {}, "", "verify-index: storage backend disk \u00b7 ./.marlith/packages"},
      {{"rebuild-index", "--data-dir", "~/pkgs"},
       {{"HOME", "/home/u"}},
       "",
       "rebuild-index: storage backend disk \u00b7 /home/u/pkgs"},
      {{"rebuild-index", "--data-dir", "~"},
       {{"HOME", "/home/u"}},
       "",
       "rebuild-index: storage backend disk \u00b7 /home/u"},
      {{"rebuild-index", "--data-dir", "~name/pkgs"},
       {{"HOME", "/home/u"}},
       "",
       "rebuild-index: storage backend disk \u00b7 ~name/pkgs"},
      {{"rebuild-index", "--data-dir", "~\\pkgs"},
       {{"HOME", "/home/u"}},
       "",
       "rebuild-index: storage backend disk \u00b7 ~\\pkgs"},
      {{"rebuild-index", "--data-dir", "~/pkgs"}, {}, "", "rebuild-index: storage backend disk \u00b7 ~/pkgs"},
      {{"rebuild-index"},
       {},
       "[serve]\nbuckets = [\"s3://a\", \"gs://b@eu\"]\nstorage-prefix = \"team\"\n",
       "rebuild-index: storage backend buckets \u00b7 s3://a, gs://b@eu \u00b7 prefix team"},
      {{"verify-chain", "--buckets", "az://c"},
       {},
       "[serve]\nbuckets = [\"s3://a\"]\n",
       "verify-chain: storage backend buckets \u00b7 az://c"},
      {{"verify-chain"},
       {},
       "[serve]\nbuckets = [\"s3://a\"]\ndata-dir = \"/d\"\n",
       "verify-chain: storage backend buckets \u00b7 s3://a"},
      {{"verify-index"},
       {{"MARLITH_DATA_DIR", "/env"}},
       "[serve]\ndata-dir = \"/file\"\nstorage-prefix = \"\"\n",
       "verify-index: storage backend disk \u00b7 /env \u00b7 prefix "},
      {{"origin", "release", "pkg"}, {}, "", "origin release: storage backend disk \u00b7 ./.marlith/packages"},
      {{"buckets", "migrate", "--storage-prefix", "p"},
       {},
       "[serve]\nbuckets = [\"s3://a\"]\n",
       "buckets migrate: storage backend buckets \u00b7 s3://a \u00b7 prefix p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("argv: {} toml: {}", fmt::join(c.argv, " "), c.toml));
    auto path = write_config(c.toml);
    auto m = cli::parse(cli_command(), c.argv, env_lookup(c.env));
    ASSERT_TRUE(m) << m.error().text();
    // read_cli gets the copy; the original matches are passed to the resolver further down, which
    // merges the file under them.
    cli::Matches copy = *m;
    auto read = read_cli(copy);
    ASSERT_TRUE(read);
    std::vector<std::string> lines;
    auto write = [&lines](std::string_view l) { lines.emplace_back(l); };
    Result<void> r;
    // A reference into the parsed result, so the resolver works on the command's own storage
    // arguments.
    auto& command = *read->command;
    // The variant's type decides the name passed on. Commands with a subcommand use the nested
    // form, which takes both names and announces them together, as in "origin release". A command
    // that no branch handles leaves `lines` empty, so its row fails instead of passing unnoticed.
    if (auto* v = std::get_if<commands::VerifyIndex>(&command))
      r = resolve_maintenance_storage(v->args->storage, path, *m, "verify-index", env_lookup(c.env), write);
    else if (auto* b = std::get_if<commands::RebuildIndex>(&command))
      r = resolve_maintenance_storage(b->args->storage, path, *m, "rebuild-index", env_lookup(c.env), write);
    else if (auto* ch = std::get_if<commands::VerifyChain>(&command))
      r = resolve_maintenance_storage(ch->args->storage, path, *m, "verify-chain", env_lookup(c.env), write);
    else if (auto* o = std::get_if<commands::Origin>(&command))
      r = resolve_nested_maintenance_storage(std::get<OriginRelease>(o->args->command).args.storage, path, *m, "origin",
                                             "release", env_lookup(c.env), write);
    else if (auto* bu = std::get_if<commands::Buckets>(&command))
      r = resolve_nested_maintenance_storage(std::get<BucketsMigrate>(bu->args->command).args.storage, path, *m,
                                             "buckets", "migrate", env_lookup(c.env), write);
    ASSERT_TRUE(r) << r.error().report();
    // Comparing the whole list also refuses a second line or none at all.
    EXPECT_EQ(lines, std::vector<std::string>{std::string(c.line)});
  }
}

// A file that cannot be parsed must end the resolution before anything is announced or changed,
// even though the command line alone already names a usable directory.
TEST_F(MaintenanceStorage, AFileThatDoesNotLoadStopsBeforeAnyLine) {
  // The header lacks its closing bracket, so this is a syntax error and not merely a value of the
  // wrong type.
  auto path = write_config("[serve\nbuckets = 1\n");
  auto m = cli::parse(cli_command(), std::vector<std::string>{"verify-index", "--data-dir", "/d"}, env_lookup({}));
  ASSERT_TRUE(m);
  // Filled by hand to match the parsed flag, which gives the last checks a known starting state.
  StorageArgs storage;
  storage.data_dir = "/d";
  std::vector<std::string> lines;
  auto r = resolve_maintenance_storage(storage, path, *m, "verify-index", env_lookup({}),
                                       [&lines](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(r);
  // The outer message names the file.
  EXPECT_EQ(r.error().message(), fmt::format("parsing config {}", path.string()));
  EXPECT_TRUE(lines.empty());
  // The directory and the empty override table show that no part of the file reached the caller's
  // record.
  EXPECT_EQ(storage.data_dir, "/d");
  EXPECT_TRUE(storage.bucket_overrides.empty());
}

}  // namespace
}  // namespace marlith
