// drain.hpp: folding another bucket's own change markers into that bucket's own views.
//
// drain_destination_bucket, per warm other bucket:
//   fenced -> nothing; bucket lease not held -> nothing
//   denylist reconcile (boot until it first succeeds on this bucket)
//   body raced against the warmth watch ("warm bucket became topology-ineligible"):
//     list "_dirty/" -> groups -> rebuild each under intent (+ re-arm after stale
//     intents) -> global index (4 compare-and-swap attempts) -> consume markers
//   markers are deleted only after their project and the global index are done.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "worker/jobs.hpp"
#include "worker/lease.hpp"
#include "worker/services.hpp"

namespace marlith::audit {

inline constexpr unsigned kDrainGlobalAttempts = 4;

struct DrainTarget {
  std::size_t index = 0;
  std::optional<worker::LeaseHandle> lease;  // none: the bucket carries no lease
  std::shared_ptr<worker::DenylistFlags> reconciled;
};

// Every failure is logged here; what is left undone stays in storage.
[[nodiscard]] boost::asio::awaitable<void> drain_destination_bucket(
    std::shared_ptr<const worker::WorkerServices> services, DrainTarget target);

// The worker's job: one drain for each other warm bucket, concurrently.
[[nodiscard]] boost::asio::awaitable<void> destination_drain_task(
    worker::JobRun run, std::shared_ptr<const worker::WorkerServices> services);

}  // namespace marlith::audit
