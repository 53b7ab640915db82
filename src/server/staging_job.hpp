// staging_job.hpp: the leader's hourly removal of day-old "_staging/" leftovers
// on every object-store bucket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <vector>

#include "storage/buckets.hpp"
#include "storage/object_storage.hpp"
#include "worker/jobs.hpp"

namespace marlith::startup {

// `backends`: the object store of each bucket of `buckets` in bucket order, null for
// others. A failing bucket is logged and the next one is swept. The backends lie below
// the fence of the bucket handles, so the job tests `fence` itself: raised, it sweeps nothing.
[[nodiscard]] boost::asio::awaitable<void> staging_sweep_job(
    std::vector<std::shared_ptr<storage::ObjectStorage>> backends, std::shared_ptr<storage::BucketSet> buckets,
    std::shared_ptr<const std::atomic<bool>> fence, worker::JobRun run);

}  // namespace marlith::startup
