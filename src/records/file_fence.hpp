// file_fence.hpp: whether a distribution file name is fenced: deleted (a tombstone) or
// frozen. A fenced name is never stored again, by any writer.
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

// True when the file's tombstone or freeze marker exists, or a marker of another spelling
// of its name (fenced_spelling) stands in the project's directory; the two probes go out
// together, the listing only when both miss, and any one's failure is the answer.
// Borrows its arguments until the awaitable completes.
[[nodiscard]] boost::asio::awaitable<Result<bool>> file_name_fenced(storage::Storage& storage,
                                                                    const ValidatedProjectName& project,
                                                                    std::string_view file_name);

// The fences that one listing of a project's directory holds, keyed by the spelling-free
// form of each fenced name (filename_match_key), so that every reader and writer that
// works from a listing refuses the same names file_name_fenced refuses.
class ListedFences {
 public:
  ListedFences() = default;
  // `entries`: a listing of `dir` ("packages/<project>/"); other keys are skipped.
  ListedFences(std::span<const storage::ListEntry> entries, std::string_view dir);

  // Counts `name` (an entry name without the directory) when it is a fence marker.
  void add(std::string_view name);
  // The fenced name (as its marker spells it) that fences `file_name`, itself or another
  // spelling of it; none when the name is free. A view into this index.
  std::optional<std::string_view> fencing(std::string_view file_name) const;
  bool empty() const { return by_key_.empty(); }

 private:
  std::unordered_map<std::string, std::string> by_key_;
};

}  // namespace marlith
