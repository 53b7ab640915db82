// layout_keys.hpp: a classified key built again with the layout's own builders, so the
// tests and the fuzz target check classify_key against the code that makes the keys.
#pragma once

#include <optional>
#include <string>

#include "model/layout.hpp"

namespace marlith::test {

// The name a ProjectFile was classified from, rebuilt with the per-file builders.
inline std::string rebuild_file_name(const ProjectFile& f) {
  // Each kind with a builder of its own gets its name back from that builder; the remaining kinds
  // leave the switch and return `f.file` as it stands.
  switch (f.kind) {
    case FileKind::MetaJson: return meta_json_key(f.file);
    case FileKind::Metadata: return metadata_key(f.file);
    case FileKind::Provenance: return provenance_key(f.file);
    case FileKind::Tombstone: return tombstone_key(f.file);
    case FileKind::Frozen: return frozen_key(f.file);
    case FileKind::MirrorQuarantined: return mirror_quarantined_key(f.file);
    case FileKind::Superseding: return superseding_key(f.file);
    // An artifact's file is already its full name. Origin and ProjectStatus are answered by
    // rebuild_key before it would call this function for a ProjectFile.
    case FileKind::Artifact:
    case FileKind::Origin:
    case FileKind::ProjectStatus:
    case FileKind::Other: break;
  }
  return std::string(f.file);
}

// None for Other and for a part the builders could not have taken.
inline std::optional<std::string> rebuild_key(const KeyParts& p) {
  auto pkg = validated_project_name(p.project);
  // A project text may be valid and still differ from its validated form. A key built from that
  // form would not match the classified one, so only a text equal to it counts as named.
  const bool named = pkg && pkg->view() == p.project;
  switch (p.kind) {
    case KeyKind::ProjectDir:
      if (named) return project_dir(*pkg);
      break;
    case KeyKind::ProjectFile:
      if (!named) break;
      // These two keys are built from the project alone, so they are taken before the general
      // case, which needs a file name.
      if (p.file.kind == FileKind::Origin) return origin_key(*pkg);
      if (p.file.kind == FileKind::ProjectStatus) return project_status_key(*pkg);
      return artifact_key(*pkg, rebuild_file_name(p.file));
    case KeyKind::ProjectHtml:
      if (named) return project_html_key(*pkg);
      break;
    case KeyKind::ProjectJson:
      if (named) return project_json_key(*pkg);
      break;
    // From here to AdvisoryReport the keys are constants, so neither the project nor any other
    // part is looked at.
    case KeyKind::RootHtml: return std::string(kRootHtmlKey);
    case KeyKind::RootJson: return std::string(kRootJsonKey);
    case KeyKind::Inventory: return std::string(kInventoryKey);
    case KeyKind::EnforcedExcludes: return std::string(kEnforcedExcludesKey);
    case KeyKind::GlobalHtmlStamp: return std::string(kGlobalHtmlStampKey);
    case KeyKind::FormatStamp: return std::string(kFormatStampKey);
    case KeyKind::TopologyStamp: return std::string(kTopologyStampKey);
    case KeyKind::Lease: return std::string(kLeaseKey);
    case KeyKind::SyncCursors: return std::string(kSyncCursorsKey);
    case KeyKind::AdvisoryFeed: return std::string(kAdvisoryFeedKey);
    case KeyKind::QuarantinedSet: return std::string(kQuarantinedKey);
    case KeyKind::AdvisoryReport: return std::string(kAdvisoryReportKey);
    case KeyKind::AuditFingerprint: return audit_fingerprint_key(p.shard);
    // The project goes in as plain text here, without the `named` check that the project's own
    // keys require.
    case KeyKind::ReplNote: return repl_note_key(p.dest, p.project, rebuild_file_name(p.file), p.id);
    case KeyKind::ReplBackfill: return repl_backfill_key(p.dest, p.id);
    case KeyKind::Staging: return staging_key(p.number, p.pid, p.counter, rebuild_file_name(p.file));
    case KeyKind::CopyProbe: return copy_probe_key(p.id);
    case KeyKind::QuarantineCopy:
      if (named) return quarantine_key(*pkg, rebuild_file_name(p.file), p.digest);
      break;
    case KeyKind::ChainLink: return chain_link_key(p.number);
    case KeyKind::Other: break;
  }
  // Reached for Other, and for the kinds that need a project whose text was not in its validated
  // form.
  return std::nullopt;
}

}  // namespace marlith::test
