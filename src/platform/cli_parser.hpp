// cli_parser.hpp: a generic command-line parser: definitions, parse results with value
// sources, help and version texts, and usage errors with their exit statuses.
//
// A definition is a tree of Command with Arg options. parse() resolves every option
// from the command line, then its environment variable, then its default, and records
// which one gave the value. Options marked global are accepted at every depth below the
// command that defines them and their values are visible at every level of the result.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace marlith::platform::cli {

// One value of a closed set, as accepted and as listed in help.
struct PossibleValue {
  std::string name;
  std::string help;  // empty: listed by name only
  std::vector<std::string> aliases;
  bool hidden = false;
};

enum class ValueKind : std::uint8_t {
  Text,      // any valid UTF-8, the empty text included
  Path,      // any non-empty bytes
  Unsigned,  // decimal u64, optional leading '+'
  Signed,    // decimal i64, optional sign, checked against [min, max]
  Bool,      // exactly "true" or "false"
  Choice,    // one of the possible values, matched exactly
};

// What an Arg declares, as the parser and the help read it.
struct ArgSpec {
  std::string id;
  std::string long_flag;
  std::string value_name;
  std::string env;
  std::string help;
  std::optional<std::string> long_help;
  std::optional<std::string> default_value;
  std::vector<PossibleValue> choices;
  std::int64_t min = INT64_MIN;
  std::int64_t max = INT64_MAX;
  ValueKind kind = ValueKind::Text;
  char short_flag = 0;
  char delimiter = 0;
  bool is_switch = false;
  bool positional = false;
  bool global = false;
  bool required = false;
  bool hide_env_value = false;
  bool multiple = false;
};

class Arg {
 public:
  // An option taking a value: long flag is the id in kebab case, value name the id in upper case.
  static Arg option(std::string id);
  // A switch: no value on the command line; "true"/"false" in its environment variable; false when absent.
  static Arg flag(std::string id);
  // A positional value, in definition order among the command's positionals.
  static Arg positional(std::string id);

  Arg& long_flag(std::string name);
  Arg& short_flag(char c);
  Arg& env(std::string variable);
  Arg& value_name(std::string name);
  Arg& help(std::string text);
  Arg& long_help(std::string text);
  Arg& default_value(std::string text);
  Arg& global(bool on = true);
  Arg& required(bool on = true);
  // Help names the variable but never shows its value (secrets).
  Arg& hide_env_value(bool on = true);
  // May occur several times; values accumulate in command-line order.
  Arg& multiple(bool on = true);
  // Every value (command line and environment) is split at `c`; empty pieces stay.
  Arg& value_delimiter(char c);

  Arg& text();
  Arg& path();
  Arg& unsigned64();
  Arg& signed64(std::int64_t min = INT64_MIN, std::int64_t max = INT64_MAX);
  Arg& boolean();
  Arg& choices(std::vector<PossibleValue> values);

  const ArgSpec& spec() const { return s_; }
  const std::string& id() const { return s_.id; }
  bool is_flag() const { return s_.is_switch; }
  bool is_positional() const { return s_.positional; }
  bool is_global() const { return s_.global; }

 private:
  ArgSpec s_;
};

// A named set of option ids. Groups share the id space with options; every group
// allows several members at once and none is required, so a group constrains nothing.
struct ArgGroup {
  std::string id;
  std::vector<std::string> members;
};

// A heading of the help and the options listed under it, in listing order. Display only:
// parsing never reads it.
struct HelpSection {
  std::string heading;
  std::vector<std::string> ids;
};

class Command {
 public:
  explicit Command(std::string name);

  Command& about(std::string text);
  // Shown by --help in place of the about text; nullopt clears it.
  Command& long_about(std::optional<std::string> text);
  // Only a command with a version gets -V/--version.
  Command& version(std::string text);
  Command& arg(Arg a);
  Command& group(ArgGroup g);
  // Help lists the sections in the order added, then every other option under "Options:".
  Command& help_section(HelpSection section);
  Command& subcommand(Command c);
  // Parsing fails with a missing-subcommand error when none is given.
  Command& subcommand_required(bool on = true);
  // With nothing given at this level (neither on the command line nor through the
  // environment), the help is shown as an error.
  Command& arg_required_else_help(bool on = true);

  const std::string& name() const { return name_; }
  const std::string& about_text() const { return about_; }
  const std::optional<std::string>& long_about_text() const { return long_about_; }
  std::span<const Arg> args() const { return args_; }
  std::span<const ArgGroup> groups() const { return groups_; }
  std::span<const HelpSection> help_sections() const { return help_sections_; }
  std::span<const Command> subcommands() const { return subcommands_; }
  const std::optional<std::string>& version_text() const { return version_; }
  bool requires_subcommand() const { return subcommand_required_; }
  bool help_when_empty() const { return arg_required_else_help_; }
  const Command* find_subcommand(std::string_view name) const;

 private:
  std::string name_;
  std::string about_;
  std::optional<std::string> long_about_;
  std::optional<std::string> version_;
  std::vector<Arg> args_;
  std::vector<ArgGroup> groups_;
  std::vector<HelpSection> help_sections_;
  std::vector<Command> subcommands_;
  bool subcommand_required_ = false;
  bool arg_required_else_help_ = false;
};

enum class ValueSource : std::uint8_t { Default, Environment, CommandLine };

// A stored value; a Choice holds the index of the possible value in its list.
struct ChoiceIndex {
  std::size_t index;
  bool operator==(const ChoiceIndex&) const = default;
};
using Value = std::variant<std::string, std::filesystem::path, std::uint64_t, std::int64_t, bool, ChoiceIndex>;

struct SubcommandMatch;

// The parse result of one command level: every option that has a value, with its
// source, and the chosen subcommand's own result. Copyable; the take_* operations
// remove what they return, so readers work on a copy and the original keeps every
// value source. Taking an option with a type other than its definition's is a
// programming fault and stops the process (exit 101).
class Matches {
 public:
  Matches();
  Matches(const Matches& other);
  Matches& operator=(const Matches& other);
  Matches(Matches&&) noexcept;
  Matches& operator=(Matches&&) noexcept;
  ~Matches();

  bool contains(std::string_view id) const;
  std::optional<ValueSource> value_source(std::string_view id) const;
  // The values as stored, or nullptr when the option has none.
  const std::vector<Value>* values(std::string_view id) const;

  std::optional<std::string_view> subcommand_name() const;
  // The result of the chosen subcommand when it is `name`.
  const Matches* subcommand_matches(std::string_view name) const;
  Matches* subcommand_matches(std::string_view name);
  std::optional<SubcommandMatch> take_subcommand();

  std::optional<std::string> take_string(std::string_view id);
  std::optional<std::filesystem::path> take_path(std::string_view id);
  std::optional<std::uint64_t> take_u64(std::string_view id);
  std::optional<std::int64_t> take_i64(std::string_view id);
  std::optional<bool> take_bool(std::string_view id);
  std::optional<std::size_t> take_choice_index(std::string_view id);
  template <typename E>
  std::optional<E> take_choice(std::string_view id) {
    auto i = take_choice_index(id);
    if (!i) return std::nullopt;
    return static_cast<E>(*i);
  }
  // Every value of a repeatable option, in order; empty when it has none.
  std::vector<std::string> take_strings(std::string_view id);

  // Used by the parser while building a result.
  void set(std::string id, ValueSource source, bool multiple, std::vector<Value> values);
  void set_subcommand(std::string name, Matches sub);

 private:
  struct Entry {
    std::string id;
    ValueSource source;
    bool multiple;
    std::vector<Value> values;
  };
  const Entry* find(std::string_view id) const;
  std::optional<Entry> take_entry(std::string_view id, bool want_multiple);
  template <typename T>
  std::optional<T> take_single(std::string_view id, std::string_view what);

  std::vector<Entry> entries_;
  std::unique_ptr<SubcommandMatch> sub_;
};

struct SubcommandMatch {
  std::string name;
  Matches matches;
};

enum class ParseErrorKind : std::uint8_t {
  UnknownArgument,
  InvalidSubcommand,
  InvalidValue,
  InvalidUtf8,
  MissingValue,
  UnexpectedValue,
  ArgumentConflict,  // an option given more often than allowed
  MissingRequiredArgument,
  MissingSubcommand,
  DisplayHelp,
  DisplayVersion,
  DisplayHelpOnMissingArgumentOrSubcommand,
};

// A parse that yields no matches: a usage error, or help/version output. text() is
// exactly what is printed; help and version go to standard output with status 0,
// everything else to standard error with status 2.
class ParseError {
 public:
  ParseError(ParseErrorKind kind, std::string detail, std::string text);
  // An error outside any parse (a reader's), printed as "error: {detail}".
  static ParseError bare(ParseErrorKind kind, std::string detail);

  ParseErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  const std::string& text() const { return text_; }
  bool to_stdout() const;
  int exit_code() const;
  // Prints text() to its stream and ends the process with exit_code().
  [[noreturn]] void exit() const;

 private:
  ParseErrorKind kind_;
  std::string detail_;
  std::string text_;
};

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env();

// Parses `args` (without the program name) against `root`.
[[nodiscard]] std::expected<Matches, ParseError> parse(const Command& root, std::span<const std::string> args,
                                                       const EnvLookup& env);

// Faults of a definition that parsing would not report (ids or flags defined twice,
// defaults that do not parse, misplaced positionals, unknown group members), one text
// each; empty for a sound definition.
std::vector<std::string> check_definition(const Command& root);

enum class HelpKind : std::uint8_t { Short, Long };
// The help of `root`, as -h (Short) or --help (Long) print it.
std::string render_help(const Command& root, HelpKind kind, const EnvLookup& env);

// Edits between two words, a swap of neighbours counting as one: how far a typed
// name is from a known one, for "did you mean" tips.
std::size_t typing_distance(std::string_view a, std::string_view b);

}  // namespace marlith::platform::cli
