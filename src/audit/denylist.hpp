// denylist.hpp: the enforced-denylist stamp `_state/enforced-excludes.json` read back
// into an exclude map, and the exclude map built from the configured `[mirror]` list.
//
// The stamp records the list a bucket's views were last derived under. Reading it has
// three answers: absent (a new bucket), corrupt (not an object of string arrays: read
// as an empty map by the reconcile) and present.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string_view>

#include "worker/view_state.hpp"
#include "config/mirror.hpp"
#include "platform/error.hpp"
#include "storage/storage.hpp"
#include "worker/denylist_stamp.hpp"

namespace marlith::audit {

// Project -> its entry texts, as stored.
using StampMap = worker::EnforcedExcludeMap;
using worker::ExcludeEntry;
using worker::ExcludeMap;

struct EnforcedStamp {
  enum class State : std::uint8_t { Absent, Corrupt, Present };
  State state = State::Absent;
  StampMap map;  // empty unless present
};

// The stamp body decoded; none when it is not one JSON object of string arrays
// (white space around it allowed, a repeated name keeps its last value).
std::optional<StampMap> decode_enforced_denylist_stamp(std::string_view body);

// One get of the stamp. A not-found is absent; other failures are errors under
// "reading the enforced-denylist stamp".
[[nodiscard]] boost::asio::awaitable<Result<EnforcedStamp>> read_enforced_denylist_stamp(storage::Storage& storage);

// "*" is the whole project; every other text must be a PEP 440 specifier set. The first
// that is not fails with "enforced-denylist stamp: unparsable specifier {} for {}", the
// entry quoted and escaped, then the project.
[[nodiscard]] Result<ExcludeMap> parse_enforced_denylist_stamp(const StampMap& stamp);

// The list the bucket's views were last derived under: the stamp decoded; the
// configured map when there is no stamp, and also when the stamp is corrupt (warned),
// so a damaged stamp never lifts every exclusion.
[[nodiscard]] boost::asio::awaitable<Result<ExcludeMap>> load_enforced_denylist(storage::Storage& storage,
                                                                                const ExcludeMap& configured);

// The configured exclude specs as a map: a bare name is the whole project, otherwise
// its specifier set; entries keep their configured order.
ExcludeMap exclude_map_from_specs(std::span<const config::PackageSpec> specs);

}  // namespace marlith::audit
