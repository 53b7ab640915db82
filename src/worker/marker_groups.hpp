// marker_groups.hpp: folding a listing of change markers into one group per project,
// holding back projects with a write in flight, and the per-project in-flight question.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "records/change_markers.hpp"
#include "storage/storage.hpp"
#include "worker/services.hpp"

namespace marlith::worker {

struct MarkerGroup {
  std::string package;
  std::vector<std::string> marker_keys;  // intents and commits, in listing order
  std::uint64_t stale_intents = 0;
  bool uploads_in_flight = false;  // young unpaired upload intents wait outside the group
  bool operator==(const MarkerGroup&) const = default;
};

// Whether the writer of the intent `id` is known dead; intent_writer_gone in production.
using WriterGone = std::function<bool(std::string_view id)>;

// An intent pairs with a commit-kind marker of the same project and id in the same
// listing. An unpaired intent without a usable time, or younger than `grace`, holds its
// whole project back (no group); older ones count as stale, and so do young ones whose
// writer is known dead (`gone`): a crashed writer of this host holds nothing back. A
// young upload intent holds nothing back: it stays out of the group (waiting for its
// commit or for healing) and the project's other markers are grouped as usual; a dead
// upload's stays there too, so its unfinished file keeps the grace before its sidecar
// is backfilled. Sorted by name, byte order.
std::vector<MarkerGroup> group_markers_by_package(std::span<const storage::ListEntry> listing, platform::UtcTime now,
                                                  std::chrono::nanoseconds grace,
                                                  const WriterGone& gone = intent_writer_gone);

// Groups under a name no project can have (not a valid project name in normal form,
// "UPPER" or "" for instance) ask for nothing a rebuild can do, and kept they would be
// retried every pass: their markers are deleted, with one warning per group (a failed
// deletion warns and leaves them for the next pass). Answers the other groups, in order.
// `bucket` names the store in the warnings ("local" for a directory).
[[nodiscard]] boost::asio::awaitable<std::vector<MarkerGroup>> set_aside_nameless_groups(
    storage::Storage& storage, std::vector<MarkerGroup> groups, std::string_view log_target, std::string_view bucket);

// True while an unpaired intent of `project` is younger than the state's grace (or has
// no usable time). One listing of "_dirty/"; its error comes back unchanged.
[[nodiscard]] boost::asio::awaitable<Result<bool>> has_live_intent(const WorkerServices& services,
                                                                   storage::Storage& storage, std::string_view project);

// Same, at a given time and grace (what has_live_intent runs); with `uploads_only` only
// upload intents count. An intent other than an upload's whose writer is known dead
// (`gone`) is not live.
[[nodiscard]] boost::asio::awaitable<Result<bool>> has_live_intent_at(storage::Storage& storage,
                                                                      std::string_view project, platform::UtcTime now,
                                                                      std::chrono::nanoseconds grace,
                                                                      bool uploads_only = false,
                                                                      WriterGone gone = intent_writer_gone);

// True while an upload of `project` may be between its bytes and its sidecar: an unpaired
// upload intent younger than the state's grace. One listing of "_dirty/".
[[nodiscard]] boost::asio::awaitable<Result<bool>> has_upload_in_flight(const WorkerServices& services,
                                                                        storage::Storage& storage,
                                                                        std::string_view project);

}  // namespace marlith::worker
