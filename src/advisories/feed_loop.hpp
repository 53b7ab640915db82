// feed_loop.hpp: the advisory feed pass every node runs: the leader downloads the feed
// and stores it on every bucket, every node installs what its selected bucket holds,
// the leader re-seeds missing control objects, and the quarantined set is polled.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "advisories/quarantine.hpp"
#include "app/metrics.hpp"
#include "platform/async_primitives.hpp"

namespace marlith::advisories {

// The feed task's memory, one per process, held for a whole pass.
struct FeedState {
  std::optional<std::string> feed_etag;
  bool source_unreachable = false;
  bool unfed_warned = false;
  bool empty_feed_warned = false;
};

struct FeedMemo {
  platform::AsyncMutex mutex;
  FeedState state;
};

struct FeedPass {
  std::optional<std::string> setting;  // none: the feed is disabled
  storage::StorageHandle selected;
  Peers peers;
  bool advisories_active = false;
  bool is_leader = false;
};

// The stored snapshot's listing tag, absent, or the listing error; no body is read.
[[nodiscard]] asio::awaitable<Result<std::optional<std::string>>> read_stored_snapshot(storage::StorageHandle storage);

// One pass; every failure is logged and absorbed.
// `metrics`: none counts nothing.
[[nodiscard]] asio::awaitable<void> advisory_feed_loop(Metrics* metrics, AdvisoryStateLock& state, FeedPass pass,
                                                       FeedState& memo);

// Takes the memo's lock for the pass.
[[nodiscard]] asio::awaitable<void> advisory_feed_task(std::shared_ptr<AdvisoryStateLock> record,
                                                       std::shared_ptr<Metrics> metrics, FeedPass pass,
                                                       std::shared_ptr<FeedMemo> memo);

// The projects whose malware entries differ between two block sets.
std::vector<std::string> changed_block_names(const BlockMap* before, const BlockMap* after);

}  // namespace marlith::advisories
