// supervisor.hpp: the worker's companion on a server with two or more buckets:
// probes bucket health while the node is in use (or a bucket is not warm, or
// once a minute), then runs one bucket selection pass, then sleeps a worker
// interval. With a single object-store bucket it only probes (a failing bucket
// every cycle), so calls to a store that hangs can give up early.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "worker/services.hpp"
#include "platform/time.hpp"
#include "storage/buckets.hpp"
#include "worker/tick.hpp"

namespace marlith::worker {

inline constexpr std::chrono::milliseconds kProbeLimit{1000};

// Runs cycles until the stop signal; `forget_empty_claim_sightings` goes to every
// selection pass.
boost::asio::awaitable<void> bucket_supervisor(WorkerServices services, StopSignal stop,
                                               const platform::Clock& clock = platform::real_clock(),
                                               std::function<void()> forget_empty_claim_sightings = {});

// Whether this cycle probes: recent traffic (or a wall clock before 1970), a
// bucket that is not warm, or a minute since the last probe cycle (none yet).
bool probe_due(const WorkerServices& services, std::optional<std::chrono::steady_clock::time_point> last_probe,
               const platform::Clock& clock);

// One read of the bucket's topology stamp under one second; logs a failure
// by its class and records a time-out itself (the observing wrapper never
// sees an abandoned call end). Never fails.
boost::asio::awaitable<void> probe_bucket_health(const storage::Bucket& bucket, const WorkerServices& services,
                                                 std::size_t index);

}  // namespace marlith::worker
