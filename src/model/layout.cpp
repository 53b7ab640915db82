// layout.cpp: key forming by plain concatenation; the layout never changes letter case.
#include "model/layout.hpp"

#include <array>
#include <fmt/format.h>

#include "platform/unicode.hpp"

namespace marlith {

namespace {

constexpr std::array<std::string_view, 7> kFileSuffixes = {
    ".meta.json", ".metadata", ".provenance", ".tombstone", ".frozen", ".mirror-quarantined", ".superseding",
};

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
  if (name.empty() || name.front() == '.') return false;
  for (auto suffix : kFileSuffixes)
    if (name.ends_with(suffix)) return false;
  return true;
}

std::string audit_fingerprint_key(char shard) { return join({"_state/fp-", std::string_view(&shard, 1), ".json"}); }

std::string repl_dest_prefix(std::string_view dest) { return join({kReplPrefix, dest, "/"}); }

std::string repl_note_key(std::string_view dest, std::string_view pkg, std::string_view file, std::string_view id) {
  return join({kReplPrefix, dest, "/", pkg, "/", file, "!", id});
}

std::string repl_backfill_prefix(std::string_view dest) { return join({kReplPrefix, dest, "/_backfill!"}); }

std::string repl_backfill_key(std::string_view dest, std::string_view id) {
  return join({kReplPrefix, dest, "/_backfill!", id});
}

std::string staging_key(std::uint64_t unix_nanos, std::uint32_t pid, std::uint64_t counter,
                        std::string_view target_key) {
  auto slash = target_key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? target_key : target_key.substr(slash + 1);
  return fmt::format("{}{}-{}-{}-{}", kStagingPrefix, unix_nanos, pid, counter, name);
}

std::string copy_probe_key(std::string_view id) { return join({kStagingPrefix, "copy-probe-", id}); }

std::string quarantine_key(const ValidatedProjectName& pkg, std::string_view file, std::string_view sha256_hex) {
  return join({kQuarantinePrefix, pkg.view(), "/", file, "@", sha256_hex.substr(0, 12)});
}

std::string chain_link_key(std::uint64_t seq) { return fmt::format("{}{:016}.json", kChainPrefix, seq); }

Result<std::optional<std::string>> validate_storage_prefix(std::optional<std::string_view> prefix) {
  if (!prefix) return std::optional<std::string>();
  std::string_view p = platform::trim_unicode_white_space(*prefix);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return fail(ErrorKind::InvalidInput, "--storage-prefix must not be empty");
  std::size_t start = 0;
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
