// migrate.hpp: `marlith buckets migrate`: re-stamps the bucket topology after the
// `buckets` list changed, without dropping a removed bucket's only copy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/options.hpp"
#include "model/format.hpp"
#include "storage/buckets.hpp"
#include "storage/open_storage.hpp"

namespace marlith::maintenance {

struct MigrationOutcome {
  std::uint64_t generation = 0;
  std::vector<std::size_t> restamped;
  std::vector<std::size_t> race_resolved;
  std::vector<std::size_t> deferred;  // ascending, no repeats
};

// Connects to a bucket that the previous topology lists and the configuration no longer does.
using RemovedBucketConnector = std::function<Result<storage::StorageHandle>(std::string_view identity)>;

// The highest-generation stamp among the reachable buckets (the later bucket wins a tie).
[[nodiscard]] boost::asio::awaitable<Result<std::optional<TopologyStamp>>> read_previous_topology(
    const storage::BucketSet& set);

// Up to 5 keys (artifacts and fence markers) that the removed bucket holds and no
// configured bucket does; a streaming merge of sorted listings.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>>> diff_removed_bucket(
    storage::Storage& removed, std::string_view removed_identity, const storage::BucketSet& set);

// An empty "_repl/{label}/_backfill!{id}" on every other bucket.
[[nodiscard]] boost::asio::awaitable<Result<void>> seed_backfill_sentinel(const storage::BucketSet& set,
                                                                          std::size_t added);

// Stamps generation + 1 on every reachable bucket under the topology lock.
[[nodiscard]] boost::asio::awaitable<Result<MigrationOutcome>> migrate_topology(const storage::BucketSet& set);

// Everything after the buckets are opened; writes its lines on standard error.
[[nodiscard]] boost::asio::awaitable<Result<void>> migrate_buckets(const storage::BucketSet& set, bool force,
                                                                   const RemovedBucketConnector& connect);

// The whole command.
[[nodiscard]] boost::asio::awaitable<Result<void>> buckets_migrate(const BucketsMigrateArgs& args,
                                                                   const storage::StorageOpeners& openers);

}  // namespace marlith::maintenance
