// patterns.cpp: private-name patterns and the private-name list.
#include "config/patterns.hpp"

#include <fmt/format.h>

#include "platform/unicode.hpp"
#include "model/names.hpp"

namespace marlith::config {
namespace {

// The limit applies to the normalised text, not the typed one: "a", 300 dashes and "b" shrink to
// "a-b" and pass.
constexpr std::size_t kMaxPattern = 256;

bool is_separator(char c) { return c == '-' || c == '_' || c == '.'; }

// Stops at the first bad line and returns no partial list. `from_file` says whether the path came
// from the configuration file, so that a read error can be put in that setting's context.
Result<std::vector<std::string>> read_patterns_file(const std::filesystem::path& path, bool from_file) {
  auto text = read_utf8_file(path);
  if (!text)
    return fail(path_setting_context(std::move(text.error()).context(fmt::format("reading {}", path.string())),
                                     "private-patterns-from", from_file, path));
  std::vector<std::string> out;
  std::string_view rest = without_byte_order_mark(*text);
  // Blank and comment lines advance the number too, so a message gives the line an editor shows. A
  // final newline leaves `rest` empty and adds no extra line.
  for (std::size_t number = 1; !rest.empty(); ++number) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line needs its own case: `npos + 1` wraps to 0, so `rest` would stay whole and the
    // loop would never end.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = platform::trim_unicode_white_space(line);
    // A '#' starts a comment only as the first character after trimming. In "acme-* # ours" it
    // reaches the normaliser, which refuses the line.
    if (trimmed.empty() || trimmed.front() == '#') continue;
    auto p = normalize_private_pattern(trimmed);
    if (!p) {
      return fail(
          std::move(p.error()).context(fmt::format("private pattern {}:{} ('{}')", path.string(), number, trimmed)));
    }
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace

Result<std::string> normalize_private_pattern(std::string_view pattern) {
  std::string_view trimmed = platform::trim_unicode_white_space(pattern);
  if (trimmed.empty()) return fail(ErrorKind::InvalidInput, "private pattern is empty");
  std::string out;
  // Holds the previous input character, not the last one written, so mixed separators still form
  // one run: "Foo_.-Bar**" becomes "foo-bar*".
  char prev = 0;
  for (char c : trimmed) {
    if (c == '*') {
      if (prev != '*') out.push_back('*');
    } else if (is_separator(c)) {
      if (!is_separator(prev)) out.push_back('-');
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else {
      return fail(ErrorKind::InvalidInput, "invalid private pattern '{}': use package-name characters and '*' only",
                  trimmed);
    }
    prev = c;
  }
  while (!out.empty() && out.front() == '-') out.erase(0, 1);
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) return fail(ErrorKind::InvalidInput, "invalid private pattern '{}'", trimmed);
  // Tested after the runs are collapsed and the end dashes dropped, so "**" and "-*-" are caught
  // as well.
  if (out == "*") {
    return fail(ErrorKind::InvalidInput,
                "private pattern '*' would reserve every package name; list the private namespaces or names "
                "explicitly");
  }
  if (out.size() > kMaxPattern) return fail(ErrorKind::InvalidInput, "invalid private pattern '{}'", trimmed);
  return out;
}

Result<std::vector<std::string>> build_private_patterns(const std::optional<std::string>& prefix,
                                                        std::vector<std::string> patterns) {
  if (!prefix) return patterns;
  std::string name = normalize_project_name(*prefix);
  if (!validated_project_name(name)) {
    return fail(ErrorKind::InvalidInput, "--private-prefix '{}' is not a valid package name", *prefix);
  }
  // Both patterns are needed: prefix "Acme" gives "acme" for the bare name and "acme-*" for names
  // below it, and neither text covers the other.
  auto itself = normalize_private_pattern(name);
  if (!itself) return fail(std::move(itself.error()));
  // A prefix of 255 or 256 characters fails here: with "-*" it exceeds 256.
  auto below = normalize_private_pattern(name + "-*");
  if (!below) return fail(std::move(below.error()));
  patterns.insert(patterns.begin(), {std::move(*itself), std::move(*below)});
  return patterns;
}

Result<std::vector<std::string>> load_private_patterns(const PrivateSources& cli, const ConfigFile& file) {
  // Chosen apart from the patterns, so a command-line prefix can go with the file's patterns.
  const std::optional<std::string>& prefix = cli.prefix ? cli.prefix : file.private_prefix;

  // The sources are taken as a whole: any command-line pattern or patterns
  // file sets aside both file keys, even a broken patterns file.
  const bool from_cli = !cli.patterns.empty() || cli.patterns_from.has_value();
  // A named empty list lets `inline_list` bind to an existing vector whichever source is chosen,
  // without a copy.
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& inline_list =
      from_cli ? cli.patterns : (file.private_patterns ? *file.private_patterns : kNone);
  const std::optional<std::filesystem::path>& patterns_file = from_cli ? cli.patterns_from : file.private_patterns_from;
  // Remembers that a source was given even if it holds nothing. A prefix alone doesn't count, so
  // it may stand without patterns.
  const bool configured = from_cli || file.private_patterns || file.private_patterns_from;

  std::vector<std::string> collected;
  if (patterns_file) {
    auto lines = read_patterns_file(*patterns_file, !from_cli);
    if (!lines) return fail(std::move(lines.error()));
    collected = std::move(*lines);
  }
  for (std::size_t i = 0; i < inline_list.size(); ++i) {
    auto p = normalize_private_pattern(inline_list[i]);
    if (!p) {
      return fail(std::move(p.error()).context(fmt::format("private pattern entry {} ({})", i + 1, inline_list[i])));
    }
    collected.push_back(std::move(*p));
  }
  // Runs before the prefix patterns are added. A patterns file with only comments is therefore
  // refused even when a prefix is set.
  if (configured && collected.empty()) {
    return fail(ErrorKind::InvalidInput,
                "private patterns were configured but list no names; omit the setting or provide at least one "
                "pattern");
  }
  return build_private_patterns(prefix, std::move(collected));
}

}  // namespace marlith::config
