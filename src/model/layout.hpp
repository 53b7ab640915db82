// layout.hpp: the storage key layout: project, companion, view and control keys, the
// per-file suffixes, the artifact-name test and the storage prefix rules.
//
// Every key that names a project takes a ValidatedProjectName, so a name that is empty
// or holds '/', '!' or spaces cannot reach a key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/names.hpp"
#include "platform/error.hpp"

namespace marlith {

inline constexpr std::string_view kPackagesPrefix = "packages/";
inline constexpr std::string_view kSimplePrefix = "simple/";
inline constexpr std::string_view kOriginSuffix = "/.origin";
inline constexpr std::string_view kProjectStatusSuffix = "/.project-status.json";

inline constexpr std::string_view kRootHtmlKey = "simple/index.html";
inline constexpr std::string_view kRootJsonKey = "simple/index.json";

inline constexpr std::string_view kInventoryKey = "_state/inventory.json";
inline constexpr std::string_view kEnforcedExcludesKey = "_state/enforced-excludes.json";
inline constexpr std::string_view kGlobalHtmlStampKey = "_state/global-html.json";
inline constexpr std::string_view kFormatStampKey = "_format/stamp.json";
inline constexpr std::string_view kTopologyStampKey = "_topology/stamp.json";
inline constexpr std::string_view kLeaseKey = "_leader/lease.json";
inline constexpr std::string_view kSyncCursorsKey = "_sync/cursors.json";
inline constexpr std::string_view kCounterSegmentsPrefix = "_counters/seg/";
inline constexpr std::string_view kCounterDaysPrefix = "_counters/day/";
inline constexpr std::string_view kAdvisoryFeedKey = "_advisories/osv-pypi.zip";
inline constexpr std::string_view kQuarantinedKey = "_advisories/quarantined.json";
inline constexpr std::string_view kAdvisoryReportKey = "_advisories/report.json";
inline constexpr std::string_view kReplPrefix = "_repl/";
inline constexpr std::string_view kStagingPrefix = "_staging/";
inline constexpr std::string_view kQuarantinePrefix = "_quarantine/";
inline constexpr std::string_view kChainPrefix = "_transparency/chain/";

// "packages/{pkg}/": lists a project's files, companions and markers.
std::string project_dir(const ValidatedProjectName& pkg);
// "packages/{pkg}/{file}". `file` is a stored distribution file name: callers check a
// name from outside (is_valid_upload_filename) before it gets here.
std::string artifact_key(const ValidatedProjectName& pkg, std::string_view file);
std::string origin_key(const ValidatedProjectName& pkg);
std::string project_status_key(const ValidatedProjectName& pkg);
std::string project_html_key(const ValidatedProjectName& pkg);  // simple/{pkg}/index.html
std::string project_json_key(const ValidatedProjectName& pkg);  // simple/{pkg}/index.json

// The per-file companions and markers: the key with its suffix appended, nothing else
// looked at or changed.
std::string meta_json_key(std::string_view key);           // ".meta.json"
std::string metadata_key(std::string_view key);            // ".metadata"
std::string provenance_key(std::string_view key);          // ".provenance"
std::string tombstone_key(std::string_view key);           // ".tombstone"
std::string frozen_key(std::string_view key);              // ".frozen"
std::string mirror_quarantined_key(std::string_view key);  // ".mirror-quarantined"
std::string superseding_key(std::string_view key);         // ".superseding"

// False for the empty name, a hidden name and a name ending (case-sensitively) in one
// of the seven per-file suffixes; true for every other name.
bool is_artifact_filename(std::string_view name);

// "_state/fp-{c}.json", one audit shard's listing fingerprint.
std::string audit_fingerprint_key(char shard);
// "_repl/{dest}/": every note and backfill sentinel towards storage tag `dest`.
std::string repl_dest_prefix(std::string_view dest);
// "_repl/{dest}/{pkg}/{file}!{id}", a replication note towards storage tag `dest`.
std::string repl_note_key(std::string_view dest, std::string_view pkg, std::string_view file, std::string_view id);
// "_repl/{dest}/_backfill!" and the sentinel "_repl/{dest}/_backfill!{id}".
std::string repl_backfill_prefix(std::string_view dest);
std::string repl_backfill_key(std::string_view dest, std::string_view id);
// "_staging/{ns}-{pid}-{n}-{name}" where name is the last '/'-separated segment of `target_key`.
std::string staging_key(std::uint64_t unix_nanos, std::uint32_t pid, std::uint64_t counter,
                        std::string_view target_key);
// "_staging/copy-probe-{id}".
std::string copy_probe_key(std::string_view id);
// "_quarantine/{pkg}/{file}@{h}", h the first 12 digits of a lower-case SHA-256 text.
std::string quarantine_key(const ValidatedProjectName& pkg, std::string_view file, std::string_view sha256_hex);
// "_transparency/chain/{seq}.json", seq zero-padded to 16 digits.
std::string chain_link_key(std::uint64_t seq);

// The storage prefix as configured, normalised: surrounding white space trimmed, then
// every leading and trailing '/' removed. None given: none. Refusals:
// "--storage-prefix must not be empty" and
// "--storage-prefix must not contain empty, '.', or '..' segments: {}" (the value as written).
[[nodiscard]] Result<std::optional<std::string>> validate_storage_prefix(std::optional<std::string_view> prefix);

}  // namespace marlith
