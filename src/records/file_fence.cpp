// file_fence.cpp: the markers beside a file name, in its own spelling or another.
#include "records/file_fence.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "model/layout.hpp"
#include "model/names.hpp"
#include "records/tombstone.hpp"

namespace marlith {

boost::asio::awaitable<Result<FileMarkers>> probe_file_fence(storage::Storage& storage,
                                                             const ValidatedProjectName& project,
                                                             std::string_view file_name) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Named: the probes read their keys only once they run.
  const std::string key = artifact_key(project, file_name);
  const std::string tomb = tombstone_key(key);
  const std::string frozen = frozen_key(key);
  const std::string aside = mirror_quarantined_key(key);
  auto tomb_probe = storage.exists(tomb);
  auto frozen_probe = storage.exists(frozen);
  auto aside_probe = storage.exists(aside);
  auto [t, f, q] = co_await (std::move(tomb_probe) && std::move(frozen_probe) && std::move(aside_probe));
  if (!t) co_return fail(std::move(t.error()));
  if (!f) co_return fail(std::move(f.error()));
  if (!q) co_return fail(std::move(q.error()));
  FileMarkers found{.tombstone = *t, .frozen = *f, .mirror_quarantined = *q};
  if (found.fenced()) co_return found;
  // Installers take every spelling of the distribution part for one file, so a marker
  // of another spelling stands for this one too.
  const std::string dir = project_dir(project);
  Result<std::vector<storage::ListEntry>> listing = co_await storage.list(dir);
  if (!listing) co_return fail(std::move(listing.error()));
  const FileMarkers listed = ListedFences(*listing, dir).markers(file_name);
  found.tombstone = listed.tombstone;
  found.frozen = listed.frozen;
  found.mirror_quarantined = found.mirror_quarantined || listed.mirror_quarantined;
  co_return found;
}

boost::asio::awaitable<Result<bool>> file_name_fenced(storage::Storage& storage, const ValidatedProjectName& project,
                                                      std::string_view file_name) {
  Result<FileMarkers> markers = co_await probe_file_fence(storage, project, file_name);
  if (!markers) co_return fail(std::move(markers.error()));
  co_return markers->fenced();
}

ListedFences::ListedFences(std::span<const storage::ListEntry> entries, std::string_view dir) {
  for (const storage::ListEntry& e : entries)
    if (e.key.size() > dir.size() && e.key.starts_with(dir)) add(std::string_view(e.key).substr(dir.size()));
}

void ListedFences::add(std::string_view name) {
  // A marker stands for the name beside it in every spelling (fenced_spelling).
  const ProjectFile f = classify_project_file(name);
  if (f.file.empty()) return;
  const bool fence = f.kind == FileKind::Tombstone || f.kind == FileKind::Frozen;
  if (!fence && f.kind != FileKind::MirrorQuarantined) return;
  std::string match = filename_match_key(f.file);
  FileMarkers& m = marked_[match];
  if (f.kind == FileKind::Tombstone) m.tombstone = true;
  else if (f.kind == FileKind::Frozen) m.frozen = true;
  else m.mirror_quarantined = true;
  if (fence) fenced_.try_emplace(std::move(match), f.file);
}

std::optional<std::string_view> ListedFences::fencing(std::string_view file_name) const {
  if (fenced_.empty()) return std::nullopt;
  auto it = fenced_.find(filename_match_key(file_name));
  if (it == fenced_.end()) return std::nullopt;
  return std::string_view(it->second);
}

FileMarkers ListedFences::markers(std::string_view file_name) const {
  if (marked_.empty()) return {};
  auto it = marked_.find(filename_match_key(file_name));
  return it == marked_.end() ? FileMarkers{} : it->second;
}

}  // namespace marlith
