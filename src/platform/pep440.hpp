// pep440.hpp: PEP 440 versions and version specifiers: parsing, canonical text, ordering, matching.
#pragma once

#include <boost/container/small_vector.hpp>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace marlith::platform::pep440 {

// Pre-release kinds in their order: a < b < rc.
enum class PreKind : std::uint8_t { Alpha, Beta, Rc };

struct PreRelease {
  PreKind kind;
  std::uint64_t number;
  bool operator==(const PreRelease&) const = default;
};

// A parsed version. Equality and order are PEP 440's: 1.0 == 1.0.0, and
// 1.0.dev0 < 1.0a1 < 1.0 < 1.0+local < 1.0.post1. Numbers are held as 64-bit
// integers; a version with a larger number does not parse.
// Up to four release segments and a short local label live inline, so parsing
// and comparing the usual versions allocate nothing.
class Version {
 public:
  // The lenient forms the PEP allows: any letter case, a leading 'v', surrounding
  // white space, '-', '_' or '.' separators, alpha/beta/c/pre/preview/rev/r, 1.0-1.
  // Absent when the text is no version; builds no error value (hot path).
  static std::optional<Version> try_parse(std::string_view text);
  // As try_parse; failure: "invalid version '{}'" (kind InvalidInput).
  [[nodiscard]] static Result<Version> parse(std::string_view text);

  std::uint64_t epoch() const noexcept { return epoch_; }
  std::span<const std::uint64_t> release() const noexcept { return {release_.data(), release_.size()}; }
  std::optional<PreRelease> pre() const noexcept;
  std::optional<std::uint64_t> post() const noexcept;
  std::optional<std::uint64_t> dev() const noexcept;
  // The local label in normal form (lower case, '.'-separated, numeric parts
  // without leading zeros); empty when there is none.
  std::string_view local() const noexcept { return local_; }

  // A pre-release or a development release.
  bool is_prerelease() const noexcept { return has_pre_ || has_dev_; }
  bool is_postrelease() const noexcept { return has_post_; }
  bool is_devrelease() const noexcept { return has_dev_; }
  bool has_local() const noexcept { return !local_.empty(); }

  // The canonical text: "1!2.0rc1.post2.dev3+abc.4".
  std::string to_string() const;
  // Appends the canonical text to `out`.
  void append_to(std::string& out) const;

  // Order of the versions without their local labels.
  std::weak_ordering compare_public(const Version& other) const noexcept;
  // Whether epoch and release (padded with zeros) are equal.
  bool same_base(const Version& other) const noexcept;

  friend std::weak_ordering operator<=>(const Version& a, const Version& b) noexcept;
  friend bool operator==(const Version& a, const Version& b) noexcept {
    return (a <=> b) == std::weak_ordering::equivalent;
  }

 private:
  // Only the parser makes versions; the tag lets it build one in place inside an optional.
  struct ParserTag {
    explicit ParserTag() = default;
  };
  friend struct VersionParser;

 public:
  explicit Version(ParserTag) {}

 private:
  boost::container::small_vector<std::uint64_t, 4> release_;
  std::string local_;
  std::uint64_t epoch_ = 0;
  std::uint64_t pre_number_ = 0;
  std::uint64_t post_ = 0;
  std::uint64_t dev_ = 0;
  PreKind pre_kind_ = PreKind::Alpha;
  bool has_pre_ = false;
  bool has_post_ = false;
  bool has_dev_ = false;
};

enum class Operator : std::uint8_t {
  Compatible,      // ~=
  Equal,           // ==
  NotEqual,        // !=
  LessEqual,       // <=
  GreaterEqual,    // >=
  Less,            // <
  Greater,         // >
  ArbitraryEqual,  // ===
};

std::string_view operator_text(Operator op) noexcept;

// One version specifier such as ">=1.0", "~=2.2", "==1.*" or "===foo".
class Specifier {
 public:
  // White space may stand around the operator and the version; '==' and '!='
  // take a trailing ".*" after a plain release; '~=' needs two release
  // segments; only '==' and '!=' take a local label.
  // Failure: "invalid specifier '{}': {}" with the reason (kind InvalidInput).
  [[nodiscard]] static Result<Specifier> parse(std::string_view text);

  Operator op() const noexcept { return op_; }
  // The version as written (for a prefix match without its ".*").
  std::string_view version_text() const noexcept { return text_; }

  // Whether the version satisfies the operator, pre-releases included.
  bool matches(const Version& v) const;
  // As matches, but unless `allow_prereleases` a pre-release is refused when the
  // specifier itself names no pre-release (the PEP's default).
  bool contains(const Version& v, bool allow_prereleases = false) const;
  // An inclusive specifier whose own version is a pre-release (">=1.0b1").
  bool names_prerelease() const noexcept;

  // Operator then version as written: ">=1.0", "==1.0.*".
  std::string to_string() const;

 private:
  Specifier() = default;
  std::string text_;
  std::optional<Version> version_;  // absent only for an '===' text that is no version
  Operator op_ = Operator::Equal;
  bool prefix_ = false;
};

// A comma-separated list of specifiers, all of which must hold; blank items are
// skipped, so "" is the empty set, which every final release satisfies.
class SpecifierSet {
 public:
  // Failure: the first item's specifier error.
  [[nodiscard]] static Result<SpecifierSet> parse(std::string_view text);

  std::span<const Specifier> specifiers() const noexcept { return specs_; }
  bool empty() const noexcept { return specs_.empty(); }

  bool matches(const Version& v) const;
  // Unless `allow_prereleases`, a pre-release is refused when no specifier names one.
  bool contains(const Version& v, bool allow_prereleases = false) const;
  bool names_prerelease() const noexcept;

  // The specifiers in their order, joined by ", ".
  std::string to_string() const;

 private:
  std::vector<Specifier> specs_;
};

}  // namespace marlith::platform::pep440
