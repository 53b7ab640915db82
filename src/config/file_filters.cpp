// file_filters.cpp: the [mirror] per-file filter tests in their fixed order.
#include "config/file_filters.hpp"

#include <algorithm>
#include <charconv>

#include "model/names.hpp"
#include "platform/ascii.hpp"
#include "platform/log.hpp"
#include "platform/pep440.hpp"
#include "platform/time.hpp"

namespace marlith::config {

namespace {

// Decides whether one upstream file stays in the mirror's slice. passes_file_filters lowers the
// filename, classifies it with format_of (which expects lowercase and calls an unrecognised ending
// Other) and stops at the first test that fails. Files that are not wheels leave before the tag
// tests; wheels go on with the tags parsed from their name. An exclusion list needs all tags of
// its kind to match, an inclusion list just one. Nothing is kept between calls, but a cutoff given
// as a span is measured from the system clock each time it is tested.
config::FileFormat format_of(const std::string& lower_name) {
  if (lower_name.size() < 4) return config::FileFormat::Other;
  if (lower_name.ends_with(".whl")) return config::FileFormat::Wheel;
  for (const char* end : {".tar.gz", ".tgz", ".tar.bz2", ".zip"})
    if (lower_name.ends_with(end)) return config::FileFormat::Sdist;
  return config::FileFormat::Other;
}

// Expects both sides in lowercase. Pieces between stars are searched left to right and anchored at
// neither end: linux*x86 matches manylinux_2_17_x86_64, and a lone * matches any tag. Without a
// star the two must be equal.
bool pattern_matches(const std::string& tag, const std::string& pattern) {
  if (pattern.find('*') == std::string::npos) return tag == pattern;
  std::size_t at = 0;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t star = pattern.find('*', start);
    std::string_view piece =
        std::string_view(pattern).substr(start, star == std::string::npos ? std::string::npos : star - start);
    if (!piece.empty()) {
      auto found = tag.find(piece, at);
      if (found == std::string::npos) return false;
      // The next search starts after this piece, so two pieces cannot share characters: ab*ba does
      // not match aba.
      at = found + piece.size();
    }
    if (star == std::string::npos) break;
    start = star + 1;
  }
  return true;
}

// The leading dot keeps project names out: pywin32-306.zip is not taken for a Windows file,
// foo-1.0.win32.zip is.
bool windows_name(const std::string& lower_name) {
  if (lower_name.ends_with(".exe") || lower_name.ends_with(".msi")) return true;
  for (const char* part :
       {".win32", ".win64", ".win-amd64", ".win_amd64", ".win-arm64", ".win_arm64", ".win-ia64", ".win_ia64"})
    if (lower_name.find(part) != std::string::npos) return true;
  return false;
}

bool every_tag_matches(std::span<const std::string> tags, std::span<const std::string> patterns) {
  // Without tags there is nothing to match, so an exclusion list does not drop the file.
  if (tags.empty()) return false;
  for (const auto& t : tags) {
    const std::string one[] = {t};
    if (!tag_matches_any(one, patterns)) return false;
  }
  return true;
}

}  // namespace

std::chrono::sys_seconds resolve_cutoff(const config::Cutoff& cutoff) {
  return cutoff.at(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
}

bool tag_matches_any(std::span<const std::string> tags, std::span<const std::string> patterns) {
  for (const auto& p : patterns) {
    const std::string lp = platform::ascii::lower(p);
    for (const auto& t : tags)
      if (pattern_matches(platform::ascii::lower(t), lp)) return true;
  }
  return false;
}

// One usable tag is enough. With a floor of 3.10, cp39 fails, cp310 passes and py3 passes on its
// major alone. With abi3 among the ABI tags cp39 passes too, since the stable ABI carries over to
// later 3.x releases.
bool wheel_meets_python_floor(std::span<const std::string> python_tags, std::span<const std::string> abi_tags,
                              config::PythonFloor floor) {
  bool abi3 = false;
  for (const auto& a : abi_tags)
    if (platform::ascii::lower(a) == "abi3") abi3 = true;
  for (const auto& tag : python_tags) {
    std::size_t i = 0;
    while (i < tag.size() && ((tag[i] >= 'a' && tag[i] <= 'z') || (tag[i] >= 'A' && tag[i] <= 'Z'))) ++i;
    // No digit after the letters means no version to compare, so the wheel is accepted.
    if (i >= tag.size() || tag[i] < '0' || tag[i] > '9') return true;
    // One digit is the major version and the rest the minor: cp310 gives 3 and 10.
    const std::uint32_t major = static_cast<std::uint32_t>(tag[i] - '0');
    std::size_t j = i + 1;
    while (j < tag.size() && tag[j] >= '0' && tag[j] <= '9') ++j;
    std::optional<std::uint32_t> minor;
    if (j > i + 1) {
      std::uint32_t m = 0;
      auto [end, ec] = std::from_chars(tag.data() + i + 1, tag.data() + j, m);
      if (ec == std::errc() && end == tag.data() + j) minor = m;
    }
    bool ok = minor
                  ? (std::pair(major, *minor) >= std::pair(floor.major, floor.minor) || (abi3 && major >= floor.major))
                  : major >= floor.major;
    if (ok) return true;
  }
  return false;
}

bool passes_file_filters(const SimpleFile& file, const config::MirrorFilters& f, bool ignore_newer,
                         bool ignore_yanked) {
  const std::string name = platform::ascii::lower(file.filename);
  const auto format = format_of(name);
  if (!f.formats.empty() && std::find(f.formats.begin(), f.formats.end(), format) == f.formats.end()) return false;
  if (!ignore_yanked && f.skip_yanked && file.yanked.is_yanked()) return false;
  if (f.max_size && file.size && *file.size > *f.max_size) return false;

  if (f.exclude_dev || f.exclude_prereleases) {
    if (auto text = version_from_filename(file.filename)) {
      // A version that does not parse cannot count as a pre-release, but its raw text is still
      // searched for ".dev".
      auto version = platform::pep440::Version::try_parse(*text);
      if (f.exclude_prereleases && version && version->is_prerelease()) return false;
      if (f.exclude_dev) {
        std::string shown = platform::ascii::lower(version ? version->to_string() : *text);
        if (shown.find(".dev") != std::string::npos) return false;
      }
    }
  }

  const bool newer = f.exclude_newer && !ignore_newer;
  if ((newer || f.exclude_older) && file.upload_time) {
    // A missing or unreadable upload time passes both cutoffs.
    if (auto at = platform::parse_rfc3339(*file.upload_time)) {
      const std::int64_t secs = at->instant.seconds;
      // The kept range is half open: a file uploaded exactly at exclude-newer is dropped, one
      // exactly at exclude-older is kept.
      if (newer && secs >= resolve_cutoff(*f.exclude_newer).time_since_epoch().count()) return false;
      if (f.exclude_older && secs < resolve_cutoff(*f.exclude_older).time_since_epoch().count()) return false;
    }
  }

  if (format != config::FileFormat::Wheel) return !(f.exclude_windows && windows_name(name));
  auto tags = parse_wheel_tags(file.filename);
  // Unreadable tags cannot satisfy an inclusion list, so one such list drops the wheel;
  // exclusions, the Windows test and the Python floor are not applied to it.
  if (!tags) {
    platform::log::warn("marlith::sync", "Could not parse wheel tags; skipping if inclusion filters present",
                        {{"filename", file.filename}});
    return f.include_python_tag.empty() && f.include_abi_tag.empty() && f.include_platform_tag.empty();
  }
  // A wheel that also names another platform stays; it goes only when all its platform tags start
  // with "win".
  if (f.exclude_windows && !tags->platform.empty()) {
    bool all_win = true;
    for (const auto& p : tags->platform)
      if (!platform::ascii::lower(p).starts_with("win")) all_win = false;
    if (all_win) return false;
  }
  if (!f.exclude_python_tag.empty() && every_tag_matches(tags->python, f.exclude_python_tag)) return false;
  if (!f.exclude_abi_tag.empty() && every_tag_matches(tags->abi, f.exclude_abi_tag)) return false;
  if (!f.exclude_platform_tag.empty() && every_tag_matches(tags->platform, f.exclude_platform_tag)) return false;
  if (f.python_floor && !wheel_meets_python_floor(tags->python, tags->abi, *f.python_floor)) return false;
  if (!f.include_python_tag.empty() && !tag_matches_any(tags->python, f.include_python_tag)) return false;
  if (!f.include_abi_tag.empty() && !tag_matches_any(tags->abi, f.include_abi_tag)) return false;
  if (!f.include_platform_tag.empty() && !tag_matches_any(tags->platform, f.include_platform_tag)) return false;
  return true;
}

}  // namespace marlith::config
