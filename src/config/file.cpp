// file.cpp: finding, reading and strictly decoding marlith.toml over toml++.
//
// toml++ keeps tables sorted by key and holds integers as int64, so two things
// are done around it: entries are walked in file order by their source
// positions, and integer literals above the int64 range (valid for the u64
// keys) are swapped for same-length placeholders before parsing and their
// values kept aside by position.
#include "config/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <variant>

// TOML 1.0 as the packaged toml++ 3.3 reads it. Its newer forms sit behind the
// library's unreleased-features switch, whose non-ASCII key code reaches an
// unreachable branch on some input (found by fuzzing), so the switch stays off.
#include <toml++/toml.h>

#include "config/serve_options.hpp"
#include "config/shared_options.hpp"
#include "config/sync_options.hpp"
#include "platform/cli_parser.hpp"
#include "platform/file_read.hpp"
#include "platform/unicode.hpp"
#include "platform/log.hpp"

namespace marlith::config {
namespace {

// Turns the text of the configuration file into a typed ConfigFile, or into a refusal that quotes
// the offending line with carets under it. read_config_file fetches the text, parse_document
// builds a toml++ tree, and Decoder walks that tree against the Schema key lists; load_config then
// resolves relative paths and moves old keys. Refusals travel as Fault values holding 1-based
// lines and code-point columns, and render turns them into text at the end, so the split lines
// must outlive decoding. Two pieces of process-wide state sit behind mutexes: the texts remembered
// while a ConfigReadOnce is alive, and the paths already announced in the log.
constexpr std::string_view kTarget = "marlith::config";

// ---------------------------------------------------------------------------
// Source text: lines and columns (toml++ counts columns in code points).

std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. Text ending in a newline yields a last
  // empty line ("a\n" gives "a" and ""), and empty text yields one empty line, so a position just
  // past the final newline still finds a line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // The carriage return is dropped from the end of the view only, so byte offsets counted from
    // the line start stay valid in the unsplit text; parse_document relies on that when it edits
    // in place.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// UTF-8 bytes after the first of a character have the form 10xxxxxx. In "é" (C3 A9) the first byte
// gives false and the second true, so counting the bytes that are not continuations counts code
// points.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Byte offset of 1-based code-point column `column` in `line` (clamped).
std::size_t byte_of_column(std::string_view line, std::uint32_t column) {
  // Each step takes one lead byte and then its continuation bytes. In `é=1`, column 3 is the
  // digit: the first step moves from 0 to 2, the second to 3. Columns 0 and 1 both give offset 0,
  // and a column past the end gives the line's size.
  std::size_t i = 0;
  for (std::uint32_t c = 1; c < column && i < line.size(); ++c) {
    ++i;
    while (i < line.size() && is_continuation(static_cast<unsigned char>(line[i]))) ++i;
  }
  return i;
}

std::uint32_t column_of_byte(std::string_view line, std::size_t byte) {
  // Inverse of byte_of_column for an offset at the start of a character: byte 3 of `é=1` passes
  // two lead bytes and gives column 3. An offset past the end counts the whole line, which
  // code_points uses.
  std::uint32_t col = 1;
  for (std::size_t i = 0; i < byte && i < line.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(line[i]))) ++col;
  }
  return col;
}

// Carets are counted in code points, not bytes, so that they line up with toml++'s columns; the
// subtraction undoes the 1-based start, giving 0 for an empty view.
std::uint32_t code_points(std::string_view s) { return column_of_byte(s, s.size()) - 1; }

// A refusal with the place it points at: a start and a width in columns.
struct Fault {
  std::string message;
  SourcePos at;
  std::uint32_t width = 1;
  std::string path;  // dotted keys, shown only when the position is unknown
  // For a refused value: the table (dotted, empty at the top level) and key that hold it.
  bool refused_value = false;
  std::string table;
  std::string key;
};

using Outcome = std::expected<void, Fault>;

std::string render(const std::vector<std::string_view>& lines, const Fault& f) {
  if (f.at.line == 0 || f.at.line > lines.size()) {
    if (f.path.empty()) return f.message;
    return fmt::format("{}\nin `{}`", f.message, f.path);
  }
  std::string number = std::to_string(f.at.line);
  std::string pad(number.size(), ' ');
  std::string_view source = lines[f.at.line - 1];
  // Column and width are raised to at least 1: `col - 1` is unsigned and would wrap around at
  // column 0, and a width of 0 would print no caret.
  std::uint32_t col = std::max<std::uint32_t>(f.at.column, 1);
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}", f.at.line, col, pad,
                     number, source, pad, std::string(col - 1, ' '),
                     std::string(std::max<std::uint32_t>(f.width, 1), '^'), f.message);
}

SourcePos pos_of(const toml::source_position& p) { return {p.line, p.column}; }

// Width of a region on its first line; a region running over lines is
// underlined to the end of its first line.
Fault fault_at(std::string message, const toml::source_region& where, const std::vector<std::string_view>& lines,
               std::string path) {
  Fault f{std::move(message), pos_of(where.begin), 1, std::move(path)};
  // The end column is exclusive: a region from column 5 to column 9 gets 4 carets.
  if (where.begin.line == where.end.line && where.end.column > where.begin.column) {
    f.width = where.end.column - where.begin.column;
  } else if (where.begin.line >= 1 && where.begin.line <= lines.size()) {
    std::uint32_t len = code_points(lines[where.begin.line - 1]);
    // For a region running over several lines, a first line of 10 code points with the region
    // starting at column 4 gets 10 - 4 + 1 = 7 carets. If the start lies beyond the line, the
    // width stays 1.
    if (len >= where.begin.column) f.width = len - where.begin.column + 1;
  }
  return f;
}

// ---------------------------------------------------------------------------
// Integer literals beyond int64.

struct WideInteger {
  std::string text;               // decimal value, or the literal when beyond 127 bits
  std::optional<__int128> exact;  // none: beyond 127 bits
};

using WideIntegers = std::map<std::pair<std::uint32_t, std::uint32_t>, WideInteger>;

// Letters cover base prefixes, hexadecimal digits and exponents. The cast matters because
// std::isalnum is undefined for negative values, which bytes of non-ASCII text can be where char
// is signed.
bool literal_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '+' || c == '-'; }

std::string u128_text(unsigned __int128 v) {
  // Zero needs its own answer, since the loop below would not run and would leave the text empty.
  // Other values come out lowest digit first and are reversed.
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Reads a TOML integer literal (sign, base prefix, underscores) exactly.
std::optional<WideInteger> read_wide(std::string_view lit) {
  bool negative = false;
  std::string_view s = lit;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // A prefix counts only with something after it. A bare `0x` stays in base 10, where the `x` is
  // then refused as a digit.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  unsigned __int128 v = 0;
  bool huge = false;
  std::string digits;
  for (char c : s) {
    if (c == '_') continue;
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Refusing digits outside the base keeps floats out: in `1e400` the `e` reads as 14, which is
    // not a decimal digit, so the result is nothing.
    if (d >= base) return std::nullopt;
    digits.push_back(c);
    if (!huge) {
      // The test is rearranged so that it cannot overflow itself: v * base + d fits exactly when v
      // <= (max - d) / base. Once a literal is huge, the loop goes on only to check the remaining
      // characters.
      if (v > (std::numeric_limits<unsigned __int128>::max() - d) / base) huge = true;
      else v = v * base + d;
    }
  }
  // A sign, a prefix or underscores alone are not a number.
  if (digits.empty()) return std::nullopt;
  WideInteger w;
  if (huge) {
    // A value beyond 128 bits is quoted as written, underscores and prefix included, except that a
    // leading plus is dropped.
    w.text = std::string(negative ? "-" : "") + std::string(lit.substr(lit.find_first_not_of("+-")));
  } else {
    // Otherwise the text is decimal whatever base was written: `0x8000_0000_0000_0000` becomes
    // 9223372036854775808. Minus zero prints as plain 0.
    w.text = (negative && v != 0 ? "-" : "") + u128_text(v);
    // A magnitude from 2^127 up to 2^128 - 1 has its decimal text but no exact value; the integer
    // assigns treat a missing value as out of range.
    if (v <= static_cast<unsigned __int128>(std::numeric_limits<__int128>::max())) {
      auto magnitude = static_cast<__int128>(v);
      w.exact = negative ? -magnitude : magnitude;
    }
  }
  return w;
}

// The literal that ends just before `pos` on its line: [first byte, end byte).
std::optional<std::pair<std::size_t, std::size_t>> literal_before(std::string_view line, std::uint32_t column) {
  // `column` is the one just after the literal, so its byte offset is the exclusive end and the
  // walk goes backwards from there. Nothing is returned when the character before it cannot belong
  // to a literal.
  std::size_t end = byte_of_column(line, column);
  std::size_t start = end;
  while (start > 0 && literal_char(line[start - 1])) --start;
  if (start == end) return std::nullopt;
  return std::pair{start, end};
}

// ---------------------------------------------------------------------------
// Parsing with toml++.

struct Parsed {
  toml::table root;
  // Must travel with `root`: at these positions the tree holds placeholder floats, and the real
  // numbers are found only here.
  WideIntegers wide;
};

// Line starts (byte offsets) of `text`, for editing a line in place.
std::vector<std::size_t> line_starts(std::string_view text) {
  // Entry i is the offset of line i + 1. Splitting at the same newlines as split_lines lets a line
  // number index both results.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

// Where a redefined key stands, from toml++'s position (at the value of a
// key-value pair, or at the '[' of a header) to the key itself.
Fault duplicate_fault(std::string_view line, SourcePos at) {
  std::size_t p = byte_of_column(line, at.column);
  // From an opening bracket the underline runs through the closing ones, so `[[x]]` gets five
  // carets; without a closing bracket it runs to the end of the line.
  if (p < line.size() && line[p] == '[') {
    std::size_t close = line.find(']', p);
    std::size_t end = close == std::string_view::npos ? line.size() : line.find_first_not_of(']', close);
    if (end == std::string_view::npos) end = line.size();
    return {"duplicate key", at, code_points(line.substr(p, end - p)), {}};
  }
  // Walks back from the value over blanks to the equals sign, then over blanks to the key's last
  // character. For `  size = 4` reported at column 10, the equals sign is at byte 7 and the key
  // ends at byte 5, giving column 3 and width 4. The tests against 0 keep `p - 1` and `eq - 1`
  // from wrapping around.
  std::size_t eq = line.find_last_not_of(" \t", p == 0 ? 0 : p - 1);
  if (eq != std::string_view::npos && line[eq] == '=') {
    std::size_t key_end = line.find_last_not_of(" \t", eq == 0 ? 0 : eq - 1);
    if (key_end != std::string_view::npos && key_end < eq) {
      // Inside an inline table the key starts after the nearest brace or comma, not at the start
      // of the line: in `{ a = 1, a = 2 }` the second `a` is the one underlined.
      std::size_t key_start = line.find_last_of("{,", key_end);
      key_start = key_start == std::string_view::npos ? 0 : key_start + 1;
      key_start = line.find_first_not_of(" \t", key_start);
      if (key_start <= key_end) {
        return {"duplicate key",
                {at.line, column_of_byte(line, key_start)},
                code_points(line.substr(key_start, key_end + 1 - key_start)),
                {}};
      }
    }
  }
  // When no key can be found before the value, the refusal points one caret at the position toml++
  // gave.
  return {"duplicate key", at, 1, {}};
}

std::expected<Parsed, Fault> parse_document(std::string_view text) {
  // Only this copy is edited. Faults are measured on the original lines, so a refusal quotes what
  // the user wrote, not a placeholder.
  std::string work(text);
  Parsed out;
  const std::vector<std::string_view> original = split_lines(text);
  // Each pass swaps one wide literal; the count of literals bounds the loop.
  for (std::size_t pass = 0; pass <= text.size(); ++pass) {
    try {
      out.root = toml::parse(std::string_view(work));
      return out;
    } catch (const toml::parse_error& e) {
      std::string_view desc = e.description();
      SourcePos at = pos_of(e.source().begin);
      if (at.line == 0 || at.line > original.size()) return std::unexpected(Fault{std::string(desc), {}, 1, {}});
      std::string_view line = original[at.line - 1];

      // toml++ signals its refusals through exceptions, and the cases here are told apart by the
      // wording of its description. If the library's wording changed, they would fall through to
      // the plain report at the end of the handler.
      if (desc.find("cannot redefine existing") != std::string_view::npos) {
        return std::unexpected(duplicate_fault(line, at));
      }
      if (desc.find("is not representable in 64 bits") != std::string_view::npos) {
        auto span = literal_before(line, at.column);
        auto wide = span ? read_wide(line.substr(span->first, span->second - span->first)) : std::nullopt;
        std::size_t len = span ? span->second - span->first : 0;
        // The shortest placeholder of the form used below is `1.0`, three characters; with a
        // smaller length `len - 2` would leave no digit after the point, or wrap around.
        if (wide && len >= 3) {
          std::size_t base = line_starts(work)[at.line - 1];
          // A float of the same length parses where the integer did not and leaves every later
          // column on the line unmoved. A 20-character literal becomes `1.` followed by 18 zeros.
          std::string placeholder = "1." + std::string(len - 2, '0');
          work.replace(base + span->first, len, placeholder);
          // Keyed by where the literal starts, which is the position Decoder::integer looks up
          // from the parsed node. Parsing then starts again from the top and stops at the next
          // wide literal, if there is one.
          out.wide[{at.line, column_of_byte(line, span->first)}] = std::move(*wide);
          continue;
        }
      }
      if (desc.find("Error while parsing floating-point") != std::string_view::npos) {
        if (auto span = literal_before(line, at.column)) {
          std::string lit(line.substr(span->first, span->second - span->first));
          // std::strtod does not know TOML's underscores and would stop at the first one. errno is
          // cleared next because strtod does not reset it on success.
          std::erase(lit, '_');
          errno = 0;
          double d = std::strtod(lit.c_str(), nullptr);
          // ERANGE can also mean a result too close to zero; asking for infinity as well keeps the
          // overflow message for numbers that are too large.
          if (errno == ERANGE && std::isinf(d)) {
            return std::unexpected(Fault{"floating-point number overflowed",
                                         {at.line, column_of_byte(line, span->first)},
                                         code_points(line.substr(span->first, span->second - span->first)),
                                         {}});
          }
        }
      }
      return std::unexpected(Fault{std::string(desc), at, 1, {}});
    }
  }
  return std::unexpected(Fault{"too many oversized integer literals", {}, 1, {}});
}

// ---------------------------------------------------------------------------
// Schemas: each record's keys in declared order and the member each fills.

template <class R>
using Member =
    std::variant<std::optional<std::string> R::*, std::optional<std::filesystem::path> R::*, std::optional<bool> R::*,
                 std::optional<std::uint64_t> R::*, std::optional<std::uint32_t> R::*, std::optional<std::int64_t> R::*,
                 std::optional<std::vector<std::string>> R::*, std::map<std::string, BucketOverride> R::*,
                 UpstreamConfig R::*, ServeConfig R::*, SyncConfig R::*>;

template <class R>
struct Field {
  // A view, so the text must live as long as the field list: either a string literal or a string
  // kept by append_row_fields.
  std::string_view key;
  Member<R> member;
  // The integer type's name in refusals, when it is not the member's own.
  std::string_view int_name = {};
};

// Declared without a body, so using a record that has no specialization fails to compile.
template <class R>
struct Schema;

template <>
struct Schema<BucketOverride> {
  static constexpr std::string_view name = "BucketOverride";
  static const std::vector<Field<BucketOverride>>& fields() {
    using B = BucketOverride;
    static const std::vector<Field<B>> f{
        {"endpoint-url", &B::endpoint_url}, {"force-path-style", &B::force_path_style},
        {"env-prefix", &B::env_prefix},     {"service-account-path", &B::service_account_path},
        {"account", &B::account},
    };
    return f;
  }
};

// The keys of a table's option rows, each filling its member; the key texts are kept
// for the process, since fields hold views.
template <class R, class Row>
void append_row_fields(std::vector<Field<R>>& fields, const std::vector<const Row*>& rows) {
  // A deque, because adding to its end leaves existing elements in place. In a vector, growth
  // would move the strings and leave the views in earlier fields dangling.
  static std::deque<std::string> keys;
  for (const Row* o : rows) {
    std::visit(
        [&](auto m) {
          // A row holding std::monostate fills no member of this record and adds no key, so
          // writing that key in the file is refused as unknown.
          if constexpr (!std::is_same_v<decltype(m), std::monostate>) {
            keys.push_back(o->file_key());
            fields.push_back({keys.back(), m, o->spelling.int_name});
          }
        },
        o->file);
  }
}

// Fields listed (refusals show the list) in the record's declaration order, which
// later members' higher addresses give.
template <class R>
void in_declaration_order(std::vector<Field<R>>& fields) {
  // The order is more than cosmetic: Decoder::sequence fills members by index in this list, so
  // reordering a record's members changes what an array-written table means.
  std::ranges::stable_sort(fields, {}, [](const Field<R>& f) { return member_offset<R>(f.member); });
}

// The [serve] keys: `serve`'s own options and the storage group's from their tables,
// then the per-bucket tables.
std::vector<Field<ServeConfig>> serve_fields() {
  // Fields may be added in whatever order suits, since the sort at the end settles their places.
  std::vector<Field<ServeConfig>> f;
  append_row_fields(f, file_rows(storage_option_table()));
  f.push_back({"bucket", &ServeConfig::bucket});
  append_row_fields(f, serve_file_options());
  in_declaration_order(f);
  return f;
}

template <>
struct Schema<ServeConfig> {
  static constexpr std::string_view name = "ServeConfig";
  static const std::vector<Field<ServeConfig>>& fields() {
    static const std::vector<Field<ServeConfig>> f = serve_fields();
    return f;
  }
};

template <>
struct Schema<SyncConfig> {
  static constexpr std::string_view name = "SyncConfig";
  static const std::vector<Field<SyncConfig>>& fields() {
    using S = SyncConfig;
    static const std::vector<Field<S>> f = [] {
      std::vector<Field<S>> out;
      append_row_fields(out, sync_file_options());
      // The old spellings of the top-level private patterns, still read (load_config moves them).
      out.insert(out.end(),
                 {{"private-patterns", &S::private_patterns}, {"private-patterns-from", &S::private_patterns_from}});
      in_declaration_order(out);
      return out;
    }();
    return f;
  }
};

template <>
struct Schema<UpstreamConfig> {
  static constexpr std::string_view name = "UpstreamConfig";
  static const std::vector<Field<UpstreamConfig>>& fields() {
    static const std::vector<Field<UpstreamConfig>> f = [] {
      std::vector<Field<UpstreamConfig>> out;
      append_row_fields(out, file_rows(mirror_option_table()));
      in_declaration_order(out);
      return out;
    }();
    return f;
  }
};

template <>
struct Schema<ConfigFile> {
  // This schema has no `name`, unlike the others: the root is decoded through Decoder::table
  // directly, while the name is read only by record and sequence.
  static const std::vector<Field<ConfigFile>>& fields() {
    using C = ConfigFile;
    static const std::vector<Field<C>> f = [] {
      std::vector<Field<C>> out{{"log-format", &C::log_format}};
      append_row_fields(out, file_rows(private_option_table()));
      out.insert(out.end(), {{"mirror", &C::mirror}, {"serve", &C::serve}, {"sync", &C::sync}});
      in_declaration_order(out);
      return out;
    }();
    return f;
  }
};

template <class R>
std::string expected_keys() {
  const auto& fields = Schema<R>::fields();
  auto tick = [](std::string_view k) { return fmt::format("`{}`", k); };
  // One key reads as "`a`", two as "`a` or `b`", and longer lists as "one of `a`, `b`, `c`".
  if (fields.size() == 1) return tick(fields[0].key);
  if (fields.size() == 2) return fmt::format("{} or {}", tick(fields[0].key), tick(fields[1].key));
  std::string out = "one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += tick(fields[i].key);
  }
  return out;
}

// What follows the refusal of an undeclared key: where a credential comes from
// instead, or the declared key nearest to what was typed.
template <class R>
std::string unknown_key_hint(std::string_view name) {
  if constexpr (std::same_as<R, ServeConfig> || std::same_as<R, ConfigFile>) {
    std::vector<CredentialKey> credentials = serve_credential_keys();
    // The storage group's secret, kept off the file like `serve`'s own.
    for (const StorageOption& o : storage_option_table())
      if (o.file_key().empty()) credentials.push_back({kebab_case(o.id()), option_env_name(o.id())});
    // Checked before the spelling search, so that a credential's name is not answered with a
    // similar but unrelated key. The comparison is exact: another capitalisation goes on to the
    // search.
    for (const auto& [key, variable] : credentials)
      if (key == name)
        return fmt::format("; credentials are never read from marlith.toml: set {} (or --{})", variable, key);
  }
  auto fold = [](std::string_view k) {
    std::string out;
    for (char c : k) out += c == '_' ? '-' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  };
  // Folding turns underscores into dashes and ASCII capitals into small letters, so those
  // differences do not count towards the distance.
  const std::string typed = fold(name);
  std::string_view best;
  // Starts one above the largest distance accepted, because the test below is strict. Ten typed
  // characters allow a distance up to 3, and one to five characters allow 1. On a tie the key
  // declared first wins.
  std::size_t best_distance = std::max<std::size_t>(1, typed.size() / 3) + 1;
  for (const auto& f : Schema<R>::fields()) {
    const std::size_t d = platform::cli::typing_distance(typed, f.key);
    if (d < best_distance) {
      best = f.key;
      best_distance = d;
    }
  }
  return best.empty() ? std::string() : fmt::format("; did you mean `{}`?", best);
}

// ---------------------------------------------------------------------------
// Decoding.

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  // Keeps a whole float from looking like an integer in a refusal: `3` becomes `3.0`, while
  // `1e+30` already has its exponent and stays as it is.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

bool is_datetime(const toml::node& n) { return n.is_date() || n.is_time() || n.is_date_time(); }

template <class Map>
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const Map& table) {
  // The pointers refer into `table`, which must stay alive and unchanged while the list is used.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [k, v] : table) entries.emplace_back(&k, &v);
  // Decoding stops at the first fault, so this order makes the reported one the earliest in the
  // file among the keys of a table, not the first alphabetically.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return entries;
}

std::string join_path(std::string_view base, std::string_view key) {
  // The root has an empty path, so its keys get no leading dot; below it the result reads like
  // `serve.bucket`.
  return base.empty() ? std::string(key) : fmt::format("{}.{}", base, key);
}

class Decoder {
 public:
  // Holds references only: the lines and the wide integers must outlive the decoder, as the locals
  // of decode_config_file do.
  Decoder(const std::vector<std::string_view>& lines, const WideIntegers& wide) : lines_(lines), wide_(wide) {}

  template <class R>
  Outcome record(const toml::node& node, R& out, const std::string& path) {
    if (const auto* t = node.as_table()) return table(*t, out, path);
    if (const auto* a = node.as_array()) return sequence(*a, out, path);
    // A date or time is refused like a table with an undeclared key, so the message lists the keys
    // that were expected.
    if (is_datetime(node)) {
      return fail_at(fmt::format("unknown field `$__toml_private_datetime`, expected {}", expected_keys<R>()),
                     node.source(), path);
    }
    return type_error(node, fmt::format("struct {}", Schema<R>::name), path);
  }

  template <class R>
  Outcome table(const toml::table& t, R& out, const std::string& path) {
    const auto& fields = Schema<R>::fields();
    for (auto [key, value] : in_file_order(t)) {
      std::string_view name = key->str();
      auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.key == name; });
      if (field == fields.end()) {
        return fail_at(
            fmt::format("unknown field `{}`, expected {}{}", name, expected_keys<R>(), unknown_key_hint<R>(name)),
            key->source(), join_path(path, name));
      }
      if (auto r = member(*field, *value, out, join_path(path, name)); !r) return holding(std::move(r), path, name);
      if constexpr (requires { out.positions; }) out.positions.record(std::string(name), pos_of(key->source().begin));
    }
    return {};
  }

  // A table written as an array: its elements are the keys in declared order.
  template <class R>
  Outcome sequence(const toml::array& a, R& out, const std::string& path) {
    const auto& fields = Schema<R>::fields();
    std::size_t n = std::min(a.size(), fields.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (auto r = member(fields[i], a[i], out, join_path(path, fields[i].key)); !r)
        return holding(std::move(r), path, fields[i].key);
      if constexpr (requires { out.positions; }) {
        out.positions.record(std::string(fields[i].key), pos_of(a[i].source().begin));
      }
    }
    if (a.size() != fields.size()) {
      return fail_at(fmt::format("invalid length {}, expected struct {} with {} elements", a.size(), Schema<R>::name,
                                 fields.size()),
                     a.source(), path);
    }
    return {};
  }

 private:
  // A refused value is named by the innermost table and key that hold it.
  static Outcome holding(Outcome r, std::string_view table, std::string_view key) {
    Fault& f = r.error();
    if (f.refused_value && f.key.empty()) {
      f.table = std::string(table);
      f.key = std::string(key);
    }
    return r;
  }

  template <class R>
  Outcome member(const Field<R>& field, const toml::node& node, R& out, const std::string& path) {
    // Visiting yields a pointer to the member, and the type of that member selects the assign
    // overload. A new member type needs both an entry in Member and an overload here.
    return std::visit([&](auto m) { return assign(out.*m, node, field.int_name, path); }, field.member);
  }

  Outcome assign(std::optional<std::string>& slot, const toml::node& node, std::string_view, const std::string& path) {
    const auto* s = node.as_string();
    if (!s) return type_error(node, "a string", path);
    slot = s->get();
    return {};
  }

  Outcome assign(std::optional<std::filesystem::path>& slot, const toml::node& node, std::string_view,
                 const std::string& path) {
    const auto* s = node.as_string();
    if (!s) return type_error(node, "path string", path);
    slot = std::filesystem::path(s->get());
    return {};
  }

  Outcome assign(std::optional<bool>& slot, const toml::node& node, std::string_view, const std::string& path) {
    const auto* b = node.as_boolean();
    if (!b) return type_error(node, "a boolean", path);
    slot = b->get();
    return {};
  }

  Outcome assign(std::optional<std::uint64_t>& slot, const toml::node& node, std::string_view int_name,
                 const std::string& path) {
    std::string_view type = int_name.empty() ? "u64" : int_name;
    auto v = integer(node);
    if (!v) return type_error(node, type, path);
    // Compared in 128 bits so that neither side wraps: 18446744073709551615 is accepted, while
    // 18446744073709551616 and -1 are refused as out of range, not as the wrong type.
    if (!v->value || *v->value < 0 || *v->value > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
      return range_error(node, *v, type, path);
    }
    slot = static_cast<std::uint64_t>(*v->value);
    return {};
  }

  Outcome assign(std::optional<std::uint32_t>& slot, const toml::node& node, std::string_view,
                 const std::string& path) {
    auto v = integer(node);
    if (!v) return type_error(node, "u32", path);
    // The bound is 4294967295. A missing value is tested first, since the comparisons read through
    // it.
    if (!v->value || *v->value < 0 || *v->value > std::numeric_limits<std::uint32_t>::max()) {
      return range_error(node, *v, "u32", path);
    }
    slot = static_cast<std::uint32_t>(*v->value);
    return {};
  }

  Outcome assign(std::optional<std::int64_t>& slot, const toml::node& node, std::string_view, const std::string& path) {
    auto v = integer(node);
    if (!v) return type_error(node, "i64", path);
    // Numbers past this range arrive through the wide integers, so 9223372036854775808 is refused
    // as out of range instead of being called a float.
    if (!v->value || *v->value < std::numeric_limits<std::int64_t>::min() ||
        *v->value > std::numeric_limits<std::int64_t>::max()) {
      return range_error(node, *v, "i64", path);
    }
    slot = static_cast<std::int64_t>(*v->value);
    return {};
  }

  Outcome assign(std::optional<std::vector<std::string>>& slot, const toml::node& node, std::string_view,
                 const std::string& path) {
    const auto* a = node.as_array();
    if (!a) return type_error(node, "a sequence", path);
    // Gathered aside and stored only when all elements are strings. An empty array stores an empty
    // list, which stays distinct from an absent key.
    std::vector<std::string> items;
    items.reserve(a->size());
    for (const auto& element : *a) {
      const auto* s = element.as_string();
      if (!s) return type_error(element, "a string", path);
      items.push_back(s->get());
    }
    slot = std::move(items);
    return {};
  }

  Outcome assign(std::map<std::string, BucketOverride>& slot, const toml::node& node, std::string_view,
                 const std::string& path) {
    const auto* t = node.as_table();
    if (!t) return type_error(node, "a map", path);
    for (auto [key, value] : in_file_order(*t)) {
      // Each bucket starts from a fresh record and enters the map only once it has decoded, under
      // its key as written in the file.
      BucketOverride o;
      if (auto r = record(*value, o, join_path(path, key->str())); !r) return r;
      slot.emplace(std::string(key->str()), std::move(o));
    }
    return {};
  }

  template <class R>
  requires(std::same_as<R, UpstreamConfig> || std::same_as<R, ServeConfig> || std::same_as<R, SyncConfig>) Outcome
      assign(R& slot, const toml::node& node, std::string_view, const std::string& path) {
    // Closes the recursion: record calls table, table calls member, and member comes back here for
    // a nested table. An absent table leaves the slot with its defaults.
    return record(node, slot, path);
  }

  struct IntegerValue {
    std::string text;
    std::optional<__int128> value;  // none: beyond 127 bits
  };

  std::optional<IntegerValue> integer(const toml::node& node) const {
    if (const auto* i = node.as_integer()) return IntegerValue{std::to_string(i->get()), i->get()};
    // A float node counts as an integer only if a wide literal was recorded at its position; an
    // ordinary float yields nothing and becomes a type error.
    if (node.is_floating_point()) {
      auto it = wide_.find({node.source().begin.line, node.source().begin.column});
      if (it != wide_.end()) return IntegerValue{it->second.text, it->second.exact};
    }
    return std::nullopt;
  }

  std::string found(const toml::node& node) const {
    // Asked first, so that a placeholder is described by the integer the user wrote and not as a
    // floating point number.
    if (auto i = integer(node)) return fmt::format("integer `{}`", i->text);
    switch (node.type()) {
      case toml::node_type::string: return "string " + platform::debug_quoted(node.as_string()->get());
      case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
      case toml::node_type::floating_point:
        return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
      case toml::node_type::array: return "sequence";
      default: return "map";
    }
  }

  Outcome fail_at(std::string message, const toml::source_region& where, const std::string& path) const {
    return std::unexpected(fault_at(std::move(message), where, lines_, path));
  }

  Outcome type_error(const toml::node& node, std::string_view expected, const std::string& path) const {
    // A date-time reads as "map", which says nothing to whoever wrote a bare date.
    const std::string_view why =
        is_datetime(node) ? " (a date or time written without quotes; write it as a string)" : "";
    return refused_value(
        fail_at(fmt::format("invalid type: {}, expected {}{}", found(node), expected, why), node.source(), path));
  }

  Outcome range_error(const toml::node& node, const IntegerValue& v, std::string_view type,
                      const std::string& path) const {
    return refused_value(
        fail_at(fmt::format("invalid value: integer `{}`, expected {}", v.text, type), node.source(), path));
  }

  static Outcome refused_value(Outcome r) {
    r.error().refused_value = true;
    return r;
  }

  const std::vector<std::string_view>& lines_;
  const WideIntegers& wide_;
};

// ---------------------------------------------------------------------------
// Reading.

void resolve_next_to(std::optional<std::filesystem::path>& value, const std::filesystem::path& dir) {
  // An unset or absolute value is left alone. With dir `/etc/marlith`, `allow.txt` becomes
  // `/etc/marlith/allow.txt`.
  if (value && value->is_relative()) *value = dir / *value;
}

}  // namespace

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = platform::read_whole_file(path);
  if (!text) return fail(std::move(text.error()));
  // Refused before parsing, so the column arithmetic above can count on well-formed characters.
  if (!platform::is_valid_utf8(*text)) return fail(ErrorKind::InvalidInput, "stream did not contain valid UTF-8");
  return text;
}

namespace {

struct ReadOnceMemo {
  std::mutex mutex;
  // Counts the live ConfigReadOnce objects. Texts are stored only while it is above zero, so
  // without a scope each call reads the file again.
  int scopes = 0;
  std::map<std::string, std::string> texts;  // path as given -> its bytes
};

ReadOnceMemo& read_once_memo() {
  static ReadOnceMemo memo;
  return memo;
}

}  // namespace

ConfigReadOnce::ConfigReadOnce() {
  ReadOnceMemo& memo = read_once_memo();
  std::lock_guard lock(memo.mutex);
  // Scopes may nest or overlap between threads; the count, not a flag, keeps an inner scope's end
  // from ending the outer one.
  ++memo.scopes;
}

ConfigReadOnce::~ConfigReadOnce() {
  ReadOnceMemo& memo = read_once_memo();
  std::lock_guard lock(memo.mutex);
  // The last scope to end forgets the texts, so a later one sees the file as it is then.
  if (--memo.scopes == 0) memo.texts.clear();
}

Error path_setting_context(Error error, std::string_view key, bool from_file, const std::filesystem::path& path) {
  std::error_code ec;
  // Makes the message show the place that was really looked up. std::filesystem::absolute does not
  // need the file to exist, and the error code form does not throw; on failure the path is shown
  // as given.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  if (from_file)
    return std::move(error).context(
        fmt::format("{} in the configuration file names {} (a relative path there is taken next to that file)", key,
                    absolute.string()));
  return std::move(error).context(
      fmt::format("--{} names {} (a relative path is taken from the working directory)", key, absolute.string()));
}

std::string_view without_byte_order_mark(std::string_view text) {
  // Removes one mark at most, without copying: the result is a view into the caller's text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

Result<std::optional<LoadedFile>> read_config_file(const std::optional<std::filesystem::path>& explicit_path) {
  std::filesystem::path path;
  if (explicit_path) {
    path = *explicit_path;
  } else {
    path = "marlith.toml";
    // Any entry counts (a directory too, then refused when read); a broken
    // link or an unreadable parent counts as absent.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::optional<LoadedFile>();
  }
  ReadOnceMemo& memo = read_once_memo();
  // Held across the read as well, so that a second thread asking for the same path waits and then
  // finds the text. Code called from here must not create or destroy a ConfigReadOnce, which takes
  // the same mutex.
  std::lock_guard lock(memo.mutex);
  if (memo.scopes > 0) {
    // The key is the path as spelled, so `marlith.toml` and `./marlith.toml` are read separately.
    // Changes to the file during a scope are not seen after the first read.
    if (auto it = memo.texts.find(path.string()); it != memo.texts.end()) {
      return std::optional<LoadedFile>(LoadedFile{std::move(path), it->second});
    }
  }
  auto text = read_utf8_file(path);
  if (!text) return fail(std::move(text.error()).context(fmt::format("reading config {}", path.string())));
  // Only a successful read is remembered; after a failure the next call tries the file again.
  if (memo.scopes > 0) memo.texts.emplace(path.string(), *text);
  return std::optional<LoadedFile>(LoadedFile{std::move(path), std::move(*text)});
}

Result<ConfigFile> decode_config_file(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  auto parsed = parse_document(text);
  if (!parsed) return fail(ErrorKind::InvalidInput, "{}", render(lines, parsed.error()));
  ConfigFile out;
  Decoder decoder(lines, parsed->wide);
  if (auto r = decoder.table(parsed->root, out, ""); !r) {
    Error error(render(lines, r.error()), ErrorKind::InvalidInput);
    const Fault& f = r.error();
    if (f.key.empty()) return fail(std::move(error));
    // Named as the merge's refusals name a key, so a refused value reads the same
    // whether the decoder or a range check turned it down.
    const std::string line = f.at.line == 0 ? "" : fmt::format(", line {}", f.at.line);
    return fail(std::move(error).context(f.table.empty() ? fmt::format("{}{}", f.key, line)
                                                         : fmt::format("[{}] {}{}", f.table, f.key, line)));
  }
  return out;
}

Result<ConfigFile> load_config(const std::optional<std::filesystem::path>& explicit_path) {
  auto loaded = read_config_file(explicit_path);
  if (!loaded) return fail(std::move(loaded.error()));
  // No file is not an error: the caller gets a record with nothing set from a file.
  if (!*loaded) return ConfigFile{};
  const std::filesystem::path& path = (*loaded)->path;

  auto decoded = decode_config_file((*loaded)->text);
  if (!decoded) return fail(std::move(decoded.error()).context(fmt::format("parsing config {}", path.string())));
  ConfigFile cfg = std::move(*decoded);

  // For the default "marlith.toml" the parent is empty and relative values
  // already name the file's own directory.
  if (std::filesystem::path dir = path.parent_path(); !dir.empty()) {
    resolve_next_to(cfg.mirror.include_packages_from, dir);
    resolve_next_to(cfg.mirror.exclude_packages_from, dir);
    // Must come before the [sync] keys are moved below, so that the old-style path is already
    // resolved when it becomes the top-level one.
    resolve_next_to(cfg.sync.private_patterns_from, dir);
    resolve_next_to(cfg.private_patterns_from, dir);
    resolve_next_to(cfg.serve.upstream_ca_cert, dir);
    resolve_next_to(cfg.sync.upstream_ca_cert, dir);
  }

  if (cfg.sync.private_patterns || cfg.sync.private_patterns_from) {
    platform::log::warn(kTarget,
                        "[sync].private-patterns / private-patterns-from are deprecated: move them to the top level "
                        "of marlith.toml");
    // Taking the value with std::exchange leaves the [sync] member empty, so later code finds the
    // patterns in one place. They go after the top-level ones: `["a"]` on top and `["b"]` under
    // [sync] give a, b.
    if (auto moved = std::exchange(cfg.sync.private_patterns, std::nullopt)) {
      if (!cfg.private_patterns) cfg.private_patterns.emplace();
      cfg.private_patterns->insert(cfg.private_patterns->end(), std::make_move_iterator(moved->begin()),
                                   std::make_move_iterator(moved->end()));
    }
    if (auto moved = std::exchange(cfg.sync.private_patterns_from, std::nullopt)) {
      // Lists can be joined, but this member holds one path, so two settings are refused instead
      // of silently dropping one.
      if (cfg.private_patterns_from) {
        return fail("private-patterns-from is set both at the top level and under [sync]; keep the top-level one");
      }
      cfg.private_patterns_from = std::move(moved);
    }
  }

  // A command may read the file more than once; the log says so once.
  static std::mutex announced_mutex;
  static std::set<std::string> announced;
  bool first = false;
  {
    std::lock_guard lock(announced_mutex);
    // insert reports true only the first time a path is added, so concurrent loads agree on which
    // one announces it. The lock is released before logging.
    first = announced.insert(path.string()).second;
  }
  if (first) platform::log::info(kTarget, fmt::format("loaded configuration from {}", path.string()));
  return cfg;
}

Result<std::optional<std::string>> load_log_format(const std::optional<std::filesystem::path>& explicit_path) {
  auto loaded = read_config_file(explicit_path);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return std::optional<std::string>();
  auto decoded = decode_config_file((*loaded)->text);
  // The whole document is decoded strictly, so a fault anywhere, such as an unknown key under
  // [serve], gives no format here even if `log-format` itself is fine. A file that cannot be read
  // is still an error, returned above.
  if (!decoded) return std::optional<std::string>();
  return std::move(decoded->log_format);
}

}  // namespace marlith::config
