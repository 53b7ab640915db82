// layout.cpp: key forming by plain concatenation; the layout never changes letter case.
#include "model/layout.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fmt/format.h>

#include "platform/unicode.hpp"

namespace marlith {

namespace {

// The position of a suffix matters: the key builders below pick theirs by index, and kSuffixKinds
// lists the kinds in the same order. No suffix is the ending of another, so a name matches at most
// one and the search order does not affect the result.
constexpr std::array<std::string_view, 7> kFileSuffixes = {
    ".meta.json", ".metadata", ".provenance", ".tombstone", ".frozen", ".mirror-quarantined", ".superseding",
};

// The sizes are summed first so that one reservation holds the whole key. No separator is added:
// callers pass every '/' themselves.
std::string join(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace

std::string project_dir(const ValidatedProjectName& pkg) { return join({kPackagesPrefix, pkg.view(), "/"}); }

std::string artifact_key(const ValidatedProjectName& pkg, std::string_view file) {
  return join({kPackagesPrefix, pkg.view(), "/", file});
}

// No "/" is passed here because the suffix constant already begins with one; the status key below
// relies on the same.
std::string origin_key(const ValidatedProjectName& pkg) { return join({kPackagesPrefix, pkg.view(), kOriginSuffix}); }

std::string project_status_key(const ValidatedProjectName& pkg) {
  return join({kPackagesPrefix, pkg.view(), kProjectStatusSuffix});
}

std::string project_html_key(const ValidatedProjectName& pkg) {
  return join({kSimplePrefix, pkg.view(), "/index.html"});
}

std::string project_json_key(const ValidatedProjectName& pkg) {
  return join({kSimplePrefix, pkg.view(), "/index.json"});
}

std::string meta_json_key(std::string_view key) { return join({key, kFileSuffixes[0]}); }
std::string metadata_key(std::string_view key) { return join({key, kFileSuffixes[1]}); }
std::string provenance_key(std::string_view key) { return join({key, kFileSuffixes[2]}); }
std::string tombstone_key(std::string_view key) { return join({key, kFileSuffixes[3]}); }
std::string frozen_key(std::string_view key) { return join({key, kFileSuffixes[4]}); }
std::string mirror_quarantined_key(std::string_view key) { return join({key, kFileSuffixes[5]}); }
std::string superseding_key(std::string_view key) { return join({key, kFileSuffixes[6]}); }

bool is_artifact_filename(std::string_view name) {
  // The leading-dot test is what keeps ".origin" and ".project-status.json" from counting as
  // artifacts, as neither ends in a per-file suffix.
  if (name.empty() || name.front() == '.') return false;
  for (auto suffix : kFileSuffixes)
    if (name.ends_with(suffix)) return false;
  return true;
}

namespace {

constexpr FileKind kSuffixKinds[] = {
    FileKind::MetaJson, FileKind::Metadata,          FileKind::Provenance,  FileKind::Tombstone,
    FileKind::Frozen,   FileKind::MirrorQuarantined, FileKind::Superseding,
};
// This catches a suffix added without a kind, or the reverse, but not two entries in a different
// order; a new pair must take the same position in both arrays.
static_assert(std::size(kSuffixKinds) == kFileSuffixes.size());

// The caller must have checked that `s` starts with `prefix`; only the length is used here.
std::string_view after(std::string_view s, std::string_view prefix) { return s.substr(prefix.size()); }

// A project segment as the builders make it: the normal form of a valid name.
bool is_project_segment(std::string_view s) {
  auto valid = validated_project_name(s);
  return valid && valid->view() == s;
}

// Decimal as fmt writes it: no sign, no leading zero but for "0" itself, no overflow.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  // Refusing padded numbers keeps classification reversible: "007" would be written back as "7", a
  // different key.
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  T value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The `ec` test catches overflow, such as "4294967296" for a 32-bit pid, and the `end` test
  // catches trailing text, such as "12x".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// An empty text passes, so a caller that needs digits must check the length as well.
bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "{pkg}/{file}" with neither holding '/': the project and the rest.
std::optional<std::pair<std::string_view, std::string_view>> project_and_file(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The file part may be empty: "foo/" gives the project "foo" and an empty file, which
  // classify_packages reads as the project's directory.
  std::string_view project = s.substr(0, slash), file = s.substr(slash + 1);
  if (!is_project_segment(project) || file.find('/') != std::string_view::npos) return std::nullopt;
  return std::pair{project, file};
}

KeyParts classify_packages(std::string_view rest) {
  KeyParts out;
  auto split = project_and_file(rest);
  if (!split) return out;
  out.project = split->first;
  if (split->second.empty()) {
    out.kind = KeyKind::ProjectDir;
  } else {
    out.kind = KeyKind::ProjectFile;
    // The key counts as a project file even when the name itself classifies as Other, as
    // "packages/foo/.x" does; callers that care must look at file.kind.
    out.file = classify_project_file(split->second);
  }
  return out;
}

KeyParts classify_simple(std::string_view key, std::string_view rest) {
  KeyParts out;
  // The root pages are compared by their whole key, since "index.html" after the prefix has no '/'
  // and project_and_file would refuse it.
  if (key == kRootHtmlKey) out.kind = KeyKind::RootHtml;
  if (key == kRootJsonKey) out.kind = KeyKind::RootJson;
  if (out.kind != KeyKind::Other) return out;
  auto split = project_and_file(rest);
  if (!split) return out;
  if (split->second == "index.html") out.kind = KeyKind::ProjectHtml;
  else if (split->second == "index.json") out.kind = KeyKind::ProjectJson;
  else return out;
  // The project is set only once the page name is recognised, so a result of kind Other carries no
  // project.
  out.project = split->first;
  return out;
}

KeyParts classify_repl(std::string_view rest) {
  KeyParts out;
  auto slash = rest.find('/');
  // A slash at position 0 would mean an empty destination tag, which is refused like a missing
  // slash.
  if (slash == 0 || slash == std::string_view::npos) return out;
  std::string_view dest = rest.substr(0, slash), tail = rest.substr(slash + 1);
  constexpr std::string_view kBackfill = "_backfill!";
  // Sentinels must be recognised before the project split, which would refuse them for having no
  // '/'. The id may be empty, so the bare backfill prefix also classifies as ReplBackfill.
  if (tail.starts_with(kBackfill)) {
    std::string_view id = after(tail, kBackfill);
    if (id.find('/') != std::string_view::npos) return out;
    out = {.kind = KeyKind::ReplBackfill, .dest = dest, .id = id};
    return out;
  }
  auto split = project_and_file(tail);
  if (!split) return out;
  // The last '!' divides file from id, so a file name may hold '!' itself: "a!b!7" gives file
  // "a!b" and id "7".
  auto bang = split->second.rfind('!');
  if (bang == std::string_view::npos) return out;
  out = {.kind = KeyKind::ReplNote,
         .project = split->first,
         .file = classify_project_file(split->second.substr(0, bang)),
         .dest = dest,
         .id = split->second.substr(bang + 1)};
  return out;
}

KeyParts classify_staging(std::string_view rest) {
  KeyParts out;
  constexpr std::string_view kProbe = "copy-probe-";
  if (rest.find('/') != std::string_view::npos) return out;
  // Probes are taken out first because their leading "copy" would fail as a decimal field below.
  if (rest.starts_with(kProbe)) {
    out = {.kind = KeyKind::CopyProbe, .id = after(rest, kProbe)};
    return out;
  }
  // Only the first three dashes separate fields, and whatever follows is the file name with its
  // own dashes kept: "5-42-0-foo-1.0.tar.gz" gives 5, 42, 0 and "foo-1.0.tar.gz".
  std::string_view fields[3];
  for (auto& f : fields) {
    auto dash = rest.find('-');
    if (dash == std::string_view::npos) return out;
    f = rest.substr(0, dash);
    rest.remove_prefix(dash + 1);
  }
  auto ns = parse_decimal<std::uint64_t>(fields[0]);
  auto pid = parse_decimal<std::uint32_t>(fields[1]);
  auto n = parse_decimal<std::uint64_t>(fields[2]);
  if (!ns || !pid || !n) return out;
  out = {.kind = KeyKind::Staging, .file = classify_project_file(rest), .number = *ns, .pid = *pid, .counter = *n};
  return out;
}

KeyParts classify_quarantine(std::string_view rest) {
  KeyParts out;
  auto split = project_and_file(rest);
  if (!split) return out;
  // The digest cannot contain '@', so splitting at the last one leaves any earlier '@' in the file
  // name.
  auto at = split->second.rfind('@');
  if (at == std::string_view::npos) return out;
  std::string_view digest = split->second.substr(at + 1);
  // Twelve is the length quarantine_key cuts the digest to; the two must change together.
  if (digest.size() != 12 || !is_lower_hex(digest)) return out;
  out = {.kind = KeyKind::QuarantineCopy,
         .project = split->first,
         .file = classify_project_file(split->second.substr(0, at)),
         .digest = digest};
  return out;
}

KeyParts classify_chain(std::string_view rest) {
  KeyParts out;
  constexpr std::string_view kJson = ".json";
  if (!rest.ends_with(kJson)) return out;
  std::string_view digits = rest.substr(0, rest.size() - kJson.size());
  // Zero-padded to 16 digits; a longer number has no leading zero.
  if (digits.size() < 16 || (digits.size() > 16 && digits.front() == '0')) return out;
  // parse_decimal refuses leading zeros, so the padding is skipped first, always leaving one
  // digit. "0000000000000042" gives lead 14 and the number 42; sixteen zeros stop at lead 15 and
  // give 0.
  std::size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
  auto seq = parse_decimal<std::uint64_t>(digits.substr(lead));
  if (!seq) return out;
  out = {.kind = KeyKind::ChainLink, .number = *seq};
  return out;
}

}  // namespace

ProjectFile classify_project_file(std::string_view name) {
  // The suffix constants begin with '/', which substr(1) drops to get the bare name. Without these
  // two tests both names would fall through to Other, being hidden.
  if (name == kOriginSuffix.substr(1)) return {FileKind::Origin, name};
  if (name == kProjectStatusSuffix.substr(1)) return {FileKind::ProjectStatus, name};
  // Only one suffix is taken off: "a.whl.metadata.frozen" is Frozen with the stem
  // "a.whl.metadata", and the bare name ".metadata" is Metadata with an empty stem.
  for (std::size_t i = 0; i < kFileSuffixes.size(); ++i)
    if (name.ends_with(kFileSuffixes[i]))
      return {kSuffixKinds[i], name.substr(0, name.size() - kFileSuffixes[i].size())};
  // No suffix matched above, so this test now only separates ordinary names from empty and hidden
  // ones.
  if (is_artifact_filename(name)) return {FileKind::Artifact, name};
  return {FileKind::Other, name};
}

std::string_view file_suffix(FileKind kind) {
  for (std::size_t i = 0; i < kFileSuffixes.size(); ++i)
    if (kSuffixKinds[i] == kind) return kFileSuffixes[i];
  return {};
}

// The markers, such as tombstones and frozen flags, are deliberately not included, so code that
// removes companions by this test leaves them in place.
bool is_companion(FileKind kind) {
  return kind == FileKind::MetaJson || kind == FileKind::Metadata || kind == FileKind::Provenance;
}

KeyParts classify_key(std::string_view key) {
  struct Fixed {
    std::string_view key;
    KeyKind kind;
  };
  static constexpr Fixed kFixed[] = {
      {kInventoryKey, KeyKind::Inventory},
      {kEnforcedExcludesKey, KeyKind::EnforcedExcludes},
      {kGlobalHtmlStampKey, KeyKind::GlobalHtmlStamp},
      {kFormatStampKey, KeyKind::FormatStamp},
      {kTopologyStampKey, KeyKind::TopologyStamp},
      {kLeaseKey, KeyKind::Lease},
      {kSyncCursorsKey, KeyKind::SyncCursors},
      {kAdvisoryFeedKey, KeyKind::AdvisoryFeed},
      {kQuarantinedKey, KeyKind::QuarantinedSet},
      {kAdvisoryReportKey, KeyKind::AdvisoryReport},
  };
  // Fixed documents are matched by their whole key, then the rest by prefix. No fixed key starts
  // with one of the prefixes below and no prefix starts another, so the order of the tests does
  // not change the result.
  for (const auto& f : kFixed)
    if (key == f.key) return {.kind = f.kind};
  if (key.starts_with(kPackagesPrefix)) return classify_packages(after(key, kPackagesPrefix));
  if (key.starts_with(kSimplePrefix)) return classify_simple(key, after(key, kSimplePrefix));
  if (key.starts_with(kReplPrefix)) return classify_repl(after(key, kReplPrefix));
  if (key.starts_with(kStagingPrefix)) return classify_staging(after(key, kStagingPrefix));
  if (key.starts_with(kQuarantinePrefix)) return classify_quarantine(after(key, kQuarantinePrefix));
  if (key.starts_with(kChainPrefix)) return classify_chain(after(key, kChainPrefix));
  constexpr std::string_view kFingerprint = "_state/fp-";
  // The 6 is one shard character plus the five of ".json", so the exact size guarantees a
  // single-character shard: "_state/fp-a.json" has 10 + 6 characters and gives 'a'.
  if (key.size() == kFingerprint.size() + 6 && key.starts_with(kFingerprint) && key.ends_with(".json"))
    return {.kind = KeyKind::AuditFingerprint, .shard = key[kFingerprint.size()]};
  return {};
}

std::string audit_fingerprint_key(char shard) { return join({"_state/fp-", std::string_view(&shard, 1), ".json"}); }

std::string repl_dest_prefix(std::string_view dest) { return join({kReplPrefix, dest, "/"}); }

// The project is a plain text here and goes in unchecked. It must already be in normal form, or
// classify_key will not recognise the note.
std::string repl_note_key(std::string_view dest, std::string_view pkg, std::string_view file, std::string_view id) {
  return join({kReplPrefix, dest, "/", pkg, "/", file, "!", id});
}

// Project names cannot hold '!', so this segment can never be mistaken for a project's notes under
// the same destination.
std::string repl_backfill_prefix(std::string_view dest) { return join({kReplPrefix, dest, "/_backfill!"}); }

std::string repl_backfill_key(std::string_view dest, std::string_view id) {
  return join({kReplPrefix, dest, "/_backfill!", id});
}

std::string staging_key(std::uint64_t unix_nanos, std::uint32_t pid, std::uint64_t counter,
                        std::string_view target_key) {
  // Only the last segment is kept because a staging key must have no further '/': classify_staging
  // refuses one. For "packages/foo/foo-1.0.whl" with 5, 42 and 0 the key is
  // "_staging/5-42-0-foo-1.0.whl".
  auto slash = target_key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? target_key : target_key.substr(slash + 1);
  return fmt::format("{}{}-{}-{}-{}", kStagingPrefix, unix_nanos, pid, counter, name);
}

std::string copy_probe_key(std::string_view id) { return join({kStagingPrefix, "copy-probe-", id}); }

std::string quarantine_key(const ValidatedProjectName& pkg, std::string_view file, std::string_view sha256_hex) {
  // A digest shorter than 12 characters is used whole without an error, but the resulting key no
  // longer classifies as a quarantine copy.
  return join({kQuarantinePrefix, pkg.view(), "/", file, "@", sha256_hex.substr(0, 12)});
}

// The padding makes name order equal number order for up to 16 digits; a longer number is written
// in full, not cut.
std::string chain_link_key(std::uint64_t seq) { return fmt::format("{}{:016}.json", kChainPrefix, seq); }

Result<std::optional<std::string>> validate_storage_prefix(std::optional<std::string_view> prefix) {
  // An absent prefix is a success holding none, unlike one that is given but empty, which is
  // refused below.
  if (!prefix) return std::optional<std::string>();
  // White space goes first so that the slashes behind it are reached: " /a/ " becomes "a". Spaces
  // uncovered by removing slashes are kept.
  std::string_view p = platform::trim_unicode_white_space(*prefix);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // A value made up only of slashes or white space also ends here.
  if (p.empty()) return fail(ErrorKind::InvalidInput, "--storage-prefix must not be empty");
  std::size_t start = 0;
  // Each pass checks one segment. Outer slashes are already gone, so an empty segment can only
  // come from a doubled slash inside: "a//b" passes "a", then finds an empty segment at position 2
  // and is refused.
  while (true) {
    auto slash = p.find('/', start);
    std::string_view segment =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..")
      return fail(ErrorKind::InvalidInput, "--storage-prefix must not contain empty, '.', or '..' segments: {}",
                  *prefix);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::optional<std::string>(std::string(p));
}

}  // namespace marlith
