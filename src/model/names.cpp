// names.cpp: project-name normal form and distribution file-name parsing.
#include "model/names.hpp"

#include <algorithm>

#include "platform/ascii.hpp"
#include "platform/pep440.hpp"

namespace marlith {
namespace {

using platform::pep440::Version;

// The three bytes form one class, so a mixed run such as "-_." folds to a single dash.
constexpr bool is_separator(char c) { return c == '-' || c == '_' || c == '.'; }
// Only `text` is folded, so `lower_suffix` must already be in lower case.
bool ends_with_ascii_ci(std::string_view text, std::string_view lower_suffix) {
  // Without this test the subtraction below would wrap and substr would throw.
  if (text.size() < lower_suffix.size()) return false;
  auto tail = text.substr(text.size() - lower_suffix.size());
  return std::equal(tail.begin(), tail.end(), lower_suffix.begin(),
                    [](char a, char b) { return platform::ascii::lower(a) == b; });
}

// Fields of `text` split at every '-' (empty fields count).
std::vector<std::string_view> split_dashes(std::string_view text) {
  // The fields are views into `text`. "a--b" gives "a", "" and "b", and an empty text gives one
  // empty field, so the result is never empty.
  std::vector<std::string_view> fields;
  for (;;) {
    auto dash = text.find('-');
    fields.push_back(text.substr(0, dash));
    if (dash == std::string_view::npos) return fields;
    text.remove_prefix(dash + 1);
  }
}

// Copies the parts, unlike split_dashes, so that a WheelTags owns its strings and can outlive the
// file name. "py2.py3" gives "py2" and "py3".
std::vector<std::string> split_dots(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    auto dot = text.find('.');
    parts.emplace_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

constexpr std::size_t max_name_length = 256;

// Expects a name that is already normalised: a capital or '_' is refused here, not folded.
bool is_valid_normal_name(std::string_view n) {
  if (n.empty() || n.size() > max_name_length || n.front() == '-' || n.back() == '-') return false;
  return std::all_of(n.begin(), n.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

std::string normalize_project_name(std::string_view name) {
  // Never longer than the input: size once, write through a pointer, trim.
  std::string out(name.size(), '\0');
  char* const begin = out.data();
  char* w = begin;
  bool pending_dash = false;
  for (char c : name) {
    if (is_separator(c)) {
      // A run at the start is dropped, so only mark one once something is written.
      pending_dash = w != begin;
      continue;
    }
    // The dash waits for the next ordinary byte, so a run at the end is never written.
    // "--Foo_.Bar-" becomes "foo-bar". Each dash written stands for at least one separator read,
    // which keeps `w` inside the buffer.
    if (pending_dash) *w++ = '-';
    pending_dash = false;
    *w++ = platform::ascii::lower(c);
  }
  out.resize(static_cast<std::size_t>(w - begin));
  return out;
}

std::optional<ValidatedProjectName> validated_project_name(std::string_view name) {
  auto normal = normalize_project_name(name);
  // Length is judged after folding, so a raw name over 256 bytes can pass if its separator runs
  // shrink enough. "..." folds to nothing and is refused.
  if (!is_valid_normal_name(normal)) return std::nullopt;
  return ValidatedProjectName(std::move(normal));
}

std::optional<std::string_view> sdist_stem(std::string_view filename) {
  if (filename.empty()) return std::nullopt;
  static constexpr std::string_view endings[] = {".tar.gz", ".tar.bz2", ".tar.xz", ".zip", ".tgz"};
  // No ending is a suffix of another, so their order does not affect the result. "Pkg-1.0.TAR.GZ"
  // gives "Pkg-1.0", with the stem's case kept.
  for (auto ending : endings)
    if (ends_with_ascii_ci(filename, ending)) return filename.substr(0, filename.size() - ending.size());
  return std::nullopt;
}

std::optional<std::pair<std::string_view, std::string_view>> split_sdist_name_version(std::string_view stem) {
  // In "foo-2-bar-1.0" the remainders "2-bar-1.0" and "bar-1.0" are not versions, so the third
  // dash splits it into "foo-2-bar" and "1.0".
  for (auto dash = stem.find('-'); dash != std::string_view::npos; dash = stem.find('-', dash + 1)) {
    auto rest = stem.substr(dash + 1);
    if (Version::try_parse(rest)) return std::pair{stem.substr(0, dash), rest};
  }
  return std::nullopt;
}

std::optional<WheelTags> parse_wheel_tags(std::string_view filename) {
  if (!filename.ends_with(".whl")) return std::nullopt;
  auto fields = split_dashes(filename.substr(0, filename.size() - 4));
  if (fields.size() < 5) return std::nullopt;
  auto n = fields.size();
  // Counting from the end keeps an optional build field from shifting the tags:
  // "foo-1.0-1-py3-none-any.whl" has six fields and still yields py3, none and any.
  return WheelTags{split_dots(fields[n - 3]), split_dots(fields[n - 2]), split_dots(fields[n - 1])};
}

std::string project_from_filename(std::string_view filename) {
  // The directory part goes first, because a dash in it would otherwise be taken for the end of
  // the name.
  if (auto slash = filename.rfind('/'); slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  std::string_view name;
  if (auto stem = sdist_stem(filename)) {
    auto split = split_sdist_name_version(*stem);
    name = split ? split->first : *stem;
  } else {
    // Without a dash, find gives npos and substr keeps the whole name.
    name = filename.substr(0, filename.find('-'));
  }
  return normalize_project_name(name);
}

std::string filename_match_key(std::string_view filename) {
  std::size_t name_end = filename.find('-');
  if (auto stem = sdist_stem(filename)) {
    auto split = split_sdist_name_version(*stem);
    // The name part is a prefix of the stem, and the stem a prefix of `filename`, so its length
    // serves as an offset into `filename`. "Foo_Bar-1.0.TAR.GZ" gives "foo-bar-1.0.TAR.GZ".
    name_end = split ? split->first.size() : stem->size();
  }
  // With neither a dash nor a source-archive ending there is no distribution part to fold, so even
  // capitals stay.
  if (name_end == std::string_view::npos) return std::string(filename);
  return normalize_project_name(filename.substr(0, name_end)) + std::string(filename.substr(name_end));
}

std::optional<std::string> version_from_filename(std::string_view filename) {
  if (filename.size() >= 4 && filename.ends_with(".whl")) {
    auto stem = filename.substr(0, filename.size() - 4);
    auto first = stem.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    auto rest = stem.substr(first + 1);
    // "foo-1.0.whl" has no second dash, so the whole rest, "1.0", is returned; "foo--py3.whl"
    // gives an empty string, not none.
    return std::string(rest.substr(0, rest.find('-')));
  }
  auto stem = sdist_stem(filename);
  if (!stem) return std::nullopt;
  auto split = split_sdist_name_version(*stem);
  if (!split) return std::nullopt;
  return std::string(split->second);
}

std::weak_ordering compare_version_strings(std::string_view a, std::string_view b) {
  auto va = Version::try_parse(a);
  auto vb = Version::try_parse(b);
  // The operands are swapped to put newer first: for a = 2.0 and b = 1.0 this compares 1.0 with
  // 2.0 and gives less, so `a` sorts ahead.
  if (va && vb) return *vb <=> *va;
  if (va) return std::weak_ordering::less;
  if (vb) return std::weak_ordering::greater;
  // Swapped in the same way: "zeta" comes before "alpha".
  return b.compare(a) <=> 0;
}

}  // namespace marlith
