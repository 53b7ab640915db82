// file_fence.cpp: whether a file name is fenced, in its own spelling or another.
#include "records/file_fence.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "model/layout.hpp"
#include "model/names.hpp"
#include "records/tombstone.hpp"

namespace marlith {

boost::asio::awaitable<Result<bool>> file_name_fenced(storage::Storage& storage, const ValidatedProjectName& project,
                                                      std::string_view file_name) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Named: the probes read their keys only once they run.
  const std::string key = artifact_key(project, file_name);
  const std::string tomb = tombstone_key(key);
  const std::string frozen = frozen_key(key);
  auto tomb_probe = storage.exists(tomb);
  auto frozen_probe = storage.exists(frozen);
  auto [t, f] = co_await (std::move(tomb_probe) && std::move(frozen_probe));
  if (!t) co_return fail(std::move(t.error()));
  if (!f) co_return fail(std::move(f.error()));
  if (*t || *f) co_return true;
  // Installers take every spelling of the distribution part for one file, so a marker
  // of another spelling fences this one too.
  const std::string dir = project_dir(project);
  Result<std::vector<storage::ListEntry>> listing = co_await storage.list(dir);
  if (!listing) co_return fail(std::move(listing.error()));
  co_return ListedFences(*listing, dir).fencing(file_name).has_value();
}

ListedFences::ListedFences(std::span<const storage::ListEntry> entries, std::string_view dir) {
  for (const storage::ListEntry& e : entries)
    if (e.key.size() > dir.size() && e.key.starts_with(dir)) add(std::string_view(e.key).substr(dir.size()));
}

void ListedFences::add(std::string_view name) {
  // A marker fences the name it stands beside, in every spelling (fenced_spelling).
  const ProjectFile f = classify_project_file(name);
  if ((f.kind == FileKind::Tombstone || f.kind == FileKind::Frozen) && !f.file.empty())
    by_key_.try_emplace(filename_match_key(f.file), f.file);
}

std::optional<std::string_view> ListedFences::fencing(std::string_view file_name) const {
  if (by_key_.empty()) return std::nullopt;
  auto it = by_key_.find(filename_match_key(file_name));
  if (it == by_key_.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace marlith
