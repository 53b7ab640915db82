// drivers.hpp: what sets replication going: the synchronous fan-out of a publish with
// its repair notes, the notes of a proxy fill, the drain of one bucket's notes, and the
// warmth watches that end long work when a bucket it touches turns unhealthy.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "storage/buckets.hpp"
#include "replicate/services.hpp"

namespace marlith::replicate {

inline constexpr std::chrono::milliseconds kWarmthPoll{100};
inline constexpr std::size_t kMarkersPerDestination = 16;

// True on a node without a health table; false for an index outside it.
bool is_peer_warm(const ReplicationServices& services, std::size_t index);

// Resolves once the bucket is no longer warm; never on a node without a health table.
[[nodiscard]] boost::asio::awaitable<void> watch_bucket_warmth(const ReplicationServices& services, std::size_t index);
[[nodiscard]] boost::asio::awaitable<void> watch_pair_warmth(const ReplicationServices& services, std::size_t first,
                                                             std::size_t second);

struct FanOutResult {
  std::size_t peer = 0;
  bool caught_up = false;
};

// One peer of a publish: replicated within the grace deadline, or owed by a note.
[[nodiscard]] boost::asio::awaitable<FanOutResult> fan_out_write(
    std::chrono::steady_clock::time_point deadline, storage::StorageHandle source, std::size_t source_index,
    storage::Bucket peer, std::size_t peer_index, std::string package, std::string filename,
    std::optional<std::string> spool_path, const ReplicationServices& services, bool eligible);

// The time one request may spend waiting on its peers, over all its fan-outs (an
// upload of a new project fans out its origin claim, then its file): the grace is
// spent as they run, so the request waits at most one grace in all.
class FanOutGrace {
 public:
  explicit FanOutGrace(std::chrono::steady_clock::duration grace) : left_(grace) {}
  std::chrono::steady_clock::duration left() const { return left_; }
  void spend(std::chrono::steady_clock::duration d) { left_ = d >= left_ ? left_.zero() : left_ - d; }

 private:
  std::chrono::steady_clock::duration left_;
};

// Every other bucket brought in step, or owed the change by a repair note on the
// source; fails only when a note could not be written even after one retry. Peers
// are waited for until what is left of `grace` (the whole `fanout-grace-secs` when
// none is given) runs out; with nothing left they are owed by notes at once.
[[nodiscard]] boost::asio::awaitable<Result<void>> note_replication_for_publish(
    const ReplicationServices& services, storage::BucketSelection selection, std::string package, std::string filename,
    std::optional<std::string> spool_path, FanOutGrace* grace = nullptr);

// Leaves a repair note for every other bucket from a task detached on `executor`.
void spawn_proxy_fill_replication(boost::asio::any_io_executor executor, ReplicationServices services,
                                  std::size_t source_index, std::string package, std::string filename);
[[nodiscard]] boost::asio::awaitable<void> note_proxy_fill_replication(ReplicationServices services,
                                                                       std::size_t source_index, std::string package,
                                                                       std::string filename);

// Repair notes on bucket `source_index` owing every other bucket `filename`: for a file
// that may be there without ever having been fanned out (a crash between its write and
// the publish's notes), once its sidecar was backfilled or a retry met it as existing.
// Fails, naming the buckets, when a note could not be written; nothing retries.
[[nodiscard]] boost::asio::awaitable<Result<void>> note_peers_owed(const ReplicationServices& services,
                                                                   std::size_t source_index, std::string package,
                                                                   std::string filename);
// The same, only for the buckets that lack the artifact or its sidecar (or cannot be
// asked): an upload refused as existing must not cost a note when every copy is whole.
[[nodiscard]] boost::asio::awaitable<Result<void>> note_peers_lacking(const ReplicationServices& services,
                                                                      std::size_t source_index, std::string package,
                                                                      std::string filename);

// Destination index to the markers that stayed behind in this pass.
using MarkerBacklog = std::map<std::size_t, std::uint64_t>;

// Works off the repair notes stored on bucket `source_index`.
[[nodiscard]] boost::asio::awaitable<Result<MarkerBacklog>> drain_replication_markers(
    const ReplicationServices& services, std::size_t source_index);

}  // namespace marlith::replicate
