// tombstone.hpp: the marker beside a deleted distribution file that fences its name, and
// the rule that a fence holds for every spelling of that name.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "storage/storage.hpp"

namespace marlith {

// {"filename":NAME} as compact JSON.
std::string tombstone_body(std::string_view file_name);

// Writes "{artifact_key}.tombstone" create-only (content type "application/json"), so the
// first tombstone of a name stays as written. An existing tombstone is success; storage
// failures pass through unchanged. Borrows its arguments until the awaitable completes.
[[nodiscard]] boost::asio::awaitable<Result<void>> write_tombstone(storage::Storage& storage,
                                                                   std::string_view artifact_key,
                                                                   std::string_view file_name);

// The file name that `listed` (a name stored under a project's directory, without the
// directory) fences when it is a tombstone or freeze marker of `filename` in any
// spelling of its distribution part (filename_match_key; the spelling itself included);
// none otherwise. Installers take every such spelling for one file, so a deleted or
// frozen file keeps each of them from being stored again. A view into `listed`.
std::optional<std::string_view> fenced_spelling(std::string_view listed, std::string_view filename);

}  // namespace marlith
