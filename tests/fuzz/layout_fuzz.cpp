// layout_fuzz.cpp: the key classifier against the key builders, both ways: a classified
// key built again gives the same bytes, and a key built from parts taken out of the
// input classifies back to those parts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../support/layout_keys.hpp"
#include "model/layout.hpp"

namespace {

using namespace marlith;

// The input split at its first two NUL bytes: a project name, a file name, the rest.
struct Pieces {
  std::string_view project, file, rest;
};

Pieces split(std::string_view text) {
  Pieces p;
  auto a = text.find('\0');
  p.project = text.substr(0, a);
  if (a == std::string_view::npos) return p;
  text.remove_prefix(a + 1);
  auto b = text.find('\0');
  p.file = text.substr(0, b);
  if (b != std::string_view::npos) p.rest = text.substr(b + 1);
  return p;
}

void expect_parts(const std::string& key, KeyKind kind, std::string_view project, std::string_view file) {
  const KeyParts got = classify_key(key);
  if (got.kind != kind || got.project != project) std::abort();
  if (test::rebuild_file_name(got.file) != file) std::abort();
  if (test::rebuild_key(got) != key) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Parse, then build.
  const KeyParts parts = classify_key(text);
  auto rebuilt = test::rebuild_key(parts);
  if ((parts.kind == KeyKind::Other) != !rebuilt) std::abort();
  if (rebuilt && *rebuilt != text) std::abort();
  const ProjectFile file = classify_project_file(text);
  if (test::rebuild_file_name(file) != text) std::abort();
  if ((file.kind == FileKind::Artifact) != is_artifact_filename(text)) std::abort();

  // Build, then parse.
  const Pieces p = split(text);
  auto pkg = validated_project_name(p.project);
  if (!pkg || p.file.find('/') != std::string_view::npos || p.file.empty()) return 0;
  const std::string art = artifact_key(*pkg, p.file);
  const ProjectFile named = classify_project_file(p.file);
  expect_parts(art, KeyKind::ProjectFile, pkg->view(), p.file);
  for (auto make : {meta_json_key, metadata_key, provenance_key, tombstone_key, frozen_key, mirror_quarantined_key,
                    superseding_key}) {
    const std::string key = make(art);
    const KeyParts got = classify_key(key);
    if (got.kind != KeyKind::ProjectFile || got.file.file != p.file || got.file.kind == FileKind::Artifact)
      std::abort();
    if (test::rebuild_key(got) != key) std::abort();
  }
  if (p.rest.empty() || p.rest.find('/') != std::string_view::npos || p.rest.find('!') != std::string_view::npos)
    return 0;
  // The parts are views into the key: each key outlives them.
  const std::string note_key = repl_note_key(p.rest, pkg->view(), p.file, p.rest);
  const KeyParts note = classify_key(note_key);
  if (note.kind != KeyKind::ReplNote || note.dest != p.rest || note.id != p.rest || note.file != named) std::abort();
  const std::string backfill_key = repl_backfill_key(p.rest, p.rest);
  const KeyParts backfill = classify_key(backfill_key);
  if (backfill.kind != KeyKind::ReplBackfill || backfill.dest != p.rest || backfill.id != p.rest) std::abort();
  const std::uint64_t n = size * 0x9e3779b97f4a7c15ULL;
  const std::string staged_key = staging_key(n, static_cast<std::uint32_t>(n), n >> 7, art);
  const KeyParts staged = classify_key(staged_key);
  if (staged.kind != KeyKind::Staging || staged.number != n || staged.pid != static_cast<std::uint32_t>(n) ||
      staged.counter != n >> 7 || staged.file != named)
    std::abort();
  const std::string link_key = chain_link_key(n);
  const KeyParts link = classify_key(link_key);
  if (link.kind != KeyKind::ChainLink || link.number != n) std::abort();
  return 0;
}
