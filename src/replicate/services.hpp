// services.hpp: what replication reads of its node: the buckets and their health, the
// counters, the write fence, the spool and the fan-out grace. The node wires it from
// its shared state once per use (server/wiring.hpp); nothing here sees that state.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include "app/metrics.hpp"
#include "storage/bucket_health.hpp"
#include "storage/buckets.hpp"

namespace marlith::replicate {

struct ReplicationServices {
  std::shared_ptr<storage::BucketSet> buckets;
  // Only with two or more buckets; none: every bucket counts as warm.
  std::shared_ptr<storage::BucketHealth> bucket_health;
  std::shared_ptr<Metrics> metrics;
  // Set while the bucket topology mismatches; replication then writes nothing.
  std::shared_ptr<std::atomic<bool>> write_fence = std::make_shared<std::atomic<bool>>(false);
  std::filesystem::path spool_dir;
  std::chrono::seconds fanout_grace{30};
};

}  // namespace marlith::replicate
