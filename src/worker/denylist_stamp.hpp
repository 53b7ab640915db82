// denylist_stamp.hpp: the canonical form of the configured exclude list and its stamp
// `_state/enforced-excludes.json`, which records the list the views last enforced.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "storage/storage.hpp"
#include "worker/view_state.hpp"

namespace marlith::worker {

// Project -> its entry texts ("*" for the whole project, else the specifiers joined by
// ", "), sorted in byte order without repeats.
using EnforcedExcludeMap = std::map<std::string, std::vector<std::string>>;

EnforcedExcludeMap enforced_exclude_map(const ExcludeMap& excludes);

// {"project":["text",...],...}; "{}" when empty.
std::string encode_enforced_excludes(const EnforcedExcludeMap& map);

// Written through put_if_changed, so an unchanged stamp is not rewritten.
[[nodiscard]] boost::asio::awaitable<Result<void>> write_enforced_denylist_stamp(ViewState& views,
                                                                                 storage::Storage& storage,
                                                                                 const EnforcedExcludeMap& map);

}  // namespace marlith::worker
