// reconcile.hpp: the periodic pass that compares every project between the selected
// write bucket and each other bucket, and lifts backfill sentinels once all converged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "storage/buckets.hpp"
#include "replicate/services.hpp"

namespace marlith::replicate {

// Every project name under "packages/", once each, in listing order, paging 1000 keys.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>>> list_bucket_packages(
    storage::StorageHandle storage);

// Whether the pair converged: false when some file was left undecided.
[[nodiscard]] boost::asio::awaitable<Result<bool>> reconcile_pair(const ReplicationServices& services,
                                                                  storage::StorageHandle left,
                                                                  storage::StorageHandle right);

// Fails only when the pass cannot start (fenced, the selected bucket not warm).
[[nodiscard]] boost::asio::awaitable<Result<void>> run_reconcile_pass(const ReplicationServices& services,
                                                                      storage::BucketSelection selection);

}  // namespace marlith::replicate
