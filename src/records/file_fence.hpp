// file_fence.hpp: the markers that stand beside a distribution file name, in its own
// spelling or another: a tombstone (deleted), a freeze marker (a byte conflict between
// buckets) and a mirror-quarantined marker (replication set a mirror copy aside). A
// tombstone or freeze marker fences the name: it is never stored or served again. Every
// reader and writer asks here, in the listing form or the probing form, so all of them
// answer alike for every spelling.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model/names.hpp"
#include "platform/error.hpp"
#include "storage/storage.hpp"

namespace marlith {

// Which markers stand beside a file name, in any of its spellings.
struct FileMarkers {
  bool tombstone = false;
  bool frozen = false;
  bool mirror_quarantined = false;
  // Deleted or frozen: no writer stores the name and no reader serves it.
  bool fenced() const { return tombstone || frozen; }
  // Any marker at all: the file is not offered as it stands.
  bool any() const { return fenced() || mirror_quarantined; }
  bool operator==(const FileMarkers&) const = default;
};

// The probing form: the three markers of the file's own key go out together; the
// project's listing is read only when neither a tombstone nor a freeze marker is found
// there, for the markers of other spellings (fenced_spelling). Any one failure is the
// answer. Borrows its arguments until the awaitable completes.
[[nodiscard]] boost::asio::awaitable<Result<FileMarkers>> probe_file_fence(storage::Storage& storage,
                                                                           const ValidatedProjectName& project,
                                                                           std::string_view file_name);

// True when the file's tombstone or freeze marker exists, in any spelling
// (probe_file_fence(...).fenced()).
[[nodiscard]] boost::asio::awaitable<Result<bool>> file_name_fenced(storage::Storage& storage,
                                                                    const ValidatedProjectName& project,
                                                                    std::string_view file_name);

// The listing form: the markers that one listing of a project's directory holds, keyed
// by the spelling-free form of each marked name (filename_match_key), so that every
// reader and writer that works from a listing answers as probe_file_fence does.
class ListedFences {
 public:
  ListedFences() = default;
  // `entries`: a listing of `dir` ("packages/<project>/"); other keys are skipped.
  ListedFences(std::span<const storage::ListEntry> entries, std::string_view dir);

  // Counts `name` (an entry name without the directory) when it is a marker.
  void add(std::string_view name);
  // The fenced name (as its tombstone or freeze marker spells it) that fences
  // `file_name`, itself or another spelling of it; none when the name is free. A view
  // into this index.
  std::optional<std::string_view> fencing(std::string_view file_name) const;
  // Every marker that stands beside `file_name` in any spelling.
  FileMarkers markers(std::string_view file_name) const;
  bool empty() const { return fenced_.empty() && marked_.empty(); }

 private:
  std::unordered_map<std::string, std::string> fenced_;
  std::unordered_map<std::string, FileMarkers> marked_;
};

}  // namespace marlith
