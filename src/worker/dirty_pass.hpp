// dirty_pass.hpp: the leader's pass that turns change markers into rebuilt
// project views, the global index and the inventory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "worker/services.hpp"
#include "platform/error.hpp"
#include "storage/buckets.hpp"

namespace marlith::worker {

// One pass on the selection's storage. The tick may drop it at any await.
[[nodiscard]] boost::asio::awaitable<Result<void>> process_dirty_markers(
    WorkerServices services, std::shared_ptr<const storage::BucketSelection> selection);

}  // namespace marlith::worker
