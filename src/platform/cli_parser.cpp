// cli_parser.cpp: tokenising, value resolution (command line, environment, default),
// help layout and the usage-error texts.
#include "platform/cli_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "platform/process.hpp"
#include "platform/unicode.hpp"

namespace marlith::platform::cli {

namespace {

// Turns a tree of Command and Arg definitions into a parser, help texts and error messages. Parser
// walks the tokens, pushing one Level per subcommand entered and recording values in Slots;
// finish() then fills gaps from the environment and defaults, checks what is required and builds
// nested Matches. Help and version requests travel the same ParseError channel as real mistakes
// and differ by kind. Contexts, slots and visible lists hold pointers into the definition, so it
// must stay alive and unchanged during a parse or a help rendering. check_definition finds faults
// in the tree itself.
constexpr std::size_t kWidth = 80;
// Column where help text starts when it is placed below its flag.
constexpr std::size_t kLongIndent = 10;
// Above this help column the aligned layout leaves too little room: help goes below the flag.
constexpr std::size_t kMaxHelpColumn = 40;
// Joins the words of a bracketed tag so wrapping never splits it.
constexpr char kGlue = '\x1f';
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

std::string kebab(std::string_view id) {
  std::string s(id);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

std::string upper(std::string_view id) {
  std::string s(id);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Columns a text takes on a terminal: one per code point is close enough for help texts.
std::size_t width_of(std::string_view s) {
  // Continuation bytes of UTF-8 have the form 10xxxxxx and are skipped, so "é" counts as one
  // column although it is two bytes.
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Appends `text` wrapped at kWidth. The cursor stands at column `col`; every further
// line starts at `indent`. Line breaks in the text are kept.
void wrap(std::string& out, std::string_view text, std::size_t col, std::size_t indent) {
  bool first_line = true;
  std::size_t start = 0;
  // `<=` rather than `<` lets a text that ends in a line break produce its final empty line.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!first_line) {
      out += '\n';
      col = 0;
      // Empty lines get no indent, which keeps trailing spaces out of the output.
      if (!line.empty()) {
        out.append(indent, ' ');
        col = indent;
      }
    }
    first_line = false;
    // Column where the current output line began; a word standing there gets no space before it
    // and is not moved down. A word wider than the line therefore overflows instead of causing
    // endless breaks.
    std::size_t line_start = col;
    std::size_t p = 0;
    while (p < line.size()) {
      std::size_t sp = line.find(' ', p);
      std::string_view word = line.substr(p, sp == std::string_view::npos ? std::string_view::npos : sp - p);
      std::size_t w = width_of(word);
      bool at_start = col == line_start;
      // The 1 is the space before the word. With col 70, a word of 9 columns ends exactly at 80
      // and stays; one of 10 goes to the next line.
      if (!at_start && col + 1 + w > kWidth) {
        out += '\n';
        out.append(indent, ' ');
        col = line_start = indent;
        at_start = true;
      }
      if (!at_start) {
        out += ' ';
        ++col;
      }
      // Glue turns back into a space only now, after the line has been broken. It was counted as
      // one column, so the width still agrees.
      for (char c : word) out += c == kGlue ? ' ' : c;
      col += w;
      if (sp == std::string_view::npos) break;
      p = sp + 1;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// A command as reached during a parse or a help request.
struct Ctx {
  const Command* cmd;
  std::string path;                   // "marlith config init"
  std::vector<const Arg*> inherited;  // global options of the ancestors
  bool root;
};

// Definition behind the built-in `help` word. It is a single static object because finish()
// recognises a help request by comparing its address, and slots keep pointers to its argument.
// help_request() relies on the repeatable positional being its first and sole argument.
const Command& help_command() {
  static const Command c = [] {
    Command h("help");
    h.about(std::string(kHelpAbout));
    h.arg(Arg::positional("subcommand").value_name("COMMAND").multiple().help("Print help for the subcommand(s)"));
    return h;
  }();
  return c;
}

}  // namespace

// ---- definitions -------------------------------------------------------------------

Arg Arg::option(std::string id) {
  Arg a;
  a.s_.long_flag = kebab(id);
  a.s_.value_name = upper(id);
  a.s_.id = std::move(id);
  return a;
}

// A switch that takes no value on the command line: present means true. Its kind is Bool, but
// is_switch is what separates it from an option declared with boolean(), which expects "true" or
// "false" after it.
Arg Arg::flag(std::string id) {
  Arg a;
  a.s_.long_flag = kebab(id);
  a.s_.id = std::move(id);
  a.s_.is_switch = true;
  a.s_.kind = ValueKind::Bool;
  return a;
}

Arg Arg::positional(std::string id) {
  Arg a;
  a.s_.value_name = upper(id);
  a.s_.id = std::move(id);
  a.s_.positional = true;
  return a;
}

// The setters return a reference to the same Arg so calls can be chained. Command::arg() takes its
// Arg by value, so a chain that starts from a temporary is copied into the command before the
// temporary ends.
Arg& Arg::long_flag(std::string name) {
  s_.long_flag = std::move(name);
  return *this;
}
Arg& Arg::short_flag(char c) {
  s_.short_flag = c;
  return *this;
}
Arg& Arg::env(std::string variable) {
  s_.env = std::move(variable);
  return *this;
}
Arg& Arg::value_name(std::string name) {
  s_.value_name = std::move(name);
  return *this;
}
Arg& Arg::help(std::string text) {
  s_.help = std::move(text);
  return *this;
}
Arg& Arg::long_help(std::string text) {
  s_.long_help = std::move(text);
  return *this;
}
// Kept as text and parsed like typed input when the value is needed; a default that does not parse
// makes resolve() panic.
Arg& Arg::default_value(std::string text) {
  s_.default_value = std::move(text);
  return *this;
}
// A global option is also accepted after any subcommand below the command that defines it, and all
// those levels share one slot.
Arg& Arg::global(bool on) {
  s_.global = on;
  return *this;
}
Arg& Arg::required(bool on) {
  s_.required = on;
  return *this;
}
Arg& Arg::hide_env_value(bool on) {
  s_.hide_env_value = on;
  return *this;
}
Arg& Arg::multiple(bool on) {
  s_.multiple = on;
  return *this;
}
// Splits each raw value at this character, wherever it came from. Combine it with multiple():
// take_strings() insists on a repeatable option, and the single-value getters hand out just the
// first piece.
Arg& Arg::value_delimiter(char c) {
  s_.delimiter = c;
  return *this;
}
Arg& Arg::text() {
  s_.kind = ValueKind::Text;
  return *this;
}
Arg& Arg::path() {
  s_.kind = ValueKind::Path;
  return *this;
}
Arg& Arg::unsigned64() {
  s_.kind = ValueKind::Unsigned;
  return *this;
}
// Both bounds are inclusive and are checked after the number has been read as 64 bits.
Arg& Arg::signed64(std::int64_t min, std::int64_t max) {
  s_.kind = ValueKind::Signed;
  s_.min = min;
  s_.max = max;
  return *this;
}
// An option with an explicit "true" or "false" value, unlike flag().
Arg& Arg::boolean() {
  s_.kind = ValueKind::Bool;
  return *this;
}
Arg& Arg::choices(std::vector<PossibleValue> values) {
  s_.kind = ValueKind::Choice;
  s_.choices = std::move(values);
  return *this;
}

Command::Command(std::string name) : name_(std::move(name)) {}
Command& Command::about(std::string text) {
  about_ = std::move(text);
  return *this;
}
Command& Command::long_about(std::optional<std::string> text) {
  long_about_ = std::move(text);
  return *this;
}
Command& Command::version(std::string text) {
  version_ = std::move(text);
  return *this;
}
Command& Command::arg(Arg a) {
  args_.push_back(std::move(a));
  return *this;
}
Command& Command::group(ArgGroup g) {
  groups_.push_back(std::move(g));
  return *this;
}
Command& Command::help_section(HelpSection section) {
  help_sections_.push_back(std::move(section));
  return *this;
}
// Subcommands are stored by value, so a child has to be complete before it is added; later changes
// to the caller's copy do not reach the tree.
Command& Command::subcommand(Command c) {
  subcommands_.push_back(std::move(c));
  return *this;
}
Command& Command::subcommand_required(bool on) {
  subcommand_required_ = on;
  return *this;
}
Command& Command::arg_required_else_help(bool on) {
  arg_required_else_help_ = on;
  return *this;
}

// Exact, case-sensitive match. The pointer refers to an element of subcommands_ and is lost if
// more subcommands are added. The built-in `help` is not found here unless it was declared.
const Command* Command::find_subcommand(std::string_view name) const {
  for (const auto& c : subcommands_)
    if (c.name_ == name) return &c;
  return nullptr;
}

// ---- matches -----------------------------------------------------------------------

Matches::Matches() = default;
// A SubcommandMatch contains another Matches, so this copies the whole chain of nested
// subcommands, not just one level.
Matches::Matches(const Matches& other)
    : entries_(other.entries_), sub_(other.sub_ ? std::make_unique<SubcommandMatch>(*other.sub_) : nullptr) {}
Matches& Matches::operator=(const Matches& other) {
  if (this != &other) {
    // The copy is made before anything is overwritten, so an allocation failure leaves the target
    // as it was.
    Matches copy(other);
    *this = std::move(copy);
  }
  return *this;
}
Matches::Matches(Matches&&) noexcept = default;
Matches& Matches::operator=(Matches&&) noexcept = default;
Matches::~Matches() = default;

const Matches::Entry* Matches::find(std::string_view id) const {
  for (const auto& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

// Also true for values that came from the environment or a default, and for a switch nobody typed,
// which is stored as false. Use value_source() to learn whether the user gave it.
bool Matches::contains(std::string_view id) const { return find(id) != nullptr; }

std::optional<ValueSource> Matches::value_source(std::string_view id) const {
  if (const Entry* e = find(id)) return e->source;
  return std::nullopt;
}

// Null when the id has no entry. The pointer is into entries_ and does not survive a later take or
// set.
const std::vector<Value>* Matches::values(std::string_view id) const {
  const Entry* e = find(id);
  return e ? &e->values : nullptr;
}

std::optional<std::string_view> Matches::subcommand_name() const {
  if (!sub_) return std::nullopt;
  return std::string_view(sub_->name);
}

// Null unless the subcommand that was used has exactly this name, so callers can probe several
// names in turn.
const Matches* Matches::subcommand_matches(std::string_view name) const {
  return sub_ && sub_->name == name ? &sub_->matches : nullptr;
}

Matches* Matches::subcommand_matches(std::string_view name) {
  return sub_ && sub_->name == name ? &sub_->matches : nullptr;
}

// Moves the nested matches out and clears the pointer, so a second call returns nothing.
std::optional<SubcommandMatch> Matches::take_subcommand() {
  if (!sub_) return std::nullopt;
  SubcommandMatch m = std::move(*sub_);
  sub_.reset();
  return m;
}

// Replaces an entry with the same id in place, which keeps ids unique and lets find() stop at the
// first hit.
void Matches::set(std::string id, ValueSource source, bool multiple, std::vector<Value> values) {
  for (auto& e : entries_)
    if (e.id == id) {
      e = Entry{std::move(id), source, multiple, std::move(values)};
      return;
    }
  entries_.push_back(Entry{std::move(id), source, multiple, std::move(values)});
}

void Matches::set_subcommand(std::string name, Matches sub) {
  sub_ = std::make_unique<SubcommandMatch>(SubcommandMatch{std::move(name), std::move(sub)});
}

namespace {

// The case numbers are positions in the Value variant and must follow the order of its
// alternatives.
std::string_view value_type_name(const Value& v) {
  switch (v.index()) {
    case 0: return "text";
    case 1: return "path";
    case 2: return "unsigned integer";
    case 3: return "signed integer";
    case 4: return "boolean";
    default: return "choice";
  }
}

// A wrong getter is a programming mistake, not bad user input, so it panics instead of returning
// an error.
[[noreturn]] void mismatch(std::string_view id, std::string_view reason) {
  panic(fmt::format("Mismatch between definition and access of `{}`. {}", id, reason));
}

}  // namespace

// Removes the entry and hands it over, so each value can be taken once. An absent id gives nullopt
// without a complaint, which means a misspelt id looks the same as a value that was not given.
// Asking for a list of a single-valued option, or the reverse, panics.
std::optional<Matches::Entry> Matches::take_entry(std::string_view id, bool want_multiple) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id != id) continue;
    if (it->multiple != want_multiple)
      mismatch(id, want_multiple ? "asked for a list of a single-valued option"
                                 : "asked for one value of a repeatable option");
    Entry e = std::move(*it);
    entries_.erase(it);
    return e;
  }
  return std::nullopt;
}

// Shared body of the typed getters: T must be the very alternative stored, with no conversion
// between, say, signed and unsigned. `what` serves just the panic message.
template <typename T>
std::optional<T> Matches::take_single(std::string_view id, std::string_view what) {
  auto e = take_entry(id, false);
  if (!e || e->values.empty()) return std::nullopt;
  auto* v = std::get_if<T>(&e->values.front());
  if (!v) mismatch(id, fmt::format("stored {}, asked for {}", value_type_name(e->values.front()), what));
  return std::move(*v);
}

std::optional<std::string> Matches::take_string(std::string_view id) { return take_single<std::string>(id, "text"); }
std::optional<std::filesystem::path> Matches::take_path(std::string_view id) {
  return take_single<std::filesystem::path>(id, "path");
}
std::optional<std::uint64_t> Matches::take_u64(std::string_view id) {
  return take_single<std::uint64_t>(id, "unsigned integer");
}
std::optional<std::int64_t> Matches::take_i64(std::string_view id) {
  return take_single<std::int64_t>(id, "signed integer");
}
std::optional<bool> Matches::take_bool(std::string_view id) { return take_single<bool>(id, "boolean"); }
// The index counts all declared choices, hidden ones included, in declaration order.
std::optional<std::size_t> Matches::take_choice_index(std::string_view id) {
  auto c = take_single<ChoiceIndex>(id, "choice");
  if (!c) return std::nullopt;
  return c->index;
}

// An absent option and an empty list both come back as an empty vector.
std::vector<std::string> Matches::take_strings(std::string_view id) {
  auto e = take_entry(id, true);
  std::vector<std::string> out;
  if (!e) return out;
  out.reserve(e->values.size());
  for (auto& v : e->values) {
    auto* s = std::get_if<std::string>(&v);
    if (!s) mismatch(id, fmt::format("stored {}, asked for text", value_type_name(v)));
    out.push_back(std::move(*s));
  }
  return out;
}

// ---- errors ------------------------------------------------------------------------

ParseError::ParseError(ParseErrorKind kind, std::string detail, std::string text)
    : kind_(kind), detail_(std::move(detail)), text_(std::move(text)) {}

ParseError ParseError::bare(ParseErrorKind kind, std::string detail) {
  // The text has to be formatted before `detail` is moved from.
  std::string text = fmt::format("error: {}\n", detail);
  return ParseError(kind, std::move(detail), std::move(text));
}

// Help that was asked for is normal output. Help shown because nothing was given has its own kind,
// DisplayHelpOnMissingArgumentOrSubcommand, and so goes to stderr with exit code 2.
bool ParseError::to_stdout() const {
  return kind_ == ParseErrorKind::DisplayHelp || kind_ == ParseErrorKind::DisplayVersion;
}

int ParseError::exit_code() const { return to_stdout() ? 0 : 2; }

void ParseError::exit() const {
  std::FILE* f = to_stdout() ? stdout : stderr;
  std::fwrite(text_.data(), 1, text_.size(), f);
  exit_process(exit_code());
}

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string and a string_view need not have one, hence the temporary
    // copy. A variable set to nothing returns an empty string, not nullopt, and then counts as
    // supplied: resolve() does not fall back to the default.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// ---- help --------------------------------------------------------------------------

namespace {

// What help and the parser see of a command: its own options, the inherited
// globals, then the built-in -h/--help and (root with a version) -V/--version.
struct Visible {
  std::vector<const Arg*> options;
  std::vector<const Arg*> positionals;
  bool help = true;
  bool version = false;
  bool has_subcommands = false;
};

// Lower case without '-' and '_': "--datadir", "--data_dir" and "--Data-Dir" all
// spell "--data-dir".
std::string folded(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '-' || c == '_') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// Words of a text in lower case, each between spaces.
std::string folded_words(std::string_view text) {
  // The leading and trailing spaces let a search for " port " match whole words. "HOST:PORT"
  // becomes " host port ", so "port" is found, while "ports" would not be.
  std::string out = " ";
  for (char c : text) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (word) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    else if (out.back() != ' ') out += ' ';
  }
  if (out.back() != ' ') out += ' ';
  return out;
}

// Edits between two words, a swap of two neighbours counting as one ("ulr" is one
// edit from "url"), as typing slips usually are.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // `prev` is the row for one character less of `a`, `before` for two less. The row before last is
  // needed just for the swap case.
  std::vector<std::size_t> before(b.size() + 1), prev(b.size() + 1), row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // For "ulr" and "url" at i = 3, j = 3 the last two letters are crossed, so the cost is that
      // of "u" against "u" plus one: 1. Without this step it would be 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) row[j] = std::min(row[j], before[j - 2] + 1);
    }
    // Rotates the rows: `prev` becomes `before`, the finished `row` becomes `prev`, and the oldest
    // is reused as scratch. This is why the result is read from `prev` after the loop.
    std::swap(before, prev);
    std::swap(prev, row);
  }
  return prev[b.size()];
}

// True when `word` stands as a whole word in `text`, without regard to case.
bool mentions_word(std::string_view text, std::string_view word) {
  const std::string t = folded_words(text);
  const std::string w = " " + folded(word) + " ";
  return t.find(w) != std::string::npos;
}

// Collects pointers to the arguments in scope. It is rebuilt for each help or usage text, while
// the parser keeps one per level.
Visible visible(const Ctx& ctx) {
  Visible v;
  const auto& cmd = *ctx.cmd;
  for (const auto& a : cmd.args()) (a.is_positional() ? v.positionals : v.options).push_back(&a);
  for (const Arg* a : ctx.inherited) v.options.push_back(a);
  v.version = ctx.root && cmd.version_text().has_value();
  v.has_subcommands = !cmd.subcommands().empty();
  return v;
}

// Decides just the wording of the help line: whether "-h" and "--help" point to each other. Hidden
// choices do not count, since their descriptions are not printed.
bool has_long_help(const Ctx& ctx, const Visible& v) {
  if (ctx.cmd->long_about_text()) return true;
  for (const Arg* a : v.options) {
    if (a->spec().long_help) return true;
    for (const auto& pv : a->spec().choices)
      if (!pv.hidden && !pv.help.empty()) return true;
  }
  return false;
}

std::string flag_display(const Arg& a) {
  if (a.is_positional()) return fmt::format("<{}>", a.spec().value_name);
  std::string s = fmt::format("--{}", a.spec().long_flag);
  if (!a.is_flag()) s += fmt::format(" <{}>", a.spec().value_name);
  return s;
}

// Brackets show whether the positional is required and dots that it repeats: "<FILE>", "[FILE]" or
// "[FILE]...".
std::string positional_usage(const Arg& a) {
  std::string s =
      a.spec().required ? fmt::format("<{}>", a.spec().value_name) : fmt::format("[{}]", a.spec().value_name);
  if (a.spec().multiple) s += "...";
  return s;
}

// Builds lines such as "app serve [OPTIONS] --root <ROOT> [PATH]...". Required options are spelled
// out because "[OPTIONS]" would suggest they can be left off.
std::string usage(const Ctx& ctx) {
  Visible v = visible(ctx);
  std::string u = ctx.path;
  bool optional_options = v.help;
  for (const Arg* a : v.options)
    if (!a->spec().required) optional_options = true;
  if (optional_options) u += " [OPTIONS]";
  for (const Arg* a : v.options)
    if (a->spec().required) u += " " + flag_display(*a);
  for (const Arg* a : v.positionals) u += " " + positional_usage(*a);
  if (v.has_subcommands) u += ctx.cmd->requires_subcommand() ? " <COMMAND>" : " [COMMAND]";
  return u;
}

// Names shown to the user. Hidden choices are left out here but parse_value() still accepts them.
std::vector<std::string_view> visible_choices(const Arg& a) {
  std::vector<std::string_view> names;
  if (a.spec().kind == ValueKind::Bool) return {"true", "false"};
  for (const auto& pv : a.spec().choices)
    if (!pv.hidden) names.push_back(pv.name);
  return names;
}

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) s += sep;
    s += parts[i];
  }
  return s;
}

bool described_choices(const Arg& a) {
  for (const auto& pv : a.spec().choices)
    if (!pv.hidden && !pv.help.empty()) return true;
  return false;
}

// The bracketed tags after an option's help: environment, default, possible values.
std::vector<std::string> raw_tags(const Arg& a, HelpKind kind, const EnvLookup& env) {
  std::vector<std::string> t;
  if (!a.spec().env.empty()) {
    // With hide_env_value the variable is not even read, so its content cannot reach the help
    // text.
    if (a.spec().hide_env_value) {
      t.push_back(fmt::format("[env: {}]", a.spec().env));
    } else {
      auto value = env ? env(a.spec().env) : std::nullopt;
      t.push_back(fmt::format("[env: {}={}]", a.spec().env, value.value_or("")));
    }
  }
  if (a.spec().default_value) t.push_back(fmt::format("[default: {}]", *a.spec().default_value));
  // In the long form, described choices get their own list from arg_entry(), so the tag would
  // repeat them. The short form keeps the tag.
  bool listed_below = kind == HelpKind::Long && described_choices(a);
  if (!a.is_flag() && (a.spec().kind == ValueKind::Bool || a.spec().kind == ValueKind::Choice) && !listed_below)
    t.push_back(fmt::format("[possible values: {}]", join(visible_choices(a), ", ")));
  return t;
}

std::vector<std::string> tags(const Arg& a, HelpKind kind, const EnvLookup& env) {
  // Spaces inside a tag become glue, including those in an environment value or a default, so
  // wrap() treats each tag as one word.
  std::vector<std::string> t = raw_tags(a, kind, env);
  for (auto& tag : t) std::replace(tag.begin(), tag.end(), ' ', kGlue);
  return t;
}

struct Entry {
  std::string spec;
  std::string help;                    // short form: help with the tags appended
  std::vector<std::string> long_tail;  // long form: paragraphs after the help
};

// Options without a short flag get four spaces, the width of "-x, ", so the long flags line up.
std::string option_spec(const Arg& a, bool any_short) {
  std::string s;
  if (a.spec().short_flag) s = fmt::format("-{}, ", a.spec().short_flag);
  else if (any_short) s = "    ";
  return s + flag_display(a);
}

void render_entries(std::string& out, const std::vector<Entry>& entries, HelpKind kind) {
  std::size_t w = 0;
  for (const auto& e : entries) w = std::max(w, width_of(e.spec));
  // Two spaces of margin, the widest spec, then two spaces of gap. If "-h, --help" is the widest
  // at 10 columns, help starts at column 14.
  std::size_t col = 2 + w + 2;
  // One layout for the whole block: a single spec wider than 36 columns moves the help of all its
  // entries below their flags.
  bool below = kind == HelpKind::Long || col > kMaxHelpColumn;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Entries with their help below the flag read better with a blank line between them.
    if (i && below) out += '\n';
    out += "  ";
    out += e.spec;
    if (below) {
      if (!e.help.empty()) {
        out += '\n';
        out.append(kLongIndent, ' ');
        wrap(out, e.help, kLongIndent, kLongIndent);
      }
      for (const auto& para : e.long_tail) {
        out += "\n\n";
        out.append(kLongIndent, ' ');
        wrap(out, para, kLongIndent, kLongIndent);
      }
    } else if (!e.help.empty()) {
      // Fills up to the common column; the 2 is the margin already written.
      out.append(col - 2 - width_of(e.spec), ' ');
      wrap(out, e.help, col, col);
    }
    out += '\n';
  }
}

Entry arg_entry(const Arg& a, HelpKind kind, const EnvLookup& env, bool any_short) {
  Entry e;
  e.spec = a.is_positional() ? positional_usage(a) : option_spec(a, any_short);
  // Long help falls back to the short text when no long one is defined.
  const std::string& text = kind == HelpKind::Long && a.spec().long_help ? *a.spec().long_help : a.spec().help;
  auto t = tags(a, kind, env);
  if (kind == HelpKind::Short) {
    e.help = text;
    for (const auto& tag : t) {
      if (!e.help.empty()) e.help += ' ';
      e.help += tag;
    }
    return e;
  }
  e.help = text;
  if (!t.empty()) {
    std::string block;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (i) block += '\n';
      block += t[i];
    }
    // With no help text the tags take its place, so the entry does not start with an empty
    // paragraph.
    if (e.help.empty()) e.help = std::move(block);
    else e.long_tail.push_back(std::move(block));
  }
  if (described_choices(a)) {
    std::string block = "Possible values:";
    for (const auto& pv : a.spec().choices) {
      if (pv.hidden) continue;
      block += fmt::format("\n- {}", pv.name);
      if (!pv.help.empty()) block += ": " + pv.help;
    }
    e.long_tail.push_back(std::move(block));
  }
  return e;
}

std::string help_text(const Ctx& ctx, HelpKind kind, const EnvLookup& env) {
  const Command& cmd = *ctx.cmd;
  Visible v = visible(ctx);
  bool long_available = has_long_help(ctx, v);
  std::string out;

  const std::string& about =
      kind == HelpKind::Long && cmd.long_about_text() ? *cmd.long_about_text() : cmd.about_text();
  if (!about.empty()) {
    wrap(out, about, 0, 0);
    out += "\n\n";
  }
  out += "Usage: ";
  // 7 is the width of "Usage: ", so wrapped lines align with the command path.
  wrap(out, usage(ctx), 7, 7);
  out += '\n';

  if (v.has_subcommands) {
    std::vector<Entry> subs;
    // The command list uses the short layout in both kinds of help. The built-in `help` is added
    // by hand because it is not among the declared subcommands.
    for (const auto& s : cmd.subcommands()) subs.push_back({s.name(), s.about_text(), {}});
    subs.push_back({"help", std::string(kHelpAbout), {}});
    out += "\nCommands:\n";
    render_entries(out, subs, HelpKind::Short);
  }
  if (!v.positionals.empty()) {
    std::vector<Entry> pos;
    for (const Arg* a : v.positionals) pos.push_back(arg_entry(*a, kind, env, false));
    out += "\nArguments:\n";
    render_entries(out, pos, kind);
  }

  bool any_short = v.help || v.version;
  auto by_id = [&v](std::string_view id) -> const Arg* {
    for (const Arg* a : v.options)
      if (a->id() == id) return a;
    return nullptr;
  };
  // Options already printed under a heading, so that "Options:" lists just the rest. A heading
  // none of whose ids is in scope is dropped altogether.
  std::vector<const Arg*> sectioned;
  for (const auto& section : cmd.help_sections()) {
    std::vector<Entry> entries;
    for (const auto& id : section.ids) {
      const Arg* a = by_id(id);
      if (!a) continue;
      entries.push_back(arg_entry(*a, kind, env, any_short));
      sectioned.push_back(a);
    }
    if (entries.empty()) continue;
    out += fmt::format("\n{}:\n", section.heading);
    render_entries(out, entries, kind);
  }
  std::vector<Entry> opts;
  for (const Arg* a : v.options)
    if (std::find(sectioned.begin(), sectioned.end(), a) == sectioned.end())
      opts.push_back(arg_entry(*a, kind, env, any_short));
  std::string help_line = "Print help";
  if (long_available)
    help_line = kind == HelpKind::Long ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
  opts.push_back({"-h, --help", help_line, {}});
  if (v.version) opts.push_back({"-V, --version", "Print version", {}});
  out += "\nOptions:\n";
  render_entries(out, opts, kind);
  return out;
}

Ctx root_ctx(const Command& root) { return Ctx{&root, root.name(), {}, true}; }

Ctx child_ctx(const Ctx& parent, const Command& sub) {
  // Starts from the parent's inherited list and adds the parent's own globals, so a global of the
  // root reaches commands at any depth. The version flag stays with the root.
  Ctx c{&sub, parent.path + " " + sub.name(), parent.inherited, false};
  for (const auto& a : parent.cmd->args())
    if (a.is_global()) c.inherited.push_back(&a);
  return c;
}

// ---- parsing -----------------------------------------------------------------------

struct ValueFailure {
  ParseErrorKind kind;
  std::string reason;  // empty: the possible values are listed instead
};

// The decimal digits after an optional sign ('-' only for a signed kind); the empty and
// non-digit refusals both integer kinds give.
std::expected<std::string_view, ValueFailure> integer_digits(std::string_view raw, bool minus_allowed) {
  if (raw.empty())
    return std::unexpected(ValueFailure{ParseErrorKind::InvalidValue, "cannot parse integer from empty string"});
  std::string_view digits = raw;
  if (raw.front() == '+' || (minus_allowed && raw.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(ValueFailure{ParseErrorKind::InvalidValue, "invalid digit found in string"});
  return digits;
}

std::expected<Value, ValueFailure> parse_unsigned(std::string_view raw) {
  auto digits = integer_digits(raw, false);
  if (!digits) return std::unexpected(std::move(digits.error()));
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), v);
  // Range is the one failure left to test, because integer_digits() has already ensured at least
  // one digit and nothing else.
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(ValueFailure{ParseErrorKind::InvalidValue, "number too large to fit in target type"});
  return Value(v);
}

std::expected<Value, ValueFailure> parse_signed(std::string_view raw, std::int64_t min, std::int64_t max) {
  auto digits = integer_digits(raw, true);
  if (!digits) return std::unexpected(std::move(digits.error()));
  const bool negative = raw.front() == '-';
  // from_chars takes the minus sign but not the plus sign.
  std::string_view number = negative ? raw : *digits;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(ValueFailure{ParseErrorKind::InvalidValue, negative
                                                                          ? "number too small to fit in target type"
                                                                          : "number too large to fit in target type"});
  // The 64-bit limits were handled above; these are the limits set on the option. With 1 and 10,
  // the value 11 gives "11 is not in 1..=10".
  if (v < min || v > max)
    return std::unexpected(
        ValueFailure{ParseErrorKind::InvalidValue, fmt::format("{} is not in {}..={}", v, min, max)});
  return Value(v);
}

// Converts one piece of text to the type the argument declares; typed input, environment and
// defaults all pass through here. An InvalidValue without a reason tells failure_detail() to list
// the possible values instead.
std::expected<Value, ValueFailure> parse_value(const Arg& a, std::string_view raw) {
  // Paths are exempt because a file name may hold bytes that are not UTF-8.
  if (a.spec().kind != ValueKind::Path && !is_valid_utf8(raw))
    return std::unexpected(ValueFailure{ParseErrorKind::InvalidUtf8, {}});
  switch (a.spec().kind) {
    case ValueKind::Text: return Value(std::string(raw));
    case ValueKind::Path:
      if (raw.empty()) return std::unexpected(ValueFailure{ParseErrorKind::MissingValue, {}});
      return Value(std::filesystem::path(std::string(raw)));
    case ValueKind::Unsigned: return parse_unsigned(raw);
    case ValueKind::Signed: return parse_signed(raw, a.spec().min, a.spec().max);
    case ValueKind::Bool:
      if (raw == "true") return Value(true);
      if (raw == "false") return Value(false);
      return std::unexpected(ValueFailure{ParseErrorKind::InvalidValue, {}});
    case ValueKind::Choice:
      // Stores the position, not the text, so an alias and its main name give the same result.
      // Matching is exact, including case.
      for (std::size_t i = 0; i < a.spec().choices.size(); ++i) {
        const auto& pv = a.spec().choices[i];
        if (pv.name == raw || std::find(pv.aliases.begin(), pv.aliases.end(), raw) != pv.aliases.end())
          return Value(ChoiceIndex{i});
      }
      return std::unexpected(ValueFailure{ParseErrorKind::InvalidValue, {}});
  }
  return std::unexpected(ValueFailure{ParseErrorKind::InvalidValue, {}});
}

// A value from the environment names its variable: the option itself was never typed.
std::string from_env(std::string_view variable) {
  return variable.empty() ? std::string() : fmt::format(" (from {})", variable);
}

// Words a failure for the user. `variable` is set when the value came from the environment; it is
// empty for typed values and defaults.
std::string failure_detail(const Arg& a, std::string_view raw, const ValueFailure& f, std::string_view variable = {}) {
  switch (f.kind) {
    case ParseErrorKind::InvalidUtf8: return "invalid UTF-8 was detected in one or more arguments";
    case ParseErrorKind::MissingValue:
      return fmt::format("a value is required for '{}'{} but none was supplied", flag_display(a), from_env(variable));
    default:
      if (!f.reason.empty())
        return fmt::format("invalid value '{}' for '{}'{}: {}", raw, flag_display(a), from_env(variable), f.reason);
      return fmt::format("invalid value '{}' for '{}'{}\n  [possible values: {}]", raw, flag_display(a),
                         from_env(variable), join(visible_choices(a), ", "));
  }
}

// Holds the state of one parse. levels_ is a stack from the root to the deepest subcommand
// entered, and the last level decides which options and positionals are in scope. run() consumes
// tokens, finish() resolves and checks, and the object is used once.
class Parser {
 public:
  Parser(const Command& root, const EnvLookup& env) : lookup_(env) { enter(root_ctx(root)); }

  // Treats each element as a token, so the program name must not be in `args`. The helpers get `i`
  // by reference because an option may also consume the token after it. The first error ends the
  // parse, and so does a help or version request.
  std::expected<Matches, ParseError> run(std::span<const std::string> args) {
    bool only_positionals = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::string_view tok = args[i];
      std::optional<ParseError> err;
      // The first "--" is dropped; after it all tokens go to plain(), even a second "--" or one
      // that starts with a dash. A lone "-" goes there too.
      if (!only_positionals && tok == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && tok.starts_with("--")) {
        err = long_option(tok, args, i);
      } else if (!only_positionals && tok.size() > 1 && tok.front() == '-') {
        err = short_options(tok, args, i);
      } else {
        err = plain(tok, only_positionals);
      }
      if (err) return std::unexpected(std::move(*err));
    }
    return finish();
  }

 private:
  // State of one argument. on_cli detects a repeated option, while resolved keeps resolve() from
  // looking at the environment or default. A Default source with no values means nothing was given
  // and there is no default.
  struct Slot {
    const Arg* arg;
    std::vector<Value> values;
    ValueSource source = ValueSource::Default;
    bool on_cli = false;
    bool resolved = false;
    std::size_t depth = 0;  // level that defines it
  };
  struct Level {
    Ctx ctx;
    Visible vis;
    std::vector<Slot> slots;  // own non-global options and positionals
    std::size_t positionals_taken = 0;
  };

  void enter(Ctx ctx) {
    Visible vis = visible(ctx);
    Level l{std::move(ctx), std::move(vis), {}, 0};
    // Taken before the push, so it equals the index the new level will have. finish() compares it
    // to decide which levels see a global.
    std::size_t depth = levels_.size();
    for (const auto& a : l.ctx.cmd->args()) {
      if (a.is_global()) globals_.push_back(Slot{&a, {}, ValueSource::Default, false, false, depth});
      else l.slots.push_back(Slot{&a, {}, ValueSource::Default, false, false, depth});
    }
    levels_.push_back(std::move(l));
  }

  Level& cur() { return levels_.back(); }

  // The usage line describes the current level, so callers that report about another command must
  // adjust levels_ first.
  ParseError error(ParseErrorKind kind, std::string detail, bool with_usage = true, std::string_view tip = {}) {
    std::string text = fmt::format("error: {}\n\n", detail);
    if (!tip.empty()) text += fmt::format("  tip: {}\n\n", tip);
    if (with_usage) text += fmt::format("Usage: {}\n\n", usage(cur().ctx));
    text += "For more information, try '--help'.\n";
    return ParseError(kind, std::move(detail), std::move(text));
  }

  ParseError display_help(const Ctx& ctx, HelpKind kind, ParseErrorKind as = ParseErrorKind::DisplayHelp) {
    return ParseError(as, {}, help_text(ctx, kind, lookup_));
  }

  // Finds the state that belongs to an argument in scope. Such an argument is either global, with
  // one slot shared by all levels, or belongs to the current level, so callers dereference the
  // result directly. The pointer must not be kept across enter(), which can grow both vectors.
  Slot* slot_for(const Arg* a) {
    auto& pool = a->is_global() ? globals_ : cur().slots;
    for (auto& s : pool)
      if (s.arg == a) return &s;
    return nullptr;
  }

  enum class Builtin { None, Help, Version };

  const Arg* find_long(std::string_view name, Builtin& builtin) {
    builtin = Builtin::None;
    const Visible& v = cur().vis;
    // Declared options are searched before the built-ins. check_definition() reports such an
    // overlap as a duplicate.
    for (const Arg* a : v.options)
      if (a->spec().long_flag == name) return a;
    if (name == "help") builtin = Builtin::Help;
    else if (name == "version" && v.version) builtin = Builtin::Version;
    return nullptr;
  }

  // The tip for an unknown long option: the nearest spelling among the options in
  // scope ("--datadir" for "--data-dir"), else the one option whose help names the
  // word ("--port" for the option that takes HOST:PORT); empty when neither fits.
  std::string suggestion(std::string_view name) const {
    const Visible& v = levels_.back().vis;
    const std::string wanted = folded(name);
    if (wanted.empty()) return {};
    const Arg* best = nullptr;
    // The best distance must be beaten, so the limit is one third of the length, but at least one
    // edit. "datadir" has 7 letters and allows 2; "url" allows 1. On a tie the option listed first
    // is kept.
    std::size_t best_distance = std::max<std::size_t>(1, wanted.size() / 3) + 1;
    for (const Arg* a : v.options) {
      const std::string_view flag = a->spec().long_flag;
      if (flag.empty()) continue;
      std::size_t d = edit_distance(wanted, folded(flag));
      // A prefix of a longer flag ("--bucket" for "--buckets") counts as near.
      if (folded(flag).starts_with(wanted) && wanted.size() >= 4) d = std::min<std::size_t>(d, 1);
      if (d < best_distance) {
        best = a;
        best_distance = d;
      }
    }
    if (!best) {
      // Second attempt, through the help texts. Two options that mention the word make it
      // ambiguous, and then no tip is given.
      const Arg* only = nullptr;
      for (const Arg* a : v.options) {
        if (a->spec().long_flag.empty() || !mentions_word(a->spec().help, name)) continue;
        if (only) return {};
        only = a;
      }
      best = only;
    }
    if (!best) return {};
    return fmt::format("a similar argument exists: '--{}'", best->spec().long_flag);
  }

  // The tip for an unknown subcommand: the nearest name ("serve" for "serv").
  static std::string subcommand_suggestion(const Command& cmd, std::string_view name) {
    const std::string wanted = folded(name);
    if (wanted.empty()) return {};
    const Command* best = nullptr;
    std::size_t best_distance = std::max<std::size_t>(1, wanted.size() / 3) + 1;
    for (const auto& sub : cmd.subcommands()) {
      std::size_t d = edit_distance(wanted, folded(sub.name()));
      if (folded(sub.name()).starts_with(wanted) && wanted.size() >= 3) d = std::min<std::size_t>(d, 1);
      if (d < best_distance) {
        best = &sub;
        best_distance = d;
      }
    }
    if (!best) return {};
    return fmt::format("a similar subcommand exists: '{}'", best->name());
  }

  const Arg* find_short(char c, Builtin& builtin) {
    builtin = Builtin::None;
    const Visible& v = cur().vis;
    for (const Arg* a : v.options)
      if (a->spec().short_flag == c) return a;
    if (c == 'h') builtin = Builtin::Help;
    else if (c == 'V' && v.version) builtin = Builtin::Version;
    return nullptr;
  }

  // Version is reported by find_long() and find_short() just when the root has a version text,
  // which is what allows the dereference here. Both requests end the parse at once, before
  // required arguments are checked.
  std::optional<ParseError> builtin(Builtin b, HelpKind kind) {
    if (b == Builtin::Help) return display_help(cur().ctx, kind);
    const Command& root = *levels_.front().ctx.cmd;
    return ParseError(ParseErrorKind::DisplayVersion, {}, fmt::format("{} {}\n", root.name(), *root.version_text()));
  }

  // Records one raw value given on the command line for `a`.
  std::optional<ParseError> record(const Arg& a, std::string_view raw) {
    // Slots hold nothing from the environment or defaults at this stage, so values of a repeatable
    // option simply add up.
    Slot& s = *slot_for(&a);
    if (s.on_cli && !a.spec().multiple)
      return error(ParseErrorKind::ArgumentConflict,
                   fmt::format("the argument '{}' cannot be used multiple times", flag_display(a)));
    s.on_cli = true;
    s.source = ValueSource::CommandLine;
    s.resolved = true;
    return add_values(s, raw);
  }

  // Parses `raw`, split at the delimiter if there is one, and appends the results. Empty pieces
  // are kept: "a,,b" gives three, and the middle one is parsed as an empty string. On an error,
  // the pieces before it stay in the slot, but the parse ends anyway.
  std::optional<ParseError> add_values(Slot& s, std::string_view raw, std::string_view variable = {}) {
    const Arg& a = *s.arg;
    auto add = [&](std::string_view piece) -> std::optional<ParseError> {
      auto v = parse_value(a, piece);
      if (!v)
        return error(v.error().kind, failure_detail(a, piece, v.error(), variable),
                     v.error().kind == ParseErrorKind::MissingValue);
      s.values.push_back(std::move(*v));
      return std::nullopt;
    };
    if (!a.spec().delimiter) return add(raw);
    std::size_t start = 0;
    while (true) {
      std::size_t d = raw.find(a.spec().delimiter, start);
      if (auto e = add(raw.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start))) return e;
      if (d == std::string_view::npos) return std::nullopt;
      start = d + 1;
    }
  }

  std::optional<ParseError> long_option(std::string_view tok, std::span<const std::string> args, std::size_t& i) {
    std::string_view body = tok.substr(2);
    std::optional<std::string_view> attached;
    // Splits at the first '=', so "--filter=a=b" has the value "a=b". "--filter=" supplies an
    // empty value, which differs from having none: the next token is then not consumed.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      attached = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    Builtin b;
    const Arg* a = find_long(body, b);
    if (!a) {
      // "--help=x" is not a help request and falls through to the unknown-argument error.
      if (b != Builtin::None && !attached) return builtin(b, HelpKind::Long);
      return error(ParseErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", tok), true,
                   suggestion(body));
    }
    if (a->is_flag()) {
      if (attached)
        return error(
            ParseErrorKind::UnexpectedValue,
            fmt::format("unexpected value '{}' for '{}' found; no more were expected", *attached, flag_display(*a)));
      Slot& s = *slot_for(a);
      if (s.on_cli)
        return error(ParseErrorKind::ArgumentConflict,
                     fmt::format("the argument '{}' cannot be used multiple times", flag_display(*a)));
      s.on_cli = s.resolved = true;
      s.source = ValueSource::CommandLine;
      // assign rather than push_back keeps exactly one value in a switch's slot.
      s.values.assign(1, Value(true));
      return std::nullopt;
    }
    if (attached) return record(*a, *attached);
    return take_next_value(*a, args, i);
  }

  std::optional<ParseError> take_next_value(const Arg& a, std::span<const std::string> args, std::size_t& i) {
    // A following flag is not taken as a value; "-" alone is, and so is a negative
    // number, which the value's own check then answers ("-5" is no flag here).
    auto negative_number = [](std::string_view t) {
      return t.size() > 1 && t.front() == '-' &&
             std::all_of(t.begin() + 1, t.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    };
    // "--" is refused as a value here as well: it starts with a dash and is no number. An empty
    // token is accepted and left to the value's own check.
    if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1].front() == '-' && !negative_number(args[i + 1])))
      return error(ParseErrorKind::MissingValue,
                   fmt::format("a value is required for '{}' but none was supplied", flag_display(a)));
    ++i;
    return record(a, args[i]);
  }

  // Reads a cluster letter by letter. Switches continue the loop; the first option with a value
  // takes the remainder and ends it. In "-vp80", v is a switch and p gets "80".
  std::optional<ParseError> short_options(std::string_view tok, std::span<const std::string> args, std::size_t& i) {
    for (std::size_t k = 1; k < tok.size(); ++k) {
      Builtin b;
      const Arg* a = find_short(tok[k], b);
      if (!a) {
        if (b != Builtin::None) return builtin(b, HelpKind::Short);
        return error(ParseErrorKind::UnknownArgument, fmt::format("unexpected argument '-{}' found", tok[k]));
      }
      if (a->is_flag()) {
        Slot& s = *slot_for(a);
        if (s.on_cli)
          return error(ParseErrorKind::ArgumentConflict,
                       fmt::format("the argument '{}' cannot be used multiple times", flag_display(*a)));
        s.on_cli = s.resolved = true;
        s.source = ValueSource::CommandLine;
        s.values.assign(1, Value(true));
        continue;
      }
      std::string_view rest = tok.substr(k + 1);
      if (rest.starts_with('=')) rest.remove_prefix(1);
      // `rest` can be empty in two ways. "-p=" has characters after the letter and records an
      // empty value; "-p" has none and takes the next token.
      if (!rest.empty() || k + 1 < tok.size()) return record(*a, rest);
      return take_next_value(*a, args, i);
    }
    return std::nullopt;
  }

  // Handles a word that is no option. Subcommand names come first, but not after "--" and not once
  // a non-repeating positional has been filled; otherwise the word goes to the next positional.
  std::optional<ParseError> plain(std::string_view tok, bool only_positionals) {
    Level& l = cur();
    const Command& cmd = *l.ctx.cmd;
    if (!cmd.subcommands().empty() && l.positionals_taken == 0 && !only_positionals) {
      if (const Command* sub = cmd.find_subcommand(tok)) {
        // enter() may reallocate levels_, so `l` must not be used afterwards. A declared
        // subcommand called "help" would win over the built-in one below.
        enter(child_ctx(l.ctx, *sub));
        return std::nullopt;
      }
      if (tok == "help") {
        enter(child_ctx(l.ctx, help_command()));
        return std::nullopt;
      }
    }
    const Visible& v = l.vis;
    std::size_t taken = l.positionals_taken;
    if (taken < v.positionals.size()) {
      const Arg* a = v.positionals[taken];
      // A repeatable positional does not advance the count, so it receives all the positional
      // words that follow. Hence it has to be the last one.
      if (!a->spec().multiple) l.positionals_taken++;
      return record(*a, tok);
    }
    if (!cmd.subcommands().empty())
      return error(ParseErrorKind::InvalidSubcommand, fmt::format("unrecognized subcommand '{}'", tok), true,
                   subcommand_suggestion(cmd, tok));
    return error(ParseErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", tok));
  }

  // Environment, then default, for a value the command line did not give.
  std::optional<ParseError> resolve(Slot& s) {
    if (s.resolved) return std::nullopt;
    s.resolved = true;
    const Arg& a = *s.arg;
    if (!a.spec().env.empty() && lookup_) {
      if (auto raw = lookup_(a.spec().env)) {
        s.source = ValueSource::Environment;
        // Switches need their own branch so that a variable set to "false" turns them off. Other
        // spellings such as "1" or "yes" are errors.
        if (a.is_flag()) {
          if (*raw == "true" || *raw == "false") {
            s.values.assign(1, Value(*raw == "true"));
            return std::nullopt;
          }
          return error(ParseErrorKind::InvalidValue,
                       fmt::format("invalid value '{}' for '{}'{}\n  [possible values: true, false]", *raw,
                                   flag_display(a), from_env(a.spec().env)),
                       false);
        }
        return add_values(s, *raw, a.spec().env);
      }
    }
    s.source = ValueSource::Default;
    if (a.spec().default_value) {
      if (auto e = add_values(s, *a.spec().default_value))
        panic(fmt::format("default of `{}` does not parse: {}", a.spec().id, e->detail()));
    } else if (a.is_flag()) {
      s.values.assign(1, Value(false));
    }
    return std::nullopt;
  }

  static void store(Matches& m, const Slot& s) {
    // Arguments without a value get no entry, so contains() is false for them.
    if (s.values.empty() && !s.on_cli) return;
    m.set(s.arg->spec().id, s.source, s.arg->spec().multiple, s.values);
  }

  // Completes the parse once the tokens are used up. All slots are resolved first, since the
  // checks below count values from the environment and defaults as given. The levels are then
  // checked from the root down, so a missing argument of an outer command is reported before one
  // of its subcommand.
  std::expected<Matches, ParseError> finish() {
    for (auto& g : globals_)
      if (auto e = resolve(g)) return std::unexpected(std::move(*e));
    for (auto& l : levels_)
      for (auto& s : l.slots)
        if (auto e = resolve(s)) return std::unexpected(std::move(*e));

    // The help subcommand: show the long help of the named command.
    if (levels_.size() > 1 && levels_.back().ctx.cmd == &help_command()) return help_request();

    for (std::size_t d = 0; d < levels_.size(); ++d) {
      const Level& l = levels_[d];
      const Command& cmd = *l.ctx.cmd;
      bool last = d + 1 == levels_.size();
      bool explicit_any = false;
      for (const auto& s : l.slots) explicit_any |= s.source != ValueSource::Default && !s.values.empty();
      // A value from the environment counts as explicit too, so it prevents the automatic help.
      // Globals of deeper levels are ignored.
      for (const auto& g : globals_) explicit_any |= g.depth <= d && g.source != ValueSource::Default;
      // Tested before the missing arguments, so an empty command line shows help instead of a list
      // of what is missing.
      if (last && cmd.help_when_empty() && !explicit_any)
        return std::unexpected(
            display_help(l.ctx, HelpKind::Short, ParseErrorKind::DisplayHelpOnMissingArgumentOrSubcommand));
      std::vector<const Slot*> missing;
      for (const auto& s : l.slots)
        if (s.arg->spec().required && s.values.empty()) missing.push_back(&s);
      for (const auto& g : globals_)
        if (g.depth <= d && g.arg->spec().required && g.values.empty()) missing.push_back(&g);
      if (!missing.empty()) {
        std::string detail = "the following required arguments were not provided:";
        for (const Slot* s : missing) detail += "\n  " + flag_display(*s->arg);
        // Cuts deeper levels off so that error() prints the usage of the command that lacks the
        // arguments. With "app serve" and a root option missing, the usage shown is that of "app".
        levels_.resize(d + 1);
        return std::unexpected(error(ParseErrorKind::MissingRequiredArgument, std::move(detail)));
      }
      // Being the last level means no subcommand was entered.
      if (last && cmd.requires_subcommand()) {
        std::vector<std::string_view> names;
        for (const auto& c : cmd.subcommands()) names.push_back(c.name());
        names.push_back("help");
        return std::unexpected(
            error(ParseErrorKind::MissingSubcommand,
                  fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", l.ctx.path,
                              join(names, ", "))));
      }
    }

    Matches m;
    // Works from the deepest level outwards, since each level has to own the finished matches of
    // the one below. Globals are copied into the level that defines them and all deeper ones, so a
    // subcommand finds them in its own Matches, and taking one there leaves the outer copy alone.
    for (std::size_t d = levels_.size(); d-- > 0;) {
      Matches level;
      for (const auto& s : levels_[d].slots) store(level, s);
      for (const auto& g : globals_)
        if (g.depth <= d) store(level, g);
      if (d + 1 < levels_.size()) level.set_subcommand(levels_[d + 1].ctx.cmd->name(), std::move(m));
      m = std::move(level);
    }
    return m;
  }

  // Follows the words after `help` down the tree and returns the long help of the command they
  // reach; with no words that is the command `help` was typed under. So "app help config init" and
  // "app config help init" show the same text.
  std::expected<Matches, ParseError> help_request() {
    // The names must be moved out before their level is popped.
    std::vector<Value> names = std::move(levels_.back().slots.front().values);
    levels_.pop_back();
    Ctx ctx = levels_.back().ctx;
    for (const auto& v : names) {
      const auto& name = std::get<std::string>(v);
      const Command* sub = ctx.cmd->find_subcommand(name);
      if (!sub) {
        // error() takes its usage line from the last level, so the command reached so far is
        // pushed for it.
        levels_.push_back(Level{ctx, visible(ctx), {}, 0});
        return std::unexpected(error(ParseErrorKind::InvalidSubcommand,
                                     fmt::format("unrecognized subcommand '{}'", name), true,
                                     subcommand_suggestion(*ctx.cmd, name)));
      }
      ctx = child_ctx(ctx, *sub);
    }
    return std::unexpected(display_help(ctx, HelpKind::Long));
  }

  // A reference, so the caller's lookup must outlive the parser. parse() ensures this by finishing
  // within one expression.
  const EnvLookup& lookup_;
  std::vector<Level> levels_;
  std::vector<Slot> globals_;
};

}  // namespace

std::expected<Matches, ParseError> parse(const Command& root, std::span<const std::string> args, const EnvLookup& env) {
  return Parser(root, env).run(args);
}

namespace {

// Checks one command and then its subcommands, and collects faults instead of stopping at the
// first. Inherited globals are checked again in each command that sees them, since they can clash
// with its own names; a bad default on a global is thus reported once per command.
void check_command(const Ctx& ctx, std::vector<std::string>& faults) {
  auto fault = [&](std::string text) { faults.push_back(fmt::format("{}: {}", ctx.path, text)); };
  Visible v = visible(ctx);
  // Seeded with the built-in names, so redefining "--help" or "-h" is a fault. The version names
  // are reserved just where the root offers them.
  std::vector<std::string_view> ids, longs{"help"};
  std::vector<char> shorts{'h'};
  if (v.version) {
    longs.push_back("version");
    shorts.push_back('V');
  }
  auto claim = [&](auto& seen, auto key, std::string_view what) {
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) fault(fmt::format("{} '{}' defined twice", what, key));
    seen.push_back(key);
  };
  for (const Arg* a : v.options) {
    const ArgSpec& s = a->spec();
    claim(ids, std::string_view(s.id), "id");
    claim(longs, std::string_view(s.long_flag), "long flag");
    if (s.short_flag) claim(shorts, s.short_flag, "short flag");
    // Defaults with a delimiter are left out, because parse_value() handles a single piece and
    // would judge the joined text wrongly.
    if (s.default_value && !s.delimiter && !parse_value(*a, *s.default_value))
      fault(fmt::format("default of '{}' does not parse", s.id));
  }
  bool optional_seen = false;
  for (std::size_t i = 0; i < v.positionals.size(); ++i) {
    const ArgSpec& s = v.positionals[i]->spec();
    claim(ids, std::string_view(s.id), "id");
    if (s.multiple && i + 1 != v.positionals.size()) fault(fmt::format("repeatable positional '{}' is not last", s.id));
    // Words fill positionals in order, so the optional one would take the word meant for the
    // required one.
    if (s.required && optional_seen) fault(fmt::format("required positional '{}' follows an optional one", s.id));
    optional_seen |= !s.required;
  }
  // Runs after options and positionals have claimed their ids, so members can be checked against
  // the full list. Group ids share the same name space.
  for (const auto& g : ctx.cmd->groups()) {
    claim(ids, std::string_view(g.id), "id");
    for (const auto& m : g.members)
      if (std::find(ids.begin(), ids.end(), std::string_view(m)) == ids.end())
        fault(fmt::format("group '{}' names unknown member '{}'", g.id, m));
  }
  // An option listed under two headings would be printed twice, since help_text() filters just the
  // final "Options:" block.
  std::vector<std::string_view> listed;
  for (const auto& section : ctx.cmd->help_sections()) {
    for (const auto& id : section.ids) {
      bool known = std::any_of(v.options.begin(), v.options.end(), [&id](const Arg* a) { return a->id() == id; });
      if (!known) fault(fmt::format("help section '{}' names unknown option '{}'", section.heading, id));
      claim(listed, std::string_view(id), "help-section entry");
    }
  }
  // plain() gives "help" a meaning of its own wherever subcommands exist, so the name counts as
  // taken.
  std::vector<std::string_view> names{"help"};
  for (const auto& sub : ctx.cmd->subcommands()) {
    claim(names, std::string_view(sub.name()), "subcommand");
    check_command(child_ctx(ctx, sub), faults);
  }
}

}  // namespace

// An empty result means no fault was found. Run it on the root: the version flag and the inherited
// globals depend on starting there.
std::vector<std::string> check_definition(const Command& root) {
  std::vector<std::string> faults;
  check_command(root_ctx(root), faults);
  return faults;
}

// Help of the root without a parse. `env` supplies the values in the "[env: ...]" tags; an empty
// lookup leaves them blank.
std::string render_help(const Command& root, HelpKind kind, const EnvLookup& env) {
  return help_text(root_ctx(root), kind, env);
}

// Unlike the tips above, this does not fold case or dashes, so "Url" and "url" are one edit apart.
std::size_t typing_distance(std::string_view a, std::string_view b) { return edit_distance(a, b); }

}  // namespace marlith::platform::cli
