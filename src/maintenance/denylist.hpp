// denylist.hpp: the exclude list the views enforce: the one recorded in
// "_state/enforced-excludes.json" when storage holds it, else the configured one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/view_state.hpp"
#include "storage/storage.hpp"

namespace marlith::maintenance {

using worker::ExcludeMap;

// Stand-in until the audit subsystem keeps its own reader: a stamp that cannot be
// read or parsed is an error; an absent one answers `configured`.
[[nodiscard]] boost::asio::awaitable<Result<ExcludeMap>> load_enforced_denylist(storage::Storage& storage,
                                                                               const ExcludeMap& configured);

// {"project":["*" | "spec, spec", ...]} as an exclude map.
[[nodiscard]] Result<ExcludeMap> parse_enforced_excludes(std::string_view body);

}  // namespace marlith::maintenance
