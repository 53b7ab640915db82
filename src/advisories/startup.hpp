// startup.hpp: how serve starts the malware gate and the quarantine check: a blocking
// load of the feed (or of the stored snapshot), a background start armed by the
// embedded floor, or neither; and the stored quarantined set.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "advisories/advisory_state.hpp"
#include "platform/error.hpp"
#include "storage/storage.hpp"

namespace marlith::advisories {

// How long a blocking load waits for the feed source before it falls back to storage.
inline constexpr std::chrono::seconds kStartupFetchLimit{120};

struct StartupSettings {
  std::optional<std::string> advisory_feed;  // none: not given anywhere
  std::optional<bool> malware_block;         // none: not given anywhere
};

struct StartupAdvisories {
  AdvisoryState state;
  std::optional<std::string> feed;  // the feed in effect, trimmed; none when disabled
  bool malware_block = false;       // the effective switch handed to the application state
  bool await_relay = false;         // the feed is off without demand: no snapshot until one is relayed
  std::uint64_t refresh_unix = 0;   // a blocking load's end; 0 otherwise
};

// The one failure: an explicit feed with neither a usable source nor a stored snapshot.
// Blocking asked for with the feed off and nothing stored starts on the embedded floor.
[[nodiscard]] boost::asio::awaitable<Result<StartupAdvisories>> load_advisories_at_startup(
    StartupSettings settings, storage::StorageHandle write_bucket,
    std::chrono::milliseconds fetch_limit = kStartupFetchLimit);

inline constexpr std::string_view kNoSnapshotMessage =
    "advisory feed is configured but no snapshot could be obtained: the source was unreachable and no stored "
    "_advisories/ snapshot exists. Point --advisory-feed at a reachable URL or local zip, deliver one with `marlith "
    "sync --advisory-feed`, or set --advisory-feed \"\" to disable malware blocking.";

// The refusal, naming what happened: how the source failed ("was unreachable", "did not
// parse", "could not be used"), whether a stored snapshot was missing or unreadable, and
// the one way out that applies to `malware_block` as given.
[[nodiscard]] std::string no_snapshot_message(std::string_view source, bool stored_unreadable,
                                              std::optional<bool> malware_block);

}  // namespace marlith::advisories
