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

// What a name inside a project's directory is. The per-file kinds name the file their
// suffix belongs to; that stem is not checked (it may be empty, hidden or itself a
// companion's name), so readers that need a distribution file test it themselves.
enum class FileKind : std::uint8_t {
  Artifact,           // a name is_artifact_filename accepts
  MetaJson,           // {file}.meta.json
  Metadata,           // {file}.metadata
  Provenance,         // {file}.provenance
  Tombstone,          // {file}.tombstone
  Frozen,             // {file}.frozen
  MirrorQuarantined,  // {file}.mirror-quarantined
  Superseding,        // {file}.superseding
  Origin,             // .origin
  ProjectStatus,      // .project-status.json
  Other,              // empty, or hidden and none of the above
};

struct ProjectFile {
  FileKind kind = FileKind::Other;
  // The stem for the per-file kinds; the whole name otherwise.
  std::string_view file;
  bool operator==(const ProjectFile&) const = default;
};

// The inverse of the per-file key builders on one name: appending the kind's suffix to
// `file` gives `name` back, for every name.
ProjectFile classify_project_file(std::string_view name);

// The per-file suffix of a per-file kind (".meta.json" ...); empty for the others.
std::string_view file_suffix(FileKind kind);

// A companion (sidecar, core metadata, provenance): deleted with its file.
bool is_companion(FileKind kind);

enum class KeyKind : std::uint8_t {
  ProjectDir,   // packages/{pkg}/
  ProjectFile,  // packages/{pkg}/{name}, name without '/'
  ProjectHtml,  // simple/{pkg}/index.html
  ProjectJson,  // simple/{pkg}/index.json
  RootHtml,     // simple/index.html
  RootJson,     // simple/index.json
  Inventory,    // the fixed control documents, one kind each
  EnforcedExcludes,
  GlobalHtmlStamp,
  FormatStamp,
  TopologyStamp,
  Lease,
  SyncCursors,
  AdvisoryFeed,
  QuarantinedSet,
  AdvisoryReport,
  AuditFingerprint,  // _state/fp-{shard}.json
  ReplNote,          // _repl/{dest}/{pkg}/{file}!{id}
  ReplBackfill,      // _repl/{dest}/_backfill!{id}
  Staging,           // _staging/{ns}-{pid}-{n}-{file}
  CopyProbe,         // _staging/copy-probe-{id}
  QuarantineCopy,    // _quarantine/{pkg}/{file}@{digest}, digest 12 lower-case hex digits
  ChainLink,         // _transparency/chain/{seq}.json
  Other,             // a key no builder of this layout makes
};

// A storage key taken apart; views into the key. Only the fields of its kind are set.
struct KeyParts {
  KeyKind kind = KeyKind::Other;
  std::string_view project;  // a valid project name in normal form
  ProjectFile file;          // ProjectFile, ReplNote, QuarantineCopy: the file's name classified; Staging:
                             // the target key's last segment classified
  std::string_view dest;     // a storage tag
  std::string_view id;
  std::string_view digest;
  std::uint64_t number = 0;  // ChainLink: seq; Staging: ns
  std::uint32_t pid = 0;
  std::uint64_t counter = 0;
  char shard = 0;
  bool operator==(const KeyParts&) const = default;
};

// The inverse of the key builders: building a key from the parts returned gives the key
// back. A key with a project segment that is not a valid normal-form name, or with more
// '/'-separated segments than its template, is Other.
KeyParts classify_key(std::string_view key);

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
