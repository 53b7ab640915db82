// services.hpp: what the administration routes read of their node: the pages' services
// (the audit page is one, the statistics read their caches), the buckets with their
// health and write fence, the advisory record, the counters and the flags a relayed
// feed raises for the worker.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "advisories/advisory_state.hpp"
#include "app/auth.hpp"
#include "app/metrics.hpp"
#include "pages/pages.hpp"
#include "platform/async_primitives.hpp"
#include "storage/bucket_health.hpp"
#include "storage/buckets.hpp"

namespace marlith::admin {

struct AdminApiServices {
  pages::PageServices pages;
  std::shared_ptr<const AccessGates> gates;
  std::shared_ptr<storage::BucketSet> buckets;
  // Only with two or more buckets; none: every peer counts as warm.
  std::shared_ptr<storage::BucketHealth> bucket_health;
  std::shared_ptr<std::atomic<bool>> write_fence = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<advisories::AdvisoryStateLock> advisories;
  std::shared_ptr<Metrics> metrics;
  std::shared_ptr<std::atomic<bool>> draining = std::make_shared<std::atomic<bool>>(false);
  // Set for good once a snapshot was relayed here.
  std::shared_ptr<std::atomic<bool>> advisory_relayed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> advisory_refresh_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<platform::Notify> worker_wake = std::make_shared<platform::Notify>();
  // What the audit page says of the feed: configured (none: disabled), waiting for a
  // relayed snapshot, and whether the gate blocks.
  std::optional<std::string> advisory_feed;
  bool advisories_await_relay = false;
  bool malware_gate = false;
};

}  // namespace marlith::admin
