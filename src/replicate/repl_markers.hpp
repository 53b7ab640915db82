// repl_markers.hpp: replication markers under "_repl/": the durable note, kept on the bucket
// that holds a change, that another bucket still owes it; parsing listed keys, the
// any-marker and backlog tests, and the per-destination backlog gauge.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "storage/storage.hpp"
#include "replicate/services.hpp"

namespace marlith::replicate {

// One parsed "_repl/{dest}/{package}/{filename}!{unique}" key.
struct ReplicationMarker {
  std::string dest;      // storage tag of the bucket that owes the change
  std::string package;   // as stored below "packages/"
  std::string filename;  // everything up to the last '!' (may hold '!')
  std::string key;       // the whole key, to delete the marker
  bool operator==(const ReplicationMarker&) const = default;
};

// "_repl/{dest}/": every marker and backfill sentinel for one destination.
std::string replication_marker_prefix(std::string_view dest);
// "_repl/{dest}/{package}/{filename}!{unique}".
std::string replication_marker_key(std::string_view dest, std::string_view package, std::string_view filename,
                                   std::string_view unique);

// None for anything classify_key does not call a note: a backfill sentinel, a key
// without its second '/' or without '!', an empty destination, a project segment that
// is not a valid name in normal form, a file name holding '/'. Pure.
std::optional<ReplicationMarker> parse_replication_marker(std::string_view key);

// Writes an empty marker under a fresh unique id with an unconditional put; answers
// the key. No retry: the callers decide.
[[nodiscard]] boost::asio::awaitable<Result<std::string>> put_replication_marker(storage::StorageHandle source,
                                                                                 std::string dest, std::string package,
                                                                                 std::string filename);

// True as soon as one key under "_repl/" parses as a marker, paging 1000 keys at a
// time; sentinels and stray keys do not count.
[[nodiscard]] boost::asio::awaitable<Result<bool>> list_replication_markers(storage::StorageHandle storage);

// True when `source` holds any key under the destination's marker prefix (a
// backfill sentinel counts). Lists at most one key.
[[nodiscard]] boost::asio::awaitable<Result<bool>> has_replication_backlog(storage::StorageHandle source,
                                                                           std::string dest);

// Sets marlith_replication_marker_backlog{dest=identity} for every configured
// bucket: the count under its position, 0 when absent.
void update_marker_backlog_gauges(const ReplicationServices& services,
                                  const std::map<std::size_t, std::uint64_t>& counts);

inline constexpr std::size_t kMarkerPageLimit = 1000;

}  // namespace marlith::replicate
