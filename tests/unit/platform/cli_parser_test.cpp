/*
 * Checks a command-line parser by running it on a small example command tree and comparing what
 * comes back. The tests mostly build the tree with tool(), hand it an argument list and a map in
 * place of the environment through run_parse(), then read either the matches of the chosen
 * commands or the kind, detail and text of the error. The tests of help layout and definition
 * faults build or alter trees of their own. Argument lists leave out the program name. Expected
 * texts quote the option names, defaults and help of tool(), so a change there shifts cases in
 * several tables.
 */
#include "platform/cli_parser.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>

namespace marlith::platform::cli {
namespace {

using Env = std::map<std::string, std::string>;

// The returned function keeps its own copy of the map, so it stays valid after a temporary env is
// gone. A name that is not in the map gives nullopt, which differs from a variable set to an empty
// string.
EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A small tool exercising every kind of option the engine offers.
Command tool() {
  Command root("tool");
  // With no arguments the root answers with its help. A value from the environment counts as an
  // argument here: with TOOL_CONFIG set, an empty command line parses.
  root.about("A tool").version("1.0").arg_required_else_help();
  // Global options may be written before or after a subcommand name and can be read from the
  // matches of each level.
  root.arg(Arg::option("config").path().env("TOOL_CONFIG").global().help("Config file"));
  root.arg(Arg::option("format")
               .choices({{"text", "Plain text", {}, false}, {"json", "JSON lines", {}, false}})
               .default_value("text")
               .env("TOOL_FORMAT")
               .global()
               .help("Output format"));

  Command run("run");
  run.about("Run it").long_about("Run it\n\nThe long story.");
  // The default is given as text and must parse as the option's type; "x" as the default of an
  // unsigned64 option is reported by check_definition.
  run.arg(Arg::option("count").unsigned64().env("TOOL_COUNT").default_value("10").help("How many"));
  // Both bounds are part of the range: 4294967295 is accepted, 4294967296 and -1 are refused.
  run.arg(Arg::option("limit").signed64(0, 4294967295).help("Bound"));
  run.arg(Arg::option("delta").signed64().help("Offset"));
  run.arg(Arg::flag("verbose").env("TOOL_VERBOSE").help("Say more"));
  run.arg(Arg::option("audit").boolean().default_value("true").help("Audit first"));
  // The delimiter applies to both sources: "a,b" on the command line and "x,y" in TOOL_HOST each
  // give two values.
  run.arg(Arg::option("host").multiple().value_delimiter(',').env("TOOL_HOST").help("Allowed hosts"));
  // Help names TOOL_SECRET but must not print its value, while TOOL_COUNT is shown with its value.
  run.arg(Arg::option("secret").env("TOOL_SECRET").hide_env_value().help("A password"));
  run.arg(Arg::option("name").help("A name"));
  root.subcommand(run);

  Command leaf("leaf");
  leaf.about("A leaf");
  leaf.arg(Arg::positional("item").required().help("The item"));
  Command need("need");
  need.about("Needs a URL");
  need.arg(Arg::option("url").required().env("TOOL_URL").help("Where"));
  Command group("group");
  // The two settings divide the work: a bare "group" prints help, but once an option or a variable
  // supplies something, the absent subcommand is the error MissingSubcommand.
  group.about("A group").subcommand(leaf).subcommand(need).subcommand_required().arg_required_else_help();
  root.subcommand(group);
  return root;
}

// Turns a typed value into text so that one string column can hold the expectations for every
// type. A choice prints as its index with '#', so "#1" means the second choice and cannot be
// mistaken for the number 1. The last branch takes what is left, the integers.
std::string show(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, std::filesystem::path>) return x.string();
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, ChoiceIndex>) return fmt::format("#{}", x.index);
        else return std::to_string(x);
      },
      v);
}

// Joins with '|' and keeps empty values visible: the values "x", "" and "y" become "x||y", and "a"
// followed by an empty one becomes "a|".
std::string show(const std::vector<Value>& vs) {
  std::string s;
  for (std::size_t i = 0; i < vs.size(); ++i) s += (i ? "|" : "") + show(vs[i]);
  return s;
}

// The matches of the deepest chosen command.
const Matches& leaf_of(const Matches& m) {
  // Walks down one chosen subcommand at a time and stops at the level that has none. The result
  // points into the matches it was given, so those must outlive it.
  const Matches* cur = &m;
  while (auto name = cur->subcommand_name()) cur = cur->subcommand_matches(*name);
  return *cur;
}

// Builds a new tree for each call, so nothing one case does can reach the next.
std::expected<Matches, ParseError> run_parse(const std::vector<std::string>& argv, const Env& env) {
  return parse(tool(), argv, lookup(env));
}

// One expected option: its id, its values as show() prints them, and where they came from.
struct Expect {
  std::string id;
  std::string value;  // "|"-joined values; "#i" for a choice index
  ValueSource source;
};

// Covers the order of precedence, which is command line, then environment, then default, along
// with the accepted spellings of values. Only the options a case lists are compared, so a row need
// not repeat the defaults of the others.
TEST(CliParser, ValuesAndSources) {
  using enum ValueSource;
  struct Case {
    std::vector<std::string> argv;
    Env env;
    std::vector<Expect> expect;  // in the deepest command's matches
  };
  // Sources replace each other and are not merged: "--host a,b --host c" with TOOL_HOST=x,y gives
  // a|b|c and drops x and y. A flag follows the same rule, so --verbose wins over
  // TOOL_VERBOSE=false. After "--" a word with a leading dash is a positional, as "-pkg" shows.
  const Case cases[] = {
      {{"run"},
       {},
       {{"count", "10", Default},
        {"format", "#0", Default},
        {"verbose", "false", Default},
        {"audit", "true", Default}}},
      {{"run", "--count", "5"}, {{"TOOL_COUNT", "7"}}, {{"count", "5", CommandLine}}},
      {{"run"}, {{"TOOL_COUNT", "7"}}, {{"count", "7", Environment}}},
      {{"run", "--count=+5"}, {}, {{"count", "5", CommandLine}}},
      {{"run", "--count", "5"}, {}, {{"count", "5", CommandLine}}},
      {{"run", "--count=10"}, {}, {{"count", "10", CommandLine}}},
      {{"run", "--limit", "4294967295", "--delta=-5"},
       {},
       {{"limit", "4294967295", CommandLine}, {"delta", "-5", CommandLine}}},
      {{"--format", "json", "run"}, {}, {{"format", "#1", CommandLine}}},
      {{"run", "--format", "json"}, {}, {{"format", "#1", CommandLine}}},
      {{"run"}, {{"TOOL_FORMAT", "json"}}, {{"format", "#1", Environment}}},
      {{"run", "--host", "a,b", "--host", "c"}, {{"TOOL_HOST", "x,y"}}, {{"host", "a|b|c", CommandLine}}},
      {{"run"}, {{"TOOL_HOST", "x,,y"}}, {{"host", "x||y", Environment}}},
      {{"run", "--host", "a,"}, {}, {{"host", "a|", CommandLine}}},
      {{"run"}, {{"TOOL_VERBOSE", "true"}}, {{"verbose", "true", Environment}}},
      {{"run"}, {{"TOOL_VERBOSE", "false"}}, {{"verbose", "false", Environment}}},
      {{"run", "--verbose"}, {{"TOOL_VERBOSE", "false"}}, {{"verbose", "true", CommandLine}}},
      {{"run", "--audit", "false", "--name", ""}, {}, {{"audit", "false", CommandLine}, {"name", "", CommandLine}}},
      {{"run", "--audit=false"}, {}, {{"audit", "false", CommandLine}}},
      {{"run", "--name", "-"}, {}, {{"name", "-", CommandLine}}},
      {{"run", "--secret", "s3cr3t"}, {{"TOOL_SECRET", "other"}}, {{"secret", "s3cr3t", CommandLine}}},
      {{"group", "leaf", "pkg"}, {}, {{"item", "pkg", CommandLine}}},
      {{"group", "leaf", "--", "-pkg"}, {}, {{"item", "-pkg", CommandLine}}},
      {{"group", "need"}, {{"TOOL_URL", "http://x"}}, {{"url", "http://x", Environment}}},
      {{"group", "need", "--config", "c.toml"}, {{"TOOL_URL", "u"}}, {{"config", "c.toml", CommandLine}}},
      {{}, {{"TOOL_CONFIG", "/etc/tool"}}, {{"config", "/etc/tool", Environment}}},
      {{"--config", "a", "group", "leaf", "x"}, {}, {{"config", "a", CommandLine}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("argv: {}", fmt::join(c.argv, " ")));
    auto m = run_parse(c.argv, c.env);
    // The assertion leaves the test on failure, which keeps the lines below from dereferencing an
    // error as matches.
    ASSERT_TRUE(m) << m.error().text();
    const Matches& leaf = leaf_of(*m);
    for (const auto& e : c.expect) {
      SCOPED_TRACE(e.id);
      const auto* vs = leaf.values(e.id);
      // A missing id gives a null pointer, so this has to stop the test before *vs is read.
      ASSERT_NE(vs, nullptr);
      EXPECT_EQ(show(*vs), e.value);
      EXPECT_EQ(leaf.value_source(e.id), e.source);
    }
  }
}

// An option with neither an argument, a variable nor a default has no entry and no source. A flag
// is different: "verbose" is present as false with the source Default, which is why it is not in
// this list.
TEST(CliParser, OptionsWithoutValueAreAbsent) {
  auto m = run_parse({"run"}, {});
  ASSERT_TRUE(m);
  const Matches& run = leaf_of(*m);
  for (const char* id : {"limit", "delta", "host", "secret", "name", "config"}) {
    EXPECT_FALSE(run.contains(id)) << id;
    EXPECT_EQ(run.value_source(id), std::nullopt) << id;
  }
}

TEST(CliParser, GlobalsAreVisibleAtEveryLevel) {
  // The same option is placed at the root, in the middle command and after the last positional.
  // The place must not matter to what any of the three levels reports.
  for (auto argv : {std::vector<std::string>{"--format", "json", "group", "leaf", "x"},
                    std::vector<std::string>{"group", "--format", "json", "leaf", "x"},
                    std::vector<std::string>{"group", "leaf", "x", "--format=json"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(argv, " ")));
    auto m = run_parse(argv, {});
    ASSERT_TRUE(m) << m.error().text();
    const Matches* level = &*m;
    // The empty name stands for the root, where level already points; the other two names each
    // step down from the level before.
    for (const char* name : {"", "group", "leaf"}) {
      if (*name) level = level->subcommand_matches(name);
      ASSERT_NE(level, nullptr) << name;
      EXPECT_EQ(show(*level->values("format")), "#1") << name;
      EXPECT_EQ(level->value_source("format"), ValueSource::CommandLine) << name;
    }
  }
}

// Runs command lines that must not yield matches. Help and version requests are among them,
// because the parser returns them through the same error type, told apart by kind, output stream
// and exit code.
TEST(CliParser, Errors) {
  using enum ParseErrorKind;
  struct Case {
    std::vector<std::string> argv;
    Env env;
    ParseErrorKind kind;
    // A case may give just the telling part of a long message, since the test searches for it
    // within the detail.
    std::string detail;  // a part of the detail, empty for help and version
  };
  // Number limits are probed one step outside: 18446744073709551616 is the largest unsigned 64-bit
  // value plus one, and -9223372036854775809 is the smallest signed one minus one. A bad value
  // from a variable adds "(from NAME)" to the message. Arguments are judged from left to right, so
  // "--bogus --help" reports the unknown option and does not print help. A global option given at
  // two levels counts as given twice.
  const Case cases[] = {
      {{"--bogus"}, {}, UnknownArgument, "unexpected argument '--bogus' found"},
      {{"run", "extra"}, {}, UnknownArgument, "unexpected argument 'extra' found"},
      {{"run", "-x"}, {}, UnknownArgument, "unexpected argument '-x' found"},
      {{"run", "-V"}, {}, UnknownArgument, "unexpected argument '-V' found"},
      {{"bogus"}, {}, InvalidSubcommand, "unrecognized subcommand 'bogus'"},
      {{"group", "bogus"}, {}, InvalidSubcommand, "unrecognized subcommand 'bogus'"},
      {{"--format", "JSON", "run"},
       {},
       InvalidValue,
       "invalid value 'JSON' for '--format <FORMAT>'\n  [possible values: text, json]"},
      {{"run"}, {{"TOOL_FORMAT", "Json"}}, InvalidValue, "invalid value 'Json' for '--format <FORMAT>'"},
      {{"run", "--count=-1"},
       {},
       InvalidValue,
       "invalid value '-1' for '--count <COUNT>': invalid digit found in string"},
      {{"run", "--count=5s"}, {}, InvalidValue, "invalid digit found in string"},
      {{"run", "--count=1.5"}, {}, InvalidValue, "invalid digit found in string"},
      {{"run", "--count=+"}, {}, InvalidValue, "invalid digit found in string"},
      {{"run", "--count="}, {}, InvalidValue, "cannot parse integer from empty string"},
      {{"run", "--count=18446744073709551616"}, {}, InvalidValue, "number too large to fit in target type"},
      {{"run", "--limit=4294967296"}, {}, InvalidValue, "4294967296 is not in 0..=4294967295"},
      {{"run", "--limit=-1"}, {}, InvalidValue, "-1 is not in 0..=4294967295"},
      {{"run", "--delta=-9223372036854775809"}, {}, InvalidValue, "number too small to fit in target type"},
      {{"run"}, {{"TOOL_COUNT", "abc"}}, InvalidValue, "invalid value 'abc' for '--count <COUNT>' (from TOOL_COUNT): "},
      {{"run", "--audit", "FALSE"}, {}, InvalidValue, "[possible values: true, false]"},
      {{"run", "--audit", "0"}, {}, InvalidValue, "invalid value '0' for '--audit <AUDIT>'"},
      {{"run", "--audit"}, {}, MissingValue, "a value is required for '--audit <AUDIT>' but none was supplied"},
      {{"run", "--name", "--verbose"}, {}, MissingValue, "a value is required for '--name <NAME>'"},
      {{"--config", "", "run"}, {}, MissingValue, "a value is required for '--config <CONFIG>'"},
      {{"run"},
       {{"TOOL_VERBOSE", "yes"}},
       InvalidValue,
       "invalid value 'yes' for '--verbose' (from TOOL_VERBOSE)\n  [possible values: true, false]"},
      {{"run"}, {{"TOOL_VERBOSE", "1"}}, InvalidValue, "invalid value '1' for '--verbose' (from TOOL_VERBOSE)"},
      {{"run"}, {{"TOOL_VERBOSE", "TRUE"}}, InvalidValue, "invalid value 'TRUE' for '--verbose'"},
      {{"run"},
       {{"TOOL_FORMAT", "xml"}},
       InvalidValue,
       "invalid value 'xml' for '--format <FORMAT>' (from TOOL_FORMAT)"},
      {{"run", "--verbose=true"}, {}, UnexpectedValue, "unexpected value 'true' for '--verbose' found"},
      {{"run", "--verbose", "--verbose"},
       {},
       ArgumentConflict,
       "the argument '--verbose' cannot be used multiple times"},
      {{"run", "--count", "1", "--count", "1"},
       {},
       ArgumentConflict,
       "the argument '--count <COUNT>' cannot be used multiple times"},
      {{"--format", "json", "run", "--format", "text"}, {}, ArgumentConflict, "'--format <FORMAT>' cannot be used"},
      {{"run", "--name", "\xff"}, {}, InvalidUtf8, "invalid UTF-8"},
      {{"run"}, {{"TOOL_HOST", "a,\xc0\xaf"}}, InvalidUtf8, "invalid UTF-8"},
      {{"group", "need"},
       {},
       MissingRequiredArgument,
       "the following required arguments were not provided:\n  --url <URL>"},
      {{"group", "leaf"}, {}, MissingRequiredArgument, "\n  <ITEM>"},
      {{"group"}, {{"TOOL_CONFIG", "x"}}, MissingSubcommand, "'tool group' requires a subcommand"},
      {{"--format", "json", "group"}, {}, MissingSubcommand, "[subcommands: leaf, need, help]"},
      {{}, {}, DisplayHelpOnMissingArgumentOrSubcommand, ""},
      {{"group"}, {}, DisplayHelpOnMissingArgumentOrSubcommand, ""},
      {{"-h"}, {}, DisplayHelp, ""},
      {{"--help"}, {}, DisplayHelp, ""},
      {{"run", "--help"}, {}, DisplayHelp, ""},
      {{"help"}, {}, DisplayHelp, ""},
      {{"help", "group", "leaf"}, {}, DisplayHelp, ""},
      {{"help", "nope"}, {}, InvalidSubcommand, "unrecognized subcommand 'nope'"},
      {{"run", "--bogus", "--help"}, {}, UnknownArgument, "'--bogus'"},
      {{"run", "--help=x"}, {}, UnknownArgument, "'--help=x'"},
      {{"-V"}, {}, DisplayVersion, ""},
      {{"--version"}, {}, DisplayVersion, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("argv: {}", fmt::join(c.argv, " ")));
    auto m = run_parse(c.argv, c.env);
    ASSERT_FALSE(m);
    const ParseError& e = m.error();
    EXPECT_EQ(e.kind(), c.kind) << e.text();
    // An empty expected detail is found at position 0, so the help and version cases pass this
    // check without a special branch.
    EXPECT_NE(e.detail().find(c.detail), std::string::npos) << e.detail();
    // Help that was asked for goes to standard output with exit code 0. Help printed because
    // arguments are missing does not count as shown: it goes to the other stream and exits with 2,
    // like an error.
    bool shown = c.kind == DisplayHelp || c.kind == DisplayVersion;
    EXPECT_EQ(e.to_stdout(), shown);
    EXPECT_EQ(e.exit_code(), shown ? 0 : 2);
    // Only real errors have the "error: " opening and the closing hint. Help for missing arguments
    // is a help page and has neither.
    if (!shown && c.kind != DisplayHelpOnMissingArgumentOrSubcommand) {
      EXPECT_TRUE(e.text().starts_with("error: " + e.detail() + "\n")) << e.text();
      EXPECT_TRUE(e.text().ends_with("For more information, try '--help'.\n")) << e.text();
    }
  }
}

// A mistyped option brings a tip with the closest known one. Distance is not the sole measure:
// "--password" leads to "--secret" through the word in its help text, and case or an underscore
// does not hide a match. A word with nothing near it, such as "--zzz", must bring no tip, and
// "--a" is too little to go on.
TEST(CliParser, UnknownOptionsSuggestTheNearestOne) {
  struct Case {
    std::vector<std::string> argv;
    std::string tip;  // empty: no tip at all
  };
  const Case cases[] = {
      {{"run", "--cont", "1"}, "'--count'"},
      {{"run", "--Verbose"}, "'--verbose'"},
      {{"run", "--na_me=x"}, "'--name'"},
      {{"--formt", "json", "run"}, "'--format'"},
      {{"run", "--formatt=json"}, "'--format'"},   // a global option is in scope below its command
      {{"run", "--password", "x"}, "'--secret'"},  // the one option whose help names the word
      {{"run", "--zzz"}, ""},
      {{"run", "--a"}, ""},
      {{"group", "need", "--ulr", "x"}, "'--url'"},  // two letters swapped are one slip
      {{"run", "--cuont", "1"}, "'--count'"},
  };
  for (const auto& c : cases) {
    auto m = run_parse(c.argv, {});
    // Labels the failure with the second word, so each case here needs at least two arguments.
    ASSERT_FALSE(m) << c.argv[1];
    const ParseError& e = m.error();
    EXPECT_EQ(e.kind(), ParseErrorKind::UnknownArgument) << e.text();
    // Searching with the two line breaks pins the tip to a paragraph of its own, not merely to the
    // word somewhere in the text.
    const std::string::size_type at = e.text().find("\n\n  tip: ");
    if (c.tip.empty()) {
      EXPECT_EQ(at, std::string::npos) << e.text();
      continue;
    }
    // clap's layout: the error, the tip, then the usage.
    EXPECT_TRUE(
        e.text().starts_with("error: " + e.detail() + "\n\n  tip: a similar argument exists: " + c.tip + "\n\nUsage: "))
        << e.text();
  }
}

// The counterpart for command names. Candidates come from the level where the word stands: "laef"
// below "group" finds "leaf", and the words after "help" are matched in the same way.
TEST(CliParser, UnknownSubcommandsSuggestTheNearestOne) {
  struct Case {
    std::vector<std::string> argv;
    std::string tip;  // empty: no tip at all
  };
  const Case cases[] = {
      {{"rn"}, "'run'"},          {{"grup"}, "'group'"}, {{"group", "laef", "x"}, "'leaf'"},
      {{"help", "rnu"}, "'run'"}, {{"zzzzz"}, ""},
  };
  for (const auto& c : cases) {
    auto m = run_parse(c.argv, {});
    ASSERT_FALSE(m) << c.argv[0];
    const ParseError& e = m.error();
    EXPECT_EQ(e.kind(), ParseErrorKind::InvalidSubcommand) << e.text();
    // For "zzzzz" the error must come without a tip, because no command name is close.
    if (c.tip.empty()) {
      EXPECT_EQ(e.text().find("  tip: "), std::string::npos) << e.text();
      continue;
    }
    EXPECT_TRUE(e.text().starts_with("error: " + e.detail() + "\n\n  tip: a similar subcommand exists: " + c.tip +
                                     "\n\nUsage: "))
        << e.text();
  }
}

// An error shows the usage line of the command where it arose, with the full path from the root.
// Required arguments are spelled out, as in "--url <URL>", while optional ones are folded into
// [OPTIONS].
TEST(CliParser, ErrorsCarryTheUsageOfTheirCommand) {
  struct Case {
    std::vector<std::string> argv;
    std::string usage;
  };
  const Case cases[] = {
      {{"--bogus"}, "\nUsage: tool [OPTIONS] [COMMAND]\n"},
      {{"run", "--bogus"}, "\nUsage: tool run [OPTIONS]\n"},
      {{"group", "need"}, "\nUsage: tool group need [OPTIONS] --url <URL>\n"},
      {{"group", "leaf"}, "\nUsage: tool group leaf [OPTIONS] <ITEM>\n"},
      {{"--format", "text", "group"}, "\nUsage: tool group [OPTIONS] <COMMAND>\n"},
  };
  for (const auto& c : cases) {
    auto m = run_parse(c.argv, {});
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().text().find(c.usage), std::string::npos) << m.error().text();
  }
}

// Compares fragments of the help pages, both those that must be there and those that must not. The
// absent list guards what the short and long forms should keep apart, and that a hidden variable's
// value never reaches the page.
TEST(CliParser, HelpAndVersionTexts) {
  struct Case {
    std::vector<std::string> argv;
    Env env;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The short form lists choices inline in brackets, the long form gives each choice a line with
  // its description. Only the root has a version, so "-V, --version" must not appear for "run". In
  // the "run" case TOOL_COUNT=7 is shown next to the default 10: help reports the variable's value
  // and the default side by side.
  const Case cases[] = {
      {{"-h"},
       {},
       {"A tool\n\nUsage: tool [OPTIONS] [COMMAND]\n\nCommands:\n  run",
        "  help   Print this message or the help of the given subcommand(s)\n", "--config <CONFIG>",
        "[env: TOOL_CONFIG=]", "[default: text]", "[possible values: text, json]", "  -h, --help",
        "Print help (see more with '--help')", "  -V, --version", "Print version"},
       {"Possible values:"}},
      {{"--help"},
       {},
       {"Possible values:\n          - text: Plain text\n          - json: JSON lines\n",
        "Print help (see a summary with '-h')"},
       {"[possible values:"}},
      {{"run", "-h"},
       {{"TOOL_SECRET", "hunter2"}, {"TOOL_COUNT", "7"}},
       {"Run it\n\nUsage: tool run [OPTIONS]\n", "[env: TOOL_SECRET]", "[env: TOOL_COUNT=7]", "[default: 10]",
        "--verbose", "--audit <AUDIT>", "[possible values: true, false]", "--host <HOST>", "--config <CONFIG>",
        "--format <FORMAT>"},
       {"hunter2", "-V, --version", "The long story", "Commands:"}},
      {{"run", "--help"}, {}, {"Run it\n\nThe long story.\n\nUsage: tool run [OPTIONS]\n"}, {}},
      {{"help", "run"}, {}, {"The long story."}, {}},
      {{"help", "group", "leaf"},
       {},
       {"A leaf\n\nUsage: tool group leaf [OPTIONS] <ITEM>\n", "Arguments:\n  <ITEM>"},
       {"Commands:"}},
      {{"group", "-h"},
       {},
       {"Usage: tool group [OPTIONS] <COMMAND>\n", "  leaf  A leaf\n", "  need  Needs a URL\n", "  help  "},
       {}},
      {{"group"}, {}, {"Usage: tool group [OPTIONS] <COMMAND>\n"}, {}},
      {{"-V"}, {}, {"tool 1.0\n"}, {"Usage"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("argv: {}", fmt::join(c.argv, " ")));
    auto m = run_parse(c.argv, c.env);
    ASSERT_FALSE(m);
    const std::string& text = m.error().text();
    for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << "missing: " << p << "\n" << text;
    for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << "unexpected: " << a << "\n" << text;
  }
  // The table looks for fragments only; this fixes the whole version text, with nothing before or
  // after it.
  EXPECT_EQ(run_parse({"-V"}, {}).error().text(), "tool 1.0\n");
}

// Named sections come first in the order they were added, and the options no section names follow
// under "Options:".
TEST(CliParser, HelpSectionsListTheirOptionsFirstAndTheRestUnderOptions) {
  Command root = tool();
  // Copies the command out of the tree, because root is replaced below with a smaller one.
  Command run = *root.find_subcommand("run");
  // "format" belongs to the root and not to "run"; a section may name it because it is global.
  run.help_section({"Everyday", {"name", "count"}}).help_section({"Rare", {"secret", "format"}});
  root = Command("tool");
  root.arg(Arg::option("format").global().help("Output format")).subcommand(run);
  for (auto kind : {HelpKind::Short, HelpKind::Long}) {
    SCOPED_TRACE(kind == HelpKind::Short ? "-h" : "--help");
    const std::string text =
        parse(root, std::vector<std::string>{"run", kind == HelpKind::Short ? "-h" : "--help"}, {}).error().text();
    const std::size_t everyday = text.find("\nEveryday:\n"), rare = text.find("\nRare:\n"),
                      rest = text.find("\nOptions:\n");
    ASSERT_NE(everyday, std::string::npos) << text;
    ASSERT_NE(rare, std::string::npos) << text;
    ASSERT_NE(rest, std::string::npos) << text;
    // find() gives positions in the text, so comparing them checks the order on the page.
    EXPECT_LT(everyday, rare);
    EXPECT_LT(rare, rest);
    // Within a section, the section's order; a global option may be placed too.
    EXPECT_LT(text.find("--name"), text.find("--count"));
    EXPECT_GT(text.find("--format"), rare);
    EXPECT_LT(text.find("--format"), rest);
    // Every option is listed once; what no section names stays under "Options:".
    for (std::string flag : {"--name", "--count", "--secret", "--format", "--verbose", "--host"}) {
      EXPECT_EQ(text.find(flag), text.rfind(flag)) << flag;
    }
    // Neither --verbose nor the built-in help flag is named by a section, so both have to land in
    // the last block.
    EXPECT_GT(text.find("--verbose"), rest);
    EXPECT_GT(text.find("-h, --help"), rest);
  }
}

// Lines may be at most 80 columns wide, counted in characters and not in bytes, and must not end
// in a blank.
TEST(CliParser, HelpWrapsAtEightyColumns) {
  Command root("wide");
  std::string words;
  // The dash takes three bytes but one column, so eight of these words without the last blank fill
  // 79 columns with 95 bytes. A count in bytes would give another result than a count in columns.
  for (int i = 0; i < 60; ++i) words += "word\u2014dash ";
  root.about(words);
  root.arg(Arg::option("short_one").help(words).env("WIDE_SHORT").default_value("x"));
  Command sub("sub");
  sub.about(words);
  // The long option name leaves little or no room beside it for the help text, the harder case for
  // the wrapping.
  sub.arg(Arg::option("an_option_with_a_long_name").help(words));
  root.subcommand(sub);
  for (auto kind : {HelpKind::Short, HelpKind::Long}) {
    // The list holds its own strings, so the text from parse() stays valid after the temporary
    // error is gone.
    for (const auto& text :
         {render_help(root, kind, {}), parse(root, std::vector<std::string>{"sub", "-h"}, {}).error().text()}) {
      std::size_t start = 0;
      while (start < text.size()) {
        // The walk relies on the last line ending in a newline as well, since it steps from one
        // newline to the next.
        std::size_t nl = text.find('\n', start);
        std::string_view line(text.data() + start, nl - start);
        std::size_t cols = 0;
        // Counts the bytes that begin a UTF-8 character and skips continuation bytes, whose top
        // two bits are 10. The dash E2 80 94 therefore adds one.
        for (char ch : line) cols += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
        EXPECT_LE(cols, 80u) << line;
        EXPECT_FALSE(line.ends_with(' ')) << "trailing blank: [" << line << "]";
        start = nl + 1;
      }
    }
  }
}

// Each case breaks the sound tree of tool() in one way and expects the message for that fault,
// which starts with the path of the command at fault.
TEST(CliParser, DefinitionFaults) {
  // The unaltered tree must have no faults, or they would turn up in the result of each case
  // below.
  EXPECT_TRUE(check_definition(tool()).empty());
  struct Case {
    std::function<void(Command&)> change;
    std::string fault;
  };
  const Case cases[] = {
      {[](Command& c) { c.arg(Arg::option("config").long_flag("cfg")); }, "tool: id 'config' defined twice"},
      {[](Command& c) { c.arg(Arg::option("other").long_flag("format")); }, "tool: long flag 'format' defined twice"},
      {[](Command& c) { c.arg(Arg::flag("quiet").short_flag('h')); }, "tool: short flag 'h' defined twice"},
      {[](Command& c) { c.arg(Arg::option("n").unsigned64().default_value("x")); },
       "tool: default of 'n' does not parse"},
      {[](Command& c) {
         // Groups share one set of ids with the arguments, so a group cannot take the name of an
         // option.
         c.group({"format", {}});
       },
       "tool: id 'format' defined twice"},
      {[](Command& c) {
         c.group({"G", {"nothing"}});
       },
       "tool: group 'G' names unknown member 'nothing'"},
      {[](Command& c) {
         c.help_section({"S", {"nothing"}});
       },
       "tool: help section 'S' names unknown option 'nothing'"},
      {[](Command& c) {
         // Each section is fine by itself; the fault is that the same option would be listed
         // twice.
         c.help_section({"S", {"config"}}).help_section({"T", {"config"}});
       },
       "tool: help-section entry 'config' defined twice"},
      {[](Command& c) { c.subcommand(Command("run")); }, "tool: subcommand 'run' defined twice"},
      {[](Command& c) { c.subcommand(Command("help")); }, "tool: subcommand 'help' defined twice"},
      {[](Command& c) {
         Command s("sub");
         // The root's "config" is global and so also exists inside "sub". The different long flag
         // keeps this to a clash of ids, without a second fault for the flag.
         s.arg(Arg::option("config").long_flag("cfg"));
         c.subcommand(s);
       },
       "tool sub: id 'config' defined twice"},
      {[](Command& c) {
         Command s("sub");
         // A repeatable positional takes the words that follow, so nothing would be left for "b".
         s.arg(Arg::positional("a").multiple()).arg(Arg::positional("b"));
         c.subcommand(s);
       },
       "tool sub: repeatable positional 'a' is not last"},
      {[](Command& c) {
         Command s("sub");
         // With a single word given it would be unclear whether it fills the optional "a" or the
         // required "b".
         s.arg(Arg::positional("a")).arg(Arg::positional("b").required());
         c.subcommand(s);
       },
       "tool sub: required positional 'b' follows an optional one"},
  };
  for (const auto& c : cases) {
    Command t = tool();
    c.change(t);
    // Comparing the whole list also proves that one mistake does not bring further messages with
    // it.
    EXPECT_EQ(check_definition(t), std::vector<std::string>{c.fault});
  }
}

// Taking a value moves it out of the matches, and a second take finds nothing. What is taken from
// a copy must stay in the original, nested subcommands included.
TEST(CliParserMatches, CopiesAreIndependentAndTakingRemoves) {
  auto parsed = run_parse({"--config", "c.toml", "run", "--host", "a,b", "--count", "3"}, {});
  ASSERT_TRUE(parsed);
  Matches& original = *parsed;
  Matches copy = original;

  EXPECT_EQ(copy.take_path("config"), std::filesystem::path("c.toml"));
  EXPECT_EQ(copy.take_path("config"), std::nullopt);
  // Runs after the takes above, to show that the original has kept what the copy gave up.
  EXPECT_EQ(original.value_source("config"), ValueSource::CommandLine);

  auto sub = copy.take_subcommand();
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->name, "run");
  // Once taken, the subcommand is gone from the copy by name as well.
  EXPECT_FALSE(copy.subcommand_name());
  EXPECT_EQ(sub->matches.take_strings("host"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sub->matches.take_u64("count"), 3u);
  // Defaults can be taken like given values: "format" was not on the command line and yields 0,
  // the index of "text".
  EXPECT_EQ(sub->matches.take_choice_index("format"), 0u);
  EXPECT_EQ(sub->matches.take_bool("verbose"), false);
  // For a list, nothing left is an empty vector, where the single-value call for "config" gives
  // nullopt.
  EXPECT_TRUE(sub->matches.take_strings("host").empty());

  const Matches* run = original.subcommand_matches("run");
  ASSERT_NE(run, nullptr);
  // Asking for a command that exists but was not chosen gives null, not empty matches.
  EXPECT_EQ(original.subcommand_matches("group"), nullptr);
  EXPECT_EQ(run->value_source("count"), ValueSource::CommandLine);
  EXPECT_EQ(run->value_source("host"), ValueSource::CommandLine);
}

// Reading an option as another type than it was defined with is a programming error, so it ends
// the process with code 101 and names the option instead of returning something.
TEST(CliParserMatchesDeathTest, TakingWithAnotherTypeStopsTheProcess) {
  auto parsed = run_parse({"run", "--host", "a", "--name", "n"}, {});
  ASSERT_TRUE(parsed);
  Matches& run = *parsed->subcommand_matches("run");
  // The statement runs in a child process, so the matches here stay whole for the checks that
  // follow.
  EXPECT_EXIT(run.take_u64("name"), testing::ExitedWithCode(101), "Mismatch between definition and access of `name`");
  // Single and repeated values are kept apart too: "host" is repeatable and refuses take_string,
  // while "name" holds one value and refuses take_strings.
  EXPECT_EXIT(run.take_string("host"), testing::ExitedWithCode(101),
              "Mismatch between definition and access of `host`");
  EXPECT_EXIT(run.take_strings("name"), testing::ExitedWithCode(101),
              "Mismatch between definition and access of `name`");
}

}  // namespace
}  // namespace marlith::platform::cli
