// rules.cpp: file-name, project-name and clock rules of the publishing routes.
#include "publish/rules.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "model/layout.hpp"
#include "model/names.hpp"
#include "records/change_markers.hpp"
#include "storage/error_class.hpp"

namespace marlith {

namespace {

// Judges names and sizes by computation alone, so a request can be refused before any key is
// written. An upload file name first goes through upload_filename_fault, whose result
// upload_filename_refusal turns into text. The unstorable_ functions then add up the lengths of
// the longest names and keys a project or file leads to and compare them with the limits of the
// storage in use. They share the project check, which runs first in both. The clock helpers read
// whichever clock they are given.
bool is_url_unsafe(unsigned char c) {
  switch (c) {
    case ' ':
    case '"':
    case '\'':
    case '#':
    case '%':
    case '?':
    case '<':
    case '>': return true;
    default: return false;
  }
}

// C0 controls and DEL as bytes, C1 controls as their two-byte UTF-8 form (C2 80..C2 9F).
bool has_control(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Compared as unsigned: where char is signed, a byte such as 0xC2 is negative and would count
    // as below 0x20.
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // The pair C2 85 is U+0085 and counts as a control, while C2 A9 does not. A lone C2 at the end
    // also passes here and is left to the non-ASCII rule.
    if (c == 0xC2 && i + 1 < name.size()) {
      auto d = static_cast<unsigned char>(name[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<FilenameFault> upload_filename_fault(std::string_view name) {
  if (name.size() > kMaxUploadFilenameBytes) return FilenameFault::TooLong;
  if (name.find_first_of("/\\") != std::string_view::npos) return FilenameFault::Separator;
  // Must come before the non-ASCII test, which would otherwise claim the C1 controls, as their
  // bytes are all 0x80 or above.
  if (has_control(name)) return FilenameFault::Control;
  for (char c : name)
    if (is_url_unsafe(static_cast<unsigned char>(c))) return FilenameFault::UrlUnsafe;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) return FilenameFault::NonAscii;
  // An empty name breaks none of the rules above and is decided here.
  if (!is_artifact_filename(name)) return FilenameFault::NotArtifact;
  return std::nullopt;
}

bool is_valid_upload_filename(std::string_view name) { return !upload_filename_fault(name).has_value(); }

std::string_view upload_filename_message(FilenameFault fault) {
  switch (fault) {
    case FilenameFault::UrlUnsafe:
      return "Invalid filename: file names may not contain spaces, quotes, '#', '%', '?', '<' or '>'";
    case FilenameFault::NonAscii: return "Invalid filename: file names must be ASCII";
    // Also covers TooLong, whose numbers need the name itself and are added by
    // upload_filename_refusal.
    default: return "Invalid filename";
  }
}

std::string upload_filename_refusal(std::string_view name, FilenameFault fault) {
  if (fault != FilenameFault::TooLong) return std::string(upload_filename_message(fault));
  // The limit comes first: clients show a reason phrase cut to a couple of hundred bytes.
  std::string text =
      fmt::format("Invalid filename: file name too long: {} bytes, at most {}", name.size(), kMaxUploadFilenameBytes);
  std::string_view project;
  if (name.ends_with(".whl")) {
    project = name.substr(0, name.find('-'));
  } else if (auto stem = sdist_stem(name)) {
    // Without a version that parses, where the project name ends is unknown.
    if (auto split = split_sdist_name_version(*stem)) project = split->first;
  }
  // A version that cannot be read counts as 0 bytes, just as an undetermined project name stays
  // empty, so neither can be blamed below.
  const std::size_t version = version_from_filename(name).value_or(std::string()).size();
  // The part must exceed half the name. In a 300-byte name with a 40-byte project and a 200-byte
  // version, 200 > 40 and 400 > 300, so the version is named; with 100 and 120 bytes nothing is
  // added.
  if (version > project.size() && version * 2 > name.size())
    text += fmt::format("; its version alone is {} bytes", version);
  else if (project.size() >= version && project.size() * 2 > name.size())
    text += fmt::format("; its project name alone is {} bytes", project.size());
  return text;
}

bool is_valid_project_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  // Relies on the empty check above, since front() and back() are undefined on an empty view.
  if (name.front() == '-' || name.back() == '-') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

platform::UtcTime now_utc(const platform::Clock& clock) { return clock.now_utc(); }

std::string now_rfc3339(const platform::Clock& clock) {
  return platform::format_rfc3339(now_utc(clock), platform::Fraction::Micros).value_or(std::string());
}

std::uint64_t now_unix_ms(const platform::Clock& clock) { return now_utc(clock).unix_millis_or_zero(); }

unsigned write_failure_status(const Error& error, unsigned otherwise) {
  if (storage::is_storage_full(error)) return 503;
  if (storage::is_name_too_long(error)) return 400;
  // A store that fails within itself or cannot be reached: the client may try again.
  if (storage::is_bucket_unavailable(error)) return 503;
  return otherwise;
}

namespace {

// "!{id}-upload.intent" after the project name, the longest marker name of a project.
constexpr std::size_t kMarkerTail =
    1 + kIntentIdMaxBytes + kUploadIntentTag.size() + std::string_view(".intent").size();

std::optional<std::string> project_name_over_component(const storage::KeyLimits& limits, std::string_view project) {
  const std::size_t name_max = limits.component_bytes;
  // The marker name is longer than the bare project directory name, so this one comparison covers
  // both.
  if (project.size() + kMarkerTail <= name_max) return std::nullopt;
  // The sizes are unsigned: without the guard, a limit below the marker tail would wrap to a huge
  // allowance instead of 0.
  const std::size_t room = name_max > kMarkerTail ? name_max - kMarkerTail : 0;
  return fmt::format(
      "Invalid package name: project name too long: {} bytes, at most {} on this storage (its change markers add {} "
      "bytes to the {}-byte limit per name)",
      project.size(), room, kMarkerTail, name_max);
}

}  // namespace

std::optional<std::string> unstorable_project_name(const storage::KeyLimits& limits, std::string_view project) {
  if (auto refusal = project_name_over_component(limits, project)) return refusal;
  constexpr std::string_view kStatusFile = "/.project-status.json";
  // Both keys hold the project name once, so their fixed parts decide which is longer. kStatusFile
  // begins with its slash, which is thereby counted.
  const std::size_t longest = std::max(kDirtyPrefix.size() + project.size() + kMarkerTail,
                                       kPackagesPrefix.size() + project.size() + kStatusFile.size());
  if (longest > limits.key_bytes)
    return fmt::format(
        "Invalid package name: project name too long for this storage: its keys run to {} bytes, at most {} on this "
        "storage (project name {} bytes)",
        longest, limits.key_bytes, project.size());
  return std::nullopt;
}

std::optional<std::string> unstorable_upload_names(const storage::KeyLimits& limits, std::string_view project,
                                                   std::string_view filename,
                                                   std::optional<std::size_t> replication_label_bytes) {
  if (auto refusal = project_name_over_component(limits, project)) return refusal;
  const std::size_t name_max = limits.component_bytes;
  // The suffix takes 19 bytes, so with a 255-byte component limit a 236-byte file name fits
  // exactly and one of 237 is refused, although the general limit is 256.
  if (filename.size() + kLongestFileSuffix.size() > name_max) {
    const std::size_t room = name_max > kLongestFileSuffix.size() ? name_max - kLongestFileSuffix.size() : 0;
    return fmt::format(
        "Invalid filename: file name too long: {} bytes, at most {} on this storage (the names stored beside it add up to {} bytes, as "
        "'{}', to the {}-byte limit per name)",
        filename.size(), room, kLongestFileSuffix.size(), kLongestFileSuffix, name_max);
  }
  // The longest keys written for one file: its companions under "packages/", its change
  // marker, its staging copy "_staging/{ns}-{pid}-{n}-{name}" and, with several buckets,
  // the replication note "_repl/{dest}/{project}/{file}!{id}".
  const std::size_t p = project.size(), f = filename.size();
  // In the staging term, 20 and 10 are the most decimal digits an unsigned 64-bit and 32-bit
  // number can take; with the three dashes they add 53 bytes before the file name. A longer key
  // added for a file must join this maximum, or the check passes names whose write then fails.
  std::size_t longest =
      std::max({kPackagesPrefix.size() + p + 1 + f + kLongestFileSuffix.size(), kDirtyPrefix.size() + p + kMarkerTail,
                kStagingPrefix.size() + 20 + 1 + 10 + 1 + 20 + 1 + f + kLongestFileSuffix.size()});
  // No value leaves the note out altogether, whereas a label length of 0 would still count its
  // prefix, separators and id.
  if (replication_label_bytes)
    longest = std::max(longest, kReplPrefix.size() + *replication_label_bytes + 1 + p + 1 + f + 1 + kUniqueIdMaxBytes);
  // The longest key may be the change marker, which holds no file name, so the text reports both
  // lengths.
  if (longest > limits.key_bytes)
    return fmt::format(
        "Invalid filename: file name too long for its project: storage keys of up to {} bytes, at most {} on this storage (project name "
        "{} bytes, file name {} bytes)",
        longest, limits.key_bytes, p, f);
  return std::nullopt;
}

}  // namespace marlith
