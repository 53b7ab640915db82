// file_fence.hpp: whether a distribution file name is fenced: deleted (a tombstone) or
// frozen. A fenced name is never stored again, by any writer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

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

}  // namespace marlith
