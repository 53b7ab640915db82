// patterns.cpp: private-name patterns and the private-name list.
#include "config/patterns.hpp"

#include <fmt/format.h>

namespace marlith::config {
namespace {

constexpr std::size_t kMaxPattern = 256;

// Decodes the code point starting at `i`; invalid bytes read as one unit.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t first = s.size(), last = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_at(s, i);
    if (!is_white_space(cp)) {
      if (first == s.size()) first = i;
      last = i + len;
    }
    i += len;
  }
  return first == s.size() ? std::string_view() : s.substr(first, last - first);
}

bool is_separator(char c) { return c == '-' || c == '_' || c == '.'; }

// The project-name normal form: ASCII lowered, separator runs made one '-',
// '-' at the ends dropped; every other character kept.
std::string normalize_name(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (char c : name) {
    if (is_separator(c)) {
      if (!in_run) out.push_back('-');
      in_run = true;
      continue;
    }
    in_run = false;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (!out.empty() && out.front() == '-') out.erase(0, 1);
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

bool valid_package_name(std::string_view n) {
  if (n.empty() || n.size() > kMaxPattern || n.front() == '-' || n.back() == '-') return false;
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Result<std::vector<std::string>> read_patterns_file(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return fail(std::move(text.error()).context(fmt::format("reading {}", path.string())));
  std::vector<std::string> out;
  std::string_view rest = *text;
  for (std::size_t number = 1; !rest.empty(); ++number) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    auto p = normalize_private_pattern(trimmed);
    if (!p) {
      return fail(std::move(p.error())
                      .context(fmt::format("private pattern {}:{} ('{}')", path.string(), number, trimmed)));
    }
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace

Result<std::string> normalize_private_pattern(std::string_view pattern) {
  std::string_view trimmed = trim_white_space(pattern);
  if (trimmed.empty()) return fail(ErrorKind::InvalidInput, "private pattern is empty");
  std::string out;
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
  std::string name = normalize_name(*prefix);
  if (!valid_package_name(name)) {
    return fail(ErrorKind::InvalidInput, "--private-prefix '{}' is not a valid package name", *prefix);
  }
  auto itself = normalize_private_pattern(name);
  if (!itself) return fail(std::move(itself.error()));
  // A prefix of 255 or 256 characters fails here: with "-*" it exceeds 256.
  auto below = normalize_private_pattern(name + "-*");
  if (!below) return fail(std::move(below.error()));
  patterns.insert(patterns.begin(), {std::move(*itself), std::move(*below)});
  return patterns;
}

Result<std::vector<std::string>> load_private_patterns(const PrivateSources& cli, const ConfigFile& file) {
  const std::optional<std::string>& prefix = cli.prefix ? cli.prefix : file.private_prefix;

  // The sources are taken as a whole: any command-line pattern or patterns
  // file sets aside both file keys, even a broken patterns file.
  const bool from_cli = !cli.patterns.empty() || cli.patterns_from.has_value();
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& inline_list =
      from_cli ? cli.patterns : (file.private_patterns ? *file.private_patterns : kNone);
  const std::optional<std::filesystem::path>& patterns_file =
      from_cli ? cli.patterns_from : file.private_patterns_from;
  const bool configured = from_cli || file.private_patterns || file.private_patterns_from;

  std::vector<std::string> collected;
  if (patterns_file) {
    auto lines = read_patterns_file(*patterns_file);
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
  if (configured && collected.empty()) {
    return fail(ErrorKind::InvalidInput,
                "private patterns were configured but list no names; omit the setting or provide at least one "
                "pattern");
  }
  return build_private_patterns(prefix, std::move(collected));
}

}  // namespace marlith::config
