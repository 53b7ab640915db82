// pep440.cpp: a hand-written PEP 440 parser (no regex, no allocation for common versions),
// the PEP's total order and specifier matching.
#include "platform/pep440.hpp"

#include <algorithm>
#include <charconv>

#include "platform/ascii.hpp"

namespace marlith::platform::pep440 {
namespace {

// Parses version text into numeric fields, orders versions and tests them against specifiers.
// VersionParser walks the text once with a cursor and fills a Version part by part; if a part
// fails, the whole Version is discarded. compare_public() compares the fields from the epoch down
// to the dev number, and operator<=> adds the local label as the last tie-break.
// Specifier::parse() splits off the operator and keeps the version's text beside its parsed form;
// matches() then picks an ordering, release-prefix or text test, while contains() applies the
// pre-release rule first. A SpecifierSet matches when all its specifiers do.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_lower_alpha(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_alnum(char c) { return is_digit(c) || is_lower_alpha(ascii::lower(c)); }
constexpr bool is_sep(char c) { return c == '-' || c == '_' || c == '.'; }

// Compares two digit runs as integers of any length.
std::strong_ordering compare_digits(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // With leading zeros gone, more digits means a larger number, and equal lengths compare
  // correctly byte by byte. "007" becomes "7" and sorts below "12".
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// An empty string does not count as a number.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Local labels: '.'-separated parts; numbers above words, numbers compared as
// integers, words by bytes; a label that is a prefix of the other sorts first.
std::strong_ordering compare_local(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    // Takes the part before the next dot and shortens the label to what follows it; after the last
    // part the label is empty, which ends the loop. For 1.10 against 1.9 the first parts tie, then
    // 10 beats 9 as an integer.
    auto cut = [](std::string_view& s) {
      auto dot = s.find('.');
      auto part = s.substr(0, dot);
      s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
      return part;
    };
    auto pa = cut(a);
    auto pb = cut(b);
    bool na = all_digits(pa);
    bool nb = all_digits(pb);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) c = compare_digits(pa, pb);
    else if (na != nb) c = na ? std::strong_ordering::greater : std::strong_ordering::less;
    else c = pa.compare(pb) <=> 0;
    if (c != 0) return c;
  }
  // At least one label is used up here. The one with parts left is greater, so abc.1 sorts above
  // abc, and two used-up labels are equal.
  return !a.empty() <=> !b.empty();
}

std::strong_ordering compare_release(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing segments count as zero, which makes 1.0 equal to 1.0.0 and 1 lower than 1.0.1.
    std::uint64_t x = i < a.size() ? a[i] : 0;
    std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

void append_number(std::string& out, std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so the buffer suffices and the conversion cannot fail.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

// Follows the PEP's grammar greedily, left to right. Where the grammar has a
// choice (a separator after a label with no number after it), taking it never
// makes a later part fail that would otherwise succeed, so no backtracking.
struct VersionParser {
  // Borrowed text, which must outlive the parser; i is the offset of the next unread character.
  std::string_view s;
  std::size_t i = 0;

  bool at(char c) const { return i < s.size() && s[i] == c; }
  bool digit_at(std::size_t k) const { return k < s.size() && is_digit(s[k]); }

  // Reads a run of digits; false on overflow.
  bool number(std::uint64_t& out) {
    // The result is written only on success. Callers check for a digit first, because an empty run
    // would succeed with 0.
    std::uint64_t v = 0;
    while (i < s.size() && is_digit(s[i])) {
      std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
      constexpr std::uint64_t limit = UINT64_MAX / 10;
      // Tests before multiplying, since unsigned overflow would wrap silently. The maximum ends in
      // 5, so when v equals limit the next digit may be at most 5.
      if (v > limit || (v == limit && d > UINT64_MAX % 10)) return false;
      v = v * 10 + d;
      ++i;
    }
    out = v;
    return true;
  }

  // Case-insensitive match of `word` at position k.
  bool word_at(std::size_t k, std::string_view word) const {
    // k must not exceed s.size(), or the subtraction would wrap; labelled() calls this only with
    // an offset inside the text.
    return s.size() - k >= word.size() && ascii::iequals(s.substr(k, word.size()), word);
  }

  // Optional separator, one of `labels`, optional separator, optional number.
  // On success `index` is the matched label's index and `n` its number (0 when none).
  template <std::size_t N>
  bool labelled(const std::string_view (&labels)[N], std::size_t& index, std::uint64_t& n, bool& ok) {
    // Works on a copy of the cursor, so a separator is not consumed when no label follows and the
    // next part can still claim it. A true result means only that a label matched: ok turns false
    // if its number overflows, so callers must check both.
    std::size_t j = i;
    if (j < s.size() && is_sep(s[j])) ++j;
    if (j >= s.size() || !is_lower_alpha(ascii::lower(s[j]))) return false;
    for (std::size_t k = 0; k < N; ++k) {
      if (!word_at(j, labels[k])) continue;
      j += labels[k].size();
      // In 1.0a.dev1 this takes the dot after a, and dev then matches without a separator of its
      // own.
      if (j < s.size() && is_sep(s[j])) ++j;
      i = j;
      n = 0;
      if (digit_at(i)) ok = number(n);
      index = k;
      return true;
    }
    return false;
  }

  // Fills `v`; false when the text is no version.
  bool run(Version& v) {
    // One leading v in either case is ignored, so v1.0 reads as 1.0.
    if (i < s.size() && ascii::lower(s[i]) == 'v') ++i;
    if (!digit_at(i)) return false;
    std::uint64_t n = 0;
    if (!number(n)) return false;
    // The first number is an epoch only if '!' follows; otherwise it is already the first release
    // segment. 1!2.0 gives epoch 1 and release 2, 0.
    if (at('!')) {
      v.epoch_ = n;
      ++i;
      if (!digit_at(i) || !number(n)) return false;
    }
    v.release_.push_back(n);
    // The digit is checked before the dot is consumed. In 1.0.dev1 the loop stops at the second
    // dot and leaves ".dev1" for the label parsing below.
    while (at('.') && digit_at(i + 1)) {
      ++i;
      if (!number(n)) return false;
      v.release_.push_back(n);
    }

    bool ok = true;
    std::size_t which = 0;
    // Longer spellings first: "alpha" before "a", "preview" before "pre".
    static constexpr std::string_view pre_labels[] = {"alpha", "a", "beta", "b", "preview", "pre", "c", "rc"};
    // Runs parallel to pre_labels, so the two must be changed together. "preview" is at index 4
    // and gives Rc.
    static constexpr PreKind pre_kinds[] = {PreKind::Alpha, PreKind::Alpha, PreKind::Beta, PreKind::Beta,
                                            PreKind::Rc,    PreKind::Rc,    PreKind::Rc,   PreKind::Rc};
    if (labelled(pre_labels, which, v.pre_number_, ok)) {
      v.has_pre_ = true;
      v.pre_kind_ = pre_kinds[which];
    }
    if (!ok) return false;

    static constexpr std::string_view post_labels[] = {"post", "rev", "r"};
    // The short form of a post release: 1.0-1 is post release 1. Only '-' directly before a digit
    // is read this way.
    if (at('-') && digit_at(i + 1)) {
      ++i;
      if (!number(v.post_)) return false;
      v.has_post_ = true;
    } else if (labelled(post_labels, which, v.post_, ok)) {
      v.has_post_ = true;
    }
    if (!ok) return false;

    static constexpr std::string_view dev_labels[] = {"dev"};
    if (labelled(dev_labels, which, v.dev_, ok)) v.has_dev_ = true;
    if (!ok) return false;

    if (at('+')) {
      ++i;
      if (!local(v.local_)) return false;
    }
    // Leftover text means the input is no version, as with the x in 1.0x.
    if (i != s.size()) return false;
    return true;
  }

  // Parts of letters and digits joined by single separators; written lower case,
  // joined by '.', numeric parts without leading zeros.
  bool local(std::string& out) {
    std::size_t start = out.size();
    for (;;) {
      std::size_t b = i;
      while (i < s.size() && is_alnum(s[i])) ++i;
      // Each part needs at least one character, so an empty label, a doubled separator and a
      // trailing one all fail.
      if (i == b) return false;
      auto part = s.substr(b, i - b);
      if (all_digits(part)) {
        while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
        out.append(part);
      } else {
        for (char c : part) out.push_back(ascii::lower(c));
      }
      if (i < s.size() && is_sep(s[i])) {
        ++i;
        // Each separator is stored as '.', which compare_local() relies on to split labels.
        // Ubuntu-007 is stored as ubuntu.7.
        out.push_back('.');
        continue;
      }
      return out.size() > start;
    }
  }
};

std::optional<Version> Version::try_parse(std::string_view text) {
  // Built in place so that run() can fill it directly; a half-filled value is reset before it can
  // be returned.
  std::optional<Version> out(std::in_place, ParserTag{});
  VersionParser p{ascii::trim_space(text)};
  if (!p.run(*out)) out.reset();
  return out;
}

Result<Version> Version::parse(std::string_view text) {
  if (auto v = try_parse(text)) return std::move(*v);
  return fail(ErrorKind::InvalidInput, "invalid version '{}'", text);
}

// Presence is kept in a flag because 0 is a valid number: 1.0a has a pre-release numbered 0.
// post() and dev() work the same way.
std::optional<PreRelease> Version::pre() const noexcept {
  if (!has_pre_) return std::nullopt;
  return PreRelease{pre_kind_, pre_number_};
}

std::optional<std::uint64_t> Version::post() const noexcept {
  if (!has_post_) return std::nullopt;
  return post_;
}

std::optional<std::uint64_t> Version::dev() const noexcept {
  if (!has_dev_) return std::nullopt;
  return dev_;
}

// Writes the normalized spelling: v1.0-ALPHA.1 comes out as 1.0a1. Release segments are written as
// parsed, so 1.0 and 1.0.0 compare equal yet print differently.
void Version::append_to(std::string& out) const {
  if (epoch_ != 0) {
    append_number(out, epoch_);
    out.push_back('!');
  }
  for (std::size_t k = 0; k < release_.size(); ++k) {
    if (k) out.push_back('.');
    append_number(out, release_[k]);
  }
  if (has_pre_) {
    out.append(pre_kind_ == PreKind::Alpha ? "a" : pre_kind_ == PreKind::Beta ? "b" : "rc");
    append_number(out, pre_number_);
  }
  if (has_post_) {
    out.append(".post");
    append_number(out, post_);
  }
  if (has_dev_) {
    out.append(".dev");
    append_number(out, dev_);
  }
  if (!local_.empty()) {
    out.push_back('+');
    out.append(local_);
  }
}

std::string Version::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

std::weak_ordering Version::compare_public(const Version& o) const noexcept {
  if (auto c = epoch_ <=> o.epoch_; c != 0) return c;
  if (auto c = compare_release(release(), o.release()); c != 0) return c;

  // Pre-release slot: a bare dev release (1.0.dev0) sorts below every
  // pre-release of its release, and no pre-release above all of them.
  auto pre_rank = [](const Version& v) {
    if (!v.has_pre_ && !v.has_post_ && v.has_dev_) return 0;
    return v.has_pre_ ? 1 : 2;
  };
  // 1.0.dev1 ranks 0, 1.0a1 ranks 1, and 1.0 and 1.0.post1 rank 2. A dev release of a post release
  // also ranks 2 and is ordered by the later steps.
  int ra = pre_rank(*this);
  int rb = pre_rank(o);
  if (ra != rb) return ra <=> rb;
  // Kind and number mean something only when both versions have a pre-release. The kinds compare
  // by the declared order of the enum.
  if (ra == 1) {
    if (pre_kind_ != o.pre_kind_) return pre_kind_ <=> o.pre_kind_;
    if (pre_number_ != o.pre_number_) return pre_number_ <=> o.pre_number_;
  }
  // No post release sorts below any post release.
  if (has_post_ != o.has_post_) return has_post_ <=> o.has_post_;
  if (has_post_ && post_ != o.post_) return post_ <=> o.post_;
  // No dev release sorts above any dev release.
  if (has_dev_ != o.has_dev_) return o.has_dev_ <=> has_dev_;
  if (has_dev_ && dev_ != o.dev_) return dev_ <=> o.dev_;
  return std::weak_ordering::equivalent;
}

// Ignores pre, post, dev and local parts, so 1.0 and 1.0.0rc1 share a base.
bool Version::same_base(const Version& o) const noexcept {
  return epoch_ == o.epoch_ && compare_release(release(), o.release()) == 0;
}

// The label decides only between versions that are otherwise equal; an empty one sorts lowest, so
// 1.0 is below 1.0+abc.
std::weak_ordering operator<=>(const Version& a, const Version& b) noexcept {
  if (auto c = a.compare_public(b); c != 0) return c;
  return compare_local(a.local_, b.local_);
}

// ---- specifiers ----

std::string_view operator_text(Operator op) noexcept {
  switch (op) {
    case Operator::Compatible: return "~=";
    case Operator::Equal: return "==";
    case Operator::NotEqual: return "!=";
    case Operator::LessEqual: return "<=";
    case Operator::GreaterEqual: return ">=";
    case Operator::Less: return "<";
    case Operator::Greater: return ">";
    case Operator::ArbitraryEqual: return "===";
  }
  // Reached only for a value outside the enumerators.
  return "==";
}

namespace {

// Epoch equal and the release begins with `prefix`, the shorter padded with zeros.
bool prefix_matches(const Version& v, std::uint64_t epoch, std::span<const std::uint64_t> prefix) {
  if (v.epoch() != epoch) return false;
  auto rel = v.release();
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    // Padding applies to the candidate alone, so prefix 1.0 matches version 1. Segments beyond the
    // prefix are not looked at: 1.4 matches 1.4.7.
    std::uint64_t x = k < rel.size() ? rel[k] : 0;
    if (x != prefix[k]) return false;
  }
  return true;
}

bool bare_release(const Version& v) { return !v.pre() && !v.post() && !v.dev() && !v.has_local(); }

}  // namespace

Result<Specifier> Specifier::parse(std::string_view input) {
  auto bad = [&](std::string_view why) {
    return fail(ErrorKind::InvalidInput, "invalid specifier '{}': {}", input, why);
  };
  std::string_view s = ascii::trim_space(input);
  Specifier spec;
  // Longest operators first so "===" is not read as "==" and "=".
  static constexpr std::pair<std::string_view, Operator> ops[] = {
      {"===", Operator::ArbitraryEqual},
      {"~=", Operator::Compatible},
      {"==", Operator::Equal},
      {"!=", Operator::NotEqual},
      {"<=", Operator::LessEqual},
      {">=", Operator::GreaterEqual},
      {"<", Operator::Less},
      {">", Operator::Greater},
  };
  bool found = false;
  for (const auto& [text, op] : ops) {
    if (s.starts_with(text)) {
      spec.op_ = op;
      s.remove_prefix(text.size());
      found = true;
      break;
    }
  }
  if (!found) return bad("expected one of ~= == != <= >= < > ===");
  s = ascii::trim_space(s);
  if (s.empty()) return bad("missing version");
  // The ends are trimmed already, so this catches text such as >=1.0 <2, where a comma is missing
  // between two specifiers.
  if (std::any_of(s.begin(), s.end(), ascii::is_space)) return bad("white space inside the version");

  if (spec.op_ == Operator::ArbitraryEqual) {
    if (s.find_first_of(";)") != std::string_view::npos) return bad("';' and ')' cannot stand in the version");
    spec.text_ = s;
    // Stays empty when the text is no valid version, which is allowed here: matches() compares
    // only text for this operator, and names_prerelease() checks for a missing version.
    spec.version_ = Version::try_parse(s);
    return spec;
  }

  std::string_view version = s;
  if (s.ends_with(".*")) {
    if (spec.op_ != Operator::Equal && spec.op_ != Operator::NotEqual)
      return bad("'.*' is allowed only after == and !=");
    // ==1.4.* is parsed as version 1.4 with prefix_ set, and to_string() puts the ".*" back.
    version.remove_suffix(2);
    spec.prefix_ = true;
  }
  auto v = Version::try_parse(version);
  if (!v) return bad("invalid version");
  if (spec.prefix_ && !bare_release(*v)) return bad("'.*' may follow only an epoch and a release");
  if (v->has_local() && spec.op_ != Operator::Equal && spec.op_ != Operator::NotEqual)
    return bad("a local version label is allowed only after == and !=");
  // matches() drops the last segment to get the prefix. ~=1 would leave an empty prefix, which
  // matches any release of the epoch.
  if (spec.op_ == Operator::Compatible && v->release().size() < 2) return bad("~= needs at least two release segments");
  // Keeps the spelling as written, so to_string() does not normalize it.
  spec.text_ = version;
  spec.version_ = std::move(*v);
  return spec;
}

bool Specifier::matches(const Version& v) const {
  if (op_ == Operator::ArbitraryEqual) {
    // Text equality against the candidate's canonical text, ignoring ASCII case.
    std::string canonical;
    canonical.reserve(32);
    // Only the candidate is normalized, not the specifier. ===1.0-1 therefore does not match
    // 1.0.post1, although both spell the same version.
    v.append_to(canonical);
    return ascii::iequals(canonical, text_);
  }
  // Specifier::parse() stores a version for each operator except ===, which has returned above.
  const Version& spec = *version_;
  switch (op_) {
    case Operator::Compatible: {
      auto rel = spec.release();
      // ~=1.4.2 means at least 1.4.2 and within 1.4: 1.4.9 matches, 1.5 fails the prefix test and
      // 1.4.1 the ordering.
      return v.compare_public(spec) >= 0 && prefix_matches(v, spec.epoch(), rel.first(rel.size() - 1));
    }
    case Operator::Equal:
    case Operator::NotEqual: {
      bool eq;
      if (prefix_) eq = prefix_matches(v, spec.epoch(), spec.release());
      // A public specifier ignores the candidate's local label.
      else if (spec.has_local()) eq = v == spec;
      else eq = v.compare_public(spec) == 0;
      // Returns eq for == and its negation for !=.
      return (op_ == Operator::Equal) == eq;
    }
    // The public comparison leaves the local label out, so 1.0+abc satisfies <=1.0.
    case Operator::LessEqual: return v.compare_public(spec) <= 0;
    case Operator::GreaterEqual: return v.compare_public(spec) >= 0;
    case Operator::Less:
      if (!(v < spec)) return false;
      // <1.0 does not admit 1.0rc1 or 1.0.dev1, unless 1.0 itself is a pre-release.
      return !(v.is_prerelease() && !spec.is_prerelease() && v.same_base(spec));
    case Operator::Greater:
      // This ordering includes the local label, so 1.0+abc passes here against 1.0 and is turned
      // away only by the last check.
      if (!(v > spec)) return false;
      // >1.0 does not admit 1.0.post1 unless 1.0 is itself a post release,
      // nor a local version of the given version.
      if (v.is_postrelease() && !spec.is_postrelease() && v.same_base(spec)) return false;
      return !(v.has_local() && v.compare_public(spec) == 0);
    case Operator::ArbitraryEqual: break;
  }
  return false;
}

bool Specifier::names_prerelease() const noexcept {
  // Excluding a pre-release with != does not count as asking for pre-releases.
  if (op_ == Operator::NotEqual || !version_) return false;
  return version_->is_prerelease();
}

bool Specifier::contains(const Version& v, bool allow_prereleases) const {
  // With pre-releases not allowed, 2.0rc1 is refused by >=1.0 but admitted by >=2.0rc1, which
  // names one itself.
  if (!allow_prereleases && v.is_prerelease() && !names_prerelease()) return false;
  return matches(v);
}

std::string Specifier::to_string() const {
  std::string out(operator_text(op_));
  out.append(text_);
  if (prefix_) out.append(".*");
  return out;
}

Result<SpecifierSet> SpecifierSet::parse(std::string_view text) {
  SpecifierSet set;
  std::string_view rest = text;
  for (;;) {
    auto comma = rest.find(',');
    auto item = ascii::trim_space(rest.substr(0, comma));
    // Empty items are skipped, so a trailing comma is accepted and empty text gives an empty set.
    // One bad item fails the whole set.
    if (!item.empty()) {
      auto spec = Specifier::parse(item);
      if (!spec) return fail(std::move(spec.error()));
      set.specs_.push_back(std::move(*spec));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return set;
}

// An empty set matches each version.
bool SpecifierSet::matches(const Version& v) const {
  return std::all_of(specs_.begin(), specs_.end(), [&](const Specifier& s) { return s.matches(v); });
}

bool SpecifierSet::names_prerelease() const noexcept {
  return std::any_of(specs_.begin(), specs_.end(), [](const Specifier& s) { return s.names_prerelease(); });
}

bool SpecifierSet::contains(const Version& v, bool allow_prereleases) const {
  // The rule is applied once for the whole set, and one specifier naming a pre-release is enough.
  // With >=1.0rc1, <2.0 the version 1.0rc2 is admitted, though <2.0 alone would refuse it; calling
  // contains() on each specifier would lose that.
  if (!allow_prereleases && v.is_prerelease() && !names_prerelease()) return false;
  return matches(v);
}

std::string SpecifierSet::to_string() const {
  std::string out;
  for (const auto& s : specs_) {
    // The space after the comma is harmless when the text is parsed again, since each item is
    // trimmed.
    if (!out.empty()) out.append(", ");
    out.append(s.to_string());
  }
  return out;
}

}  // namespace marlith::platform::pep440
