/*
 * Checks the command line in stages: argument vectors and an environment map go through
 * `parse_args`, which yields either matches or a parse error, and `read_cli` or `read_command`
 * then turns matches into typed values. Most tests are tables of input and expected result, with
 * the arguments traced so that a failing row can be identified. Other tests build matches by hand
 * to reach reader errors, inspect the command definition and its help text, or exercise the enum
 * value helpers directly. The `read` helper joins parsing and reading for the tests that expect
 * success.
 */
#include "cli/cli.hpp"
#include "platform/version.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "support/command_line.hpp"

namespace marlith {
namespace {

using testing::Env;
using testing::flatten;
using testing::parse_args;

// Returns a value, so it can't use the `ASSERT_` macros, which need a void function. A failure in
// either stage is recorded with its text and an empty `Cli` comes back.
Cli read(const std::vector<std::string>& argv, const Env& env = {}) {
  auto m = parse_args(argv, env);
  // The streamed message is evaluated only when the expectation fails, so `error()` isn't called
  // on a successful result.
  EXPECT_TRUE(m) << m.error().text();
  if (!m) return {};
  cli::Matches copy = *m;
  auto c = read_cli(copy);
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : Cli{};
}

TEST(Cli, ReadsTheTopLevel) {
  struct Case {
    std::vector<std::string> argv;
    Env env;
    // Pins the order of the alternatives in the command variant: `sync` must be 1 and `buckets` 9.
    // Inserting or moving an alternative shifts these numbers. An absent value means that no
    // subcommand was given.
    std::optional<std::size_t> command;  // variant index
    std::optional<std::string> config;
    LogFormat format;
  };
  // The first four rows show that a global option works on either side of the subcommand. The last
  // two have no subcommand yet still parse, because one global is set by argument or environment;
  // with neither, the parse ends in help, as `UsageErrors` checks.
  const Case cases[] = {
      {{"--config", "a.toml", "serve"}, {}, 0, "a.toml", LogFormat::Text},
      {{"serve", "--config", "a.toml"}, {}, 0, "a.toml", LogFormat::Text},
      {{"--log-format", "json", "sync"}, {}, 1, std::nullopt, LogFormat::Json},
      {{"sync", "--log-format", "json"}, {}, 1, std::nullopt, LogFormat::Json},
      {{"verify-index"}, {{"MARLITH_LOG_FORMAT", "json"}}, 2, std::nullopt, LogFormat::Json},
      {{"rebuild-index"}, {{"MARLITH_CONFIG", "/etc/m.toml"}}, 3, "/etc/m.toml", LogFormat::Text},
      {{"verify-chain"}, {}, 4, std::nullopt, LogFormat::Text},
      {{"healthcheck"}, {}, 5, std::nullopt, LogFormat::Text},
      {{"create-token", "--url", "http://x"}, {}, 6, std::nullopt, LogFormat::Text},
      {{"config", "init"}, {}, 7, std::nullopt, LogFormat::Text},
      {{"origin", "release", "pkg"}, {}, 8, std::nullopt, LogFormat::Text},
      {{"buckets", "migrate"}, {}, 9, std::nullopt, LogFormat::Text},
      {{"--log-format", "json"}, {}, std::nullopt, std::nullopt, LogFormat::Json},
      {{}, {{"MARLITH_CONFIG", "m.toml"}}, std::nullopt, "m.toml", LogFormat::Text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("argv: {}", fmt::join(c.argv, " ")));
    Cli cli = read(c.argv, c.env);
    // The presence check comes first because `index()` can be read only from a command that
    // exists. Wrapping both sides as optionals lets one comparison cover presence and value.
    EXPECT_EQ(cli.command ? std::optional(cli.command->index()) : std::nullopt, c.command);
    EXPECT_EQ(cli.config ? std::optional(cli.config->string()) : std::nullopt, c.config);
    EXPECT_EQ(cli.log_format, c.format);
  }
}

// A global given after the subcommand is visible both at the root and in the subcommand's matches,
// each with the command line as its source.
TEST(Cli, ReadingLeavesTheMatchesWithTheirSources) {
  auto m = parse_args({"serve", "--log-format", "json"});
  ASSERT_TRUE(m);
  // The reader works on a copy, and the source checks below use the original `m`.
  cli::Matches copy = *m;
  ASSERT_TRUE(read_cli(copy));
  EXPECT_EQ(m->value_source("log_format"), cli::ValueSource::CommandLine);
  ASSERT_NE(m->subcommand_matches("serve"), nullptr);
  EXPECT_EQ(m->subcommand_matches("serve")->value_source("log_format"), cli::ValueSource::CommandLine);
  // With no argument and no environment value the format is still present, and its source tells it
  // apart from an explicit `text`.
  auto defaulted = parse_args({"serve"});
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->value_source("log_format"), cli::ValueSource::Default);
}

TEST(Cli, PayloadsOfTheSmallCommands) {
  Cli token = read({"create-token", "--url", "http://h:8080", "--auth", "u:p", "--user", "me"});
  // `t` refers into `token`, so the `Cli` has to stay a named local while the fields are checked.
  // The role wasn't passed, so `reader` is the default, whereas the omitted repo and commit stay
  // absent.
  const auto& t = std::get<commands::CreateToken>(*token.command).args;
  EXPECT_EQ(t.url, "http://h:8080");
  EXPECT_EQ(t.role, "reader");
  EXPECT_EQ(t.auth, "u:p");
  EXPECT_EQ(t.repo, std::nullopt);
  EXPECT_EQ(t.commit, std::nullopt);
  EXPECT_EQ(t.user, "me");

  // The environment satisfies the required url here, so `create-token` parses without `--url`.
  Cli env_token = read({"create-token", "--role", "superuser"}, {{"MARLITH_URL", "http://e"}, {"MARLITH_AUTH", "a:b"}});
  const auto& e = std::get<commands::CreateToken>(*env_token.command).args;
  EXPECT_EQ(e.url, "http://e");
  EXPECT_EQ(e.role, "superuser");
  EXPECT_EQ(e.auth, "a:b");

  // Returns the url by value, since the `Cli` it comes from ends with the lambda.
  auto health = [](std::vector<std::string> argv, Env env) {
    Cli c = read(argv, env);
    return std::get<commands::Healthcheck>(*c.command).args.url;
  };
  EXPECT_EQ(health({"healthcheck"}, {}), std::nullopt);
  EXPECT_EQ(health({"healthcheck"}, {{"MARLITH_HEALTHCHECK_URL", "http://env/health"}}), "http://env/health");
  // With both sources set, the command line wins over the environment.
  EXPECT_EQ(health({"healthcheck", "--url", "http://cli/health"}, {{"MARLITH_HEALTHCHECK_URL", "http://env"}}),
            "http://cli/health");

  Cli origin = read({"origin", "release", "My_Pkg"});
  const auto& release = std::get<OriginRelease>(std::get<commands::Origin>(*origin.command).args->command);
  // The package name arrives as typed, with its capitals and underscore unchanged.
  EXPECT_EQ(release.args.package, "My_Pkg");

  Cli config = read({"config", "init"});
  EXPECT_EQ(std::get<commands::Config>(*config.command).args.command, ConfigCommand::Init);
}

TEST(Cli, UsageErrors) {
  using enum cli::ParseErrorKind;
  struct Case {
    std::vector<std::string> argv;
    Env env;
    cli::ParseErrorKind kind;
  };
  // A bare `config` asks for help, but the same arguments with a global set through the
  // environment give `MissingSubcommand`. The version flag is accepted at the root only. Format
  // values are case-sensitive here, so `JSON` is rejected, unlike in `parse_value_ignoring_case`.
  const Case cases[] = {
      {{}, {}, DisplayHelpOnMissingArgumentOrSubcommand},
      {{"config"}, {}, DisplayHelpOnMissingArgumentOrSubcommand},
      {{"origin"}, {}, DisplayHelpOnMissingArgumentOrSubcommand},
      {{"buckets"}, {}, DisplayHelpOnMissingArgumentOrSubcommand},
      {{"config"}, {{"MARLITH_CONFIG", "m.toml"}}, MissingSubcommand},
      {{"config"}, {{"MARLITH_LOG_FORMAT", "json"}}, MissingSubcommand},
      {{"-V"}, {}, DisplayVersion},
      {{"serve", "-V"}, {}, UnknownArgument},
      {{"config", "init", "--version"}, {}, UnknownArgument},
      {{"--log-format", "JSON", "serve"}, {}, InvalidValue},
      {{"serve"}, {{"MARLITH_LOG_FORMAT", "Json"}}, InvalidValue},
      {{"--config", "", "serve"}, {}, MissingValue},
      {{"frobnicate"}, {}, InvalidSubcommand},
      {{"sync", "--data-dir", "x"}, {}, UnknownArgument},
      {{"create-token"}, {}, MissingRequiredArgument},
      {{"origin", "release"}, {}, MissingRequiredArgument},
      {{"config", "nope"}, {}, InvalidSubcommand},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("argv: {}", fmt::join(c.argv, " ")));
    auto m = parse_args(c.argv, c.env);
    // Stops the test before `error()` is read from a successful parse; later rows are then not
    // run.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), c.kind) << m.error().text();
  }
  EXPECT_EQ(parse_args({"-V"}).error().text(),
            fmt::format("marlith {} ({})\n", platform::program_version(), platform::program_revision()));
}

// Comparing with an empty vector, not just testing for emptiness, makes a failure print the
// returned strings.
TEST(Cli, DefinitionIsSound) { EXPECT_EQ(check_definition(cli_command()), std::vector<std::string>{}); }

TEST(Cli, SubcommandsAndTheirTexts) {
  cli::Command root = cli_command();
  EXPECT_EQ(root.about_text(),
            "Ultra-fast self-hosted PyPI server and mirror \u2014 private index, proxy cache, supply-chain defense. "
            "One binary, no database.");
  EXPECT_FALSE(root.long_about_text());
  auto subs = root.subcommands();
  ASSERT_EQ(subs.size(), command_names().size());
  // Names must match by position, so adding or reordering a subcommand means changing
  // `command_names()` in the same way.
  for (std::size_t i = 0; i < subs.size(); ++i) EXPECT_EQ(subs[i].name(), command_names()[i]);

  // A long about is two paragraphs, the first being the about text (with a full stop where it has none).
  struct Case {
    std::string_view name;
    bool has_long;
    // True where the about text lacks a final full stop: an about of "Do X" must then open the
    // long text as "Do X.".
    bool stop_added;
  };
  const Case cases[] = {
      {"serve", false, false},       {"sync", false, false},        {"verify-index", true, false},
      {"rebuild-index", true, true}, {"verify-chain", true, false}, {"healthcheck", true, true},
      {"create-token", true, true},  {"config", false, false},      {"origin", false, false},
      {"buckets", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cli::Command* sub = root.find_subcommand(c.name);
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(sub->long_about_text().has_value(), c.has_long);
    // Rows without a long text end here, before the optional is dereferenced.
    if (!c.has_long) continue;
    const std::string& long_about = *sub->long_about_text();
    auto split = long_about.find("\n\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_EQ(long_about.substr(0, split), sub->about_text() + (c.stop_added ? "." : ""));
    // The search starts past the two newlines of the paragraph break. Finding no other newline
    // proves there are exactly two paragraphs and no trailing line break.
    EXPECT_EQ(long_about.find('\n', split + 2), std::string::npos);
  }
  EXPECT_EQ(root.find_subcommand("serve")->about_text(), "Run the Marlith server (the primary, day-to-day command)");
  EXPECT_NE(root.find_subcommand("create-token")->long_about_text()->find("--url \u2026)"), std::string::npos);
}

TEST(Cli, HelpOfTheGlobalsAndSubcommands) {
  struct Case {
    std::vector<std::string> argv;
    Env env;
    std::vector<std::string> present;
  };
  // `-h` lists the possible values on one line, while `--help` describes each of them. An unset
  // variable is shown with nothing after the equals sign. `--url` remains in the usage line as
  // required even when the environment supplies it.
  const Case cases[] = {
      {{"--help"},
       {},
       {"--config <CONFIG>", "[env: MARLITH_CONFIG=]", "--log-format <LOG_FORMAT>", "[default: text]",
        "- text: Human-readable lines (default)", "- json: One JSON object per line, for log pipelines",
        "Print help (see a summary with '-h')", "-V, --version"}},
      {{"-h"}, {}, {"[possible values: text, json]", "Print help (see more with '--help')"}},
      {{"help", "verify-index"}, {}, {"Whole-corpus scan: cost scales with corpus, not churn."}},
      {{"verify-index", "-h"}, {}, {"Usage: marlith verify-index [OPTIONS]\n", "--log-format <LOG_FORMAT>"}},
      {{"create-token", "--help"},
       {{"MARLITH_AUTH", "user:secret"}, {"MARLITH_URL", "http://u"}},
       {"Usage: marlith create-token [OPTIONS] --url <URL>", "[env: MARLITH_AUTH]", "[env: MARLITH_URL=http://u]",
        "[default: reader]"}},
      {{"help", "origin", "release"}, {}, {"Usage: marlith origin release [OPTIONS] <PACKAGE>"}},
      {{"config", "--help"}, {}, {"  init  Print an annotated marlith.toml", "  help  Print this message"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("argv: {}", fmt::join(c.argv, " ")));
    auto m = parse_args(c.argv, c.env);
    // Help is delivered as a failed parse whose error text is the help itself.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), cli::ParseErrorKind::DisplayHelp);
    // The output and each expected fragment go through the same `flatten`, so they are compared in
    // the same form.
    const std::string text = flatten(m.error().text());
    for (const auto& p : c.present)
      EXPECT_NE(text.find(flatten(p)), std::string::npos) << "missing: " << p << "\n" << text;
    // The auth variable is listed by name without its value, whereas the url's value is printed.
    // Only the `create-token` row sets this secret, but the check costs nothing on the others.
    EXPECT_EQ(text.find("user:secret"), std::string::npos);
  }
}

// Uses hand-built matches, because the parser would reject these inputs or fill in defaults before
// a reader saw them.
TEST(Cli, ReadersReportTheirOwnErrors) {
  cli::Matches none;
  auto no_sub = read_command(none);
  ASSERT_FALSE(no_sub);
  EXPECT_EQ(no_sub.error().kind(), cli::ParseErrorKind::MissingSubcommand);
  EXPECT_EQ(no_sub.error().text(), "error: a subcommand is required but one was not provided\n");

  cli::Matches unknown;
  unknown.set_subcommand("frobnicate", cli::Matches());
  auto bad = read_command(unknown);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), cli::ParseErrorKind::InvalidSubcommand);
  EXPECT_EQ(bad.error().detail(), "the subcommand 'frobnicate' wasn't recognized");

  // A subcommand outside the ten names leaves `command` absent; the missing format is reported.
  cli::Matches no_format;
  no_format.set_subcommand("frobnicate", cli::Matches());
  // `read_cli` doesn't pass on the unknown name that `read_command` rejects above. The error names
  // the argument by its id, `log_format`, not by its flag.
  auto cli = read_cli(no_format);
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().kind(), cli::ParseErrorKind::MissingRequiredArgument);
  EXPECT_EQ(cli.error().detail(), "the following required argument was not provided: log_format");

  // The subcommand is known but its matches hold no values, so the error comes from reading the
  // payload, and `url` is the argument reported.
  cli::Matches token;
  token.set_subcommand("create-token", cli::Matches());
  auto t = read_command(token);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().detail(), "the following required argument was not provided: url");
}

TEST(CliValues, ParseIgnoringCase) {
  EXPECT_EQ(parse_value_ignoring_case<LogFormat>("JSON"), LogFormat::Json);
  EXPECT_EQ(parse_value_ignoring_case<LogFormat>("jSoN"), LogFormat::Json);
  EXPECT_EQ(parse_value_ignoring_case<LogFormat>("Text"), LogFormat::Text);
  EXPECT_EQ(parse_value_ignoring_case<ArtifactDelivery>("REDIRECT"), ArtifactDelivery::Redirect);
  EXPECT_EQ(parse_value_ignoring_case<AccessLogFormat>("Clf"), AccessLogFormat::Clf);
  EXPECT_EQ(parse_value_ignoring_case<SourceKind>("PyPiCloud"), SourceKind::Pypicloud);
  // Only case is ignored: a longer word, a leading space, an empty string and a non-ASCII letter
  // all miss. The message repeats the input exactly, hence the double space in the second row.
  const std::pair<std::string_view, std::string_view> misses[] = {
      {"jsonl", "invalid variant: jsonl"},
      {" json", "invalid variant:  json"},
      {"", "invalid variant: "},
      {"js\xc3\xb6n", "invalid variant: js\xc3\xb6n"},
  };
  for (auto [text, message] : misses) {
    auto r = parse_value_ignoring_case<LogFormat>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message);
  }
}

// Pins the spelling and order of the names for each enum.
TEST(CliValues, DescriptionsInIndexOrder) {
  auto names = [](auto values) {
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(v.name);
    return out;
  };
  EXPECT_EQ(names(possible_values<LogFormat>()), (std::vector<std::string>{"text", "json"}));
  EXPECT_EQ(names(possible_values<ArtifactDelivery>()), (std::vector<std::string>{"auto", "redirect", "stream"}));
  EXPECT_EQ(names(possible_values<AccessLogFormat>()), (std::vector<std::string>{"structured", "clf"}));
  EXPECT_EQ(names(possible_values<SourceKind>()), (std::vector<std::string>{"simple", "pypicloud"}));
  for (const auto& v : possible_values<ArtifactDelivery>()) {
    EXPECT_FALSE(v.help.empty());
    EXPECT_TRUE(v.aliases.empty());
    EXPECT_FALSE(v.hidden);
  }
}

TEST(CliValues, LazyDefaultsAreComputedOnce) {
  EXPECT_EQ(default_log_format(), "text");
  EXPECT_EQ(default_artifact_delivery(), "auto");
  EXPECT_EQ(default_access_log_format(), "structured");
  // Equal addresses show that both calls return a reference to the same object, not merely equal
  // strings.
  EXPECT_EQ(&default_log_format(), &default_log_format());
  EXPECT_EQ(&default_artifact_delivery(), &default_artifact_delivery());
  EXPECT_EQ(&default_access_log_format(), &default_access_log_format());
  auto first = cli_command();
  auto second = cli_command();
  // Gives an empty string if the argument is missing. The check against "text" below is therefore
  // needed, as two missing arguments would compare equal.
  auto text_of = [](const cli::Command& c) {
    for (const auto& a : c.args())
      if (a.id() == "log_format") return *a.spec().default_value;
    return std::string();
  };
  EXPECT_EQ(text_of(first), "text");
  EXPECT_EQ(text_of(first), text_of(second));
}

}  // namespace
}  // namespace marlith
