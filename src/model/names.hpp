// names.hpp: project names (normal form, validation) and distribution file names
// (source-archive stems, wheel fields, project and version from a file name).
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marlith {

// ASCII capitals lowered, each run of '-', '_' and '.' made one '-', a '-' at
// either end dropped; every other byte (non-ASCII included) copied unchanged.
// May be empty; idempotent; never fails. The result is not necessarily a valid
// name: use validated_project_name before it forms a storage key or a URL.
std::string normalize_project_name(std::string_view name);

// A project name in normal form that passed validation: 1 to 256 bytes of
// a-z, 0-9 and '-', neither beginning nor ending with '-'. It can only be made
// by validated_project_name, so code that forms storage keys from one cannot
// be handed an empty name or one holding '/', '!' or spaces.
class ValidatedProjectName {
 public:
  const std::string& str() const noexcept { return name_; }
  std::string_view view() const noexcept { return name_; }

  friend auto operator<=>(const ValidatedProjectName&, const ValidatedProjectName&) = default;
  friend bool operator==(const ValidatedProjectName&, const ValidatedProjectName&) = default;
  friend bool operator==(const ValidatedProjectName& a, std::string_view b) noexcept { return a.name_ == b; }

 private:
  explicit ValidatedProjectName(std::string name) : name_(std::move(name)) {}
  friend std::optional<ValidatedProjectName> validated_project_name(std::string_view name);
  std::string name_;
};

// The normal form of `name` when it is a valid project name; none otherwise.
// ASCII capitals, '_' and '.' are folded; a space, other punctuation or a
// non-ASCII byte refuses the name.
std::optional<ValidatedProjectName> validated_project_name(std::string_view name);

// The text before a source-archive ending (".tar.gz", ".tar.bz2", ".tar.xz",
// ".zip", ".tgz", any ASCII case), a view into `filename`; empty when the name
// is the ending alone; none for any other name.
std::optional<std::string_view> sdist_stem(std::string_view filename);

// Splits a source-archive stem at its left-most '-' whose whole remainder is a
// PEP 440 version: (name, version as written), views into `stem`; none when no
// '-' qualifies. "pkg-1.0-2" gives ("pkg", "1.0-2").
std::optional<std::pair<std::string_view, std::string_view>> split_sdist_name_version(std::string_view stem);

// The '.'-separated parts of the last three '-'-separated fields of a wheel
// name, in order; duplicates and empty parts kept.
struct WheelTags {
  std::vector<std::string> python;
  std::vector<std::string> abi;
  std::vector<std::string> platform;
  bool operator==(const WheelTags&) const = default;
};

// For a name ending in ".whl" (lower case) with at least five '-'-separated
// fields; none otherwise.
std::optional<WheelTags> parse_wheel_tags(std::string_view filename);

// The normalised project of a file name (after its last '/'): a source archive's
// name part (the whole stem when it has no version), else the text before the
// first '-'. Never fails; may be empty or invalid (validate before use in a key).
std::string project_from_filename(std::string_view filename);

// The key under which two file names count as one file: the distribution part (an
// sdist's name before its version, else the text before the first '-') normalised as a
// project name, the rest as written. Installers treat Foo_Bar-1.0.whl and
// foo__bar-1.0.whl as one file.
std::string filename_match_key(std::string_view filename);

// The version text as written: a wheel's second '-'-separated field (possibly
// empty, not necessarily PEP 440), or a source archive's PEP 440 version part;
// none for a wheel name without '-' and for every other name.
std::optional<std::string> version_from_filename(std::string_view filename);

// The order of the pages' version lists, newest first: less when `a` is the
// higher PEP 440 version; equal when PEP 440 holds them equal (1.0, 1.0.0).
// Versions come before texts that do not parse, which follow in descending
// byte order. A consistent total order.
std::weak_ordering compare_version_strings(std::string_view a, std::string_view b);

}  // namespace marlith
