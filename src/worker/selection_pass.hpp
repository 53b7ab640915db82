// selection_pass.hpp: one pass that acts on the bucket health table: moves the
// write and read selections, re-checks recovered buckets against this node's
// topology and storage format before they take traffic again, decides whether
// reads may return to the region bucket, fences writes on a topology mismatch
// and reports configuration alarms. Never fails; every failure is logged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "worker/services.hpp"
#include "platform/error.hpp"
#include "storage/buckets.hpp"

namespace marlith::worker {

inline constexpr std::chrono::milliseconds kSelectionCheckLimit{1000};

// The end of one recovered bucket's topology revalidation.
enum class Revalidation { Verified, Stamped, Restamped, Unavailable, Failed, TimedOut };

struct RevalidationOutcome {
  Revalidation kind = Revalidation::Verified;
  std::optional<Error> error;  // with Failed
};

// The revalidation of bucket `index` against this node's stamp, under one
// second for the whole step (each storage call under its own five).
[[nodiscard]] boost::asio::awaitable<RevalidationOutcome> revalidate_bucket_topology(const WorkerServices& services,
                                                                                     std::size_t index);

// Storage-format check of one bucket: no stamp or a supported one passes; an
// unreachable bucket, a corrupt or newer stamp fails.
[[nodiscard]] boost::asio::awaitable<Result<void>> check_bucket_storage_format(const storage::Bucket& bucket);

// One pass; nothing without a health table. A move of the write bucket also calls
// `forget_empty_claim_sightings` (the audit's, which this layer cannot reach), when given.
boost::asio::awaitable<void> bucket_selection_pass(WorkerServices services,
                                                   std::function<void()> forget_empty_claim_sightings = {});

}  // namespace marlith::worker
